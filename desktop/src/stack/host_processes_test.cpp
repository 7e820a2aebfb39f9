// The recorded host processes against fake `powershell` and `taskkill` in a Windows system folder.

#include "stack/host_processes.h"

#include "engine/test_helpers.h"
#include "testing/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace zephlin::stack {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// The quoted text is the whole command, and listing() puts it in the fake's rule, so a changed
// command no longer finds its answer. Passing the @() array through -InputObject keeps a single
// process inside an array, where a pipe would unroll it into a bare object. The 'Stop' preference
// turns a failed query into an error instead of an incomplete list.
const std::string listing_script =
    "$ErrorActionPreference = 'Stop'; [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); "
    "ConvertTo-Json -Compress -InputObject @(Get-CimInstance Win32_Process | Select-Object "
    "ProcessId,ParentProcessId,ExecutablePath,CommandLine,CreationDate)";

// Gives each character a zero high byte, so it suits ASCII only. "[1]" without the mark becomes 5B
// 00 31 00 5D 00, whose zero second byte is what the decoder recognises.
std::string utf16le(std::string_view ascii, bool mark) {
    std::string out = mark ? std::string("\xFF\xFE") : std::string();
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// Scenarios are JSON, which cannot hold raw bytes such as FF FE in a string, so such output
// travels as hex digits.
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps the index in range: FF gives 15 and 15, where a signed char would
    // shift to a negative index.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The "/Date(n)/" rows count milliseconds, and their offset is checked for form and range but does
// not move the instant: +0130 and -2359 give the same result. In the CIM rows the offset is in
// minutes and is subtracted from the local time, so 01:30 at +090 is midnight UTC. Both forms stop
// at the years 1 and 9999, and 29 February passes for 2000 and 2024 but not for 1900 or 2023.
TEST(HostProcessDates, BothFormsWithTheirCalendarAndRangeRules) {
    // Microseconds in a day, 86,400,000,000, which does not fit 32 bits, hence the LL. 29 February
    // 2024 is day 19782 after 1970-01-01 and 29 February 2000 is day 11016.
    constexpr std::int64_t day = 86400LL * 1000000;
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"/Date(0)/", 0},
        {"/Date(1700000000123)/", 1700000000123000LL},
        {"/Date(1700000000123+0130)/", 1700000000123000LL},
        {"/Date(1700000000123-2359)/", 1700000000123000LL},
        {"/Date(-62135596800000)/", -62135596800000000LL},
        {"/Date(253402300799999)/", 253402300799999000LL},
        {"/Date(253402300800000)/", std::nullopt},
        {"/Date(-62135596800001)/", std::nullopt},
        {"/Date()/", std::nullopt},
        {"/Date(12+013)/", std::nullopt},
        {"/Date(12+2400)/", std::nullopt},
        {"/Date(12+0060)/", std::nullopt},
        {"/Date(99999999999999999999)/", std::nullopt},
        {"/Date(1x)/", std::nullopt},
        {"19700101000000.000000+000", 0},
        {"19700101013000.000001+090", 1},
        {"19691231230000.000000-060", 0},
        {"20240229120000.000000+000", (19782 * day) + 12LL * 3600 * 1000000},
        {"20230229120000.000000+000", std::nullopt},
        {"19000229000000.000000+000", std::nullopt},
        {"20000229000000.000000+000", 11016 * day},
        {"00000101000000.000000+000", std::nullopt},
        {"00010101000000.000000+000", -62135596800000000LL},
        {"99991231235959.999999+000", 253402300799999999LL},
        {"20241301000000.000000+000", std::nullopt},
        {"20240101240000.000000+000", std::nullopt},
        {"20240101000000,000000+000", std::nullopt},
        {"20240101000000.000000*000", std::nullopt},
        {"20240101000000.000000+00", std::nullopt},
        {"2024010100000a.000000+000", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_process_creation_date(text), expected) << text;
}

// A bare object counts as a listing of one, and a null text field reads as absent rather than as
// an error.
TEST(HostProcessListing, ArraysObjectsAndBothEncodings) {
    const std::string one = R"({"ProcessId":7,"ParentProcessId":1,"ExecutablePath":null,"CommandLine":"c","CreationDate":"d"})";
    auto single = parse_windows_process_listing(one);
    ASSERT_TRUE(single) << single.error();
    ASSERT_EQ(single->size(), 1u);
    EXPECT_EQ((*single)[0].process_id, 7u);
    EXPECT_FALSE((*single)[0].executable_path);
    auto array = parse_windows_process_listing("[" + one + "," + one + "]");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->size(), 2u);
    // Ids must be whole numbers that fit 32 unsigned bits, so 4294967296 is one too many. Both ids
    // are required, and one bad element refuses the whole listing, so a process is never silently
    // missing from it.
    for (const auto* bad : {R"([{"ProcessId":-1,"ParentProcessId":1}])", R"([{"ProcessId":4294967296,"ParentProcessId":1}])",
                            R"([{"ProcessId":1.5,"ParentProcessId":1}])", R"([{"ProcessId":1}])", R"([{"ProcessId":1,"ParentProcessId":1,"CommandLine":3}])",
                            "[1]", "nope"})
        EXPECT_FALSE(parse_windows_process_listing(bad)) << bad;

    EXPECT_EQ(decode_process_listing(utf16le("[1]", true)), "[1]");
    EXPECT_EQ(decode_process_listing(utf16le("[1]", false)), "[1]");
    EXPECT_EQ(decode_process_listing("\xEF\xBB\xBF[1]"), "[1]");
    EXPECT_EQ(decode_process_listing("[1]"), "[1]");
    // The explicit length keeps the embedded zero, where a plain literal would end at the bracket.
    // Three bytes follow the mark, which leaves half a code unit over.
    EXPECT_EQ(decode_process_listing(std::string("\xFF\xFE[\0]", 5)), std::nullopt);  // odd length
    EXPECT_EQ(decode_process_listing(std::string("\x00\xD8\x31\x00", 4)), std::nullopt);  // lone surrogate
    // The units D83D and DE00 form one surrogate pair: 10000 + (3D << 10) + 200 in hex is U+1F600,
    // four bytes in UTF-8.
    EXPECT_EQ(decode_process_listing(std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6)), "\xF0\x9F\x98\x80");
    // C3 opens a two-byte UTF-8 sequence, and the bracket after it is no continuation byte.
    EXPECT_EQ(decode_process_listing("[\xC3]"), std::nullopt);
}

// Each test gets its own fake tools and its own installation root. A test writes the pid file with
// record(), sets the fakes' answers with listing() and kills(), calls stop(), and then looks at
// the result, the recorded calls and whether the file is still there.
class HostProcesses : public ::testing::Test {
protected:
    HostProcesses() {
        tools.install_at("powershell", windows() / "System32" / "WindowsPowerShell" / "v1.0" / "powershell");
        tools.install_at("taskkill", windows() / "System32" / "taskkill");
        // An ofstream creates no folders, so without this one record() would write nothing and
        // report nothing.
        std::filesystem::create_directories(root.path() / ".logs");
    }
    std::filesystem::path windows() const { return tools.root() / "Windows"; }
    engine::WindowsHost host(fs::HostSystem system = fs::HostSystem::windows) const {
        engine::WindowsHost host;
        host.system = system;
        // Answers for SystemRoot alone, which leads to the fakes installed under windows(). The
        // folder is captured by value, so the function stays valid on its own once the host is
        // returned.
        host.env = [folder = windows().string()](std::string_view name) -> std::optional<std::string> {
            if (name == "SystemRoot") return folder;
            return std::nullopt;
        };
        return host;
    }
    std::filesystem::path pid_file() const { return host_pid_file_path(root.path()); }
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // stop() reads it.
    void record(const Json& content) { std::ofstream(pid_file()) << content.dump(); }
    void listing(const Json& answer) {
        Json rule = answer;
        // Json::array is spelled out here and below because nlohmann's braces turn a list of pairs
        // that start with a string into an object.
        rule["args"] = Json::array({"-NoProfile", "-NonInteractive", "-Command", listing_script});
        tools.scenario("powershell", Json{{"rules", Json::array({rule})}});
    }
    // A kill that no rule names succeeds, so a test lists only the ones that must go wrong.
    void kills(const Json& rules) { tools.scenario("taskkill", {{"rules", rules}, {"default", {{"exit", 0}}}}); }
    std::expected<std::size_t, commands::Problem> stop(std::chrono::milliseconds limit = std::chrono::seconds(20),
                                                       fs::HostSystem system = fs::HostSystem::windows) {
        return stop_recorded_host_processes_on(root.path(), host(system), limit);
    }
    std::vector<std::vector<std::string>> killed() const { return tools.argv_of("taskkill"); }

    engine::testing::FakeTools tools;
    zephlin::testing::TempDir root;
};

// The text fields are Json rather than strings so that a test can pass nullptr for what Windows
// leaves null.
Json live(std::uint32_t pid, Json path, Json line, Json date) {
    return {{"ProcessId", pid}, {"ParentProcessId", 4}, {"ExecutablePath", path}, {"CommandLine", line}, {"CreationDate", date}};
}

Json recorded(std::uint32_t pid, const std::string& path, const std::string& line, const std::string& date) {
    return {{"name", "helper"}, {"pid", pid}, {"executable_path", path}, {"command_line", line}, {"creation_date", date}};
}

// Both dates name the same instant in the two accepted forms: 12:00 at +060 is 11:00 UTC, and
// 19782 * 86400 + 39600 is 1709204400 seconds.
const std::string date_a = "20240229120000.000000+060";
const std::string date_b = "/Date(1709204400000)/";

// No row has a process to stop, so the table shows which files are refused before PowerShell is
// started and which are deleted after a good listing. A missing file still leads to a listing,
// whose failure is reported. The row with both lists fails because the unix form is tried first
// and fits, so its wrong version is final although the other form would fit too. The unix row
// writes its entry as a positional array, which is accepted like an object.
TEST_F(HostProcesses, PidFileFormsAgainstListings) {
    struct Case {
        std::string name;
        std::optional<Json> file;
        Json answer;  // the fake powershell's answer
        std::optional<std::string> failure;  // expected detail fragment
        bool file_stays;
        bool lists;
    };
    const Json empty_listing = {{"stdout", "[]"}};
    const std::vector<Case> cases = {
        {"no file", std::nullopt, empty_listing, std::nullopt, false, true},
        {"no file, listing fails", std::nullopt, {{"exit", 1}}, "powershell Get-CimInstance Win32_Process exited with status exit code: 1", false, true},
        {"empty records", Json{{"version", 1}, {"processes", Json::array()}}, empty_listing, std::nullopt, false, true},
        {"empty legacy list", Json::array(), empty_listing, std::nullopt, false, true},
        {"legacy ids", Json::array({12}), empty_listing, "legacy PID-only evidence lacks Windows process-instance identity", true, false},
        {"records of version 2", Json{{"version", 2}, {"processes", Json::array()}}, empty_listing, "unsupported pidfile version 2", true, false},
        {"unix form of version 1", Json{{"version", 1}, {"unix_processes", Json::array()}, {"processes", Json::array()}}, empty_listing, "unsupported pidfile version 1", true, false},
        {"unix records on Windows", Json{{"version", 2}, {"unix_processes", Json::array({Json::array({"h", "/d", 5, "s"})})}}, empty_listing, std::nullopt, false, true},
        {"not a record file", Json{{"version", 1}}, empty_listing, "could not decode pidfile JSON: ", true, false},
        {"pid out of range", Json::array({-1}), empty_listing, "could not decode pidfile JSON: ", true, false},
        {"one object listing", Json{{"version", 1}, {"processes", Json::array()}}, {{"stdout", live(9, "a", "b", date_a).dump()}}, std::nullopt, false, true},
        {"UTF-16 listing with mark", Json{{"version", 1}, {"processes", Json::array()}}, {{"stdout_hex", hex(utf16le("[]", true))}}, std::nullopt, false, true},
        {"UTF-16 listing without mark", Json{{"version", 1}, {"processes", Json::array()}}, {{"stdout_hex", hex(utf16le("[]", false))}}, std::nullopt, false, true},
        {"odd UTF-16 listing", Json{{"version", 1}, {"processes", Json::array()}}, {{"stdout_hex", hex(utf16le("[]", true) + "x")}}, "returned invalid UTF-8 or UTF-16LE", true, true},
        {"listing not JSON", Json{{"version", 1}, {"processes", Json::array()}}, {{"stdout", "{"}}, "returned invalid process JSON: ", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so the call log must be cleared for the counts below to
        // belong to this row, and a pid file kept by the previous row must not be read by a row
        // without one.
        std::filesystem::remove(tools.scenarios() / "calls.jsonl");
        std::filesystem::remove(pid_file());
        if (c.file) record(*c.file);
        listing(c.answer);
        auto result = stop();
        if (c.failure) {
            ASSERT_FALSE(result);
            EXPECT_THAT(commands::describe_problem(result.error()), HasSubstr(*c.failure));
        } else {
            ASSERT_TRUE(result) << commands::describe_problem(result.error());
            EXPECT_EQ(*result, 0u);
        }
        EXPECT_EQ(std::filesystem::exists(pid_file()), c.file && c.file_stays);
        // Exactly one PowerShell run when the file was acceptable, none when it was refused.
        EXPECT_EQ(tools.argv_of("powershell").size(), c.lists ? 1u : 0u);
        EXPECT_TRUE(killed().empty());
    }
}

// A recorded entry that no live process matches is passed over without an error. One kill is made
// for four entries, and the other three do not keep the file.
TEST_F(HostProcesses, OnlyProvenProcessesAreStoppedAndAReusedIdIsLeftAlone) {
    record({{"version", 1},
            {"processes", Json::array({recorded(10, "C:\\a.exe", "a --serve", date_a),
                                       recorded(11, "C:\\b.exe", "b", date_b),
                                       recorded(12, "C:\\c.exe", "c", date_a),
                                       recorded(13, "C:\\gone.exe", "gone", date_a)})}});
    // 10 is ours; 11 now runs another command line; 12 started at another time; 13 is gone.
    listing({{"stdout", Json::array({live(10, "C:\\a.exe", "a --serve", date_a), live(11, "C:\\b.exe", "b --other", date_b),
                                     live(12, "C:\\c.exe", "c", "20240229120000.000000+000")})
                            .dump()}});
    kills(Json::array());
    auto stopped = stop();
    ASSERT_TRUE(stopped) << commands::describe_problem(stopped.error());
    EXPECT_EQ(*stopped, 1u);
    // The /T switch takes the process's children along and /F forces the end, so one call covers
    // the tree.
    EXPECT_EQ(killed(), (std::vector<std::vector<std::string>>{{"/PID", "10", "/T", "/F"}}));
    EXPECT_FALSE(std::filesystem::exists(pid_file()));
}

// An id that is alive but lacks a path, a command line or a readable date can be neither matched
// nor ruled out, unlike a clear mismatch, so the whole attempt fails.
TEST_F(HostProcesses, AnUnprovableLiveEntryStopsNothing) {
    for (const auto& entry : {live(10, nullptr, "a", date_a), live(10, "C:\\a.exe", "", date_a), live(10, "C:\\a.exe", "a", "soon")}) {
        // Process 20 is recorded first and matches fully. That it survives shows that every entry
        // is judged before the first kill.
        record({{"version", 1}, {"processes", Json::array({recorded(20, "C:\\x.exe", "x", date_a), recorded(10, "C:\\a.exe", "a", date_a)})}});
        listing({{"stdout", Json::array({live(20, "C:\\x.exe", "x", date_a), entry}).dump()}});
        auto result = stop();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().said, "Zephlin could not verify one of its recorded host processes.");
        EXPECT_THAT(result.error().detail.value_or(""),
                    HasSubstr(": process inventory lacks usable identity metadata for pid 10; ownership records retained"));
        EXPECT_TRUE(killed().empty());
        EXPECT_TRUE(std::filesystem::exists(pid_file()));
    }
}

TEST_F(HostProcesses, AFailedStopKeepsTheFileAndTheRestAreStillStopped) {
    record({{"version", 1}, {"processes", Json::array({recorded(30, "C:\\a.exe", "a", date_a), recorded(31, "C:\\b.exe", "b", date_b)})}});
    listing({{"stdout", Json::array({live(30, "C:\\a.exe", "a", date_a), live(31, "C:\\b.exe", "b", date_b)}).dump()}});
    // Only 30 fails; 31 falls to the default answer and is stopped. The spaces and line ends
    // around the output are there to show that the message trims them.
    kills(Json::array({{{"args", {"/PID", "30", "/T", "/F"}}, {"exit", 128}, {"stderr", "ERROR: access denied\n"}, {"stdout", " partial \n"}}}));
    auto result = stop();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().said, "Zephlin could not inspect or stop its host processes.");
    EXPECT_EQ(result.error().detail,
              "Zephlin could not inspect or stop its host processes.\ntaskkill /PID 30 /T /F exited with status exit code: "
              "128\nstderr:\nERROR: access denied\nstdout:\npartial");
    // The second kill was made after the first had failed, yet the answer is the failure and not a
    // count of 1.
    EXPECT_EQ(killed().size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(pid_file()));
}

TEST_F(HostProcesses, AHungStopIsKilledAtTheLimitAndCountsAsFailed) {
    record({{"version", 1}, {"processes", Json::array({recorded(40, "C:\\a.exe", "a", date_a)})}});
    listing({{"stdout", Json::array({live(40, "C:\\a.exe", "a", date_a)}).dump()}});
    // The listing shares the limit, so the limit is a safety net for the fake listing on a loaded
    // machine, yet far short of the hung taskkill's 300 s.
    kills(Json::array({{{"args", {"/PID", "40", "/T", "/F"}}, {"sleep", 300}}}));
    const auto began = std::chrono::steady_clock::now();
    auto result = stop(std::chrono::milliseconds(20'000));
    // The listing and the kill may take 20 s each, so 40 s is the expected ceiling. The bound
    // leaves room for a slow machine and still proves that the 300 s sleep was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(120));
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().detail.value_or(""),
                HasSubstr("taskkill /PID 40 /T /F did not finish within 20000 ms and was stopped."));
    EXPECT_TRUE(std::filesystem::exists(pid_file()));
}

// The same version 2 file that is deleted on Windows stays here, and no tool is started, not even
// for a listing.
TEST_F(HostProcesses, OffWindowsTheFileIsCheckedButNothingIsStopped) {
    record({{"version", 2}, {"unix_processes", Json::array({{{"name", "h"}, {"deployment", "/d"}, {"pid", 5}, {"start", "s"}}})}});
    auto result = stop(std::chrono::seconds(20), fs::HostSystem::linux);
    ASSERT_TRUE(result) << commands::describe_problem(result.error());
    EXPECT_EQ(*result, 0u);
    EXPECT_TRUE(std::filesystem::exists(pid_file()));
    EXPECT_TRUE(tools.calls().empty());

    // Overwrites the good file with an unknown version: the content is checked on this system too,
    // so the call fails instead of answering 0.
    record({{"version", 3}, {"unix_processes", Json::array()}});
    auto wrong = stop(std::chrono::seconds(20), fs::HostSystem::linux);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().said, "Zephlin could not read its recorded host processes.");
    EXPECT_THAT(wrong.error().detail.value_or(""), HasSubstr("unsupported pidfile version 3"));
}

}  // namespace
}  // namespace zephlin::stack
