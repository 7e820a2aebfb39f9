/*
 * Runs the set-aside, put-back and finish of a previous release on real temporary folders and
 * judges them by the files left behind. Several cases lay out the same old root, move its entries
 * into the previous folder, then write files as a new release would. The put-back works from the
 * list in moved.json, and the finish then takes the previous folder away, so the tree can be
 * compared with a snapshot taken at the start. Other cases cover a missing or broken list, a list
 * that cannot be removed, and links that lead out of the root.
 */
#include "release_update/set_aside.h"

#include "installation/previous_version.h"

#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace zephlin::release_update {
namespace {

namespace stdfs = std::filesystem;
using zephlin::testing::file_tree;
using zephlin::testing::read_file;
using zephlin::testing::TempDir;

// A root on the old release: the release files, a record, a `shared` folder and the settings.
void lay_out_old_release(const TempDir& dir) {
    dir.write("root/docker-compose.yml", "old compose\n");
    dir.write("root/container-images.json", "{\"version\":\"v0.3.1\"}");
    dir.write("root/.zephlin-deployment", R"({"version":"v0.3.1","layout":["docker-compose.yml"],"pinned":false})");
    dir.write("root/.zephlin-prepared.json", "prepared");
    dir.write("root/shared/notes.txt", "old notes");
    // Not one of the moved entries, so its text has to be the same after a set-aside.
    dir.write("root/.env", "APP_PORT=3010\n");
    // The set-aside therefore meets an empty destination folder that already exists.
    stdfs::create_directories(installation::previous_folder(dir / "root"));
}

TEST(PreviousVersion, SetAsideListsThePresentEntriesInOrderAndMovesOnlyThem) {
    TempDir dir;
    lay_out_old_release(dir);
    const auto root = dir / "root";
    // An existence check that follows links answers false here, so the entry is found only by
    // looking at the link itself.
    stdfs::create_symlink(dir / "nowhere", root / ".zephlin-launched.json");  // broken: still present

    ASSERT_TRUE(set_previous_version_aside(root));

    // Compared as exact text, so the order and the compact JSON both count. The settings file is
    // absent because it is not moved.
    EXPECT_EQ(read_file(installation::previous_folder(root) / "moved.json"),
              R"(["docker-compose.yml","container-images.json",".zephlin-deployment",".zephlin-prepared.json",)"
              R"(".zephlin-launched.json","shared"])");
    EXPECT_FALSE(stdfs::exists(installation::previous_folder(root) / "moved.json.tmp"));
    EXPECT_EQ(read_file(installation::previous_folder(root) / "shared/notes.txt"), "old notes");
    // The link itself was moved; following it would have failed, as its target does not exist.
    EXPECT_TRUE(stdfs::is_symlink(installation::previous_folder(root) / ".zephlin-launched.json"));
    EXPECT_FALSE(stdfs::exists(root / "docker-compose.yml"));
    EXPECT_EQ(read_file(root / ".env"), "APP_PORT=3010\n");
    // Both files that name v0.3.1 have left the root by now, so the version has to come from the
    // previous folder.
    EXPECT_EQ(installation::previous_version(root), "v0.3.1");
}

TEST(PreviousVersion, PutBackRestoresTheTreeRemovesNewEntriesAndCanRunAgain) {
    TempDir dir;
    lay_out_old_release(dir);
    const auto root = dir / "root";
    auto before = file_tree(root);
    // The snapshot also holds the empty previous folder, which the finish removes, so it must not
    // be in the expected tree.
    before.erase(".zephlin-previous/");
    ASSERT_TRUE(set_previous_version_aside(root));
    // What a failed new release left: its own files, and folders the old one did not have.
    dir.write("root/docker-compose.yml", "new compose\n");
    dir.write("root/agent-computer/state", "new");
    dir.write("root/extension/x", "new");

    auto first = put_previous_files_back(root);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(*first);
    // A put-back does not end the previous version: a second run, as after an interruption,
    // answers true again and must leave the restored files intact.
    auto second = put_previous_files_back(root);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(*second);
    ASSERT_TRUE(finish_previous_version(installation::previous_folder(root)));
    // Equal only if the compose file has its old text again and agent-computer and extension are
    // gone.
    EXPECT_EQ(file_tree(root), before);
}

TEST(PreviousVersion, PutBackRemovesWhatTheNewReleasesCutWritesLeft) {
    TempDir dir;
    lay_out_old_release(dir);
    const auto root = dir / "root";
    // Ends in .tmp too, but is part of the snapshot and must survive, so a clean-up by that ending
    // alone would fail here.
    dir.write("root/notes.txt.tmp", "not a write of the release");
    auto before = file_tree(root);
    before.erase(".zephlin-previous/");
    ASSERT_TRUE(set_previous_version_aside(root));
    // The download and the records killed before their renames.
    dir.write("root/.zephlin-write-docker-compose.yml-00000000000000ab.tmp", "new comp");
    dir.write("root/.zephlin-write-container-images.json-00000000000000cd.tmp", "{");
    // A second form of temporary name: the final name plus .tmp, where the download's form has a
    // prefix, the file's name and sixteen hex digits.
    dir.write("root/.zephlin-prepared.json.tmp", "{\"fing");
    dir.write("root/.zephlin-launched.json.tmp", "{");

    ASSERT_TRUE(put_previous_files_back(root));
    ASSERT_TRUE(finish_previous_version(installation::previous_folder(root)));
    EXPECT_EQ(file_tree(root), before);
}

TEST(PreviousVersion, AFolderWithoutMovedListIsNeverPutBack) {
    TempDir dir;
    lay_out_old_release(dir);
    const auto root = dir / "root";
    dir.write("root/.zephlin-previous/database.dump", "dump");
    // Differs from the root's compose file, so a put-back that went by the folder's contents alone
    // would show up in the tree.
    dir.write("root/.zephlin-previous/docker-compose.yml", "stale compose\n");
    const auto before = file_tree(root);

    auto put = put_previous_files_back(root);
    ASSERT_TRUE(put);
    // A false value means that there was nothing to put back, which is kept apart from a failure.
    EXPECT_FALSE(*put);
    EXPECT_EQ(file_tree(root), before);
}

TEST(PreviousVersion, AnUnreadableMovedListFailsAndChangesNothing) {
    TempDir dir;
    lay_out_old_release(dir);
    const auto root = dir / "root";
    // The array is never closed, so parsing fails at the end of the text, and this has to happen
    // before a file is moved.
    dir.write("root/.zephlin-previous/moved.json", "[\"docker-compose.yml\"");
    const auto before = file_tree(root);

    auto put = put_previous_files_back(root);
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().find("EOF while parsing"), std::string::npos) << put.error();
    EXPECT_EQ(file_tree(root), before);
}

TEST(PreviousVersion, FinishFailsWhileTheMovedListStaysAndKeepsTheFolder) {
    TempDir dir;
    lay_out_old_release(dir);
    const auto root = dir / "root";
    ASSERT_TRUE(set_previous_version_aside(root));
    stdfs::remove(installation::previous_folder(root) / "moved.json");
    // Puts a folder with content where the list was, which cannot be removed like a single file,
    // so the finish is made to fail.
    dir.write("root/.zephlin-previous/moved.json/inside", "x");

    auto finished = finish_previous_version(installation::previous_folder(root));
    ASSERT_FALSE(finished);
    EXPECT_NE(finished.error().find("moved.json"), std::string::npos) << finished.error();
    EXPECT_TRUE(installation::has_previous_version(root));
}

TEST(PreviousVersion, RemovalsNeverGoThroughALinkToAnOutsideFolder) {
    TempDir dir;
    dir.write("outside/keep.txt", "keep");
    dir.write("outside/sub/deep.txt", "deep");
    const auto outside_before = file_tree(dir / "outside");

    // One removal for each row, so the three calls share the same set-up and the same checks.
    struct Case {
        const char* name;
        std::function<std::expected<void, std::string>(const stdfs::path& root)> remove;
    };
    const Case cases[] = {
        {"clear_previous_folder", [](const stdfs::path& root) { return clear_previous_folder(installation::previous_folder(root)); }},
        {"finish_previous_version",
         [](const stdfs::path& root) { return finish_previous_version(installation::previous_folder(root)); }},
        {"remove_root_entry of the link", [](const stdfs::path& root) {
             return remove_root_entry(installation::previous_folder(root) / "shared");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto root = dir / "root";
        // Each round needs a new root because the last removal changed it. remove_all deletes a
        // link without following it, so the outside folder lasts for the next round.
        stdfs::remove_all(root);
        dir.write("root/.zephlin-previous/moved.json", "[]");
        stdfs::create_directory_symlink(dir / "outside", installation::previous_folder(root) / "shared");
        ASSERT_TRUE(c.remove(root));
        // symlink_status asks about the link itself, while a check that follows it would report on
        // the outside folder.
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(installation::previous_folder(root) / "shared")));
        EXPECT_EQ(file_tree(dir / "outside"), outside_before);
    }
}

TEST(PreviousVersion, ClearingAMissingFolderSucceeds) {
    TempDir dir;
    // Even the parent folder is missing here; having nothing to remove counts as success, so a
    // clean-up can be repeated.
    EXPECT_TRUE(clear_previous_folder(dir / "root" / ".zephlin-previous"));
    EXPECT_TRUE(remove_root_entry(dir / "nothing"));
}

}  // namespace
}  // namespace zephlin::release_update
