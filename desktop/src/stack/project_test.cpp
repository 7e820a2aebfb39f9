/*
 * Checks how a root folder is given its compose project name, how that choice is recorded, and
 * which Bot namespace goes with it. The ChooseProject tests lay out root folders and records on
 * disk, script a fake docker by exact argument lists, call resolve_compose_project, then compare
 * both the returned name and the bytes of `.zephlin-project.json`. A valid record answers by
 * itself, so a test that wants a second fresh decision for a root that already has one removes the
 * record first. The list of known roots in the program's data folder is the other state that
 * outlives a call, and it can change what a later root may be named. The remaining tests cover
 * name derivation, record parsing, container listing and output splitting.
 */
#include "stack/project.h"

#include "engine/test_helpers.h"
#include "engine/command.h"
#include "stack/known_roots.h"
#include "stack/root_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

namespace zephlin::stack {
namespace {

using engine::testing::answer;
using engine::testing::fail;
using engine::testing::FakeTools;
using Args = std::vector<std::string>;

using engine::testing::docker;

// The order and spelling must match the command that is really run, because the rules built from
// this match on the argument list. A change to the listing command therefore has to be made here
// too.
Args listing(std::string_view project) {
    return {"ps", "--all", "--quiet", "--no-trunc", "--filter", "label=com.docker.compose.project=" + std::string(project)};
}

// Builds what `docker container inspect` prints: an array with one object, holding just the fields
// these tests vary. The working_dir label is what ties a container to the root it ran from, so
// `folder` decides whose container it is; `running` separates a live copy from leftovers.
std::string container(std::string_view project, const std::filesystem::path& folder, bool running = true,
                      std::string name = "/c") {
    return nlohmann::json::array({{{"Name", name},
                                   {"State", {{"Running", running}}},
                                   {"Config",
                                    {{"Labels",
                                      {{"com.docker.compose.project", project},
                                       {"com.docker.compose.project.working_dir", folder.string()}}}}}}})
        .dump();
}

// The full volume name is the project, an underscore and the compose volume: `stack` gives
// `stack_postgres-data`. The labels repeat both parts, so a volume can be matched to its project
// by label as well as by name.
std::string database_volume(std::string_view project) {
    return nlohmann::json::array(
               {{{"Name", std::string(project) + "_postgres-data"},
                 {"Labels", {{"com.docker.compose.project", project}, {"com.docker.compose.volume", "postgres-data"}}}}})
        .dump();
}

// The parent folders come first, since opening a stream does not create them. The stream is a
// temporary, so the file is flushed and closed by the end of the statement, before the code under
// test reads it.
void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Returns the raw text, not a parsed record, so a test can tell "nothing was recorded" from
// "something else was recorded", and can notice a change in key order or an added key.
std::optional<std::string> record_of(const std::filesystem::path& root) {
    if (!std::filesystem::exists(root / ".zephlin-project.json")) return std::nullopt;
    return zephlin::testing::read_file(root / ".zephlin-project.json");
}

// The record a new root writes: a project of the root's own runs its Bots under its own name.
std::string chosen_record(const std::string& project) {
    // The default project's record carries no namespace: assigned_computer_namespace answers
    // `zephlin-desktop` for that project without one. For any other new name both fields hold the
    // same text, `project` first, because the comparison is byte for byte.
    if (project == "zephlin-desktop") return "{\"project\":\"zephlin-desktop\"}";
    return "{\"project\":\"" + project + "\",\"namespace\":\"" + project + "\"}";
}

// Only the last folder of the path counts. Letters are lower-cased, characters outside the allowed
// set are dropped, and so are leading underscores and dashes: `__Test-1` becomes `test-1`, and `My
// Stack.B` becomes `mystackb`. A folder such as `--`, with nothing left to start a name, gives an
// empty string, which is_valid_project_name rejects.
TEST(ComposeProjectName, DerivedFromTheFolder) {
    // The Kelvin sign's literal is split in two because a hex escape takes in every hex digit
    // after it, and the `e` of `elvin` is one. The accented letters are not lower-cased to
    // anything usable and vanish, so the last case leaves `t-1`.
    const std::pair<std::string, std::string> cases[] = {
        {"/home/u/Zephlin", "zephlin"},
        {"/home/u/My Stack.B", "mystackb"},
        {"/home/u/__Test-1", "test-1"},
        {"/home/u/Zephlin Desktop (2)", "zephlindesktop2"},
        {"/home/u/Zephlin/", "zephlin"},
        {"/home/u/--", ""},
        {"/home/u/...", ""},
        {"/home/u/..", ""},
        {"/", ""},
        {"/home/u/\xE2\x84\xAA" "elvin", "kelvin"},  // KELVIN SIGN lower-cases to k
        {"/home/u/\xC3\xA9t\xC3\xA9-1", "t-1"},
    };
    for (const auto& [root, name] : cases) EXPECT_EQ(compose_project_name(root), name) << root;
    for (const auto& [text, valid] : std::vector<std::pair<std::string, bool>>{
             {"zephlin-desktop", true}, {"1a_b", true}, {"", false}, {"_a", false}, {"Upper", false}, {"a.b", false}})
        EXPECT_EQ(is_valid_project_name(text), valid) << text;
}

// A name is read from an object's `project` key or from an array's first element. A missing file,
// unreadable JSON, a missing key and an invalid name such as `MyStack` all end as no name, so a
// damaged record behaves like an absent one for this reader.
TEST(SavedProject, RecordFormsAndWriter) {
    zephlin::testing::TempDir root;
    EXPECT_FALSE(read_saved_project_name(root.path()));
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"{\"project\":\"mystack\",\"other\":1}", "mystack"},
        {"[\"mystack\"]", "mystack"},
        {"{\"project\":\"MyStack\"}", std::nullopt},
        {"{\"other\":\"x\"}", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& [text, name] : cases) {
        root.write(".zephlin-project.json", text);
        EXPECT_EQ(read_saved_project_name(root.path()), name) << text;
    }
    ASSERT_TRUE(write_json_file(root.path(), ".zephlin-project.json", SavedProject{"zephlin-desktop"}));
    // The text is compared whole, then its size: 29 bytes leave no room for a trailing newline or
    // padding. A SavedProject without a namespace writes no `namespace` key at all.
    EXPECT_EQ(zephlin::testing::read_file(root / ".zephlin-project.json"), "{\"project\":\"zephlin-desktop\"}");
    EXPECT_EQ(zephlin::testing::read_file(root / ".zephlin-project.json").size(), 29u);
}

// One thread polls for the file while this one rewrites it 60 times. The writer has to replace the
// record in one step; deleting it and then creating it again would leave a gap in which another
// process could take the root for one without a project.
TEST(SavedProject, ReadersNeverSeeTheRecordMissingDuringRewrites) {
    zephlin::testing::TempDir root;
    // Written before the reader starts, otherwise its first polls could count a record that had
    // not been created yet as missing.
    ASSERT_TRUE(write_json_file(root.path(), ".zephlin-project.json", SavedProject{"a"}));
    std::atomic<bool> done = false;
    std::atomic<int> missing = 0;
    std::thread reader([&] {
        while (!done) {
            if (!std::filesystem::exists(root / ".zephlin-project.json")) ++missing;
        }
    });
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(write_json_file(root.path(), ".zephlin-project.json", SavedProject{std::to_string(i)}));
    // The reader leaves its loop only on this flag, so it is set before the join. After the join
    // the count is final.
    done = true;
    reader.join();
    EXPECT_EQ(missing.load(), 0);
    // The loop ends at 59, so the last rewrite is the one that must remain. A name made of digits
    // only is valid, since a name may start with a digit.
    EXPECT_EQ(read_saved_project_name(root.path()), "59");
}

// A fake docker, and the program's data folder (the known roots' place) under the test's own
// configuration folder.
std::filesystem::path program_data_of(FakeTools& tools) {
    tools.install("docker");
    tools.set("XDG_CONFIG_HOME", (tools.root() / "config").string());
    return tools.root() / "config" / "ai.quorvantis.zephlin.desktop";
}

// The one listing that seeds the first list of known roots.
const Args seed_listing = {"ps", "--all", "--quiet", "--no-trunc", "--filter", "label=com.docker.compose.project"};

// Two ways to a name without asking the engine: a root with a record uses it, and a root whose
// folder does not exist gets the default name. Neither may run docker, so both still answer when
// the engine is down.
TEST(ChooseProject, RecordedOrMissingRootsRunNothing) {
    FakeTools tools;
    tools.install("docker");
    // The list of known roots is in place: nothing seeds it.
    tools.set("XDG_CONFIG_HOME", (tools.root() / "config").string());
    // An empty array is a list too. What counts is that the file exists, as a missing one would be
    // seeded by a container listing and the check for no calls at the end would fail.
    write_text(tools.root() / "config" / "ai.quorvantis.zephlin.desktop" / "known-roots.json", "[]");
    const auto root = tools.root() / "Stack";
    std::filesystem::create_directories(root);
    std::ofstream(root / ".zephlin-project.json") << "{\"project\":\"kept\"}";
    EXPECT_EQ(resolve_compose_project(docker, root).value(), "kept");
    const auto gone = tools.root() / "gone";
    EXPECT_EQ(resolve_compose_project(docker, gone).value(), "zephlin-desktop");
    // Asking about a missing root must not create it, and so no record is written for it either.
    EXPECT_FALSE(std::filesystem::exists(gone));
    EXPECT_TRUE(tools.calls().empty());
}

// The folder `Stack` derives the candidate `stack`, which is kept because one of its containers
// ran from this same folder. The container that can no longer be inspected is passed over and does
// not end the lookup.
TEST(ChooseProject, CandidateKeptWhenItsContainersRanFromThisRoot) {
    FakeTools tools;
    tools.install("docker");
    const auto root = tools.root() / "Stack";
    std::filesystem::create_directories(root);
    // The container's label will name the root through this link, with a trailing separator. The
    // two paths match only if both are resolved to the real folder before they are compared.
    std::filesystem::create_symlink(root, tools.root() / "link");
    tools.scenario("docker", {{"rules",
                               {answer(listing("stack"), "gone1\nmine1\n"), answer(seed_listing, ""),
                                fail({"container", "inspect", "gone1"}, "no such container"),
                                answer({"container", "inspect", "mine1"}, container("stack", tools.root() / "link" / ""))}}});
    EXPECT_EQ(resolve_compose_project(docker, root).value(), "stack");
    // The project existed before this record, so no namespace is written with it. A name newly
    // given to a root, as in chosen_record, would have one; adding it here would move existing
    // Bots to another namespace.
    EXPECT_EQ(record_of(root), "{\"project\":\"stack\"}");
    // The record now answers alone.
    const auto runs = tools.calls().size();
    EXPECT_EQ(resolve_compose_project(docker, root).value(), "stack");
    EXPECT_EQ(tools.calls().size(), runs);
}

// Takes one root through three states while a running container of `stack` belongs to another
// folder: launched before (refused), only prepared (given a name of its own), and without either
// record (given the default). The files in the root make the difference, the other copy's
// container being the same throughout.
TEST(ChooseProject, AnotherCopyIsRefusedAndNothingWritten) {
    FakeTools tools;
    tools.install("docker");
    const auto root = tools.root() / "Stack";
    const auto other = tools.root() / "elsewhere";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(other);
    // A root that ran before.
    std::ofstream(root / ".zephlin-launched.json") << "{}";
    tools.scenario("docker", {{"rules",
                               {answer(listing("stack"), "theirs\n"),
                                answer({"container", "inspect", "theirs"}, container("stack", other)),
                                answer({"volume", "ls", "--format", "{{.Name}}"}, "stack_postgres-data\nunrelated\n"),
                                answer({"volume", "inspect", "stack_postgres-data"}, database_volume("stack"))}}});
    auto refused = resolve_compose_project(docker, root);
    ASSERT_FALSE(refused);
    // The messages show the resolved path, and a temporary folder may itself lie behind a symlink,
    // so the expected text is built from the canonical path.
    const auto folder = std::filesystem::canonical(other).string();
    EXPECT_EQ(refused.error().said,
              "Zephlin found the data of your earlier installation, but another copy of Zephlin on this computer is using "
              "it right now, from " + folder + ". Stop that copy, then try again. Nothing was changed or deleted.");
    EXPECT_EQ(refused.error().detail, "Compose project `stack` and its volume `stack_postgres-data` are in use by "
                                      "containers that ran from " + folder + ".");
    // A refusal must leave no record. If `stack` had been recorded, the next start would take it
    // without asking and share the other copy's database.
    EXPECT_FALSE(record_of(root));

    // A root only prepared never ran: the data is the other copy's, and it goes on to a name of its
    // own (the other copy's folder holds no installation, so the first list does not name it).
    std::filesystem::remove(root / ".zephlin-launched.json");
    std::ofstream(root / ".zephlin-prepared.json") << "{}";
    // Besides the container and volume answers, this round scripts the seeding listing and the
    // listings for `zephlin-desktop` and `zephlin-desktop-2`, which the search for a free name may
    // ask for.
    tools.scenario("docker", {{"rules",
                               {answer(listing("stack"), "theirs\n"), answer(seed_listing, "theirs\n"),
                                answer({"container", "inspect", "theirs"}, container("stack", other)),
                                answer({"volume", "ls", "--format", "{{.Name}}"}, "stack_postgres-data\nunrelated\n"),
                                answer({"volume", "inspect", "stack_postgres-data"}, database_volume("stack")),
                                answer(listing("zephlin-desktop"), ""), answer(listing("zephlin-desktop-2"), "")}}});
    EXPECT_EQ(resolve_compose_project(docker, root).value(), "zephlin-desktop-2");
    EXPECT_EQ(record_of(root), chosen_record("zephlin-desktop-2"));

    // Without the installation record the default is chosen (its own check finds nothing).
    std::filesystem::remove(root / ".zephlin-prepared.json");
    // The round before recorded `zephlin-desktop-2`; left in place, that record would be returned
    // at once and nothing below would be decided.
    std::filesystem::remove(root / ".zephlin-project.json");
    tools.scenario("docker", {{"rules",
                               {answer(listing("stack"), "theirs\n"),
                                answer({"container", "inspect", "theirs"}, container("stack", other)),
                                answer(listing("zephlin-desktop"), "")}}});
    EXPECT_EQ(resolve_compose_project(docker, root).value(), "zephlin-desktop");
    EXPECT_EQ(record_of(root), "{\"project\":\"zephlin-desktop\"}");
}

// A launched root with no containers left can still be recognised by its database volume. The
// three rounds differ only in how the volume questions end: found, inspection failed, and
// inventory failed.
TEST(ChooseProject, DatabaseVolumeDecidesBesideAnInstallationRecord) {
    FakeTools tools;
    tools.install("docker");
    const auto root = tools.root() / "Stack";
    std::filesystem::create_directories(root);
    std::ofstream(root / ".zephlin-launched.json") << "{}";
    // No containers, the volume exists with the project's labels: the candidate is the old data's.
    tools.scenario("docker", {{"rules",
                               {answer(listing("stack"), ""),
                                answer({"volume", "ls", "--format", "{{.Name}}"}, "stack_postgres-data\n"),
                                answer({"volume", "inspect", "stack_postgres-data"}, database_volume("stack"))}}});
    EXPECT_EQ(resolve_compose_project(docker, root).value(), "stack");

    // A volume whose inspection fails counts as absent.
    std::filesystem::remove(root / ".zephlin-project.json");
    tools.scenario("docker", {{"rules",
                               {answer(listing("stack"), ""),
                                answer({"volume", "ls", "--format", "{{.Name}}"}, "stack_postgres-data\n"),
                                fail({"volume", "inspect", "stack_postgres-data"}, "gone"),
                                answer(listing("zephlin-desktop"), "")}}});
    EXPECT_EQ(resolve_compose_project(docker, root).value(), "zephlin-desktop");

    // The inventory failing is a Problem, and nothing is recorded.
    std::filesystem::remove(root / ".zephlin-project.json");
    tools.scenario("docker", {{"rules",
                               {answer(listing("stack"), ""), fail({"volume", "ls", "--format", "{{.Name}}"}, "down", 2)}}});
    auto failed = resolve_compose_project(docker, root);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().said, std::string(project_lookup_sentence));
    // The code in the detail is the 2 given to the scripted failure above, so the engine's exit
    // status has to reach the message unchanged.
    EXPECT_EQ(failed.error().detail, "Volume inventory exited with exit code: 2.");
    EXPECT_FALSE(record_of(root));
}

// An inspection that succeeds but prints broken JSON is an error naming the container. This
// differs from an inspection that fails, as for a container removed in the meantime, which is
// passed over.
TEST(ChooseProject, EngineFailuresAreProblems) {
    FakeTools tools;
    tools.install("docker");
    const auto root = tools.root() / "Stack";
    std::filesystem::create_directories(root);
    tools.scenario("docker", {{"rules", {answer(listing("stack"), "x1\n"), answer({"container", "inspect", "x1"}, "{oops")}}});
    EXPECT_EQ(resolve_compose_project(docker, root).error(),
              commands::make_problem_with_detail(std::string(project_lookup_sentence),
                                                 "Inspection of container x1 did not return valid JSON."));
    // Leaves no docker to be found on the path, so the process cannot start at all. Only the
    // beginning of the detail is compared, because the rest is the system's own wording.
    tools.set("PATH", (tools.root() / "empty").string());
    auto unstartable = resolve_compose_project(docker, root);
    ASSERT_FALSE(unstartable);
    EXPECT_TRUE(unstartable.error().detail->starts_with("Could not list containers: "));
    EXPECT_FALSE(record_of(root));
}

// Candidate and default are the same name here, so there is no other project to fall back on. The
// scripted container stays the same through all three calls; only the launched record and the
// other folder's existence change.
TEST(ChooseProject, DefaultProjectOfAnotherLiveRootIsRefused) {
    FakeTools tools;
    tools.install("docker");
    const auto root = tools.root() / "zephlin-desktop";  // derives the default name itself
    const auto other = tools.root() / "first-install";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(other);
    tools.scenario("docker", {{"rules",
                               {answer(listing("zephlin-desktop"), "a\n"),
                                answer({"container", "inspect", "a"}, container("zephlin-desktop", other))}}});
    auto refused = resolve_compose_project(docker, root);
    ASSERT_FALSE(refused);
    const auto shown = std::filesystem::canonical(other).string();
    // A root that never ran has no earlier installation whose data could be meant.
    EXPECT_EQ(refused.error().said, "Another copy of Zephlin on this computer is running from " + shown +
                                        ". Stop that copy, then try again. Nothing was changed or deleted.");
    EXPECT_FALSE(record_of(root));
    // With a launched record the root has run before, so the same conflict is now worded as its
    // earlier data being in use by another copy.
    write_text(root / ".zephlin-launched.json", "{}");
    refused = resolve_compose_project(docker, root);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().said.starts_with("Zephlin found the data of your earlier installation, but another copy"))
        << refused.error().said;
    EXPECT_TRUE(refused.error().said.find("from " + shown + ".") != std::string::npos);
    EXPECT_FALSE(record_of(root));

    // Once that root is gone, its leftover containers no longer speak for anyone.
    std::filesystem::remove_all(other);
    // The engine still reports the container as running, but its folder no longer exists. A
    // container whose root is gone does not block the name.
    EXPECT_EQ(resolve_compose_project(docker, root).value(), "zephlin-desktop");
    EXPECT_EQ(record_of(root), "{\"project\":\"zephlin-desktop\"}");
}

// Each case has a first root with a recorded project and a new root that is only prepared. When
// the default is taken the new root tries its folder's name, then `zephlin-desktop-2`, `-3` and so
// on, and a name with volumes in the engine is skipped.
TEST(ChooseProject, AProjectAnotherRootRecordsIsNeverShared) {
    struct Case {
        const char* name;
        std::string folder;          // the new root's folder name
        std::string first_project;   // what the last launched root records
        bool last_is_this_root = false;
        bool first_removed = false;
        std::string volumes;         // the engine's volumes, one a line
        std::string expected;
    };
    // In `the next free number` the folder `--` derives no name and `-2` already has a volume, so
    // the result is `-3`. In `a taken folder name` the volume `second_worker-data` is enough to
    // rule out `second`, although it is not a database. In the last three cases no known root owns
    // the default project, so it is chosen even though its volume exists.
    const Case cases[] = {
        {"the folder's own name", "Second", "zephlin-desktop", false, false, "zephlin-desktop_postgres-data\n", "second"},
        {"a folder without a name of its own", "--", "zephlin-desktop", false, false, "zephlin-desktop_postgres-data\n",
         "zephlin-desktop-2"},
        {"the next free number", "--", "zephlin-desktop", false, false,
         "zephlin-desktop_postgres-data\nzephlin-desktop-2_postgres-data\n", "zephlin-desktop-3"},
        {"a taken folder name", "Second", "zephlin-desktop", false, false,
         "zephlin-desktop_postgres-data\nsecond_worker-data\n", "zephlin-desktop-2"},
        {"the other root's candidate volume", "Second", "second", false, false, "second_postgres-data\n",
         "zephlin-desktop-2"},
        {"the other root records another project", "Second", "elsewhere", false, false, "zephlin-desktop_postgres-data\n",
         "zephlin-desktop"},
        {"the last launched root is this one", "Second", "zephlin-desktop", true, false, "zephlin-desktop_postgres-data\n",
         "zephlin-desktop"},
        {"the other root is gone", "Second", "zephlin-desktop", false, true, "zephlin-desktop_postgres-data\n",
         "zephlin-desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools;
        tools.install("docker");
        tools.set("XDG_CONFIG_HOME", (tools.root() / "config").string());
        const auto first = tools.root() / "first";
        const auto root = tools.root() / c.folder;
        std::filesystem::create_directories(first);
        std::filesystem::create_directories(root);
        write_text(first / ".zephlin-project.json", nlohmann::json{{"project", c.first_project}}.dump());
        // A new root that was prepared, not yet started.
        write_text(root / ".zephlin-prepared.json", "{}");
        // Resolved before the first root may be removed below, because canonical() throws for a
        // path that does not exist.
        const auto last = std::filesystem::canonical(c.last_is_this_root ? root : first);
        std::filesystem::create_directories(tools.root() / "config" / "ai.quorvantis.zephlin.desktop");
        // This file is the only thing that makes the first root known here: the container listings
        // come back empty and no list of known roots has been written. When it names the new root
        // itself, the first root stays unknown and its project is not protected.
        write_text(tools.root() / "config" / "ai.quorvantis.zephlin.desktop" / "last-launched-root.json",
                                     nlohmann::json(last.string()).dump());
        if (c.first_removed) std::filesystem::remove_all(first);
        // The prefix rule answers every `ps` with no containers, so the choice rests on records
        // and volumes alone.
        tools.scenario("docker", {{"rules",
                                   {answer({"volume", "ls", "--format", "{{.Name}}"}, c.volumes),
                                    answer({"volume", "inspect", "second_postgres-data"}, database_volume("second")),
                                    {{"prefix", {"ps"}}, {"stdout", ""}}}}});
        auto chosen = resolve_compose_project(docker, root);
        // The text after the macro is evaluated only when the check fails, which is the one time
        // an error is there to be read.
        ASSERT_TRUE(chosen) << chosen.error().said;
        EXPECT_EQ(*chosen, c.expected);
        EXPECT_EQ(record_of(root), chosen_record(c.expected));
    }
}

// Every root the program knows keeps its project and its Bots' namespace, whichever root was
// launched last: `a` recorded the default project and stopped, `c` was launched after it.
TEST(ChooseProject, EveryKnownRootKeepsItsProjectAndItsBotsNamespace) {
    // The root being named is another folder called `Zephlin`, so `zephlin` is its first wish
    // whenever `a` holds the default. Each case puts one obstacle, or none, in the way of that
    // name.
    struct Case {
        const char* name;
        std::string b_project;   // a third known root's project (none when empty)
        std::string b_env;       // and its `.env`
        std::string volumes;     // the engine's volumes beside a's database
        bool a_removed = false;
        std::string expected;
    };
    // A project name also serves as the Bots' namespace, so it must be free in both roles. `b`
    // with project `work` and an empty `.env` still blocks `zephlin`, as that is the namespace its
    // Bots fall back to; with `COMPUTER_NAMESPACE=elsewhere` it does not. The value is trimmed, so
    // ` zephlin ` blocks as well. `zephlin-workspace-b1` is a Bot's volume with no compose prefix,
    // and it too takes the name.
    const Case cases[] = {
        {"the folder's own name", "", "", "", false, "zephlin"},
        {"another known root records the folder's name", "zephlin", "", "", false, "zephlin-desktop-2"},
        {"another known root's Bots run under the compose file's default", "work", "", "", false, "zephlin-desktop-2"},
        {"another known root's Bots run under the folder's name", "work", "COMPUTER_NAMESPACE= zephlin \n", "", false,
         "zephlin-desktop-2"},
        {"another known root's Bots run elsewhere", "work", "COMPUTER_NAMESPACE=elsewhere\n", "", false, "zephlin"},
        {"a Bot volume of the folder's name", "", "", "zephlin-workspace-b1\n", false, "zephlin-desktop-2"},
        {"the known root is gone", "", "", "", true, "zephlin-desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools;
        const auto data = program_data_of(tools);
        const auto a = tools.root() / "a" / "Zephlin";
        const auto b = tools.root() / "b" / "Other";
        const auto c_root = tools.root() / "c" / "Work";
        const auto root = tools.root() / "d" / "Zephlin";
        write_text(a / ".zephlin-project.json", "{\"project\":\"zephlin-desktop\"}");
        write_text(c_root / ".zephlin-project.json", "{\"project\":\"cwork\",\"namespace\":\"cwork\"}");
        ASSERT_TRUE(remember_known_root(data, a, "zephlin-desktop"));
        ASSERT_TRUE(remember_known_root(data, c_root, "cwork"));
        // An empty project means there is no third root: neither its folder nor an entry for it is
        // created.
        if (!c.b_project.empty()) {
            write_text(b / ".zephlin-project.json", nlohmann::json{{"project", c.b_project}}.dump());
            write_text(b / ".env", c.b_env);
            ASSERT_TRUE(remember_known_root(data, b, c.b_project));
        }
        // Points at `c`, so `a` can be found only through the list of known roots. Looking at the
        // last launched root alone would hand the default project out twice.
        write_text(data / "last-launched-root.json", nlohmann::json(std::filesystem::canonical(c_root).string()).dump());
        write_text(root / ".zephlin-prepared.json", "{}");
        // Removed after it was remembered, so the list still has its entry while the folder is
        // gone. Such an entry must not keep the default project reserved.
        if (c.a_removed) std::filesystem::remove_all(a);
        tools.scenario("docker", {{"rules",
                                   {answer({"volume", "ls", "--format", "{{.Name}}"},
                                           "zephlin-desktop_postgres-data\n" + c.volumes),
                                    {{"prefix", {"ps"}}, {"stdout", ""}}}}});
        auto chosen = resolve_compose_project(docker, root);
        ASSERT_TRUE(chosen) << chosen.error().said;
        EXPECT_EQ(*chosen, c.expected);
        EXPECT_EQ(record_of(root), chosen_record(c.expected));
        // Holds for the default as well as for a new name: the Bots run under exactly the
        // project's name, so two roots with different projects cannot meet in one namespace.
        EXPECT_EQ(assigned_computer_namespace(root, c.expected), c.expected);
        // The new root is known from now on, with what it recorded.
        const auto known = read_known_roots(data);
        EXPECT_NE(std::find(known.begin(), known.end(), KnownRoot{std::filesystem::canonical(root), c.expected}),
                  known.end());
    }
}

// Installations of a build from before the list of known roots: the first list holds every root
// known without one (the default root folder holding an installation, the last launched root, the
// folders holding an installation that the engine's compose containers ran from), and the default
// root folder's installation owns the default project whether or not it is listed.
TEST(ChooseProject, TheFirstListHoldsEveryRootKnownWithoutOne) {
    // The new root's folder is `Fresh`. The outcome `fresh` means the default project was found to
    // be owned, and `zephlin-desktop` means it was free, although its database volume is present
    // in every case.
    struct Case {
        const char* name;
        std::vector<std::string> default_files;  // what the default root folder holds
        bool container_folder_installed = true;  // the containers' folder holds an installation
        std::string expected;
    };
    const std::string default_record = "{\"project\":\"zephlin-desktop\"}";
    // A prepared record alone makes the default folder an installation and reserves the default
    // project, even with no project recorded there. A folder holding only
    // `zephlin-engine/engine.json` does not count as one, and an empty file list means the folder
    // is never created.
    const Case cases[] = {
        {"the default root folder with its record", {".zephlin-launched.json", ".zephlin-project.json"}, true, "fresh"},
        {"the default root folder without a project record", {".zephlin-prepared.json"}, true, "fresh"},
        {"no installation in the default root folder", {"zephlin-engine/engine.json"}, true, "zephlin-desktop"},
        {"containers from a folder without an installation", {}, false, "zephlin-desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools;
        const auto data = program_data_of(tools);
        const auto default_root = tools.home() / "Zephlin";
        const auto crashed = tools.root() / "p" / "Zephlin";
        const auto last = tools.root() / "l" / "Work";
        const auto root = tools.root() / "n" / "Fresh";
        for (const auto& file : c.default_files)
            write_text(default_root / file, file == ".zephlin-project.json" ? default_record : "{}");
        std::filesystem::create_directories(crashed);
        if (c.container_folder_installed) write_text(crashed / ".zephlin-project.json", "{\"project\":\"pwork\"}");
        write_text(last / ".zephlin-project.json", "{\"project\":\"work\"}");
        write_text(data / "last-launched-root.json", nlohmann::json(std::filesystem::canonical(last).string()).dump());
        write_text(root / ".zephlin-prepared.json", "{}");
        // Container `c1` is stopped, yet its root must still be listed: seeding uses `--all`, so
        // an installation that is not running is found too. The container of `web` ran from a
        // folder without an installation and must add nothing.
        tools.scenario("docker", {{"rules",
                                   {answer(seed_listing, "c1\nunrelated\n"),
                                    answer({"container", "inspect", "c1"}, container("pwork", crashed, false)),
                                    answer({"container", "inspect", "unrelated"}, container("web", tools.root() / "web")),
                                    answer({"volume", "ls", "--format", "{{.Name}}"}, "zephlin-desktop_postgres-data\n"),
                                    {{"prefix", {"ps"}}, {"stdout", ""}}}}});

        auto chosen = resolve_compose_project(docker, root);
        ASSERT_TRUE(chosen) << chosen.error().said;
        EXPECT_EQ(*chosen, c.expected);

        std::vector<KnownRoot> expected = {{std::filesystem::canonical(last), "work"},
                                           {std::filesystem::canonical(root), c.expected}};
        if (c.container_folder_installed) expected.push_back({std::filesystem::canonical(crashed), "pwork"});
        // The default folder is expected with the project `zephlin-desktop` even in the case where
        // it has no project record, since an installation there owns that project.
        if (c.expected == "fresh") expected.push_back({std::filesystem::canonical(default_root), "zephlin-desktop"});
        auto known = read_known_roots(data);
        // Sorting both sides by root keeps the order in which roots were found out of the
        // comparison; a missing, extra or duplicate entry still fails it.
        const auto by_root = [](const KnownRoot& a, const KnownRoot& b) { return a.root < b.root; };
        std::sort(known.begin(), known.end(), by_root);
        std::sort(expected.begin(), expected.end(), by_root);
        EXPECT_EQ(known, expected);

        // Once written, the list is not seeded again: the engine's containers are not asked twice.
        const auto before = tools.argv_of("docker");
        const auto listings = std::count(before.begin(), before.end(), seed_listing);
        EXPECT_EQ(listings, 1);
        // Without a record the second call has to go through the whole naming again. With it, the
        // call would end early and prove nothing about seeding.
        std::filesystem::remove(root / ".zephlin-project.json");
        ASSERT_TRUE(resolve_compose_project(docker, root));
        const auto calls = tools.argv_of("docker");
        EXPECT_EQ(std::count(calls.begin(), calls.end(), seed_listing), listings);
    }
}

// A root with a record made before the list existed is taken up as it is. choose_compose_project
// only answers, while resolve_compose_project also adds the root to the known ones, and neither
// rewrites the record.
TEST(ChooseProject, ExistingRecordsKeepTheirNamesAndJoinTheKnownRoots) {
    FakeTools tools;
    tools.install("docker");
    tools.set("XDG_CONFIG_HOME", (tools.root() / "config").string());
    const auto data = tools.root() / "config" / "ai.quorvantis.zephlin.desktop";
    const auto root = tools.root() / "Stack";
    write_text(root / ".zephlin-project.json", "{\"project\":\"kept\"}");
    write_text(root / ".env", "COMPUTER_NAMESPACE=bots\n");
    tools.scenario("docker", {{"rules", {answer(seed_listing, "")}}});

    // A read-only question lists nothing; a start's resolution lists the root, record unchanged.
    EXPECT_EQ(choose_compose_project(docker, root, "stack").value(), "kept");
    EXPECT_TRUE(read_known_roots(data).empty());
    EXPECT_EQ(resolve_compose_project(docker, root).value(), "kept");
    EXPECT_EQ(record_of(root), "{\"project\":\"kept\"}");
    EXPECT_EQ(read_known_roots(data), (std::vector<KnownRoot>{{std::filesystem::canonical(root), "kept"}}));
    // The first list was seeded from the engine's containers: that listing is all that ran.
    EXPECT_EQ(tools.argv_of("docker"), std::vector<Args>{seed_listing});
    // Its Bots keep the namespace they have: none is assigned, the `.env` one stays.
    EXPECT_EQ(assigned_computer_namespace(root, "kept"), std::nullopt);
    // With no namespace in the record the root's `.env` decides, so existing Bots stay under
    // `bots` and are not moved to `kept`.
    EXPECT_EQ(root_computer_namespace(root, "kept"), "bots");

    // The known roots cannot be written: the start is refused, the record stays as it was.
    std::filesystem::remove_all(data);
    // Writing a file below `known-roots.json` turns that name into a folder, so the list can be
    // neither read nor replaced as a file.
    write_text(data / "known-roots.json" / "in-the-way", "");
    auto refused = resolve_compose_project(docker, root);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().said, std::string(project_record_sentence));
    EXPECT_EQ(record_of(root), "{\"project\":\"kept\"}");
}

// A bad namespace does not spoil the record: empty, malformed or of the wrong type, it is left out
// while the project is still read. Surrounding blanks are trimmed, so ` own ` counts as `own`.
TEST(SavedProject, NamespaceOfTheRecord) {
    zephlin::testing::TempDir root;
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"{\"project\":\"own\",\"namespace\":\"own\"}", "own"},
        {"{\"project\":\"own\",\"namespace\":\" own \"}", "own"},
        {"{\"project\":\"own\",\"namespace\":\"\"}", std::nullopt},
        {"{\"project\":\"own\",\"namespace\":\"-bad\"}", std::nullopt},
        {"{\"project\":\"own\",\"namespace\":7}", std::nullopt},
        {"{\"project\":\"own\"}", std::nullopt},
    };
    for (const auto& [text, computer_namespace] : cases) {
        root.write(".zephlin-project.json", text);
        const auto record = read_saved_project(root.path());
        ASSERT_TRUE(record) << text;
        EXPECT_EQ(record->project, "own") << text;
        EXPECT_EQ(record->computer_namespace, computer_namespace) << text;
        EXPECT_EQ(assigned_computer_namespace(root.path(), "own"), computer_namespace) << text;
        // Another project than the recorded one has no namespace of the record's.
        EXPECT_EQ(assigned_computer_namespace(root.path(), "other"), std::nullopt) << text;
        // The default project's namespace is its own name whatever the record says, which is why
        // its record needs no `namespace` key.
        EXPECT_EQ(assigned_computer_namespace(root.path(), "zephlin-desktop"), "zephlin-desktop") << text;
    }
    ASSERT_TRUE(write_json_file(root.path(), ".zephlin-project.json", SavedProject{"own", "own"}));
    EXPECT_EQ(zephlin::testing::read_file(root / ".zephlin-project.json"), "{\"project\":\"own\",\"namespace\":\"own\"}");
}

// Four ids are listed and one name comes back: `b` is stopped, `c` carries another project's
// label, and the inspection of `d` is an empty array. The ids are split at blanks as well as line
// ends, and all leading slashes are taken off the name.
TEST(ZephlinContainers, RunningOnesOfTheProjectOnly) {
    FakeTools tools;
    tools.install("docker");
    const auto root = tools.root() / "Stack";
    std::filesystem::create_directories(root);
    tools.scenario("docker", {{"rules",
                               {answer(listing("stack"), "a b c\nd\n"),
                                answer({"container", "inspect", "a"}, container("stack", root, true, "//stack-server-1")),
                                answer({"container", "inspect", "b"}, container("stack", root, false, "/stack-worker-1")),
                                answer({"container", "inspect", "c"}, container("other", root, true, "/x")),
                                answer({"container", "inspect", "d"}, "[]")}}});
    EXPECT_EQ(list_zephlin_containers(docker, root), (Args{"stack-server-1"}));
    // Listing derives `stack` from the folder name but must not record it; only a start settles
    // the project.
    EXPECT_FALSE(record_of(root));
    tools.set("PATH", (tools.root() / "empty").string());
    // An engine that cannot be started gives an empty list here, not an error, so an empty result
    // does not prove that nothing is running.
    EXPECT_TRUE(list_zephlin_containers(docker, root).empty());
}

// Lines are trimmed and blank ones dropped, which also removes the carriage return of Windows line
// ends. Words break at a no-break space too. That literal is split because the `d` after it would
// otherwise be read as part of the hex escape.
TEST(OutputSplitters, LinesAndWords) {
    EXPECT_EQ(collect_lines(" a \r\n\n b\n  \n"), (Args{"a", "b"}));
    EXPECT_EQ(collect_words("  a\tb\n c\xC2\xA0" "d "), (Args{"a", "b", "c", "d"}));
    EXPECT_TRUE(collect_words(" \n ").empty());
}

// The start names its project under the lifecycle lock: an engine that stops answering at any of
// the naming's questions ends it with the engine's own sentence, under whichever check asked, and
// nothing is recorded that the engine did not answer.
TEST(ChooseProject, AnEngineThatStopsAnsweringEndsTheNamingWithItsSentence) {
    // The version question hangs as well, so the engine looks silent whichever way it is asked.
    // The sleep of 30 seconds is far longer than the limit of 1.5 seconds set below.
    const nlohmann::json version_hangs = {{"args", engine::testing::version_args}, {"sleep", 30}};
    const auto hangs = [](Args args) { return nlohmann::json{{"args", std::move(args)}, {"sleep", 30}}; };
    struct Case {
        const char* name;
        std::vector<nlohmann::json> rules;
        bool launched = false;
    };
    // Each case lets the questions before the hanging one succeed, so the naming stops at a
    // different step every time. The last needs a launched record, because the search for an
    // earlier root's volume is made for a root that has run.
    const Case cases[] = {
        {"the folder's project's containers", {hangs(listing("stack"))}},
        {"the first list of known roots",
         {answer(listing("stack"), ""), answer(listing("zephlin-desktop"), ""), hangs(seed_listing)}},
        {"an earlier root's database volume", {answer(listing("stack"), ""), hangs({"volume", "ls", "--format", "{{.Name}}"})},
         true},
    };
    // A short limit keeps three hanging engines from taking minutes. The setting does not belong
    // to the FakeTools object, so it is put back to 20 seconds after the loop for the tests that
    // follow.
    engine::set_probe_time_limit_for_testing(std::chrono::milliseconds(1500));
    for (const auto& c : cases) {
        FakeTools tools;
        // Called for its effects alone: it installs the fake docker and points the configuration
        // folder into this test's own tree.
        program_data_of(tools);
        const auto root = tools.root() / "Stack";
        std::filesystem::create_directories(root);
        if (c.launched) std::ofstream(root / std::string(launched_record_file_name)) << "{}";
        auto rules = nlohmann::json(c.rules);
        rules.push_back(version_hangs);
        tools.scenario("docker", {{"rules", rules}});
        auto project = resolve_compose_project(docker, root);
        // A value is read for the message only if the check fails, which is exactly when there is
        // one.
        ASSERT_FALSE(project.has_value()) << c.name << ": " << project.value();
        EXPECT_EQ(project.error().said, engine::engine_stopped_answering_sentence) << c.name;
        EXPECT_FALSE(record_of(root)) << c.name;
    }
    engine::set_probe_time_limit_for_testing(std::chrono::seconds(20));
}

}  // namespace
}  // namespace zephlin::stack
