// The start's check of what an earlier installation left, as a table of engine states (answered
// by the fake engine client) against what the start says: an offer, a running sentence or nothing.

#include "start/leftover_data.h"

#include "engine/test_helpers.h"
#include "stack/leftovers.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace zephlin::start {
namespace {

using Json = nlohmann::json;

// The resolved compose configuration the checks read. It yields the database volume's real name,
// "proj_postgres-data" for the key "postgres-data", and the namespace "ns" that the Bot labels
// below repeat. Changing one of these here means changing the volumes too.
const Json config = {
    {"name", "proj"},
    {"services",
     {{"postgres", {{"volumes", Json::array({{{"type", "volume"}, {"source", "postgres-data"}, {"target", "/var/lib/postgresql/data"}}})}}},
      {"supervisor", {{"environment", {{"COMPUTER_NAMESPACE", "ns"}}}}}}},
    {"volumes", {{"postgres-data", {{"name", "proj_postgres-data"}}}}}};

// Shaped like the output of a volume inspection: an array with one object. The labels are the part
// that varies, as they tell whose volume it is.
Json volume(const std::string& name, Json labels) {
    return Json::array({{{"Name", name}, {"Driver", "local"}, {"Options", nullptr}, {"Labels", labels}}});
}
const Json database_volume = volume("proj_postgres-data", {{"com.docker.compose.project", "proj"}, {"com.docker.compose.volume", "postgres-data"}});
// Differs from database_volume in the project label alone, so it is found by name but not
// attributed to this project.
const Json foreign_database_volume = volume("proj_postgres-data", {{"com.docker.compose.project", "other"}, {"com.docker.compose.volume", "postgres-data"}});
// Not named in the compose configuration; its supervisor and namespace labels tie it to the
// installation.
const Json bot_volume = volume("ns-workspace-b1", {{"zephlin.supervisor", "true"}, {"zephlin.namespace", "ns"}, {"zephlin.bot-id", "b1"}});

// The engine reports the name with a leading slash, while the expected texts have "ns-computer-b1"
// without it.
Json computer(const std::string& id, bool running) {
    return Json::array({{{"Id", id},
                         {"Name", "/ns-computer-b1"},
                         {"Config", {{"Labels", {{"zephlin.supervisor", "true"}, {"zephlin.namespace", "ns"}, {"zephlin.bot-id", "b1"}}}}},
                         {"State", {{"Running", running}, {"Status", running ? "running" : "exited"}}}}});
}

struct Row {
    const char* name;
    std::vector<std::pair<std::string, Json>> volumes;  // name and its inspection
    std::optional<Json> container;                      // the Bot computer's inspection
    // Expected: the sentence (none: the start goes on), the offer's lists and the database reset.
    std::optional<std::string_view> said;
    // When set, running_sentence is expected right after the sentence in said.
    bool running_message = false;
    std::optional<commands::LeftoverReset> offer;
    // Expected only where the database itself is part of the offer; a Bot volume alone leaves it
    // empty.
    std::optional<std::string> database_reset;
};

TEST(PreviousDataCheck, WhichFindingsOfferAResetSayRunningOrLetTheStartGoOn) {
    // Starts with a space because the check appends it to its first sentence.
    const std::string running_sentence =
        " A container from the previous installation is still running: ns-computer-b1. Stop it in Docker or Podman, "
        "then try Start again.";
    // The row with the database and more lists the database first but expects "ns-workspace-b1"
    // first, so the offer's volumes come out sorted. The foreign volume has the database's name
    // and still gets no offer.
    const std::vector<Row> rows = {
        {"nothing left", {}, std::nullopt, std::nullopt},
        {"a Bot volume", {{"ns-workspace-b1", bot_volume}}, std::nullopt, earlier_data_sentence, false,
         commands::LeftoverReset{{"ns-workspace-b1"}, {}}},
        {"a Bot volume and its stopped computer", {{"ns-workspace-b1", bot_volume}}, computer("c1", false), earlier_data_sentence,
         false, commands::LeftoverReset{{"ns-workspace-b1"}, {"ns-computer-b1"}}},
        {"a Bot volume and its running computer", {{"ns-workspace-b1", bot_volume}}, computer("c1", true), earlier_data_sentence,
         true, std::nullopt},
        {"a computer without leftover volumes", {}, computer("c1", true), std::nullopt},
        {"the database", {{"proj_postgres-data", database_volume}}, std::nullopt, earlier_database_sentence, false,
         commands::LeftoverReset{{"proj_postgres-data"}, {}}, "proj_postgres-data"},
        {"the database and more", {{"proj_postgres-data", database_volume}, {"ns-workspace-b1", bot_volume}}, computer("c1", false),
         earlier_database_and_more_sentence, false,
         commands::LeftoverReset{{"ns-workspace-b1", "proj_postgres-data"}, {"ns-computer-b1"}}, "proj_postgres-data"},
        {"the database with a running computer", {{"proj_postgres-data", database_volume}}, computer("c1", true),
         key_unavailable_sentence, true, std::nullopt},
        {"a database volume of another project", {{"proj_postgres-data", foreign_database_volume}}, std::nullopt,
         key_unavailable_sentence, false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // New for each row, so the rules of one row cannot answer for another.
        engine::testing::FakeTools tools;
        tools.install("podman");
        zephlin::testing::TempDir root;
        // The folder gets a project file but no key, .env or model record, so it counts as
        // unconfigured and the offer depends on the engine's answers alone.
        std::ofstream(root.path() / ".zephlin-project.json") << R"({"project":"proj"})";

        Json rules = Json::array();
        rules.push_back({{"prefix", {"compose", "config"}}, {"stdout", config.dump()}});
        std::string names;
        for (const auto& [name, inspection] : row.volumes) {
            names += name + "\n";
            rules.push_back({{"args", {"volume", "inspect", name}}, {"stdout", inspection.dump()}});
        }
        // One name per line; with no volumes the output is empty.
        rules.push_back({{"args", {"volume", "ls", "--format", "{{.Name}}"}}, {"stdout", names}});
        // The labelled query for Bot computers. It answers with the id "c1", which the inspection
        // rule below must repeat.
        rules.push_back({{"args", {"ps", "--all", "--quiet", "--no-trunc", "--filter", "label=zephlin.supervisor=true", "--filter",
                                   "label=zephlin.namespace=ns"}},
                         {"stdout", row.container ? "c1\n" : ""}});
        // Answers the other container listings with nothing. It would fit the labelled query too,
        // so it stands after it.
        rules.push_back({{"prefix", {"ps", "--all"}}, {"stdout", ""}});
        if (row.container) rules.push_back({{"args", {"container", "inspect", "c1"}}, {"stdout", row.container->dump()}});
        tools.scenario("podman", {{"rules", rules}});

        // Empty secrets mean no usable key, without which the check would return at once.
        auto checked = check_previous_data(root.path(), {}, engine::ContainerRuntime{.engine = engine::Engine::podman});
        if (!row.said) {
            // The message is built only when the expectation fails, so error() is not called on a
            // success.
            EXPECT_TRUE(checked) << commands::describe_problem(checked.error());
            continue;
        }
        // Ends the test here on a success, since the lines below read error().
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().said, std::string(*row.said) + (row.running_message ? running_sentence : ""));
        // Compares the optionals whole, so an offer where none is expected fails as well.
        EXPECT_EQ(checked.error().leftover, row.offer);
        EXPECT_EQ(checked.error().database_reset, row.database_reset);
        // The helper must give the offered volumes, or an empty list when the problem carries no
        // offer.
        EXPECT_EQ(stack::leftover_volumes_of(checked.error()), row.offer ? row.offer->volumes : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace zephlin::start
