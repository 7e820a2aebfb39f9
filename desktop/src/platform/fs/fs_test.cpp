/*
 * Checks atomic writes, writes through a sibling name, kept files, bounded reads and private
 * folders against a real POSIX file system. The tests work in a fresh TempDir, run an operation,
 * then look at the target's content and often at the folder's listing too, because a leftover
 * temporary file shows up nowhere else. The before_rename_for_testing hook opens the moment when
 * the temporary file is complete but the target is still the old one; tests use it to look at both
 * files, to kill the writer or to hold it there. Signals, fork and threads stand in for crashed
 * and competing writers, so the order of hook, wait and join matters in those tests.
 */
#include "platform/fs/fs.h"

#include "testing/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace zephlin::fs {
namespace {

using zephlin::testing::TempDir;
namespace stdfs = std::filesystem;

// Directory iteration has no fixed order, so the names are sorted; callers compare the whole list
// with an expected one written in byte order, where a leading dot comes before letters.
std::vector<std::string> names_in(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives the nine permission bits without the file type. stat follows links, so a link reports its
// target's bits. A failed stat records a test failure and gives 0; EXPECT is used because ASSERT
// cannot return from a function that has a result.
unsigned mode_of(const stdfs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(WriteFileAtomic, WritesOrReplacesTheWholeFileAndLeavesNothingElse) {
    struct Case {
        const char* name;
        std::optional<std::string> old_content;
        std::string bytes;
    };
    // The 100000-byte old file would leave its tail behind the five new bytes if the write went
    // over it in place without truncating. The binary case passes its length, 6, because the
    // constructor would otherwise stop at the embedded zero after one byte.
    const Case cases[] = {
        {"new file", std::nullopt, "hello"},
        {"replaces a longer file", std::string(100000, 'x'), "short"},
        {"empty content", "old", ""},
        {"binary bytes", std::nullopt, std::string("a\0b\r\n\xff", 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Without old content the folder starts empty, so the same checks cover creating as well
        // as replacing.
        if (c.old_content) dir.write("target.json", *c.old_content);
        auto result = write_file_atomic(dir / "target.json", c.bytes);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(zephlin::testing::read_file(dir / "target.json"), c.bytes);
        // An exact match on the listing: a temporary file left beside the target fails here even
        // when the content is right.
        EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("target.json"));
    }
}

TEST(WriteFileAtomic, TempFileSitsBesideTheTargetUntilTheRenameAndTheOldContentSurvivesUntilThen) {
    TempDir dir;
    dir.write("record.json", "old");
    // Optional, so that a hook that was never called can be told from one that saw a path.
    std::optional<stdfs::path> seen_temp;
    std::string target_during_write;
    std::string temp_content;
    WriteOptions options;
    // The hook copies what it sees into the locals above instead of asserting there; the temporary
    // path no longer exists once the write returns.
    options.before_rename_for_testing = [&](const stdfs::path& temp) {
        seen_temp = temp;
        target_during_write = zephlin::testing::read_file(dir / "record.json");
        temp_content = zephlin::testing::read_file(temp);
    };
    ASSERT_TRUE(write_file_atomic(dir / "record.json", "new", options).has_value());

    ASSERT_TRUE(seen_temp.has_value());
    // The temporary file has to share the target's folder because rename replaces a file
    // atomically only within one file system.
    EXPECT_EQ(seen_temp->parent_path(), dir.path());
    // regex_match must cover the entire name, so extra characters before the dot or after .tmp
    // fail too.
    EXPECT_TRUE(std::regex_match(seen_temp->filename().string(), std::regex(R"(\.zephlin-write-record\.json-[0-9a-f]{16}\.tmp)")))
        << seen_temp->filename();
    EXPECT_EQ(target_during_write, "old");
    EXPECT_EQ(temp_content, "new");
    EXPECT_EQ(zephlin::testing::read_file(dir / "record.json"), "new");
    EXPECT_FALSE(stdfs::exists(*seen_temp));
}

TEST(WriteFileAtomic, TempNameIsPrefixTargetSixteenHexDigitsAndTmp) {
    // The number is padded with zeros to sixteen hex digits: 0xab becomes 00000000000000ab, and
    // the largest 64-bit value fills all sixteen without growing the name.
    EXPECT_EQ(temp_file_name(".zephlin-write-", ".env", 0xab).string(), ".zephlin-write-.env-00000000000000ab.tmp");
    EXPECT_EQ(temp_file_name(".zephlin-write-", "a", 0xffffffffffffffffULL).string(), ".zephlin-write-a-ffffffffffffffff.tmp");
    EXPECT_EQ(temp_file_name(".x-", "b", 0).string(), ".x-b-0000000000000000.tmp");
    // A name the file system would refuse once lengthened: a digest stands in, one per name.
    const std::string long_a(240, 'a');
    // Differs from long_a in the last of 240 characters alone, so a name that was cut short
    // instead of digested would come out the same for both.
    const std::string long_b = std::string(239, 'a') + "b";
    const auto digest_a = temp_file_name(".zephlin-write-", long_a, 1).string();
    // Spelled out, the name would take 15 characters of prefix, 240 of target and 21 of number and
    // ending, 276 in all, past the usual limit of 255 for one name. With the tilde and sixteen
    // digest digits it takes 53.
    EXPECT_TRUE(std::regex_match(digest_a, std::regex(R"(\.zephlin-write-~[0-9a-f]{16}-0000000000000001\.tmp)"))) << digest_a;
    EXPECT_NE(digest_a, temp_file_name(".zephlin-write-", long_b, 1).string());
    TempDir long_dir;
    // The target's own 240 characters are still a legal name, so the write has to succeed although
    // the plain temporary name would not fit.
    ASSERT_TRUE(write_file_atomic(long_dir / long_a, "x").has_value());
    EXPECT_EQ(zephlin::testing::read_file(long_dir / long_a), "x");

    TempDir dir;
    WriteOptions options;
    options.temp_prefix = ".custom-";
    std::string name;
    options.before_rename_for_testing = [&](const stdfs::path& temp) { name = temp.filename().string(); };
    ASSERT_TRUE(write_file_atomic(dir / "a", "x", options).has_value());
    // Prefix, target name and dash are fixed; the number after them is not set by this test, so
    // only the start is compared.
    EXPECT_TRUE(name.starts_with(".custom-a-")) << name;
}

TEST(WriteFileAtomic, KilledWritersLeaveAtMostOneTempAndOtherFilesStay) {
    TempDir dir;
    const auto target = dir / "state.json";
    // Files that only look alike: another target's leftover, a longer name, a folder and a link of
    // this target's form, a name with digits that are no hex.
    const std::string other_temp = temp_file_name(".zephlin-write-", "other.json", 7).string();
    // Gives a name that begins exactly like a temporary file of state.json and also ends in a
    // dash, sixteen digits and .tmp. A cleanup that checked just the start and the end would
    // delete it.
    const std::string longer = temp_file_name(".zephlin-write-", "state.json-0000000000000001", 7).string();
    // This name and the link's next to it have exactly the form of a leftover, so nothing but the
    // kind of entry tells them from one.
    const std::string folder = temp_file_name(".zephlin-write-", "state.json", 8).string();
    const std::string link = temp_file_name(".zephlin-write-", "state.json", 9).string();
    const std::string not_hex = ".zephlin-write-state.json-000000000000000G.tmp";
    dir.write(other_temp, "other");
    dir.write(longer, "longer");
    dir.write(not_hex, "odd");
    dir.write("elsewhere", "kept");
    stdfs::create_directory(dir / folder);
    stdfs::create_symlink(dir / "elsewhere", dir / link);
    const std::vector<std::string> bystanders = {other_temp, longer, folder, link, not_hex, "elsewhere"};

    // Each write has to clear what the killed one before it left. Without that the folder would
    // gain one file per run and the count below would fail at run 1.
    for (int run = 0; run < 200; ++run) {
        // A real process is needed: SIGKILL ends it without running destructors or handlers, so
        // nothing in the child can tidy up its temporary file.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // If the hook is never reached, the child ends through _exit(0) and the parent's
            // WIFSIGNALED check fails. _exit also keeps the child from returning into the test
            // runner and repeating the rest of the tests.
            WriteOptions options;
            // Killed with its bytes written, before the rename.
            options.before_rename_for_testing = [](const stdfs::path&) { ::kill(::getpid(), SIGKILL); };
            (void)write_file_atomic(target, "half-way " + std::to_string(run), options);
            ::_exit(0);
        }
        int status = 0;
        // Waiting makes sure that the writer is dead before the next one starts; otherwise its
        // temporary file could rightly count as in use.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        std::size_t temps = 0;
        // Counts everything that is not a bystander. The target does not exist yet, since each
        // child dies before its rename, so the one name left is the temporary file of this run.
        for (const auto& name : names_in(dir.path()))
            if (std::find(bystanders.begin(), bystanders.end(), name) == bystanders.end()) ++temps;
        ASSERT_EQ(temps, 1u) << "run " << run << ": only the last killed write's temporary file";
    }
    // A write that completes removes the last leftover and turns its own temporary file into the
    // target, so the final listing is the bystanders plus state.json.
    ASSERT_TRUE(write_file_atomic(target, "done").has_value());
    std::vector<std::string> expected = bystanders;
    expected.push_back("state.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
    EXPECT_EQ(zephlin::testing::read_file(target), "done");
    // Names alone would not show a bystander that was emptied or overwritten, or a write that went
    // through the link into elsewhere.
    EXPECT_EQ(zephlin::testing::read_file(dir / other_temp), "other");
    EXPECT_EQ(zephlin::testing::read_file(dir / "elsewhere"), "kept");
    EXPECT_TRUE(stdfs::is_symlink(dir / link));
}

TEST(WriteFileAtomic, ALiveWritersTempIsNeverTakenByAnother) {
    TempDir dir;
    const auto target = dir / "shared.json";
    // held tells the main thread that the first writer has its temporary file ready; release lets
    // that writer go on to its rename.
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    // Written by the thread and read after join, which orders the two accesses, so it needs no
    // lock.
    std::expected<void, std::string> slow;
    // Declared after everything it captures by reference, so its destructor joins the thread
    // before those locals go away.
    std::jthread first([&] {
        WriteOptions options;
        options.before_rename_for_testing = [&](const stdfs::path&) {
            held = true;
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
        slow = write_file_atomic(target, "first", options);
    });
    while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // This write runs start to finish while the first writer's temporary file lies beside it. Were
    // that file taken for a leftover and deleted, the first writer's rename would fail below.
    ASSERT_TRUE(write_file_atomic(target, "second").has_value());
    release = true;
    first.join();
    ASSERT_TRUE(slow.has_value()) << slow.error();
    // The later rename wins: the target held "second" until the first writer was released, then
    // "first" replaced it.
    EXPECT_EQ(zephlin::testing::read_file(target), "first");
    EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("shared.json"));
}

TEST(WriteFileAtomic, FailuresLeaveTheTargetAsItWasAndNoTempBehind) {
    struct Case {
        const char* name;
        // Prepares the folder; gives the target to write.
        std::function<stdfs::path(const TempDir&)> setup;
        WriteOptions options;
        // What the folder holds afterwards, beside nothing else.
        std::vector<std::string> remaining;
    };
    WriteOptions blocked;
    // A fixed number makes the temporary name predictable, so the setup can put a folder exactly
    // where the write wants its file.
    blocked.temp_number_for_testing = 0x1234;
    const std::string blocked_name = temp_file_name(".zephlin-write-", "target", 0x1234).string();

    // The expected lists are in the order names_in gives, hence the dotted blocked_name before
    // target. They hold top-level names alone; what is inside the folder is checked after the
    // loop.
    std::vector<Case> cases = {
        {"the target is a folder",
         [](const TempDir& d) {
             stdfs::create_directory(d / "target");
             d.write("target/inside", "kept");
             return d / "target";
         },
         {}, {"target"}},
        {"a folder sits where the temp file goes",
         [&](const TempDir& d) {
             d.write("target", "old");
             stdfs::create_directory(d / blocked_name);
             return d / "target";
         },
         blocked, {blocked_name, "target"}},
        {"the parent folder is missing", [](const TempDir& d) { return d / "missing" / "target"; }, {}, {}},
        {"the parent is a file",
         [](const TempDir& d) {
             d.write("file", "old");
             return d / "file" / "target";
         },
         {}, {"file"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto target = c.setup(dir);
        // For a folder or a missing path there is no content to expect, so the helper's answer is
        // taken before the write and must be the same after it.
        auto before = zephlin::testing::read_file(target);
        auto result = write_file_atomic(target, "new content", c.options);
        // Has to stop the test when the write succeeds, because error() may be read only when
        // there is no value.
        ASSERT_FALSE(result.has_value());
        EXPECT_FALSE(result.error().empty());
        EXPECT_EQ(names_in(dir.path()), c.remaining);
        EXPECT_EQ(zephlin::testing::read_file(target), before);
    }
    // The folder in the target's place keeps what it held.
    TempDir dir;
    // The loop sees that the target folder still exists but not what it holds; this repeats the
    // case to look at the file inside.
    stdfs::create_directory(dir / "target");
    dir.write("target/inside", "kept");
    ASSERT_FALSE(write_file_atomic(dir / "target", "x").has_value());
    EXPECT_EQ(zephlin::testing::read_file(dir / "target" / "inside"), "kept");
}

TEST(WriteFileAtomic, APathWithoutAFolderIsRefused) {
    // A bare name has an empty parent path. It is refused with this exact message and not taken as
    // relative to the working directory.
    auto result = write_file_atomic("just-a-name", "x");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "missing parent directory");
}

TEST(WriteFileAtomic, CreatesMissingParentsWhenAsked) {
    TempDir dir;
    auto target = dir / "a" / "b" / "c.json";
    WriteOptions options;
    // Has to be asked for: with default options the same situation is the "parent folder is
    // missing" failure above. Two levels, a and b, are missing here.
    options.create_parents = true;
    ASSERT_TRUE(write_file_atomic(target, "{}", options).has_value());
    EXPECT_EQ(zephlin::testing::read_file(target), "{}");
}

TEST(WriteFileAtomic, PrivateFilesAre0600AndReplacementsKeepTheOldBits) {
    TempDir dir;
    WriteOptions secret;
    secret.private_permissions = true;

    // A new secret, and a secret written over a world-readable file.
    ASSERT_TRUE(write_file_atomic(dir / "new-secret", "s", secret).has_value());
    EXPECT_EQ(mode_of(dir / "new-secret"), 0600u);
    dir.write("open-file", "x");
    ::chmod((dir / "open-file").c_str(), 0644);
    // The private option outranks the bits of the file being replaced: 0644 becomes 0600.
    ASSERT_TRUE(write_file_atomic(dir / "open-file", "s", secret).has_value());
    EXPECT_EQ(mode_of(dir / "open-file"), 0600u);

    // A plain rewrite of a file someone made private does not widen it.
    dir.write("made-private", "x");
    ::chmod((dir / "made-private").c_str(), 0640);
    // The rename puts a new file in the old one's place, so the old bits last only if the write
    // carries them over. 0640 differs both from 0600 and from the 0644 that a usual umask gives,
    // so neither default can pass by chance.
    ASSERT_TRUE(write_file_atomic(dir / "made-private", "y").has_value());
    EXPECT_EQ(mode_of(dir / "made-private"), 0640u);
}

TEST(WriteFileAtomic, ConcurrentWritersNeverLeaveATornFile) {
    TempDir dir;
    const auto target = dir / "shared.json";
    // Each version of the file is one character repeated 256 KiB long, so a mix of two writers or
    // a half-written file shows as a second character or a wrong size.
    constexpr std::size_t size = 256 * 1024;
    // The file exists before any reader starts, so a reader may count a failed read as torn
    // without making an exception for a missing file.
    ASSERT_TRUE(write_file_atomic(target, std::string(size, '0')).has_value());

    constexpr int writers = 4;
    constexpr int writes_each = 25;
    std::atomic<int> writers_done{0};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::vector<std::string> failures(writers);

    std::vector<std::jthread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            // Writer 0 writes only a, writer 3 only d, and the first version is all 0.
            const std::string content(size, static_cast<char>('a' + w));
            for (int i = 0; i < writes_each; ++i) {
                // Each writer stores errors in its own element of failures, so the threads share
                // no string and need no lock; a later error replaces an earlier one.
                auto result = write_file_atomic(target, content);
                if (!result) failures[w] = result.error();
            }
            ++writers_done;
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            // Reads at least a few times, then until every writer is done.
            for (int i = 0; i < 5 || writers_done.load() < writers; ++i) {
                // The limit is twice the expected size, so a file that is somewhat too long is
                // still read and then caught by the size check.
                auto got = read_file(target, size * 2);
                ++reads;
                // The order matters: the size is compared before the first character is used, so
                // an empty result never reaches the index.
                if (!got || got->size() != size ||
                    got->find_first_not_of((*got)[0]) != std::string::npos) {
                    ++torn;
                }
            }
        });
    }
    // Destroying the jthreads joins them; the failures and the counters are final only after this.
    threads.clear();

    for (const auto& failure : failures) EXPECT_EQ(failure, "");
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    // After 100 writes by four competing writers not one temporary file may remain.
    EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("shared.json"));
}

TEST(WriteFileViaSibling, WritesThroughTheSuffixedNameAndMovesItOver) {
    TempDir dir;
    dir.write("app-update.json", "old");
    // A leftover at the sibling name must neither stop the write nor show through: its text is
    // longer than "new", so reusing the file without truncating it would leave a tail.
    dir.write("app-update.json.partial", "left by an interrupted write, longer than the new content");
    std::string temp_name;
    std::string target_during_write;
    WriteOptions options;
    options.before_rename_for_testing = [&](const stdfs::path& temp) {
        temp_name = temp.filename().string();
        target_during_write = zephlin::testing::read_file(dir / "app-update.json");
    };
    ASSERT_TRUE(write_file_via_sibling(dir / "app-update.json", "new", ".partial", options).has_value());
    // Unlike write_file_atomic, the temporary name is fixed, the target's name plus the suffix,
    // and carries no number.
    EXPECT_EQ(temp_name, "app-update.json.partial");
    EXPECT_EQ(target_during_write, "old");
    EXPECT_EQ(zephlin::testing::read_file(dir / "app-update.json"), "new");
    EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("app-update.json"));
}

TEST(WriteFileViaSibling, NeverWritesThroughALinkAtTheSiblingName) {
    TempDir dir;
    dir.write("elsewhere", "not yours");
    // The link sits exactly where the temporary file goes. Opening that name in the ordinary way
    // would follow it and put "mine" into elsewhere.
    stdfs::create_symlink(dir / "elsewhere", dir / "record.json.tmp");
    ASSERT_TRUE(write_file_via_sibling(dir / "record.json", "mine", ".tmp").has_value());
    EXPECT_EQ(zephlin::testing::read_file(dir / "elsewhere"), "not yours");
    EXPECT_EQ(zephlin::testing::read_file(dir / "record.json"), "mine");
    // Moving the link itself over the target would also read back as some content, so the target
    // is checked to be a file of its own.
    EXPECT_FALSE(stdfs::is_symlink(dir / "record.json"));
}

TEST(WriteFileViaSibling, FailuresLeaveTheTargetAndRefuseOddSuffixes) {
    TempDir dir;
    dir.write("record.json", "old");
    // A folder at the sibling name cannot be replaced by a file; the write gives up and leaves
    // both the folder and the target alone.
    stdfs::create_directory(dir / "record.json.tmp");
    EXPECT_FALSE(write_file_via_sibling(dir / "record.json", "new", ".tmp").has_value());
    EXPECT_EQ(zephlin::testing::read_file(dir / "record.json"), "old");
    EXPECT_TRUE(stdfs::is_directory(dir / "record.json.tmp"));

    // An empty suffix would make the temporary name the target itself, and a separator would lead
    // into another folder. The backslash is refused here too, although POSIX allows it in a name.
    for (std::string_view suffix : {"", "/x", "\\x"}) {
        SCOPED_TRACE(std::string(suffix));
        auto result = write_file_via_sibling(dir / "record.json", "new", suffix);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "unusable temporary suffix");
    }
    EXPECT_EQ(zephlin::testing::read_file(dir / "record.json"), "old");
}

// What a change of several files leans on: the old file comes back whole, or the new one stays.
TEST(KeptFile, PutsBackTheOldFileOrDropsItAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file there
        bool put_back;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"a replaced file put back", "old", true, "old"},
        {"a replaced file kept new", "old", false, "new"},
        {"a new file put back is gone again", std::nullopt, true, std::nullopt},
        {"a new file kept", std::nullopt, false, "new"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto target = dir / "record.json";
        if (c.before) dir.write("record.json", *c.before);
        // Has to come before the write, while the old file is still there to keep. With no file it
        // succeeds as well and remembers that there was none, so putting back then means removing.
        auto kept = keep_file(target);
        ASSERT_TRUE(kept) << c.name << ": " << kept.error();
        ASSERT_TRUE(write_file_atomic(target, "new")) << c.name;
        if (c.put_back) {
            ASSERT_TRUE(kept->put_back()) << c.name;
        } else {
            kept->drop();
        }
        if (c.after) {
            EXPECT_EQ(zephlin::testing::read_file(target), *c.after) << c.name;
        } else {
            EXPECT_FALSE(stdfs::exists(target)) << c.name;
        }
        std::vector<std::string> names;
        for (const auto& entry : stdfs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
        // One name when a file should be there, none when a new file was put back to nothing; a
        // second name would be the kept copy left behind.
        EXPECT_EQ(names.size(), c.after ? 1u : 0u) << c.name << ": " << ::testing::PrintToString(names);
    }

    // Going out of scope keeps the new file; a folder in the file's place is refused before anything.
    TempDir dir;
    // The handle below leaves its block with neither put_back nor drop called, which has to act
    // like drop.
    dir.write("a", "old");
    { auto kept = keep_file(dir / "a"); ASSERT_TRUE(write_file_atomic(dir / "a", "new")); }
    EXPECT_EQ(zephlin::testing::read_file(dir / "a"), "new");
    stdfs::create_directories(dir / "folder");
    EXPECT_FALSE(keep_file(dir / "folder"));
}

// A save killed while it kept files leaves their second names; the next keep of the same path
// removes them, never one that a live save still holds (the crash harness kills such saves by the
// hundred, and each kill used to leave another name behind).
TEST(KeptFile, TheNextKeepRemovesWhatADeadSaveLeftAndNothingALiveOneHolds) {
    TempDir dir;
    const auto target = dir / "record.json";
    dir.write("record.json", "old");
    // Made by hand with a fixed number, as a dead save would leave it: the right name for this
    // path, but held by nobody.
    const auto left = dir / temp_file_name(kept_file_prefix, "record.json", 0x1234);
    dir.write(left.filename().string(), "old");
    const auto other = dir / temp_file_name(kept_file_prefix, "other.json", 0x1234);
    dir.write(other.filename().string(), "other");

    // Stays alive to the end of the test, so its kept name is in the folder when the second keep
    // of the same path looks for leftovers.
    auto live = keep_file(target);
    ASSERT_TRUE(live) << live.error();
    EXPECT_FALSE(stdfs::exists(left));
    EXPECT_TRUE(stdfs::exists(other)) << "a kept name of another file is not this path's";

    ASSERT_TRUE(write_file_atomic(target, "new"));
    // Keeps "new" while live still keeps "old". Putting back in reverse order then steps the
    // target from "newer" to "new" and on to "old".
    auto second = keep_file(target);
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(write_file_atomic(target, "newer"));
    ASSERT_TRUE(second->put_back());
    EXPECT_EQ(zephlin::testing::read_file(target), "new");
    ASSERT_TRUE(live->put_back()) << "the live save's kept name was taken by the second keep";
    EXPECT_EQ(zephlin::testing::read_file(target), "old");
}

TEST(ReadFile, TellsMissingFromOtherFailuresAndHonoursTheLimit) {
    TempDir dir;
    dir.write("ten", "0123456789");
    dir.write("empty", "");
    stdfs::create_directory(dir / "folder");

    struct Case {
        const char* name;
        stdfs::path path;
        std::uint64_t max;
        std::optional<std::string> content;
        ReadErrorKind kind = ReadErrorKind::other;
    };
    // The limit is inclusive: ten bytes pass with 10 and fail with 9, and an empty file passes
    // with 0. A missing parent counts as not_found like a missing file, while a folder has to fail
    // as other and not read as empty.
    const Case cases[] = {
        {"whole file", dir / "ten", 100, "0123456789"},
        {"exactly the limit", dir / "ten", 10, "0123456789"},
        {"empty file", dir / "empty", 0, ""},
        {"one byte over", dir / "ten", 9, std::nullopt, ReadErrorKind::too_large},
        {"missing file", dir / "nothing", 10, std::nullopt, ReadErrorKind::not_found},
        {"missing folder", dir / "no" / "file", 10, std::nullopt, ReadErrorKind::not_found},
        {"a folder", dir / "folder", 10, std::nullopt, ReadErrorKind::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read_file(c.path, c.max);
        if (c.content) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *c.content);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, c.kind);
            EXPECT_FALSE(got.error().message.empty());
        }
    }
    // The message names the limit that was passed, 9, not the file's size of 10.
    EXPECT_EQ(read_file(dir / "ten", 9).error().message, "file larger than 9 bytes");
}

TEST(CreatePrivateDir, MakesTheFolderUserOnlyNewOrExisting) {
    TempDir dir;
    // The missing parents a and b are made on the way; the mode is checked on the last folder
    // alone.
    ASSERT_TRUE(create_private_dir(dir / "a" / "b" / "secrets").has_value());
    EXPECT_TRUE(stdfs::is_directory(dir / "a" / "b" / "secrets"));
    EXPECT_EQ(mode_of(dir / "a" / "b" / "secrets"), 0700u);

    stdfs::create_directory(dir / "open");
    ::chmod((dir / "open").c_str(), 0755);
    // An existing folder is narrowed, from 0755 to 0700, rather than accepted as it is.
    ASSERT_TRUE(create_private_dir(dir / "open").has_value());
    EXPECT_EQ(mode_of(dir / "open"), 0700u);

    dir.write("file", "x");
    EXPECT_FALSE(create_private_dir(dir / "file").has_value());
    EXPECT_EQ(zephlin::testing::read_file(dir / "file"), "x");
}

}  // namespace
}  // namespace zephlin::fs
