/*
 * Checks the notices from both ends: the exact bytes a quit writes, the forms the parser accepts,
 * and what reading does to the file and to the root's mark. Most tests run a table of cases
 * through one loop, with the case name in the failure messages. The ReadLastFailure fixture works
 * on a fake app with a temporary home and reaches the code both directly and through page calls
 * such as last_failure, show_zephlin and stop_stack. Because the root's mark outlives the notice,
 * loops that reuse one app and check the mark clear it before each case.
 */
#include "shell/shutdown_notices.h"

#include "shell/general_commands.h"
#include "shell/shell_test_support.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace zephlin::shell {
namespace {

using testing::ShellApp;
using zephlin::testing::read_file;
using zephlin::testing::TempDir;

// These three texts serve as the expected output of writing and as input for reading, so they must
// stay exactly what the serializer produces, with no white space.
const std::string both_kinds = R"({"version":1,"failures":["host-processes","containers"]})";
const std::string containers_only = R"({"version":1,"failures":["containers"]})";
const std::string processes_only = R"({"version":1,"failures":["host-processes"]})";

// Builds a clean-up line from the shared prefix and the given failure text.
std::string line(std::string_view failure) { return std::string(exit_failure_prefix) + std::string(failure); }

TEST(WriteShutdownNotices, WritesEachNoticeByteForByte) {
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        // Tells "no file may exist" apart from a file with given content.
        std::optional<std::string> cleanup_notice;  // none: no file
        bool back_end_notice;
    };
    // The first case has a line break inside its failure text, which must not matter because lines
    // are sorted by how they begin. It also lists the host-process failure and the compose failure
    // together, so both kinds land in one notice.
    const std::vector<Case> cases = {
        {"folder operation and compose down",
         {line("Zephlin could not stop a folder operation.\nboom"), line("Compose down failed: exit 1")},
         both_kinds,
         false},
        {"two compose downs give containers once",
         {line("Compose down failed: a"), line("Compose down failed: b")},
         containers_only,
         false},
        {"compose down without a space after the colon", {line("Compose down failed:x")}, containers_only, false},
        {"host processes only", {line("Zephlin could not stop the app processes.")}, processes_only, false},
        {"back end only", {line("Back end stop failed: timed out")}, std::nullopt, true},
        {"everything", {line("Compose down failed: a"), line("Back end stop failed: b")}, containers_only, true},
        // Not quite the back end's prefix: another failure.
        {"short back-end lookalike", {line("Back end stop failed:")}, processes_only, false},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so a notice left by one case cannot satisfy or spoil the
        // next.
        TempDir dir;
        // Two levels are missing, so each write also has to create the root and its parent.
        const auto root = dir.path() / "missing" / "Zephlin";
        ASSERT_TRUE(write_shutdown_notices(c.lines, root).has_value()) << c.name;
        const auto notice = root / quit_cleanup_notice_name;
        if (c.cleanup_notice) {
            EXPECT_EQ(read_file(notice), *c.cleanup_notice) << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(notice)) << c.name;
        }
        const auto back_end = root / back_end_stop_notice_name;
        if (c.back_end_notice) {
            // Spelled out instead of using back_end_stop_notice_text, so a change to that constant
            // shows up here.
            EXPECT_EQ(read_file(back_end), R"({"version":1})") << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(back_end)) << c.name;
        }
    }
    // Pins the lengths as well, which catches an accidental edit of the expected texts themselves.
    EXPECT_EQ(both_kinds.size(), 56u);
    EXPECT_EQ(processes_only.size(), 43u);
    EXPECT_EQ(containers_only.size(), 39u);
}

TEST(WriteShutdownNotices, AFolderInPlaceOfTheNoticeIsTheError) {
    TempDir dir;
    // A file cannot be renamed over a folder, so the atomic write fails at its last step.
    std::filesystem::create_directories(dir.path() / quit_cleanup_notice_name);
    auto written = write_shutdown_notices({line("Compose down failed: a")}, dir.path());
    ASSERT_FALSE(written);
    // rfind with position 0 can match only at the start, so this is a prefix test; the system's
    // own text follows and is not compared.
    EXPECT_EQ(written.error().rfind((dir.path() / quit_cleanup_notice_name).string() + ": could not write shutdown notice: ", 0),
              0u)
        << written.error();

    // The folder at the first notice's name is still there. It does not matter, because a back-end
    // line alone skips the quit clean-up notice.
    std::filesystem::create_directories(dir.path() / back_end_stop_notice_name);
    written = write_shutdown_notices({line("Back end stop failed: a")}, dir.path());
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find(": could not write the back end shutdown notice: "), std::string::npos);

    // A file where the root folder should be.
    dir.write("file", "x");
    // "file" is a regular file, so no folder can be created below it and the error comes from
    // making the directory, before any write.
    written = write_shutdown_notices({line("Compose down failed: a")}, dir.path() / "file" / "Zephlin");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find(": could not create shutdown notice directory: "), std::string::npos);
}

TEST(ParseQuitCleanupNotice, AcceptsEveryFormAndRefusesTheRest) {
    using K = CleanupFailure;
    struct Case {
        std::string text;
        // An empty vector means accepted with no failures, which differs from none.
        std::optional<std::vector<K>> failures;  // none: refused
    };
    // The accepted cases cover both shapes, object and array, both ways to write a failure, and
    // the version limits 0 and 255. The refused ones sit just outside: 256, -1 and 1.5 as
    // versions, a key given twice, a missing key, an array one element too short or too long, and
    // text after the end.
    const std::vector<Case> cases = {
        {both_kinds, std::vector<K>{K::host_processes, K::containers}},
        {R"( { "failures" : [ {"containers":null} ] , "version" : 7 , "other" : true } )", std::vector<K>{K::containers}},
        {R"([1,["containers","containers"]])", std::vector<K>{K::containers, K::containers}},
        {R"({"version":0,"failures":[]})", std::vector<K>{}},
        {R"({"version":255,"failures":[],"more":{"x":[1,2]}})", std::vector<K>{}},
        {R"({"version":1,"failures":[],"version":1})", std::nullopt},
        {R"({"version":1})", std::nullopt},
        {R"({"failures":[]})", std::nullopt},
        {R"({"version":256,"failures":[]})", std::nullopt},
        {R"({"version":-1,"failures":[]})", std::nullopt},
        {R"({"version":1.5,"failures":[]})", std::nullopt},
        {R"({"version":1,"failures":["engine"]})", std::nullopt},
        {R"({"version":1,"failures":[{"containers":null,"host-processes":null}]})", std::nullopt},
        {R"({"version":1,"failures":[{"containers":true}]})", std::nullopt},
        {R"({"version":1,"failures":"containers"})", std::nullopt},
        {R"([1])", std::nullopt},
        {R"([1,[],3])", std::nullopt},
        {R"({"version":1,"failures":[]} x)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_quit_cleanup_notice(c.text);
        if (c.failures) {
            // Must stop the test on failure: the next line dereferences the result.
            ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.failures) << c.text;
        } else {
            EXPECT_FALSE(parsed.has_value()) << c.text;
        }
    }
}

// Shared set-up for reading tests: one fake app per test, with helpers that name the notice, its
// usual aside name and the page calls.
class ReadLastFailure : public ::testing::Test {
protected:
    std::filesystem::path notice() const { return fx.root() / quit_cleanup_notice_name; }
    std::filesystem::path aside() const { return fx.root() / unreadable_notice_name; }
    // Writes relative to the home, so it reaches the same file as notice() just as long as the
    // app's root is the home's Zephlin folder.
    void write_notice(const std::string& text) { fx.home.write("Zephlin/.zephlin-quit-cleanup-notice", text); }
    app::fake::PageAnswer call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
        auto answer = fx.app->call("main", app::embedded_origin, app::embedded_url("index.html"), name, args.dump());
        // EXPECT and not ASSERT, since ASSERT returns without a value and this function has one to
        // give. The empty answer below keeps the test going after the failure is recorded.
        EXPECT_TRUE(answer) << name;
        return answer.value_or(app::fake::PageAnswer{});
    }
    // The JSON library's value() throws on anything but an object, so this fits calls where the
    // show answers with a problem. An object without "said" gives an empty string.
    std::string show_said() { return nlohmann::json::parse(call("show_zephlin").json_text).value("said", ""); }
    // What the show says once nothing needs recovery and nothing runs.
    const std::string port_check =
        "Zephlin could not verify its app on port 3010 belongs to this installation. Try starting Zephlin again.";

    ShellApp fx;
};

TEST_F(ReadLastFailure, ANoticeBecomesTheTroubleSentenceOnceAndMarksTheRoot) {
    // Uses the object form of a failure, a version other than 1 and an unknown key, so the reading
    // is shown to accept more than the writer produces.
    write_notice(R"({"failures":[{"containers":null}],"version":7,"extra":false})");
    auto problem = read_last_failure(*fx.app);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->said, "Zephlin had trouble shutting down last time.");
    EXPECT_EQ(problem->detail, "Zephlin could not confirm all containers stopped.");
    EXPECT_FALSE(std::filesystem::exists(notice()));
    // The file is gone but the mark stays: telling the user does not end the need for recovery.
    EXPECT_TRUE(state::has_root_mark(fx.shell(), fx.root()));
    EXPECT_FALSE(read_last_failure(*fx.app));

    // The array form, with its kinds unsorted and one repeated. Three entries give three sentences
    // in the file's order, which shows that reading neither sorts nor merges.
    write_notice(R"([1,["containers","host-processes","containers"]])");
    problem = read_last_failure(*fx.app);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->detail,
              "Zephlin could not confirm all containers stopped.\nZephlin could not confirm all app processes "
              "stopped.\nZephlin could not confirm all containers stopped.");
}

TEST_F(ReadLastFailure, AnEmptyListIsDeletedAndAnswersNothingButMarks) {
    write_notice(R"({"version":1,"failures":[]})");
    // No problem is returned, yet the two checks below show the notice was processed: deleted, and
    // the root marked.
    EXPECT_FALSE(read_last_failure(*fx.app));
    EXPECT_FALSE(std::filesystem::exists(notice()));
    EXPECT_TRUE(state::has_root_mark(fx.shell(), fx.root()));
}

TEST_F(ReadLastFailure, TheKeptFailureComesFirstAndOnlyOnce) {
    write_notice(containers_only);
    // Now both sources have something to say: the failure kept in memory and the notice on disk.
    fx.shell().kept_failure.set(commands::make_problem("kept"));
    auto first = read_last_failure(*fx.app);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->said, "kept");
    // The kept failure is returned before the root is even looked up, so the notice has to survive
    // the first call.
    EXPECT_TRUE(std::filesystem::exists(notice()));
    auto second = read_last_failure(*fx.app);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->said, "Zephlin had trouble shutting down last time.");
    // Both sources are used up by now: the first was taken, the second deleted.
    EXPECT_FALSE(read_last_failure(*fx.app));
}

TEST_F(ReadLastFailure, TheSizeLimitIsSixteenKibibytes) {
    // Padded with white space, which the reader allows around every token.
    std::string at_limit = containers_only;
    // 39 bytes of notice and 16,345 spaces make 16,384, the largest size still read.
    at_limit.append(max_notice_bytes - at_limit.size(), ' ');
    ASSERT_EQ(at_limit.size(), 16384u);
    write_notice(at_limit);
    auto read = read_last_failure(*fx.app);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->said, "Zephlin had trouble shutting down last time.");

    // One byte more, 16,385, is over the limit. The previous read deleted its file, so this writes
    // a new one.
    write_notice(at_limit + " ");
    read = read_last_failure(*fx.app);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->said, "Zephlin could not read its previous shutdown notice.");
    EXPECT_EQ(read->detail, notice().string() + ": shutdown notice exceeded its size limit");
    // Reported once, then set aside with its bytes, so it no longer refuses anything.
    EXPECT_FALSE(std::filesystem::exists(notice()));
    // The full length proves the file was renamed whole and not cut to the limit.
    EXPECT_EQ(read_file(aside()).size(), 16385u);
    EXPECT_FALSE(read_last_failure(*fx.app));
}

TEST_F(ReadLastFailure, UnreadableNoticesAreReportedOnceAndSetAside) {
    struct Case {
        std::string name;
        std::function<void()> make;
        // Compared as a prefix: what the parser or the system adds after it is left open.
        std::string detail_start;
    };
    // Two cases are readable files with refused content and the third cannot be read as a file at
    // all, so both failing branches after the read are covered.
    const std::vector<Case> cases = {
        {"repeated key", [&] { write_notice(R"({"version":1,"failures":[],"failures":[]})"); },
         notice().string() + ": duplicate field `failures`"},
        {"unknown failure", [&] { write_notice(R"({"version":1,"failures":["engine"]})"); },
         notice().string() + ": unknown variant `engine`"},
        {"folder in its place", [&] { std::filesystem::create_directories(notice()); }, notice().string() + ": "},
    };
    for (const auto& c : cases) {
        // Frees the usual aside name, so each case lands there and not under a numbered name.
        std::filesystem::remove_all(aside());
        c.make();
        auto read = read_last_failure(*fx.app);
        ASSERT_TRUE(read) << c.name;
        EXPECT_EQ(read->said, "Zephlin could not read its previous shutdown notice.") << c.name;
        ASSERT_TRUE(read->detail) << c.name;
        // A prefix test, as rfind from position 0 matches at the start or not at all.
        EXPECT_EQ(read->detail->rfind(c.detail_start, 0), 0u) << c.name << ": " << *read->detail;
        EXPECT_FALSE(std::filesystem::exists(notice())) << c.name;
        EXPECT_TRUE(std::filesystem::exists(aside())) << c.name;
        // The second call finds nothing, which is what reported once means here.
        EXPECT_FALSE(read_last_failure(*fx.app)) << c.name;
    }
}

TEST_F(ReadLastFailure, APathThatCannotBeExaminedIsReportedNotIgnored) {
    // A loop of links in place of the root: examining the notice fails with something other than
    // "not found".
    std::filesystem::create_directories(fx.home.path() / "elsewhere");
    // Each link leads to the other, so resolving anything below loop-a fails with a "too many
    // links" kind of error, not with "not found".
    std::filesystem::create_symlink(fx.home.path() / "loop-b", fx.home.path() / "loop-a");
    std::filesystem::create_symlink(fx.home.path() / "loop-a", fx.home.path() / "loop-b");
    // Makes the loop the root in use, so the notice path runs through it.
    state::remember_selected_root(fx.shell(), fx.home.path() / "loop-a");
    auto read = read_last_failure(*fx.app);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->said, "Zephlin could not read its previous shutdown notice.");

    // Absent is nothing.
    state::remember_selected_root(fx.shell(), fx.home.path() / "elsewhere");
    // The same call with an existing folder that holds no notice: this time silence is the right
    // answer.
    EXPECT_FALSE(read_last_failure(*fx.app));
}

// The measured fault: the first unreadable notice that was a folder went aside as a folder, and
// every later one failed to go aside over it, so it was reported on every call and the
// installation needed recovery for good. Each case also sets two notices aside in a row, so the
// second always finds the first one's name taken.
TEST_F(ReadLastFailure, AnUnreadableNoticeGoesAsideUnderAFreeNameWhateverHoldsTheUsualOne) {
    // Nothing runs and nothing is installed: the stops below need no engine.
    TempDir no_tools;
    // An empty folder as the whole PATH means no program can be found by its bare name during this
    // test.
    zephlin::testing::ScopedEnv path("PATH", no_tools.path().string());
    const auto at = [&](std::size_t number) { return fx.root() / unreadable_notice_name_at(number); };
    const auto aside_in_home = "Zephlin/" + std::string(unreadable_notice_name);

    struct Case {
        std::string name;
        std::function<void()> make_aside;  // what holds the usual aside name beforehand
        // The number unreadable_notice_name_at needs for the first notice set aside. It is 2 when
        // something already holds the plain name.
        std::size_t first_free;
    };
    const std::vector<Case> cases = {
        {"nothing at the aside name", [] {}, 1},
        {"a file at the aside name", [&] { fx.home.write(aside_in_home, "kept"); }, 2},
        {"a folder with a file in it at the aside name", [&] { fx.home.write(aside_in_home + "/inside", "kept"); }, 2},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(fx.root());
        // The mark lives in the Shell, not in the folder, so removing the root does not clear it.
        // Left over, it would make the next case need recovery from the start.
        fx.shell().root_mark.set(std::nullopt);
        std::filesystem::create_directories(fx.root());
        c.make_aside();
        // Taken after the aside name is filled and before any notice exists, so it holds just what
        // must survive.
        const auto before = zephlin::testing::file_tree(fx.root());

        struct Round {
            std::string name;
            std::function<void()> make_notice;
        };
        // The order matters for the checks at the end: the folder goes aside first, the file
        // second.
        const std::vector<Round> rounds = {
            {"a folder in place of the notice", [&] { std::filesystem::create_directories(notice() / "sub"); }},
            {"a notice that is no notice", [&] { write_notice("not json"); }},
        };
        for (const auto& round : rounds) {
            const auto label = c.name + ", " + round.name;
            round.make_notice();
            // Before anything has read the notice, its presence alone must make the show refuse.
            EXPECT_EQ(show_said(), needs_recovery_sentence) << label;

            auto first = call("last_failure");
            EXPECT_EQ(nlohmann::json::parse(first.json_text).value("said", ""), notice_unreadable_sentence) << label;
            EXPECT_FALSE(std::filesystem::exists(notice())) << label;
            // JSON null is the command's way to say there is no failure, so the report came once.
            EXPECT_EQ(call("last_failure").json_text, "null") << label;
            // Still marked until a clean stop; after one, the show goes on to its port check.
            EXPECT_EQ(show_said(), needs_recovery_sentence) << label;
            // A stop that succeeds clears the mark. The second round depends on it too, since it
            // starts from a root that needs no recovery.
            EXPECT_EQ(call("stop_stack", {{"root", fx.root().string()}}).json_text, "null") << label;
            // Getting as far as the port check shows that neither the notice nor the mark holds
            // the show back any more.
            EXPECT_EQ(show_said(), port_check) << label;
        }
        // Both went aside, in order, under the first free names; what was there before is untouched.
        EXPECT_TRUE(std::filesystem::is_directory(at(c.first_free) / "sub")) << c.name;
        // With a file at the usual name first_free is 2, so the folder went to "-2" and this text
        // to "-3".
        EXPECT_EQ(read_file(at(c.first_free + 1)), "not json") << c.name;
        const auto after = zephlin::testing::file_tree(fx.root());
        // Goes through the earlier entries alone, because the later tree rightly holds more: the
        // two notices set aside.
        for (const auto& [name, bytes] : before) {
            ASSERT_TRUE(after.contains(name)) << c.name << ": " << name;
            EXPECT_EQ(after.at(name), bytes) << c.name << ": " << name;
        }
    }
}

// The measured fault: a notice that was a dangling link read as no notice while the show paths
// counted it as there, so the installation needed recovery for good, after a clean stop too. Every
// entry at the notice's name that is no readable notice is reported once, goes aside, and both
// readers then agree that nothing is there.
TEST_F(ReadLastFailure, AnyEntryThatCannotBeReadAsANoticeIsReportedOnceAndSetAside) {
    TempDir no_tools;
    // As in the test above, stop_stack runs with no tools to be found.
    zephlin::testing::ScopedEnv path("PATH", no_tools.path().string());

    struct Case {
        std::string name;
        std::function<void()> make;
        std::string detail_end;  // after the path and ": "; empty: any system text
    };
    // Each entry takes a different way through the reading. The dangling link and the pipe are
    // refused by their type before any open; the folder, the loop and the file without permissions
    // fail in the read itself.
    const std::vector<Case> cases = {
        {"a dangling link",
         [&] { std::filesystem::create_symlink(fx.root() / "gone", notice()); }, "a link to nothing that exists"},
        {"a folder", [&] { std::filesystem::create_directories(notice() / "sub"); }, ""},
        // No read of a pipe would ever end: it must not be opened at all.
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(notice().c_str(), 0600), 0); }, "not a file"},
        {"a loop of links", [&] { std::filesystem::create_symlink(notice(), notice()); }, ""},
        {"a file nobody may read",
         [&] {
             // Valid content, so the missing permission is the one thing that can make it
             // unreadable. Setting it aside still works, as a rename needs rights on the folder
             // and not on the file.
             write_notice(containers_only);
             std::filesystem::permissions(notice(), std::filesystem::perms::none);
         },
         ""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(fx.root());
        // The mark survives the removal of the root, so it is cleared by hand for each case.
        fx.shell().root_mark.set(std::nullopt);
        std::filesystem::create_directories(fx.root());
        c.make();
        // Root reads any file: an unreadable one is read like any other there.
        const bool readable_anyway = c.name == "a file nobody may read" && ::geteuid() == 0;

        // This call also marks the root, as it does for whatever stands at the notice's name.
        auto present = has_quit_cleanup_notice(fx.shell(), fx.root());
        ASSERT_TRUE(present.has_value()) << c.name << ": " << present.error();
        EXPECT_TRUE(*present) << c.name;
        EXPECT_EQ(show_said(), needs_recovery_sentence) << c.name;

        auto first = read_last_failure(*fx.app);
        ASSERT_TRUE(first) << c.name;
        // For the root user the file is a plain valid notice, so it gives the trouble sentence and
        // is deleted, with nothing set aside to check.
        if (readable_anyway) {
            EXPECT_EQ(first->said, shut_down_trouble_sentence) << c.name;
        } else {
            EXPECT_EQ(first->said, notice_unreadable_sentence) << c.name;
            ASSERT_TRUE(first->detail) << c.name;
            // An empty detail_end leaves just the path and ": " to compare, since the system's
            // wording differs between platforms.
            EXPECT_EQ(first->detail->rfind(notice().string() + ": " + c.detail_end, 0), 0u) << c.name << ": " << *first->detail;
            // exists() would follow the link and call a dangling one missing; symlink_status sees
            // the link itself. The loop becomes dangling too once it is moved, as its target name
            // is then empty.
            EXPECT_NE(std::filesystem::symlink_status(aside()).type(), std::filesystem::file_type::not_found) << c.name;
        }
        EXPECT_EQ(std::filesystem::symlink_status(notice()).type(), std::filesystem::file_type::not_found) << c.name;
        EXPECT_FALSE(read_last_failure(*fx.app)) << c.name;

        // Still marked until a clean stop; after one, nothing is there for either reader.
        EXPECT_EQ(show_said(), needs_recovery_sentence) << c.name;
        EXPECT_EQ(call("stop_stack", {{"root", fx.root().string()}}).json_text, "null") << c.name;
        // The stop cleared the mark, so this answer comes from the disk.
        present = has_quit_cleanup_notice(fx.shell(), fx.root());
        ASSERT_TRUE(present.has_value()) << c.name;
        EXPECT_FALSE(*present) << c.name;
        EXPECT_EQ(show_said(), port_check) << c.name;
    }
}

TEST(HasQuitCleanupNotice, OnlyNotFoundIsNoNotice) {
    testing::ShellApp fx;
    const auto notice = std::string("/") + std::string(quit_cleanup_notice_name);
    struct Case {
        std::string name;
        std::string root;             // under the home
        std::function<void()> make;  // what is there
        // Three outcomes in one value: true, false, or none for an error.
        std::optional<bool> answer;  // none: a failure
        // Kept apart from the answer, so the test also shows that an error leaves the root
        // unmarked.
        bool marked;
    };
    // A file in place of the root counts as "not found", because a path below a file cannot exist.
    // The notice holding {} would not parse, yet it counts: this function asks for presence and
    // never reads the content.
    const std::vector<Case> cases = {
        {"no root folder", "missing", [] {}, false, false},
        {"a root without a notice", "empty", [&] { fx.home.write("empty/.env", ""); }, false, false},
        {"a file in place of the root", "plain", [&] { fx.home.write("plain", "x"); }, false, false},
        {"a notice", "with", [&] { fx.home.write("with" + notice, "{}"); }, true, true},
        {"a folder in place of the notice", "folder", [&] { fx.home.write("folder" + notice + "/x", ""); }, true, true},
        // Examining the notice fails with something other than "not found".
        {"a loop of links in place of the root", "loop-a",
         [&] {
             std::filesystem::create_symlink(fx.home / "loop-b", fx.home / "loop-a");
             std::filesystem::create_symlink(fx.home / "loop-a", fx.home / "loop-b");
         },
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        // A mark would answer true without looking at the disk, so each case starts without one.
        fx.shell().root_mark.set(std::nullopt);
        c.make();
        const auto root = fx.home / c.root;
        const auto answer = has_quit_cleanup_notice(fx.shell(), root);
        if (c.answer) {
            ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
            EXPECT_EQ(*answer, *c.answer) << c.name;
        } else {
            ASSERT_FALSE(answer.has_value()) << c.name;
            // The error has to begin with the notice's path; the system's text after it is not
            // compared.
            EXPECT_EQ(answer.error().rfind((root / quit_cleanup_notice_name).string() + ": ", 0), 0u) << answer.error();
        }
        EXPECT_EQ(state::has_root_mark(fx.shell(), root), c.marked) << c.name;
    }
}

TEST(ExitFailureLines, SplitsBackEndLinesFromTheRestInOrder) {
    // The last line has the back end's words but not the exit prefix, so it belongs with the
    // others.
    const std::vector<std::string> lines = {line("Back end stop failed: a"), line("x"), line("Back end stop failed: b"),
                                            "Back end stop failed: no prefix"};
    const auto picked = pick_exit_failure_lines(lines);
    // Both groups keep the order of the input, here the first and third line.
    EXPECT_EQ(picked.back_end, (std::vector<std::string>{lines[0], lines[2]}));
    EXPECT_EQ(picked.other, (std::vector<std::string>{lines[1], lines[3]}));
    // The compose failure comes first in the input but containers last in the result, which shows
    // the sorting.
    EXPECT_EQ(is_compose_down_failure({line("Compose down failed: a"), line("x")}),
              (std::vector<CleanupFailure>{CleanupFailure::host_processes, CleanupFailure::containers}));
}

}  // namespace
}  // namespace zephlin::shell
