/*
 * Runs both record readers against real files and folders in temporary directories. The first
 * table writes record text into one shared roaming folder, replacing it row by row, and compares
 * the path that comes back. The second table gives each row a new root, so what one row arranged
 * cannot affect the next.
 */
#include "stack/root_records.h"

#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <functional>

namespace zephlin::stack {
namespace {

using zephlin::testing::TempDir;

TEST(ReadLastLaunchedRoot, AnAbsolutePathNamedByAJsonString) {
    TempDir roaming;
    EXPECT_FALSE(read_last_launched_root(roaming.path())) << "no file";
    std::filesystem::create_directories(roaming / "root");
    // Both strings go between JSON quotes without escaping, which relies on a temporary path that
    // has no backslash or quote in it.
    const std::string existing = (roaming / "root").string();
    const std::string gone = (roaming / "gone").string();
    struct Case {
        std::string text;
        // Passed explicitly, so the Windows path rules are checked whatever host the test is built
        // for.
        fs::HostSystem system;
        // Empty means the record must be refused.
        std::optional<std::string> root;
    };
    const Case cases[] = {
        {"\"" + existing + "\"", fs::HostSystem::linux, existing},
        {" \"" + existing + "\"\n", fs::HostSystem::linux, existing},
        // The folder's existence is the caller's to meet: a root on a drive that is not there yet
        // still names the installation.
        {"\"" + gone + "\"", fs::HostSystem::linux, gone},
        {"\"relative/root\"", fs::HostSystem::linux, std::nullopt},
        {"\"root\"", fs::HostSystem::linux, std::nullopt},
        {"\"\"", fs::HostSystem::linux, std::nullopt},
        {"{\"root\":\"" + existing + "\"}", fs::HostSystem::linux, std::nullopt},
        {"[\"" + existing + "\"]", fs::HostSystem::linux, std::nullopt},
        {"\"" + existing + "\" \"again\"", fs::HostSystem::linux, std::nullopt},
        {"not json", fs::HostSystem::linux, std::nullopt},
        {R"("\\\\?\\C:\\Users\\me\\Zephlin")", fs::HostSystem::windows, R"(\\?\C:\Users\me\Zephlin)"},
        {R"("C:\\Users\\me\\Zephlin")", fs::HostSystem::windows, R"(C:\Users\me\Zephlin)"},
        {R"("\\\\server\\share\\Zephlin")", fs::HostSystem::windows, R"(\\server\share\Zephlin)"},
        {R"("C:Zephlin")", fs::HostSystem::windows, std::nullopt},
        {R"("\\Zephlin")", fs::HostSystem::windows, std::nullopt},
        {R"("Zephlin")", fs::HostSystem::windows, std::nullopt},
    };
    for (const auto& c : cases) {
        roaming.write("last-launched-root.json", c.text);
        const auto read = read_last_launched_root(roaming.path(), c.system);
        if (c.root) {
            // An empty optional compares unequal to any path, so a wrongly refused record fails
            // here without being dereferenced.
            EXPECT_EQ(read, std::filesystem::path(*c.root)) << c.text;
        } else {
            EXPECT_FALSE(read) << c.text;
        }
    }

    // A folder in the record's place, or a file too big to be the record, read as none.
    TempDir blocked;
    std::filesystem::create_directories(blocked / "last-launched-root.json");
    EXPECT_FALSE(read_last_launched_root(blocked.path()));
    // The record is 71683 bytes (71680 letters, a slash and two quotes), above the reader's limit
    // of 65536. It is otherwise well-formed JSON naming a path that is absolute on Linux, so there
    // only the size can refuse it.
    roaming.write("last-launched-root.json", "\"/" + std::string(70 * 1024, 'a') + "\"");
    EXPECT_FALSE(read_last_launched_root(roaming.path()));
}

TEST(HasInstallationRecord, RegularFilesOnlyLinksFollowed) {
    struct Case {
        const char* name;
        // Fills the new, empty root before the check runs.
        std::function<void(TempDir&)> arrange;
        bool has;
    };
    const Case cases[] = {
        {"nothing", [](TempDir&) {}, false},
        {"prepared record", [](TempDir& d) { d.write(".zephlin-prepared.json", "x"); }, true},
        {"launched record only", [](TempDir& d) { d.write(".zephlin-launched.json", "x"); }, true},
        {"prepared is a folder, launched absent",
         [](TempDir& d) { std::filesystem::create_directory(d / ".zephlin-prepared.json"); }, false},
        {"prepared is a folder, launched a file",
         [](TempDir& d) {
             // A folder under the first name must not end the search: the launched record still
             // counts.
             std::filesystem::create_directory(d / ".zephlin-prepared.json");
             d.write(".zephlin-launched.json", "x");
         },
         true},
        {"prepared is a link to a file",
         [](TempDir& d) {
             // The link itself is not a regular file; the answer is true because its target is
             // one.
             d.write("target", "x");
             std::filesystem::create_symlink(d / "target", d / ".zephlin-prepared.json");
         },
         true},
        {"prepared is a dangling link",
         [](TempDir& d) { std::filesystem::create_symlink(d / "gone", d / ".zephlin-prepared.json"); }, false},
    };
    for (const auto& c : cases) {
        TempDir root;
        c.arrange(root);
        EXPECT_EQ(has_installation_record(root.path()), c.has) << c.name;
    }
}

}  // namespace
}  // namespace zephlin::stack
