/*
 * Drives the public append functions against a temporary `LOCALAPPDATA` and reads the files back,
 * so path, line format, rotation, silence on failure and locking are checked by what reaches the
 * disk. A test that writes has to set the variable first, since the log looks it up on every call.
 * The session number belongs to the thread and outlives a test, so the test that changes it on the
 * main thread also resets it. `lines_of` doubles as a check that a file ends with a complete line.
 */
#include "state/desktop_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "testing/temp_home.h"

namespace zephlin::state {
namespace {

using zephlin::testing::read_file;
using zephlin::testing::ScopedEnv;
using zephlin::testing::TempDir;

std::filesystem::path log_path(const TempDir& home) { return home / "Zephlin" / "Logs" / "speech.log"; }

// Whole milliseconds, rounded down like the log's own stamp, so a line written in the same
// millisecond still satisfies both bounds.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Splits at line feeds and drops them: "a\nb\n" gives "a" and "b" and leaves `start` at 4, the
// text's size. Text after the last line feed is not returned but fails the check below. Empty text
// gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start, text.size()) << "the file ends in the middle of a line";
    return lines;
}

// Puts the main thread's session back to 0 even when a failed ASSERT leaves the test early;
// otherwise a later test on this thread would inherit 42.
class SessionReset {
public:
    ~SessionReset() { set_speech_session_for_thread(0); }
};

TEST(DesktopLog, WritesTimedLinesWithTheThreadsSessionWhereTheEnvironmentSays) {
    TempDir first;
    TempDir second;
    SessionReset reset;
    {
        ScopedEnv env("LOCALAPPDATA", first.path().string());
        ASSERT_EQ(locate_speech_log(), log_path(first));
        EXPECT_EQ(current_speech_session(), 0u);
        auto before = now_ms();
        append_desktop_log("recognizer started");
        set_speech_session_for_thread(42);
        append_speech_log_text(std::string("language en-US"));
        append_speech_log_record(1234.5);
        auto after = now_ms();

        auto lines = lines_of(read_file(log_path(first)));
        ASSERT_EQ(lines.size(), 3u);
        const std::regex shape(R"(^(\d+) session=(\d+) (.*)$)");
        // The first line was written before the session was set, so it carries 0. The number goes
        // through fmt's default form, which gives "1234.5".
        const std::pair<std::string, std::string> expected[] = {
            {"0", "recognizer started"}, {"42", "language en-US"}, {"42", "1234.5"}};
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(lines[i], match, shape)) << lines[i];
            auto ms = std::stoull(match[1]);
            EXPECT_GE(ms, before);
            EXPECT_LE(ms, after);
            EXPECT_EQ(match[2], expected[i].first);
            EXPECT_EQ(match[3], expected[i].second);
        }
    }
    // The path follows the environment on every call.
    ScopedEnv env("LOCALAPPDATA", second.path().string());
    EXPECT_EQ(locate_speech_log(), log_path(second));
    append_speech_log("moved");
    EXPECT_EQ(lines_of(read_file(log_path(second))).size(), 1u);
    // Three lines still in the first file show that the last write went to the new folder alone.
    EXPECT_EQ(lines_of(read_file(log_path(first))).size(), 3u);
}

TEST(DesktopLog, WithoutLocalAppDataNothingIsWritten) {
    TempDir cwd;
    auto previous = std::filesystem::current_path();
    // An empty base would make the path relative, so the test works from an empty folder where a
    // stray "Zephlin" would be noticed.
    std::filesystem::current_path(cwd.path());
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv env("LOCALAPPDATA", value);
        EXPECT_EQ(locate_speech_log(), std::nullopt);
        append_desktop_log("nowhere to go");
    }
    // The old folder comes back before `cwd` is destroyed, because Windows cannot remove a
    // process's current folder. The checks in the loop are EXPECTs, so a failed one still reaches
    // this line.
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST(DesktopLog, RotatesOnlyAboveTheLimitAndReplacesTheOldCopy) {
    struct Case {
        std::size_t existing;
        bool rotates;
    };
    // One byte above the limit rotates, exactly the limit does not, and an existing empty file is
    // simply appended to.
    for (auto [existing, rotates] : {Case{524'289, true}, Case{524'288, false}, Case{0, false}}) {
        SCOPED_TRACE(existing);
        TempDir home;
        ScopedEnv env("LOCALAPPDATA", home.path().string());
        auto log = log_path(home);
        auto rotated = log.parent_path() / "speech.log.1";
        std::string old_contents(existing, 'o');
        home.write("Zephlin/Logs/speech.log", old_contents);
        // The older copy is there in each case: rotation must replace it, and an append without
        // rotation must leave it alone.
        home.write("Zephlin/Logs/speech.log.1", "an older rotated copy\n");

        append_desktop_log("fresh");

        auto current = read_file(log);
        if (rotates) {
            EXPECT_EQ(read_file(rotated), old_contents);
            ASSERT_EQ(lines_of(current).size(), 1u);
            EXPECT_TRUE(current.ends_with(" fresh\n"));
        } else {
            EXPECT_EQ(read_file(rotated), "an older rotated copy\n");
            EXPECT_TRUE(current.starts_with(old_contents));
            EXPECT_TRUE(current.ends_with(" fresh\n"));
            // Counting starts behind the old bytes, so the result is the number of line feeds this
            // one call added.
            EXPECT_EQ(std::count(current.begin() + static_cast<std::ptrdiff_t>(existing), current.end(), '\n'), 1);
        }
    }
}

TEST(DesktopLog, MessagesAreWrittenUnchangedWithOneLineFeed) {
    TempDir home;
    ScopedEnv env("LOCALAPPDATA", home.path().string());
    const std::string_view messages[] = {"two\nlines", "crlf\r\nand cr\r", "", "trailing\n", "tab\tand \xc3\xa9"};
    for (auto message : messages) {
        // Each message gets a fresh file, so the text read back is one record. On the first pass
        // there is nothing to remove, which is not an error.
        std::filesystem::remove(log_path(home));
        append_desktop_log(message);
        auto text = read_file(log_path(home));
        // Finds the message behind the second space: in "1700 session=0 two" the spaces are at 4
        // and 14, so it starts at 15. Spaces inside the message do no harm, since the prefix's two
        // come first.
        auto prefix_end = text.find(' ', text.find(' ') + 1) + 1;
        EXPECT_EQ(text.substr(prefix_end), std::string(message) + "\n");
    }
}

TEST(DesktopLog, FailuresAreSilent) {
    // A file where the folder should be, and a folder where the file should be.
    TempDir blocked_folder;
    blocked_folder.write("Zephlin", "not a folder");
    TempDir blocked_file;
    // Creates `speech.log` itself as a folder, so opening it for writing fails.
    std::filesystem::create_directories(log_path(blocked_file));
    for (const TempDir* home : {&blocked_folder, &blocked_file}) {
        ScopedEnv env("LOCALAPPDATA", home->path().string());
        append_desktop_log("lost");
    }
    EXPECT_EQ(read_file(blocked_folder / "Zephlin"), "not a folder");
    EXPECT_TRUE(std::filesystem::is_directory(log_path(blocked_file)));
}

TEST(DesktopLog, ConcurrentWritersGiveWholeLinesAcrossRotations) {
    TempDir home;
    ScopedEnv env("LOCALAPPDATA", home.path().string());
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    // Long lines so the log passes the limit during the run and rotation happens under contention.
    const std::string padding(400, 'p');
    {
        // The threads are joined when this vector goes out of scope, so the files are read only
        // after the last write.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([t, &padding] {
                // The session equals the number put in the message, which lets the check below
                // notice a line stamped with another thread's session.
                set_speech_session_for_thread(static_cast<std::uint64_t>(t + 1));
                for (int i = 0; i < kLines; ++i) append_desktop_log(fmt::format("t{} i{} {}", t + 1, i, padding));
            });
        }
    }
    auto log = log_path(home);
    // The older copy goes first to keep the writing order. Rotation falls between whole lines, so
    // the joined text still ends with a line feed.
    auto all = read_file(log.parent_path() / "speech.log.1") + read_file(log);
    const std::regex shape(R"(^\d+ session=(\d+) t(\d+) i(\d+) p{400}$)");
    std::map<int, std::set<int>> seen;
    for (const auto& line : lines_of(all)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line.substr(0, 80);
        EXPECT_EQ(match[1], match[2]) << "a line carries another thread's session";
        seen[std::stoi(match[2])].insert(std::stoi(match[3]));
    }
    // About 1.3 MB were written, so the log was rotated at least twice and the earliest lines
    // went with the copy that was replaced. What remains must be, for every thread, an unbroken
    // run of its lines up to its last one: no line lost or torn in the two kept files.
    EXPECT_TRUE(std::filesystem::exists(log.parent_path() / "speech.log.1"));
    // The size is tested before a line is added, so the file can pass the limit by one line. A
    // line here is under 450 bytes, well inside the 1,024 allowed.
    EXPECT_LE(std::filesystem::file_size(log), 524'288u + 1024u);
    // With nothing collected the loop below would pass without checking anything.
    ASSERT_FALSE(seen.empty());
    for (const auto& [thread, indices] : seen) {
        EXPECT_EQ(*indices.rbegin(), kLines - 1) << thread;
        // Rotation drops the oldest lines, so a thread's kept indices run from some first one to
        // 399. If the first is 150, there must be 400 - 150 = 250 of them; a gap makes the set
        // smaller.
        EXPECT_EQ(indices.size(), static_cast<std::size_t>(kLines - *indices.begin())) << thread;
    }
}

}  // namespace
}  // namespace zephlin::state
