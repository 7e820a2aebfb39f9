/*
 * Checks the held-folder functions against real temporary directories: each test builds a small
 * tree, takes a hold on it and then asks, writes or removes through that hold. Base paths go
 * through `canonical` first, because a hold refuses a link in any component and the temporary
 * directory may itself be reached through one. Where the system cannot make links, the tests that
 * need them skip, some only after running the checks that do without. The path questions run under
 * both resolution modes; creating, removing and the hard-link walk take no mode.
 */
#include "platform/fs/held_folder.h"

#include <gtest/gtest.h>

#include "testing/temp_home.h"

#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace zephlin::fs {
namespace {

using zephlin::testing::TempDir;

// Cuts the text at each '/' and drops empty pieces. "folder/file.txt" gives "folder" (0 to 6),
// then "file.txt" (7 to 15), and a start of 16 ends the loop. An empty text gives no names, which
// `kind_beneath` takes as the folder itself.
std::vector<std::string> split(std::string_view relative) {
    std::vector<std::string> names;
    for (std::size_t start = 0; start <= relative.size();) {
        // `find` gives npos after the last '/'. Without the cap at `size()`, `end + 1` would wrap
        // to 0 and the loop would start over.
        const auto end = std::min(relative.find('/', start), relative.size());
        if (end > start) names.emplace_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// On a kernel with `openat2`, `best` alone would leave the component-by-component way untried.
std::vector<Resolution> resolutions() { return {Resolution::best, Resolution::stepwise}; }

// The folder as the system names it, links resolved: holds refuse every link on the way.
std::filesystem::path canonical(const TempDir& dir) { return std::filesystem::canonical(dir.path()); }

TEST(HeldFolder, KindsBelowTheHoldWithoutFollowingLinks) {
    TempDir dir;
    TempDir outside;
    outside.write("secret.txt", "s");
    dir.write("folder/file.txt", "x");
    std::error_code link_error;
    std::filesystem::create_directory_symlink(outside.path(), dir / "out", link_error);
    std::filesystem::create_directory_symlink("folder", dir / "inside", link_error);
    std::filesystem::create_symlink("folder/file.txt", dir / "file-link", link_error);
    struct Case {
        const char* relative;
        BeneathKind expected;
        bool needs_links = false;
    };
    // "folder/file.txt/below" is `missing`, not a failure, since a file stands where a folder is
    // needed. "out/secret.txt" is `link` although the target exists, because the link on the way
    // decides.
    const Case cases[] = {
        {"", BeneathKind::directory},
        {"folder", BeneathKind::directory},
        {"folder/file.txt", BeneathKind::file},
        {"missing", BeneathKind::missing},
        {"folder/file.txt/below", BeneathKind::missing},
        {"out", BeneathKind::link, true},
        {"out/secret.txt", BeneathKind::link, true},
        // A link that stays inside is still a link: nothing is followed.
        {"inside/file.txt", BeneathKind::link, true},
        {"file-link", BeneathKind::link, true},
    };
    for (auto resolution : resolutions()) {
        auto held = hold_folder(canonical(dir), resolution);
        ASSERT_TRUE(held) << held.error().text;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.relative) + (resolution == Resolution::best ? " best" : " stepwise"));
            // Drops only the cases that need links, so the plain ones are still checked on systems
            // without them.
            if (c.needs_links && link_error) continue;
            const auto names = split(c.relative);
            auto kind = kind_beneath(*held, names, resolution);
            ASSERT_TRUE(kind) << kind.error();
            EXPECT_EQ(*kind, c.expected);
        }
        // ".." is no plain name, so the answer is a failure and not a kind such as `missing`.
        const std::vector<std::string> upward = {".."};
        EXPECT_FALSE(kind_beneath(*held, upward, resolution));
    }
    // Comes last because GTEST_SKIP returns from the test; the cases without links have run by
    // now.
    if (link_error) GTEST_SKIP() << "links cannot be made here: " << link_error.message();
}

TEST(HeldFolder, AHoldRefusesALinkAnywhereOnItsPath) {
    TempDir dir;
    dir.write("real/below/file.txt", "x");
    std::error_code link_error;
    std::filesystem::create_directory_symlink(canonical(dir) / "real", dir / "link", link_error);
    if (link_error) GTEST_SKIP() << "links cannot be made here: " << link_error.message();
    struct Case {
        const char* relative;
        BeneathKind found;
    };
    const Case cases[] = {
        {"link", BeneathKind::link},
        {"link/below", BeneathKind::link},
        {"missing", BeneathKind::missing},
        {"real/below/file.txt", BeneathKind::file},
    };
    for (auto resolution : resolutions()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.relative);
            // Only the base is made canonical. Doing it to the joined path would resolve "link" to
            // "real" and leave nothing to refuse.
            auto held = hold_folder(canonical(dir) / c.relative, resolution);
            ASSERT_FALSE(held);
            EXPECT_EQ(held.error().found, c.found) << held.error().text;
        }
        // The counterpart without a link: it shows that the refusals above come from the last
        // components and not from the base path.
        EXPECT_TRUE(hold_folder(canonical(dir) / "real/below", resolution));
    }
    EXPECT_FALSE(hold_folder("relative/path"));
}

// The hold is on the folder, not its name: a folder moved away and replaced by a link to another
// one is still the folder the hold answers for and writes into.
TEST(HeldFolder, TheHoldKeepsToTheFolderWhenItsNameIsSwapped) {
    TempDir dir;
    TempDir outside;
    dir.write("granted/own.txt", "x");
    outside.write("secret.txt", "s");
    auto held = hold_folder(canonical(dir) / "granted");
    ASSERT_TRUE(held) << held.error().text;
    std::error_code moved;
    // The `error_code` form does not throw when the system refuses the rename, so both outcomes
    // can be told apart below.
    std::filesystem::rename(dir / "granted", dir / "granted.old", moved);
#ifdef _WIN32
    if (!moved) GTEST_SKIP() << "this system renamed a folder held without delete sharing (Wine keeps no sharing modes)";
#endif
    if (moved) {
        // Windows: the held folder cannot be renamed at all.
        EXPECT_TRUE(std::filesystem::exists(dir / "granted/own.txt"));
    } else {
        std::error_code link_error;
        std::filesystem::create_directory_symlink(outside.path(), dir / "granted", link_error);
        // Each name exists in one folder only: "own.txt" in the moved one, "secret.txt" in the
        // link's target. A lookup through the path's text would give the opposite answers.
        const std::vector<std::string> own = {"own.txt"};
        const std::vector<std::string> secret = {"secret.txt"};
        EXPECT_EQ(kind_beneath(*held, own), BeneathKind::file);
        EXPECT_EQ(kind_beneath(*held, secret), BeneathKind::missing);
    }
    ASSERT_TRUE(create_new_file(*held, "made.txt", "made"));
    // Where the held folder is now: under its first name if the rename was refused, otherwise
    // under "granted.old".
    const auto real = moved ? dir / "granted" : dir / "granted.old";
    EXPECT_EQ(testing::read_file(real / "made.txt"), "made");
    EXPECT_FALSE(std::filesystem::exists(outside / "made.txt"));
}

TEST(HeldFolder, NewFilesAreExclusiveAndRemovalTakesTheNameOnly) {
    TempDir dir;
    dir.write("taken.txt", "old");
    auto held = hold_folder(canonical(dir));
    ASSERT_TRUE(held) << held.error().text;
    ASSERT_TRUE(create_new_file(*held, "check", "token"));
    EXPECT_EQ(testing::read_file(dir / "check"), "token");
#ifndef _WIN32
    struct stat info {};
    ASSERT_EQ(::stat((dir / "check").c_str(), &info), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type. A umask of
    // 0077 applied to the mode would show here as 0600.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
#endif
    EXPECT_FALSE(create_new_file(*held, "taken.txt", "new"));
    EXPECT_EQ(testing::read_file(dir / "taken.txt"), "old");
    EXPECT_FALSE(create_new_file(*held, "../escape", "x"));
    EXPECT_TRUE(remove_entry(*held, "check"));
    EXPECT_FALSE(std::filesystem::exists(dir / "check"));
    // The entry is already gone, and a second removal still succeeds.
    EXPECT_TRUE(remove_entry(*held, "check"));

    std::error_code link_error;
    std::filesystem::create_symlink(dir / "taken.txt", dir / "link", link_error);
    if (link_error) GTEST_SKIP() << "links cannot be made here: " << link_error.message();
    EXPECT_FALSE(create_new_file(*held, "link", "through"));
    EXPECT_EQ(testing::read_file(dir / "taken.txt"), "old");
    // The target is read again afterwards to show that only the link went.
    EXPECT_TRUE(remove_entry(*held, "link"));
    EXPECT_EQ(testing::read_file(dir / "taken.txt"), "old");
}

TEST(HeldFolder, FilesLinkedFromOutsideAreFound) {
    TempDir dir;
    TempDir outside;
    dir.write("a/one.txt", "1");
    dir.write("b/plain.txt", "p");
    outside.write("far.txt", "f");
    outside.write("deep/linked.txt", "d");
    auto held = hold_folder(canonical(dir));
    ASSERT_TRUE(held) << held.error().text;
    // An `expected` equals `nullopt` here only if it holds a value, so a failed walk does not pass
    // as "none found".
    EXPECT_EQ(file_linked_from_outside(*held), std::nullopt);

    std::error_code link_error;
    // Both names inside: no reason to refuse.
    std::filesystem::create_hard_link(dir / "a/one.txt", dir / "b/one-again.txt", link_error);
    if (link_error) GTEST_SKIP() << "hard links cannot be made here: " << link_error.message();
    // "one.txt" now has two links and the walk meets two names, so the counts agree.
    EXPECT_EQ(file_linked_from_outside(*held), std::nullopt);
    // A link to a folder outside is not entered, whatever it holds.
    std::filesystem::create_hard_link(outside / "deep/linked.txt", outside / "deep/linked-again.txt", link_error);
    std::error_code symlink_error;
    std::filesystem::create_directory_symlink(outside / "deep", dir / "deep", symlink_error);
    EXPECT_EQ(file_linked_from_outside(*held), std::nullopt);

    std::filesystem::create_hard_link(outside / "far.txt", dir / "b/far.txt", link_error);
    // Hard links worked earlier in this test, so an error here fails it rather than skipping.
    ASSERT_FALSE(link_error) << link_error.message();
    // "far.txt" has two links but one name below the folder, so it is reported by that inner name.
    // The pair for "one.txt" still counts two of two.
    EXPECT_EQ(file_linked_from_outside(*held), "b/far.txt");
}

}  // namespace
}  // namespace zephlin::fs
