// The compose configuration's Postgres data volume and the names compose gives volumes.

#include "stack/saved_database.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace zephlin::stack {
namespace {

using nlohmann::json;

json config_with(json postgres, json volumes) {
    return {{"name", "p"}, {"services", {{"postgres", postgres}}}, {"volumes", volumes}};
}

json mount(const std::string& type, const std::string& source, const std::string& target) {
    return {{"type", type}, {"source", source}, {"target", target}};
}

TEST(SavedDatabase, ThePostgresVolumeIsTheLongestMountHoldingTheDataFolder) {
    const json volumes = {{"outer", {{"name", "p_outer"}}}, {"data", {{"name", "p_data"}}}, {"later", {{"name", "p_later"}}}};
    struct Case {
        const char* name;
        json postgres;
        std::optional<std::string> key;
    };
    const std::vector<Case> cases = {
        {"default folder", {{"volumes", {mount("volume", "data", "/var/lib/postgresql/data")}}}, "data"},
        {"longest target wins, trailing slash allowed",
         {{"environment", {{"PGDATA", "/var/lib/postgresql/data/pgdata"}}},
          {"volumes", {mount("volume", "outer", "/var/lib/postgresql"), mount("volume", "data", "/var/lib/postgresql/data/")}}},
         "data"},
        {"equally long: the last", {{"volumes", {mount("volume", "data", "/var/lib/postgresql/data"), mount("volume", "later", "/var/lib/postgresql/data")}}}, "later"},
        {"a bind mount is no volume", {{"volumes", {mount("bind", "data", "/var/lib/postgresql/data")}}}, std::nullopt},
        {"a prefix that is not a parent", {{"volumes", {mount("volume", "data", "/var/lib/postgresql/da")}}}, std::nullopt},
        {"a key missing from the volumes", {{"volumes", {mount("volume", "nowhere", "/var/lib/postgresql/data")}}}, std::nullopt},
        {"no volumes array", {{"volumes", json::object()}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = find_postgres_volume(config_with(c.postgres, volumes));
        EXPECT_EQ(found ? std::optional<std::string>(found->key) : std::nullopt, c.key) << c.name;
    }
}

TEST(SavedDatabase, OnlyPlainLocalVolumesOfTheProjectGetTheirDefaultName) {
    const std::vector<std::pair<json, std::optional<std::string>>> cases = {
        {{{"name", "proj_data"}}, "proj_data"},
        {{{"name", "proj_data"}, {"external", false}, {"driver", "local"}, {"driver_opts", nullptr}}, "proj_data"},
        {{{"name", "proj_data"}, {"driver", 3}, {"driver_opts", json::object()}}, "proj_data"},
        {{{"name", "custom"}}, std::nullopt},
        {{{"name", "proj_data"}, {"external", true}}, std::nullopt},
        {{{"name", "proj_data"}, {"driver", "nfs"}}, std::nullopt},
        {{{"name", "proj_data"}, {"driver_opts", {{"type", "tmpfs"}}}}, std::nullopt},
        {json::object(), std::nullopt},
    };
    for (const auto& [entry, expected] : cases) EXPECT_EQ(default_volume_name("proj", "data", entry), expected) << entry.dump();
    EXPECT_EQ(default_volume_name("proj", "da ta", {{"name", "proj_da ta"}}), std::nullopt);
}

TEST(SavedDatabase, TheRestoreScriptIsThirteenLinesOf806Characters) {
    EXPECT_EQ(restore_script.size(), 806u);
    EXPECT_EQ(std::count(restore_script.begin(), restore_script.end(), '\n'), 13);
    EXPECT_TRUE(restore_script.starts_with("set -e\ndb=\"$POSTGRES_DB\"\nscratch=\"${POSTGRES_DB}_restore\"\n"));
    EXPECT_TRUE(restore_script.ends_with("fi\nsql \"ALTER DATABASE \\\"$scratch\\\" RENAME TO \\\"$db\\\"\"\n"));
}

}  // namespace
}  // namespace zephlin::stack
