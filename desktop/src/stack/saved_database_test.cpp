// The compose configuration's Postgres data volume and the names compose gives volumes; the way a
// backup's bytes go from the engine client into the file and from the file into the archive check
// and the restore (with a fake engine; the real database is in podman_database_test.cpp).

#include "stack/saved_database.h"

#include "engine/test_helpers.h"
#include "testing/temp_home.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

namespace zephlin::stack {
namespace {

using Json = nlohmann::json;

// Puts `postgres` in as the only service beside the given top-level volumes, so a case controls
// both places the lookup reads: the service's mounts and the volume keys their sources must name.
Json config_with(Json postgres, Json volumes) {
    return {{"name", "p"}, {"services", {{"postgres", postgres}}}, {"volumes", volumes}};
}

Json mount(const std::string& type, const std::string& source, const std::string& target) {
    return {{"type", type}, {"source", source}, {"target", target}};
}

// Each case goes through `find_postgres_volume` with the same three top-level volumes; an expected
// key of nullopt means that no usable named volume is found.
TEST(SavedDatabase, ThePostgresVolumeIsTheLongestMountHoldingTheDataFolder) {
    const Json volumes = {{"outer", {{"name", "p_outer"}}}, {"data", {{"name", "p_data"}}}, {"later", {{"name", "p_later"}}}};
    struct Case {
        const char* name;
        Json postgres;
        std::optional<std::string> key;
    };
    // In the second case PGDATA lies below both mounts: the outer target has 19 characters and the
    // data target 24 without its slash, so `data` wins although a parent folder is mounted too.
    // `/var/lib/postgresql/da` is a prefix of the data folder's text but not a folder above it, so
    // whole path components must be compared. `nowhere` has a fitting mount but no entry in
    // `volumes`, and the last case has an object where the array of mounts belongs.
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
        {"no volumes array", {{"volumes", Json::object()}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = find_postgres_volume(config_with(c.postgres, volumes));
        EXPECT_EQ(found ? std::optional<std::string>(found->key) : std::nullopt, c.key) << c.name;
    }
}

TEST(SavedDatabase, OnlyPlainLocalVolumesOfTheProjectGetTheirDefaultName) {
    // The name must be exactly project, underscore and key, so `custom` gets nothing. A null or
    // empty `driver_opts` counts as no options, and a driver that is not text (the 3) does not
    // disqualify the entry, while another driver's name or a real option does.
    const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
        {{{"name", "proj_data"}}, "proj_data"},
        {{{"name", "proj_data"}, {"external", false}, {"driver", "local"}, {"driver_opts", nullptr}}, "proj_data"},
        {{{"name", "proj_data"}, {"driver", 3}, {"driver_opts", Json::object()}}, "proj_data"},
        {{{"name", "custom"}}, std::nullopt},
        {{{"name", "proj_data"}, {"external", true}}, std::nullopt},
        {{{"name", "proj_data"}, {"driver", "nfs"}}, std::nullopt},
        {{{"name", "proj_data"}, {"driver_opts", {{"type", "tmpfs"}}}}, std::nullopt},
        {Json::object(), std::nullopt},
    };
    for (const auto& [entry, expected] : cases) EXPECT_EQ(default_volume_name("proj", "data", entry), expected) << entry.dump();
    // The entry's name does equal project, underscore and key here, so it is the space in the key
    // alone that rules the default name out.
    EXPECT_EQ(default_volume_name("proj", "da ta", {{"name", "proj_da ta"}}), std::nullopt);
}

// Pins the script's size and both ends, so an edit of the script has to come with new numbers
// here. The start fixes `set -e`, which ends the script at a failing plain command, and the
// scratch name made from POSTGRES_DB; the end fixes the rename of the scratch database to the live
// name as the last step.
TEST(SavedDatabase, TheRestoreScriptIsThirteenLinesOf806Characters) {
    EXPECT_EQ(restore_script.size(), 806u);
    EXPECT_EQ(std::count(restore_script.begin(), restore_script.end(), '\n'), 13);
    EXPECT_TRUE(restore_script.starts_with("set -e\ndb=\"$POSTGRES_DB\"\nscratch=\"${POSTGRES_DB}_restore\"\n"));
    EXPECT_TRUE(restore_script.ends_with("fi\nsql \"ALTER DATABASE \\\"$scratch\\\" RENAME TO \\\"$db\\\"\"\n"));
}

// ---- the backup file ---------------------------------------------------------------------------

using engine::testing::FakeTools;
using Args = std::vector<std::string>;

using engine::testing::docker;
// `-T` turns off the pseudo-terminal, which could alter the bytes of a binary archive. The script
// follows as the seventh argument, a position `shell_runs` relies on.
const Args exec_prefix = {"compose", "exec", "-T", "postgres", "sh", "-c"};
// The quoted variables are expanded by the shell in the container, not by this program. The dump
// rule below is keyed on this text, so it has to change together with the command that
// `backup_database` sends.
const std::string dump_script = "exec pg_dump --format=custom --username=\"$POSTGRES_USER\" \"$POSTGRES_DB\"";

// A custom-format archive's magic, then every byte value many times over: more than a pipe holds.
std::string archive_fixture() {
    // The result has 5 + 300 * 256 = 76,805 bytes, above the usual 65,536 of a Linux pipe, so a
    // writer stalls unless its reader keeps up. Zero bytes, line feeds and bytes above 127 are all
    // in it, so a copy that treats the archive as text shows up.
    std::string bytes = "PGDMP";
    for (int round = 0; round < 300; ++round)
        for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
    return bytes;
}

std::string hex_text(std::string_view bytes) {
    std::string out;
    // The unsigned loop variable keeps bytes from 128 up positive, so 0xfb becomes `fb`. The
    // scenario is JSON, whose strings cannot hold arbitrary bytes, hence the detour through hex.
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

std::filesystem::path database_root(FakeTools& tools) {
    const auto root = tools.root() / "install";
    std::filesystem::create_directories(root);
    std::ofstream(root / "docker-compose.yml") << "services: {}\n";
    std::ofstream(root / ".zephlin-project.json") << R"({"project":"mystack"})";
    return root;
}

// The runs of one of the scripts given to the database container's shell.
std::size_t shell_runs(const FakeTools& tools, std::string_view script_start) {
    std::size_t count = 0;
    // The length is tested first, so that taking six arguments and reading `argv[6]` stay in
    // range. Comparing the start of the script tells dumps from archive checks, which share the
    // same prefix.
    for (const auto& argv : tools.argv_of("docker"))
        if (argv.size() == 7 && Args(argv.begin(), argv.begin() + 6) == exec_prefix && argv[6].starts_with(script_start))
            ++count;
    return count;
}

TEST(DatabaseBackup, TheDumpGoesIntoTheFileAndTheCheckReadsItBack) {
    const std::string archive = archive_fixture();
    struct Case {
        const char* name;
        nlohmann::json dump;                  // what the dump prints and how it ends
        std::optional<nlohmann::json> check;  // how the archive check ends (it saves its input)
        std::optional<std::string> before;    // a file already at the backup's path
        std::string error;                    // empty: the backup succeeds
        std::string file;                     // the backup file's bytes at the end
        bool checked;                         // the check ran on those bytes
    };
    // `PGD` with its line feed is four bytes, one short of the magic, so the backup fails before
    // the check although the dump itself ended well. Wherever a backup fails after the dump has
    // begun, the expected file still holds what was written. The expected errors lack the line
    // feed that ends the tool's standard error.
    const Case cases[] = {
        {"a good archive", {{"stdout_hex", hex_text(archive)}}, nlohmann::json::object(), std::nullopt, "", archive, true},
        {"fewer than five bytes", {{"stdout", "PGD\n"}}, nlohmann::json::object(), std::nullopt,
         "database backup is empty", "PGD\n", false},
        {"a failed dump keeps what it wrote",
         {{"stdout", "PGDMP part"}, {"stderr", "pg_dump: error: connection to server failed\n"}, {"exit", 1}},
         nlohmann::json::object(), std::nullopt, "pg_dump failed: pg_dump: error: connection to server failed",
         "PGDMP part", false},
        {"an archive the check refuses", {{"stdout_hex", hex_text(archive)}},
         nlohmann::json{{"stderr", "pg_restore: error: input file does not appear to be a valid archive\n"}, {"exit", 1}},
         std::nullopt,
         "database archive validation failed: pg_restore: error: input file does not appear to be a valid archive",
         archive, true},
        {"an existing file is never touched", {{"stdout_hex", hex_text(archive)}}, nlohmann::json::object(), "an older backup",
         "File exists (os error 17)", "an older backup", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools;
        tools.install("docker");
        const auto root = database_root(tools);
        const auto checked = tools.root() / "checked";
        auto dump = c.dump;
        dump["args"] = Args{"compose", "exec", "-T", "postgres", "sh", "-c", dump_script};
        nlohmann::json check = c.check.value_or(nlohmann::json::object());
        // This prefix fits the dump command as well, so the dump's rule with its full arguments
        // stays ahead of it in the list.
        check["prefix"] = exec_prefix;
        check["save_stdin"] = checked.string();
        // Commands outside the two rules, such as starting the database service, get an empty
        // answer from the default.
        tools.scenario("docker", {{"rules", {dump, check}}, {"default", {{"stdout", ""}}}});
        const auto file = tools.root() / "zephlin.dump";
        if (c.before) std::ofstream(file) << *c.before;

        auto done = backup_database(docker, root, {}, file);
        if (c.error.empty()) {
            EXPECT_TRUE(done) << done.error();
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.error);
        }
        // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing tens of thousands
        // of binary bytes.
        EXPECT_TRUE(zephlin::testing::read_file(file) == c.file) << "the backup file differs";
        // With a file already in place the refusal has to come before the dump starts, so not even
        // one run is allowed.
        EXPECT_EQ(shell_runs(tools, "exec pg_dump"), c.before ? 0u : 1u);
        // The fake saves the check's input to `checked`, so the file's existence shows whether the
        // check ran, and its bytes show what it was given.
        EXPECT_EQ(std::filesystem::exists(checked), c.checked);
        if (c.checked) {
            EXPECT_TRUE(zephlin::testing::read_file(checked) == c.file) << "the check read other bytes";
        }
    }
}

TEST(DatabaseRestore, TheArchiveGoesFromTheFileToTheRestoreScript) {
    const std::string archive = archive_fixture();
    FakeTools tools;
    tools.install("docker");
    const auto root = database_root(tools);
    const auto restored = tools.root() / "restored";
    Args restore = exec_prefix;
    // The complete script is one argument, so the rule also covers that it reaches the container's
    // shell unchanged.
    restore.emplace_back(restore_script);
    tools.scenario("docker", {{"rules", {{{"args", restore}, {"save_stdin", restored.string()}}}},
                              {"default", {{"stdout", ""}}}});
    const auto file = tools.root() / "zephlin.dump";
    // The archive is written directly rather than through `backup_database`, which keeps this test
    // independent of the dump.
    std::ofstream(file, std::ios::binary) << archive;
    auto done = restore_database(docker, root, {}, file);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(zephlin::testing::read_file(restored) == archive) << "the restore read other bytes";

    // A backup that cannot be read stops the restore before anything runs.
    std::filesystem::create_directory(tools.root() / "folder");
    // Linux lets a folder be opened for reading and fails only at the read, so a successful open
    // is not enough to accept the backup.
    const std::pair<std::filesystem::path, std::string> unreadable[] = {
        {tools.root() / "missing.dump", "No such file or directory (os error 2)"},
        {tools.root() / "folder", "Is a directory (os error 21)"},
    };
    // Counted after the successful restore above; an equal count at the end shows that neither
    // refusal ran an engine command, so no container was stopped for a backup that cannot be used.
    const auto runs = tools.calls().size();
    for (const auto& [path, error] : unreadable) {
        auto refused = restore_database(docker, root, {}, path);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "the database backup " + path.string() + " cannot be read: " + error);
    }
    EXPECT_EQ(tools.calls().size(), runs);
}

}  // namespace
}  // namespace zephlin::stack
