// What an earlier installation left, found and removed on this machine's real Podman through the
// compose stand-in (a private service and storage; see testing/compose_world.h).

#include "stack/podman_world_test_fixture.h"

#include "stack/leftovers.h"
#include "stack/lifecycle.h"
#include "stack/project.h"
#include "stack/saved_database.h"
#include "testing/temp_home.h"
#include "testing/test_release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace zephlin::stack {
namespace {

using ::testing::HasSubstr;

class PodmanLeftovers : public testing::PodmanWorldTest {
protected:
    std::filesystem::path release_root(const std::string& project) {
        return root_with(project, zephlin::testing::test_compose_file());
    }
    std::string image() const { return test_image(); }
    void bot_volume(const std::string& name, const std::string& ns, const std::string& bot,
                    std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {"volume", "create", "--label", "zephlin.supervisor=true", "--label",
                                              "zephlin.namespace=" + ns, "--label", "zephlin.bot-id=" + bot};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(name);
        podman(arguments);
    }
    void bot_computer(const std::string& name, const std::string& ns, const std::string& bot) {
        podman({"create", "--name", name, "--label", "zephlin.supervisor=true", "--label", "zephlin.namespace=" + ns,
                "--label", "zephlin.bot-id=" + bot, image(), "zephlin-test", "sleep"});
    }

    // The earlier installation of `project`: brought up, taken down with its volumes kept, one Bot
    // with both volumes and a created computer, and what belongs to others beside it.
    std::filesystem::path earlier_installation(const std::string& project) {
        const auto root = release_root(project);
        compose_ok(root, {"up", "-d", "postgres", "worker", "supervisor"});
        compose_ok(root, {"down"});
        bot_volume("zephlin-workspace-b1", "zephlin", "b1");
        bot_volume("zephlin-profile-b1", "zephlin", "b1");
        bot_computer("zephlin-computer-b1", "zephlin", "b1");

        // Never reported: another project's volume, another namespace, another Bot id and a volume
        // with driver options.
        podman({"volume", "create", "--label", "com.docker.compose.project=other", "--label",
                "com.docker.compose.volume=postgres-data", "other_postgres-data"});
        bot_volume("zephlin-workspace-b2", "elsewhere", "b2");
        bot_volume("zephlin-profile-b3", "zephlin", "b4");
        bot_volume("zephlin-workspace-b5", "zephlin", "b5", {"--opt", "type=tmpfs", "--opt", "device=tmpfs"});
        return root;
    }
    std::string volume_names() { return podman({"volume", "ls", "--format", "{{.Name}}"}); }
};

TEST_F(PodmanLeftovers, PodmanFindsExactlyWhatTheEarlierInstallationLeftAndRemovesIt) {
    const auto root = earlier_installation("leftfind");
    const auto runtime = world_->runtime();

    auto saved = has_saved_database(runtime, root, {});
    ASSERT_TRUE(saved) << commands::describe_problem(saved.error());
    EXPECT_TRUE(*saved);

    auto found = find_previous_leftovers(runtime, root, {});
    ASSERT_TRUE(found) << commands::describe_problem(found.error());
    EXPECT_EQ(found->volumes,
              (std::vector<std::string>{"leftfind_postgres-data", "zephlin-profile-b1", "zephlin-workspace-b1"}));
    ASSERT_EQ(found->stopped.size(), 1u);
    EXPECT_EQ(found->stopped[0].name, "zephlin-computer-b1");
    EXPECT_EQ(found->stopped[0].id, podman({"inspect", "--format", "{{.Id}}", "zephlin-computer-b1"}).substr(0, 64));
    EXPECT_TRUE(found->running.empty());
    EXPECT_EQ(found->database_volume, "leftfind_postgres-data");
    EXPECT_TRUE(found->database_volume_exists);

    // The user's confirmation comes in another order.
    auto removed = remove_leftovers(runtime, root, {},
                                    {"zephlin-workspace-b1", "leftfind_postgres-data", "zephlin-profile-b1"},
                                    {"zephlin-computer-b1"});
    ASSERT_TRUE(removed) << commands::describe_problem(removed.error());
    const auto volumes = podman({"volume", "ls", "--format", "{{.Name}}"});
    EXPECT_EQ(volumes.find("leftfind_postgres-data"), std::string::npos);
    EXPECT_EQ(volumes.find("zephlin-workspace-b1\n"), std::string::npos);
    for (const char* kept : {"other_postgres-data", "zephlin-workspace-b2", "zephlin-profile-b3", "zephlin-workspace-b5"})
        EXPECT_THAT(volumes, HasSubstr(kept));
    const auto containers = podman({"ps", "--all", "--format", "{{.Names}}"});
    EXPECT_EQ(containers.find("zephlin-computer-b1"), std::string::npos);

    // Nothing is left to offer afterwards.
    auto again = find_previous_leftovers(runtime, root, {});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->volumes.empty());
}

TEST_F(PodmanLeftovers, PodmanRefusesWhenTheFindingsChangedOrAContainerRuns) {
    const auto root = earlier_installation("leftrefuse");
    const auto runtime = world_->runtime();
    const std::vector<std::string> volumes = {"leftrefuse_postgres-data", "zephlin-profile-b1", "zephlin-workspace-b1"};

    // Removed by hand after the offer: the confirmed list no longer matches.
    podman({"rm", "zephlin-computer-b1"});
    auto refused = remove_leftovers(runtime, root, {}, volumes, {"zephlin-computer-b1"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().said, leftovers_changed_sentence);
    EXPECT_EQ(refused.error().said.size(), 162u);
    EXPECT_FALSE(refused.error().detail);
    EXPECT_THAT(podman({"volume", "ls", "--format", "{{.Name}}"}), HasSubstr("zephlin-workspace-b1"));

    // A started Bot computer: the running sentence, nothing removed.
    bot_computer("zephlin-computer-b1", "zephlin", "b1");
    podman({"start", "zephlin-computer-b1"});
    auto found = find_previous_leftovers(runtime, root, {});
    ASSERT_TRUE(found) << commands::describe_problem(found.error());
    EXPECT_EQ(found->running, (std::vector<std::string>{"zephlin-computer-b1"}));
    EXPECT_TRUE(found->stopped.empty());
    auto running = remove_leftovers(runtime, root, {}, volumes, {});
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().said,
              "A container from the previous installation is still running: zephlin-computer-b1. Stop it in Docker or "
              "Podman, then try Start again. Nothing was removed.");
    EXPECT_THAT(podman({"volume", "ls", "--format", "{{.Name}}"}), HasSubstr("leftrefuse_postgres-data"));
}

TEST_F(PodmanLeftovers, PodmanAVolumeStillAttachedStopsTheRemovalAndNamesWhatWentBefore) {
    const auto root = earlier_installation("leftattach");
    const auto runtime = world_->runtime();
    // A container outside the project's marks keeps one of the Bot's volumes in use.
    podman({"create", "--name", "holder", "--volume", "zephlin-workspace-b1:/data", image(), "zephlin-test", "sleep"});

    auto removed = remove_leftovers(runtime, root, {},
                                    {"leftattach_postgres-data", "zephlin-profile-b1", "zephlin-workspace-b1"},
                                    {"zephlin-computer-b1"});
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().said,
              "Zephlin could not remove zephlin-workspace-b1. It may still be attached to a container. Already removed: "
              "zephlin-computer-b1, leftattach_postgres-data, zephlin-profile-b1. Stop the installation using it, then "
              "try Start again.");
    EXPECT_THAT(removed.error().detail.value_or(""), HasSubstr("volume removal exited with exit code: "));
    EXPECT_THAT(removed.error().detail.value_or(""), HasSubstr("Output omitted because it can contain credentials."));
}

// Bot volumes and computers carry no folder label: a root whose project is its own never sees
// the Bots of another known root that runs under the same namespace, nor deletes them.
TEST_F(PodmanLeftovers, PodmanBotDataOfAnotherKnownRootIsNeverOffered) {
    const auto runtime = world_->runtime();
    // Root B has a project of its own, from before its Bots had a namespace of their own, and a Bot.
    const auto b = release_root("zephlin");
    compose_ok(b, {"up", "-d", "postgres", "supervisor"});
    compose_ok(b, {"down"});
    bot_volume("zephlin-profile-b1", "zephlin", "b1");
    bot_volume("zephlin-workspace-b1", "zephlin", "b1");
    bot_computer("zephlin-computer-b1", "zephlin", "b1");
    ASSERT_EQ(resolve_compose_project(runtime, b).value_or(""), "zephlin");
    auto b_own = find_previous_leftovers(runtime, b, {});
    ASSERT_TRUE(b_own) << commands::describe_problem(b_own.error());
    EXPECT_EQ(b_own->volumes, (std::vector<std::string>{"zephlin-profile-b1", "zephlin-workspace-b1", "zephlin_postgres-data"}))
        << "B itself is offered what is its own";

    // Root C: a project of its own too, whose Bots the compose file's default namespace names alike.
    const auto c = release_root("work");
    auto found = find_previous_leftovers(runtime, c, {});
    ASSERT_TRUE(found) << commands::describe_problem(found.error());
    EXPECT_TRUE(found->volumes.empty()) << ::testing::PrintToString(found->volumes);
    EXPECT_TRUE(found->stopped.empty());
    EXPECT_TRUE(found->running.empty());
    auto removed = remove_leftovers(runtime, c, {}, {"zephlin-profile-b1", "zephlin-workspace-b1"}, {"zephlin-computer-b1"});
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().said, leftovers_changed_sentence);

    // A new root that gets a project of its own (the default one is a stopped root's) gets a
    // namespace of its own as well.
    const auto a = world_->folder() / "roots" / "a";
    std::filesystem::create_directories(a);
    std::ofstream(a / ".zephlin-project.json") << "{\"project\":\"zephlin-desktop\"}";
    ASSERT_TRUE(resolve_compose_project(runtime, a));
    const auto fresh = release_root("sea");
    std::filesystem::remove(fresh / ".zephlin-project.json");
    std::ofstream(fresh / ".zephlin-prepared.json") << "{}";
    ASSERT_EQ(resolve_compose_project(runtime, fresh).value_or(""), "sea");
    EXPECT_EQ(resolve_computer_namespace(runtime, fresh).value_or(std::nullopt), "sea");
    found = find_previous_leftovers(runtime, fresh, {});
    ASSERT_TRUE(found) << commands::describe_problem(found.error());
    EXPECT_TRUE(found->volumes.empty()) << ::testing::PrintToString(found->volumes);
    EXPECT_TRUE(found->stopped.empty());

    const auto volumes = volume_names();
    for (const char* kept : {"zephlin-profile-b1", "zephlin-workspace-b1", "zephlin_postgres-data"})
        EXPECT_THAT(volumes, HasSubstr(kept));
    EXPECT_THAT(podman({"ps", "--all", "--format", "{{.Names}}"}), HasSubstr("zephlin-computer-b1"));
}

// The default root folder's installation owns the default project whether or not a list of known
// roots names it: another root recording that project (one an earlier build let share it) is
// offered none of its data, and cannot remove it.
TEST_F(PodmanLeftovers, PodmanTheDefaultRootFoldersDataIsNeverOfferedToAnotherRoot) {
    const auto runtime = world_->runtime();
    zephlin::testing::ScopedEnv home_env{"HOME", (user_data / "home").string()};
    const auto other = release_root("zephlin-desktop");
    compose_ok(other, {"up", "-d", "postgres", "worker"});
    compose_ok(other, {"down"});
    auto found = find_previous_leftovers(runtime, other, {});
    ASSERT_TRUE(found) << commands::describe_problem(found.error());
    const auto offered = found->volumes;
    EXPECT_THAT(offered, ::testing::Contains("zephlin-desktop_postgres-data")) << "no other root: the data is offered";

    const auto default_root = user_data / "home" / "Zephlin";
    std::filesystem::create_directories(default_root);
    std::ofstream(default_root / ".zephlin-launched.json") << "{}";
    found = find_previous_leftovers(runtime, other, {});
    ASSERT_TRUE(found) << commands::describe_problem(found.error());
    EXPECT_TRUE(found->volumes.empty()) << ::testing::PrintToString(found->volumes);
    EXPECT_FALSE(found->database_volume);
    EXPECT_TRUE(found->database_volume_exists);
    auto removed = remove_leftovers(runtime, other, {}, offered, {});
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().said, leftovers_changed_sentence);
    EXPECT_THAT(volume_names(), HasSubstr("zephlin-desktop_postgres-data"));
}

// A container of the project that ran from another folder which still exists: another copy uses
// the project's data, so nothing of it is offered or removed, not even the volumes it leaves free.
TEST_F(PodmanLeftovers, PodmanAProjectContainerFromAnotherFolderRefusesTheWholeOffer) {
    // The worker keeps data of its own in the project's volume `b`.
    auto compose_file = zephlin::testing::test_compose_file();
    const std::string worker = "  worker:\n    image: ${SERVER_IMAGE}\n";
    const std::string top_volumes = "volumes:\n  postgres-data:\n";
    ASSERT_NE(compose_file.find(worker), std::string::npos);
    ASSERT_NE(compose_file.find(top_volumes), std::string::npos);
    compose_file.replace(compose_file.find(worker), worker.size(), worker + "    volumes:\n      - b:/b\n");
    compose_file.replace(compose_file.find(top_volumes), top_volumes.size(), top_volumes + "  b:\n");
    const auto root = root_with("shared", compose_file);
    compose_ok(root, {"up", "-d", "postgres", "worker"});
    compose_ok(root, {"down"});
    const auto other_folder = world_->folder() / "roots" / "still-here";
    std::filesystem::create_directories(other_folder);
    podman({"create", "--name", "other-copy", "--label", "com.docker.compose.project=shared", "--label",
            "com.docker.compose.project.working_dir=" + other_folder.string(), "--volume",
            "shared_postgres-data:/data", image(), "zephlin-test", "sleep"});
    const auto runtime = world_->runtime();
    const auto shown = std::filesystem::canonical(other_folder).string();
    const auto another_copy =
        "Zephlin found the data of your earlier installation, but another copy of Zephlin on this computer is using it "
        "right now, from " + shown + ". Stop that copy, then try again. Nothing was changed or deleted.";

    auto found = find_previous_leftovers(runtime, root, {});
    ASSERT_FALSE(found) << ::testing::PrintToString(found->volumes);
    EXPECT_EQ(found.error().said, another_copy);
    EXPECT_FALSE(found.error().leftover);

    auto removed = remove_leftovers(runtime, root, {}, {"shared_b", "shared_postgres-data"}, {});
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().said, another_copy);
    const auto volumes = volume_names();
    for (const char* kept : {"shared_b", "shared_postgres-data"}) EXPECT_THAT(volumes, HasSubstr(kept));
    EXPECT_THAT(podman({"ps", "--all", "--format", "{{.Names}}"}), HasSubstr("other-copy"));

    // Once that folder is gone, its container is a leftover like the rest.
    std::filesystem::remove_all(other_folder);
    found = find_previous_leftovers(runtime, root, {});
    ASSERT_TRUE(found) << commands::describe_problem(found.error());
    EXPECT_EQ(found->volumes, (std::vector<std::string>{"shared_b", "shared_postgres-data"}));
    ASSERT_EQ(found->stopped.size(), 1u);
    EXPECT_EQ(found->stopped[0].name, "other-copy");
}

}  // namespace
}  // namespace zephlin::stack
