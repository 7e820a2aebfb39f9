/*
 * Exercises the stored list of known roots through real files in temporary folders, checking both
 * the values read back and the exact text written. Hand-written records go in through
 * `record_text` or literal JSON, then `read_known_roots`, `remember_known_root` and
 * `other_known_roots` are run against them. Steps within a test build on the file the previous
 * step left, so their order matters. One test kills a forked writer just before its rename, and
 * the last one points the configuration folder at the temporary folder, because
 * `other_known_roots` takes no folder argument.
 */
#include "stack/known_roots.h"

#include "stack/project.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace zephlin::stack {
namespace {

using zephlin::testing::read_file;
using zephlin::testing::ScopedEnv;
using zephlin::testing::TempDir;

// The record's text for the (root, project) pairs, as its writer puts it: compact, `root` first.
std::string record_text(const std::vector<std::pair<std::filesystem::path, std::string>>& entries) {
    // The opening bracket is one character, so a size above 1 means an entry has been written and
    // a comma is due; an empty list gives "[]". Paths and names go through the JSON library, which
    // quotes and escapes them.
    std::string text = "[";
    for (const auto& [root, project] : entries) {
        if (text.size() > 1) text += ",";
        text += "{\"root\":" + nlohmann::json(root.string()).dump() + ",\"project\":" + nlohmann::json(project).dump() + "}";
    }
    return text + "]";
}

TEST(KnownRoots, ReadStrictlyWithGoneRootsDropped) {
    TempDir dir;
    // Writing the file creates the folder, which `canonical` needs because it throws for a path
    // that does not exist. The expected roots are canonical so that a symbolic link above the
    // temporary folder cannot make the comparison fail.
    const auto a = std::filesystem::canonical(dir.write("a/.keep", "").parent_path());
    const auto b = std::filesystem::canonical(dir.write("b/.keep", "").parent_path());
    const auto gone = dir / "gone";
    const auto folder = dir / "data";
    struct Case {
        const char* name;
        std::string text;
        std::vector<KnownRoot> expected;
    };
    const std::string a_text = nlohmann::json(a.string()).dump();
    // Two outcomes are told apart here: a root that is gone costs just its own entry, while a
    // fault in form or value empties the whole result. With "fine" followed by "Upper", even the
    // valid first entry is not returned.
    const Case cases[] = {
        {"two roots in their order", record_text({{b, "second"}, {a, "zephlin-desktop"}}),
         {{b, "second"}, {a, "zephlin-desktop"}}},
        {"a root that no longer exists drops out", record_text({{gone, "old"}, {a, "mine"}}), {{a, "mine"}}},
        {"unknown keys are skipped", "[{\"root\":" + a_text + ",\"project\":\"mine\",\"note\":1}]", {{a, "mine"}}},
        {"an empty list", "[]", {}},
        {"a duplicate key", "[{\"root\":" + a_text + ",\"project\":\"x\",\"project\":\"y\"}]", {}},
        {"trailing text", record_text({{a, "mine"}}) + "]", {}},
        {"an invalid project name spoils the whole record", record_text({{b, "fine"}, {a, "Upper"}}), {}},
        {"a relative root", "[{\"root\":\"a\",\"project\":\"mine\"}]", {}},
        {"a missing project", "[{\"root\":" + a_text + "}]", {}},
        {"a root that is no text", "[{\"root\":1,\"project\":\"mine\"}]", {}},
        {"an object instead of a list", "{\"root\":" + a_text + ",\"project\":\"mine\"}", {}},
        {"not JSON", "root=a", {}},
    };
    // This has to run before the loop, while neither the data folder nor the record exists.
    EXPECT_TRUE(read_known_roots(folder).empty()) << "no record";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file, so the result must come from the present text and
        // not from an earlier read.
        dir.write("data/known-roots.json", c.text);
        EXPECT_EQ(read_known_roots(folder), c.expected);
    }
}

TEST(KnownRoots, RememberingReplacesTheFoldersEntryAndDropsGoneRoots) {
    TempDir dir;
    const auto a = std::filesystem::canonical(dir.write("a/.keep", "").parent_path());
    const auto b = std::filesystem::canonical(dir.write("b/.keep", "").parent_path());
    const auto gone = dir / "gone";
    const auto folder = dir / "data";  // made by the first write
    const auto record = folder / "known-roots.json";

    ASSERT_TRUE(remember_known_root(folder, a, "zephlin-desktop"));
    // The expected text is spelled out here without `record_text`, which pins the stored format
    // independently of that helper.
    EXPECT_EQ(read_file(record), "[{\"root\":" + nlohmann::json(a.string()).dump() + ",\"project\":\"zephlin-desktop\"}]");
    // Another way of writing the same folder is the same entry.
    ASSERT_TRUE(remember_known_root(folder, a / "." / "", "zephlin-desktop"));
    EXPECT_EQ(read_known_roots(folder), (std::vector<KnownRoot>{{a, "zephlin-desktop"}}));

    // The gone root is dropped during the next write and the new root goes to the end: gone, a
    // becomes a, b. Renaming a afterwards keeps it in first place.
    dir.write("data/known-roots.json", record_text({{gone, "old"}, {a, "zephlin-desktop"}}));
    ASSERT_TRUE(remember_known_root(folder, b, "second"));
    EXPECT_EQ(read_file(record), record_text({{a, "zephlin-desktop"}, {b, "second"}}));
    ASSERT_TRUE(remember_known_root(folder, a, "renamed"));
    EXPECT_EQ(read_file(record), record_text({{a, "renamed"}, {b, "second"}}));

    // An unreadable record is set aside, never appended to or lost, and never over one set aside before.
    dir.write("data/known-roots.json", "[{\"root\":");
    ASSERT_TRUE(remember_known_root(folder, b, "second"));
    EXPECT_EQ(read_file(record), record_text({{b, "second"}}));
    EXPECT_EQ(read_file(folder / "known-roots.json.unreadable"), "[{\"root\":");
    // A second unreadable record must get the suffix "-2", since the first name is already taken
    // and its content has to survive.
    dir.write("data/known-roots.json", "not a list");
    ASSERT_TRUE(remember_known_root(folder, b, "second"));
    EXPECT_EQ(read_file(record), record_text({{b, "second"}}));
    EXPECT_EQ(read_file(folder / "known-roots.json.unreadable"), "[{\"root\":");
    EXPECT_EQ(read_file(folder / "known-roots.json.unreadable-2"), "not a list");

    // A root that does not exist is refused with a message, and the record keeps the text it had
    // before the call.
    auto missing = remember_known_root(folder, gone, "old");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());
    EXPECT_EQ(read_file(record), record_text({{b, "second"}}));
}

TEST(KnownRoots, AWriterKilledBeforeItsRenameLeavesThePreviousList) {
    TempDir dir;
    const auto a = std::filesystem::canonical(dir.write("a/.keep", "").parent_path());
    const auto b = std::filesystem::canonical(dir.write("b/.keep", "").parent_path());
    const auto folder = dir / "data";
    ASSERT_TRUE(remember_known_root(folder, a, "zephlin-desktop"));
    const auto stored = read_file(folder / "known-roots.json");

    // A separate process is needed because the signal cannot be caught. The hook is set after the
    // fork, so it lives in the child's memory alone and the parent's later write runs normally.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The writer dies with the new list complete in its temporary file, unrenamed.
        set_before_record_rename_for_testing([](const std::filesystem::path&) { ::raise(SIGKILL); });
        (void)remember_known_root(folder, b, "second");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Had the child finished without reaching the hook, it would have left through `_exit(0)` and
    // this check would fail, so the checks below cannot pass without the interruption.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer reached its rename";

    EXPECT_EQ(read_file(folder / "known-roots.json"), stored);
    EXPECT_EQ(read_known_roots(folder), (std::vector<KnownRoot>{{a, "zephlin-desktop"}}));
    // A temporary file left by the killed writer must not stop the next write, which still adds b
    // after a.
    ASSERT_TRUE(remember_known_root(folder, b, "second"));
    EXPECT_EQ(read_known_roots(folder), (std::vector<KnownRoot>{{a, "zephlin-desktop"}, {b, "second"}}));
}

TEST(KnownRoots, OtherRootsIncludeTheLastLaunchedOneButNeverThisRoot) {
    TempDir dir;
    // This must be set before the folder is looked up. The assertion on `program_data_folder`
    // below then proves that the calls without a folder argument work on the test's files.
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
    const auto folder = dir / "config" / "ai.quorvantis.zephlin.desktop";
    const auto a = std::filesystem::canonical(dir.write("a/.zephlin-project.json", "{\"project\":\"zephlin-desktop\"}").parent_path());
    const auto b = std::filesystem::canonical(dir.write("b/.zephlin-project.json", "{\"project\":\"bee\"}").parent_path());
    const auto c = std::filesystem::canonical(dir.write("c/.keep", "").parent_path());
    ASSERT_EQ(program_data_folder(), folder);
    EXPECT_TRUE(other_known_roots(c).empty());

    // Recorded before the list existed: the last launched root speaks through its own record.
    dir.write("config/ai.quorvantis.zephlin.desktop/last-launched-root.json", nlohmann::json(b.string()).dump());
    // The last-launched file holds a path alone, so the name "bee" has to come from the project
    // file inside b.
    EXPECT_EQ(other_known_roots(c), (std::vector<KnownRoot>{{b, "bee"}}));

    ASSERT_TRUE(remember_known_root(folder, a, "zephlin-desktop"));
    ASSERT_TRUE(remember_known_root(folder, b, "bee"));
    ASSERT_TRUE(remember_known_root(folder, c, "sea"));
    EXPECT_EQ(other_known_roots(c), (std::vector<KnownRoot>{{a, "zephlin-desktop"}, {b, "bee"}}));
    // The root to leave out is matched as a folder, not as text, so the trailing "." changes
    // nothing.
    EXPECT_EQ(other_known_roots(c / "."), (std::vector<KnownRoot>{{a, "zephlin-desktop"}, {b, "bee"}}));
    EXPECT_EQ(other_known_roots(a), (std::vector<KnownRoot>{{b, "bee"}, {c, "sea"}}));

    // A root whose record changed since holds both names; a removed root holds none.
    dir.write("b/.zephlin-project.json", "{\"project\":\"renamed\"}");
    std::filesystem::remove_all(a);
    // The list still says "bee" while b's own file says "renamed", so b appears twice with the
    // listed name first. Folder a was deleted and is gone from the result although its entry was
    // recorded.
    EXPECT_EQ(other_known_roots(c), (std::vector<KnownRoot>{{b, "bee"}, {b, "renamed"}}));
}

}  // namespace
}  // namespace zephlin::stack
