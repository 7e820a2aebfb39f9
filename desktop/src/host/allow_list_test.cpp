/*
 * Runs the allow list against real files below a temporary folder, with a fixture object of its
 * own for each test. Most tests remember pairs through the public functions and then check the
 * outcome from both sides, by asking the list again and by reading the raw bytes on disk. Others
 * first plant a damaged, hand-written or blocking file and check what the next load or save makes
 * of it. The last test lets several threads remember pairs in one file, which exercises the lock
 * around load, change and save.
 */
#include "host/allow_list.h"

#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace zephlin::host {
namespace {

namespace stdfs = std::filesystem;

class AllowList : public ::testing::Test {
protected:
    testing::TempDir home;
    // Has to stay below `home`: members are initialised in the order they are declared, and this
    // path is built from that one.
    stdfs::path file = home / "roaming" / "ai.quorvantis.zephlin.desktop" / "host-command-approvals.json";
};

TEST_F(AllowList, MissingFileAllowsNothingAndIsCreatedOnFirstRemember) {
    EXPECT_FALSE(is_folder_allowed(file, "bot-1", "/srv/Data"));
    EXPECT_EQ(load_allow_list(file), AllowListFile{});

    ASSERT_TRUE(remember_allowed_folder(file, "bot-1", "/srv/Data"));
    // Compared byte for byte, so the key order, the indentation and the missing line break at the
    // end are all fixed by this test.
    EXPECT_EQ(testing::read_file(file),
              "{\n"
              "  \"folders\": [\n"
              "    {\n"
              "      \"botId\": \"bot-1\",\n"
              "      \"root\": \"/srv/Data\"\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_TRUE(is_folder_allowed(file, "bot-1", "/srv/Data"));
    EXPECT_FALSE(stdfs::exists(file.string() + ".tmp"));
}

TEST_F(AllowList, PrettyText) {
    EXPECT_EQ(allow_list_text({}), "{\n  \"folders\": []\n}");
    EXPECT_EQ(allow_list_text({{{"a", "/x"}, {"b\"\\", "C:\\Users\\\xC3\xA4\t\x01"}}}),
              "{\n"
              "  \"folders\": [\n"
              "    {\n"
              "      \"botId\": \"a\",\n"
              "      \"root\": \"/x\"\n"
              "    },\n"
              "    {\n"
              "      \"botId\": \"b\\\"\\\\\",\n"
              "      \"root\": \"C:\\\\Users\\\\\xC3\xA4\\t\\u0001\"\n"
              "    }\n"
              "  ]\n"
              "}");
    ASSERT_TRUE(save_allow_list(file, {}));
    EXPECT_EQ(testing::read_file(file), "{\n  \"folders\": []\n}");
}

TEST_F(AllowList, EntriesAreExactPairs) {
    ASSERT_TRUE(remember_allowed_folder(file, "bot-1", "/srv/Data"));
    ASSERT_TRUE(remember_allowed_folder(file, "bot-1", "/srv/Data"));  // again: still one entry
    ASSERT_TRUE(remember_allowed_folder(file, "bot-2", "/srv/Data"));
    ASSERT_TRUE(remember_allowed_folder(file, "bot-1", "/srv/data"));
    // Four calls leave three entries in the order they were first added. The roots differing only
    // in case stay separate, whatever the file system under the test thinks of case.
    EXPECT_EQ(load_allow_list(file).folders, (std::vector<AllowedFolder>{
                                                 {"bot-1", "/srv/Data"}, {"bot-2", "/srv/Data"}, {"bot-1", "/srv/data"}}));

    struct Question {
        const char* bot;
        const char* root;
        bool allowed;
    };
    // Each refused row is close to a stored pair. For `bot-2` with `/srv/data` both texts are in
    // the file, but in different entries, so a check of the two texts on their own would wrongly
    // allow it.
    for (const auto& q : std::vector<Question>{{"bot-1", "/srv/Data", true},
                                               {"bot-2", "/srv/data", false},
                                               {"Bot-1", "/srv/Data", false},
                                               {"bot-1", "/srv/Data/", false},
                                               {"bot-3", "/srv/Data", false}}) {
        EXPECT_EQ(is_folder_allowed(file, q.bot, q.root), q.allowed) << q.bot << " " << q.root;
    }

    // A root that is not UTF-8 is remembered as its U+FFFD text, and found again by the same path.
    ASSERT_TRUE(remember_allowed_folder(file, "bot-1", "/srv/bad\xFF"));
    // The single byte FF comes back as EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(load_allow_list(file).folders.back(), (AllowedFolder{"bot-1", "/srv/bad\xEF\xBF\xBD"}));
    EXPECT_TRUE(is_folder_allowed(file, "bot-1", "/srv/bad\xFF"));
}

TEST_F(AllowList, UnreadableFilesCountAsEmpty) {
    // One bad entry or key makes the whole file count as empty; no part of it is kept.
    const std::vector<std::string> unreadable = {
        "{not json",
        "",
        "{\"folders\": [{\"botId\": \"bot-1\"}]}",                              // an entry without root
        "{\"folders\": [{\"botId\": \"bot-1\", \"root\": \"/a\", \"root\": \"/b\"}]}",  // repeated key
        "{\"folders\": [{\"botId\": \"bot-1\", \"root\": \"/srv/\xFF\"}]}",      // not UTF-8
    };
    for (const auto& text : unreadable) {
        SCOPED_TRACE(text);
        // `home.write` is given a path relative to the temporary folder. It also overwrites the
        // `bot-9` list that the previous round left behind.
        home.write(stdfs::relative(file, home.path()), text);
        // `/a` is the first of the two roots in the repeated-key text, so a reader that kept the
        // first value would be caught here.
        EXPECT_FALSE(is_folder_allowed(file, "bot-1", "/a"));
        EXPECT_EQ(load_allow_list(file), AllowListFile{});
        // The next remembered pair replaces it with a list of that pair only.
        ASSERT_TRUE(remember_allowed_folder(file, "bot-9", "/new"));
        EXPECT_EQ(load_allow_list(file).folders, (std::vector<AllowedFolder>{{"bot-9", "/new"}}));
    }
}

TEST_F(AllowList, HandWrittenFileIsReadAndRewrittenInItsOwnForm) {
    // Compact, with `root` before `botId` and two undeclared keys, so it differs from the saved
    // form in layout, order and content.
    home.write(stdfs::relative(file, home.path()),
               R"({"folders":[{"root":"/srv/Data","botId":"bot-1","note":"added by hand"}],"version":2})");
    EXPECT_TRUE(is_folder_allowed(file, "bot-1", "/srv/Data"));

    ASSERT_TRUE(remember_allowed_folder(file, "bot-1", "/srv/Data"));  // nothing added, file rewritten
    EXPECT_EQ(testing::read_file(file), allow_list_text({{{"bot-1", "/srv/Data"}}}));
}

TEST_F(AllowList, FailedSavesKeepTheOldFile) {
    ASSERT_TRUE(remember_allowed_folder(file, "bot-1", "/srv/Data"));
    // Kept only to show further down that the second remembered pair really changed the file;
    // otherwise comparing with `after_two` would prove little.
    const auto before = testing::read_file(file);

    // A leftover temporary file of an interrupted save is no obstacle.
    home.write(stdfs::relative(file, home.path()).string() + ".tmp", "half");
    ASSERT_TRUE(remember_allowed_folder(file, "bot-2", "/srv/Data"));
    EXPECT_FALSE(stdfs::exists(file.string() + ".tmp"));

    // A folder where the temporary file goes makes the save fail; the list stays as it was.
    const auto after_two = testing::read_file(file);
    // Works only because the save just before has already removed the temporary file; a folder
    // cannot be created over it.
    stdfs::create_directory(file.string() + ".tmp");
    auto failed = remember_allowed_folder(file, "bot-3", "/srv/Data");
    // Must end the test when the save succeeded, since `error()` may not be called on a result
    // that holds a value.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, HostFailureKind::File);
    EXPECT_FALSE(failed.error().text.empty());
    EXPECT_EQ(testing::read_file(file), after_two);
    EXPECT_NE(after_two, before);

    // A file where its folder should be.
    const auto blocked = home / "blocked";
    home.write("blocked", "a file");
    // `blocked` is a plain file, so the save already fails at creating the folder, before there is
    // anything to write.
    auto no_folder = save_allow_list(blocked / "host-command-approvals.json", {{{"bot-1", "/x"}}});
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().kind, HostFailureKind::File);
    EXPECT_FALSE(no_folder.error().text.empty());
}

TEST_F(AllowList, ConcurrentRemembersLoseNothing) {
    constexpr int threads = 4;
    constexpr int per_thread = 10;
    std::vector<std::jthread> workers;
    // Sized up front with one slot for each thread. A thread writes only its own slot and the
    // vector never grows, so the slots need no lock.
    std::vector<std::string> failures(threads);
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the thread runs; the
        // rest is shared by reference.
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                auto saved = remember_allowed_folder(file, "bot-" + std::to_string(t), "/srv/folder-" + std::to_string(i));
                if (!saved) failures[t] = saved.error().text;
                // Readers in between always see a whole file.
                if (!is_folder_allowed(file, "bot-" + std::to_string(t), "/srv/folder-" + std::to_string(i))) {
                    failures[t] = "an entry just remembered was not there";
                }
            }
        });
    }
    // The slots and the file may be read only after this, when no thread can still be writing.
    workers.clear();  // joins
    for (const auto& failure : failures) EXPECT_EQ(failure, "");

    const auto list = load_allow_list(file);
    // 4 threads with 10 folders each give 40 different pairs, since threads share folder names but
    // not Bot ids. The size together with a count of one for each pair rules out both lost and
    // doubled entries.
    EXPECT_EQ(list.folders.size(), static_cast<std::size_t>(threads * per_thread));
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < per_thread; ++i) {
            const AllowedFolder entry{"bot-" + std::to_string(t), "/srv/folder-" + std::to_string(i)};
            EXPECT_EQ(std::count(list.folders.begin(), list.folders.end(), entry), 1) << entry.bot_id << entry.root;
        }
    }
    EXPECT_FALSE(stdfs::exists(file.string() + ".tmp"));
}

}  // namespace
}  // namespace zephlin::host
