// The runner's Windows branch against real CreateProcessW: the test child (testing/
// windows_test_child_main.cpp) is a Windows program of our own, started through the job object.
#ifdef _WIN32

#include "platform/process/process.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/temp_home.h"
#include "testing/windows_test_child.h"

namespace zephlin::process {
namespace {

using namespace std::chrono_literals;
using zephlin::testing::TempDir;
using zephlin::testing::windows_process_running;
using zephlin::testing::windows_test_child;

// u8string gives the path in UTF-8 as char8_t units, and copying them one by one into a
// std::string keeps that encoding. path::string() would go through the system's narrow encoding
// and could lose characters.
std::string child_text() {
    const auto text = windows_test_child().u8string();
    return std::string(text.begin(), text.end());
}

// The test child's own path is argv[0]. The first of the given arguments picks what the child does
// ("args", "pattern", "copy" and so on), and the rest are that mode's input.
Command child(std::vector<std::string> args) {
    Command command{.argv = {child_text()}};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    return command;
}

// Polls every 10 ms and looks at the process before the clock, so a process that ended late but
// before the next look still counts as gone. The answer is false only when it is seen running
// after the deadline.
bool windows_gone_within(std::int64_t pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (windows_process_running(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Every attempt to change the file is made inside the inner scope, where the HeldFile is alive.
// The same rename is repeated after that scope, so its success shows that the hold caused the
// refusals.
TEST(WindowsHeldFile, NoOneWritesRenamesOrDeletesAHeldFileUntilItIsClosed) {
    TempDir dir;
    const auto file = dir.write("tool.js", "held bytes");
    const auto other = dir.write("other.js", "replaced");
    std::filesystem::create_directory(dir.path() / "folder");
    // A path that does not exist and a path that names a directory are separate faults, so a
    // caller can tell them apart without looking at the disk again.
    EXPECT_EQ(HeldFile::open(dir.path() / "none").error(), HeldFile::Fault::missing);
    EXPECT_EQ(HeldFile::open(dir.path() / "folder").error(), HeldFile::Fault::not_a_file);
    {
        auto held = HeldFile::open(file);
        ASSERT_TRUE(held.has_value());
        std::string read;
        // The content arrives in pieces of no promised size, so the callback appends and the
        // comparison waits until the whole file has been read.
        ASSERT_TRUE(held->read_all([&read](std::string_view piece) { read += piece; }));
        EXPECT_EQ(read, "held bytes");
        // This open agrees to every kind of sharing and the file has no other user, so a refusal
        // can only come from the share mode of the held handle.
        const HANDLE writer = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "opened for writing";
        if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
        // Replacing a file by renaming over it removes the old one, so it needs the same
        // permission as a delete, which the held handle does not share.
        EXPECT_FALSE(::MoveFileExW(other.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) << "renamed over";
        EXPECT_FALSE(::DeleteFileW(file.c_str())) << "deleted";
        // A reader still gets in, as the started program does.
        const HANDLE reader = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(reader, INVALID_HANDLE_VALUE);
        if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
    }
    // The rename that failed above now works, because leaving the scope closed the held handle.
    EXPECT_TRUE(::MoveFileExW(other.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING));
}

TEST(WindowsHeldFile, AHeldProgramStartsByItsPath) {
    auto held = HeldFile::open(windows_test_child());
    ASSERT_TRUE(held.has_value());
    auto command = child({"args", "one"});
    // This name leads to no program, so the run can only succeed if the program is taken from
    // program_file and argv[0] is passed over for the lookup.
    command.argv[0] = "not-looked-up";
    // The command shares ownership of the held file, so the file stays held for as long as the
    // command exists. The local `held` is moved from here and must not be used afterwards.
    command.program_file = std::make_shared<const HeldFile>(std::move(*held));
    auto output = run(command);
    ASSERT_TRUE(output) << output.error();
    // In "args" mode the child prints the arguments after the mode word as a JSON array, so
    // {"args", "one"} comes back as ["one"].
    EXPECT_EQ(nlohmann::json::parse(output->out), nlohmann::json::array({"one"})) << output->err;
}

// A failed open is recorded with its error text, but the test goes on and gets a null pointer.
// Callers therefore assert on the result before they use it.
std::shared_ptr<const StreamFile> shared_file(std::expected<StreamFile, std::string> file) {
    EXPECT_TRUE(file) << file.error();
    return file ? std::make_shared<const StreamFile>(std::move(*file)) : nullptr;
}

// Sends the same bytes both ways: a child writes them to a file as its standard output, then a
// second child reads that file as its standard input and its captured output is compared with the
// original.
TEST(WindowsStreamFile, StandardStreamsGoThroughTheFilesByteForByte) {
    TempDir dir;
    // Each byte its offset modulo 256: every value, line ends included, more than a pipe holds.
    std::string pattern(1100000, '\0');
    // Offset 266 holds 266 % 256 = 10, a line feed, and offset 269 holds 13, a carriage return. A
    // text-mode translation anywhere on the way would change such bytes or the total length.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % 256);

    auto writer = child({"pattern", std::to_string(pattern.size())});
    writer.stdout_file = shared_file(StreamFile::create_new(dir / "copy"));
    ASSERT_TRUE(writer.stdout_file);
    auto written = run(writer);
    ASSERT_TRUE(written) << written.error();
    // The "pattern" mode ends with code 3 on purpose, so a status that was merely left at zero
    // cannot pass.
    EXPECT_EQ(written->status.code, 3u);
    // Standard output went to the file, so nothing is captured for it, while standard error still
    // arrives through its pipe.
    EXPECT_EQ(written->out, "");
    EXPECT_EQ(written->err, "written");
    EXPECT_TRUE(writer.stdout_file->sync());
    EXPECT_EQ(writer.stdout_file->size(), pattern.size());
    // Gives up the command's hold on the file before the file is read back by name.
    writer.stdout_file.reset();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing more than a megabyte of binary
    // data, which EXPECT_EQ would do.
    EXPECT_TRUE(zephlin::testing::read_file(dir / "copy") == pattern) << "the file differs from what the child wrote";

    // The other direction: the file feeds standard input and the child's output returns through
    // the ordinary capture.
    auto reader = child({"copy"});
    reader.stdin_file = shared_file(StreamFile::open_to_read(dir / "copy"));
    auto read = run(reader);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->status.success()) << read->err;
    EXPECT_TRUE(read->out == pattern) << "read " << read->out.size() << " of " << pattern.size() << " bytes";

    // Streamed lines then come from standard error alone.
    auto lines = child({"pattern", "10"});
    lines.stdout_file = shared_file(StreamFile::create_new(dir / "lines"));
    auto running = spawn(lines);
    ASSERT_TRUE(running) << running.error();
    std::vector<std::pair<Stream, std::string>> seen;
    while (auto line = running->next_line()) seen.emplace_back(line->stream, line->text);
    ASSERT_TRUE(running->wait());
    EXPECT_EQ(seen, (std::vector<std::pair<Stream, std::string>>{{Stream::err, "written"}}));
    // The ten pattern bytes, values 0 to 9, are in the file, which is why the loop above saw only
    // the line from standard error.
    EXPECT_EQ(lines.stdout_file->size(), 10u);
}

// Each step starts a new child on the same open StreamFile. The position belongs to the open file
// and not to a process, so every child carries on where the one before it stopped.
TEST(WindowsStreamFile, ChildrenShareTheFilesPosition) {
    TempDir dir;
    struct Step {
        std::vector<std::string> args;
        std::string out;  // what the step's child printed (readers)
    };
    struct Case {
        const char* name;
        std::function<std::expected<StreamFile, std::string>(const std::filesystem::path&)> open;
        // No value means the file must not exist when it is opened; an empty string would mean an
        // existing file with no content.
        std::optional<std::string> before;
        // Picks the stream the file is attached to: standard input when true, standard output when
        // false.
        bool input;
        std::vector<Step> steps;
        std::string after;
    };
    // In the "read" case the file holds "abcdefg". "take 3" consumes "abc" and leaves the position
    // at 3, the first "copy" gets "defg", and the second finds the end and prints nothing. If each
    // child started at offset 0, the first "copy" would print all seven letters.
    const Case cases[] = {
        {"new", StreamFile::create_new, std::nullopt, false, {{{"print", "one"}, ""}, {{"print", "two"}, ""}}, "onetwo"},
        {"append", StreamFile::open_to_append, "old\n", false, {{{"print", "new"}, ""}, {{"print", "er"}, ""}}, "old\nnewer"},
        {"append-missing", StreamFile::open_to_append, std::nullopt, false, {{{"print", "first"}, ""}}, "first"},
        {"read", StreamFile::open_to_read, "abcdefg", true,
         {{{"take", "3"}, "abc"}, {{"copy"}, "defg"}, {{"copy"}, ""}}, "abcdefg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        if (c.before) dir.write(c.name, *c.before);
        auto file = shared_file(c.open(path));
        ASSERT_TRUE(file);
        for (const auto& step : c.steps) {
            auto command = child(step.args);
            (c.input ? command.stdin_file : command.stdout_file) = file;
            auto output = run(command);
            ASSERT_TRUE(output) << output.error();
            EXPECT_TRUE(output->status.success()) << output->err;
            // Steps that write to the file expect an empty capture, since their output went to the
            // file. What they wrote is checked through `after`.
            EXPECT_EQ(output->out, step.out) << step.args.front();
        }
        // The test lets go of its reference before it looks at the content, which must be the
        // joined result of all steps.
        file.reset();
        EXPECT_EQ(zephlin::testing::read_file(path), c.after);
    }
}

TEST(WindowsStreamFile, FilesThatCannotServeAStreamAreRefused) {
    TempDir dir;
    const auto existing = dir.write("existing", "kept");
    std::filesystem::create_directory(dir / "folder");
    // `code` is the end of the expected message. The codes are the system's own: 80 for a file
    // that exists, 3 for a missing folder in the path, 5 for access denied and 2 for a missing
    // file.
    struct Opening {
        const char* name;
        std::expected<StreamFile, std::string> file;
        const char* code;
    };
    Opening openings[] = {
        {"a new file over an existing one", StreamFile::create_new(existing), "(os error 80)"},
        {"a new file in a missing folder", StreamFile::create_new(dir / "none" / "file"), "(os error 3)"},
        {"reading a folder", StreamFile::open_to_read(dir / "folder"), "(os error 5)"},
        {"reading a missing file", StreamFile::open_to_read(dir / "none"), "(os error 2)"},
    };
    for (const auto& o : openings) {
        SCOPED_TRACE(o.name);
        ASSERT_FALSE(o.file);
        // Only the end of the message is compared, because the wording before the code comes from
        // the system and can change with its language.
        EXPECT_TRUE(o.file.error().ends_with(o.code)) << o.file.error();
    }

    // Both files open without error, so the refusals below come from the direction they are used
    // in or from the way the command combines them.
    const auto for_reading = shared_file(StreamFile::open_to_read(existing));
    const auto for_writing = shared_file(StreamFile::open_to_append(dir / "appended"));
    ASSERT_TRUE(for_reading && for_writing);
    auto into_reading = child({"print", "x"});
    into_reading.stdout_file = for_reading;
    auto from_writing = child({"copy"});
    from_writing.stdin_file = for_writing;
    // The file alone would be a valid input; giving bytes as well is what makes the command
    // ambiguous.
    auto both = child({"copy"});
    both.stdin_file = for_reading;
    both.stdin_bytes = "x";
    // The table points at the commands above, so they have to outlive the loop.
    const std::pair<const Command*, const char*> misuses[] = {
        {&into_reading, "the file for standard output is not open to write"},
        {&from_writing, "the file for standard input is not open to read"},
        {&both, "standard input is given twice"},
    };
    for (const auto& [command, error] : misuses) {
        auto output = run(*command);
        ASSERT_FALSE(output) << error;
        EXPECT_EQ(output.error(), error);
    }
    // Neither the refused create_new nor the refused runs may have touched the existing content.
    EXPECT_EQ(zephlin::testing::read_file(existing), "kept");
    // A file open to read keeps its name until it is closed.
    EXPECT_FALSE(::DeleteFileW(existing.c_str())) << "deleted";
    const auto other = dir.write("other", "replaced");
    // `for_reading` is still in scope here and keeps the file open, so replacing it by a rename
    // fails just like the delete.
    EXPECT_FALSE(::MoveFileExW(other.c_str(), existing.c_str(), MOVEFILE_REPLACE_EXISTING)) << "renamed over";
    EXPECT_EQ(zephlin::testing::read_file(existing), "kept");
}

// Windows passes one command line and not a list, so each value here is one that careless quoting
// would split, join or change. For example, an argument with a space that ends in two backslashes
// needs four of them before the closing quote; with an odd number the last one would escape that
// quote.
TEST(WindowsProcess, HardArgumentsReachTheChildUnchanged) {
    const std::vector<std::string> args = {
        "plain",
        "two words",
        "",
        "quo\"te",
        "\"",
        "back\\slash",
        "before a quote\\\"",
        "trailing\\",
        "trailing two\\\\",
        "\\\\server\\share\\",
        "a\\\\\\\"b",
        "tab\there",
        "new\nline",
        "-flag=a b",
        "%PATH%",
        "semi;colon & pipe | caret ^",
        "Z\xC3\xA9phlin \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
    };
    // The child answers in JSON, which keeps line breaks, quotes and empty strings distinct, so
    // the reply can be compared item by item.
    auto command = child({"args"});
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    auto output = run(command);
    ASSERT_TRUE(output) << output.error();
    ASSERT_TRUE(output->status.success()) << output->err;
    const auto seen = nlohmann::json::parse(output->out).get<std::vector<std::string>>();
    // A dropped empty argument or one split at a space shows up as a wrong count. The test stops
    // here in that case, because the loop below indexes `seen` by the size of `args`.
    ASSERT_EQ(seen.size(), args.size()) << output->out;
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(seen[i], args[i]) << "argument " << i;
}

// The child prints its own process id and then that of the process it started. Both must
// disappear, which killing only the direct child would not achieve.
TEST(WindowsProcess, TimeLimitKillsTheChildAndItsGrandchildThroughTheJob) {
    auto command = child({"grandchild"});
    // Long enough for the child to start the grandchild and print both ids before the kill.
    command.time_limit = 3s;
    const auto started = std::chrono::steady_clock::now();
    auto output = run(command);
    ASSERT_TRUE(output) << output.error();
    EXPECT_TRUE(output->timed_out);
    // Far above the 3 second limit, so a slow machine still passes but a run that keeps waiting on
    // the tree does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // Output printed before the kill is still returned, and the ids are taken from it.
    std::istringstream ids(output->out);
    std::int64_t child_id = 0;
    std::int64_t grandchild_id = 0;
    ASSERT_TRUE(ids >> child_id >> grandchild_id) << output->out << output->err;
    EXPECT_TRUE(windows_gone_within(child_id, 10s));
    EXPECT_TRUE(windows_gone_within(grandchild_id, 10s)) << "the grandchild outlived the job";
}

// No time limit and no kill call here: leaving the inner scope destroys the running process
// object, and that alone has to end both processes.
TEST(WindowsProcess, DroppedHandleKillsTheTree) {
    std::int64_t grandchild_id = 0;
    std::int64_t child_id = 0;
    {
        auto running = spawn(child({"grandchild"}));
        ASSERT_TRUE(running) << running.error();
        // Waiting for the line with the ids ensures that the grandchild exists before the handle
        // is dropped.
        auto line = running->next_line();
        ASSERT_TRUE(line);
        std::istringstream ids(line->text);
        ASSERT_TRUE(ids >> child_id >> grandchild_id) << line->text;
    }
    EXPECT_TRUE(windows_gone_within(child_id, 10s));
    EXPECT_TRUE(windows_gone_within(grandchild_id, 10s));
}

// The child takes the code as hexadecimal text, and both the number and its description are
// checked.
TEST(WindowsProcess, ExitCodesKeepAllThirtyTwoBits) {
    struct Case {
        const char* code;
        std::uint32_t expected;
        const char* text;
    };
    // The last two cases lie on either side of the top bit. 7fffffff is described in decimal as
    // 2147483647, while c0000005 keeps its hexadecimal form; read as a signed 32-bit number it
    // would be -1073741819.
    const Case cases[] = {
        {"0", 0, "exit code: 0"},
        {"3", 3, "exit code: 3"},
        {"7fffffff", 0x7fffffffu, "exit code: 2147483647"},
        {"c0000005", 0xc0000005u, "exit code: 0xc0000005"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto output = run(child({"exit", c.code}));
        ASSERT_TRUE(output) << output.error();
        EXPECT_EQ(output->status.code, c.expected);
        EXPECT_EQ(describe_exit_status(output->status), c.text);
    }
}

// The batch files exist on the search path, so their refusal differs from a failed lookup. The
// copied child.exe then shows what the same search path does accept.
TEST(WindowsProcess, BatchFilesAreRefusedAndProgramsFoundByName) {
    TempDir dir;
    dir.write("tools/setup.cmd", "@echo off\r\necho ran\r\n");
    dir.write("tools/setup.bat", "@echo off\r\necho ran\r\n");
    std::filesystem::copy_file(windows_test_child(), dir / "tools" / "child.exe");
    const auto tools = dir / "tools";
    const auto tools_text = tools.u8string();
    const std::string search(tools_text.begin(), tools_text.end());

    // The upper-case name checks that the extension is recognised whatever its case, since Windows
    // file names ignore case.
    for (const char* name : {"setup.cmd", "setup.bat", "SETUP.CMD"}) {
        SCOPED_TRACE(name);
        Command command{.argv = {name}, .search_path = search};
        auto output = run(command);
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error(), "batch files are not run directly");
    }
    // ".exe" is added to a bare name; the search path is the only place looked in.
    Command bare{.argv = {"child", "exit", "5"}, .search_path = search};
    auto found = run(bare);
    ASSERT_TRUE(found) << found.error();
    // Code 5 can only come from the copied child acting on "exit 5", so it proves which program
    // ran.
    EXPECT_EQ(found->status.code, 5u);

    Command elsewhere;
    elsewhere.argv = {"child", "exit", "5"};
    // child.exe lies in this directory, yet the lookup must fail: the directory a child is to
    // start in is not searched for its program.
    elsewhere.working_directory = tools;
    elsewhere.search_path = "";
    auto missing = run(elsewhere);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().ends_with("(os error 2)")) << missing.error();
}

TEST(WindowsProcess, CapKeepsTheStartAndReadsTheRest) {
    // Caps keep the start of a stream and still read the rest, so the child is never stuck.
    auto capped = child({"utf16", std::string(200000, 'a')});
    // The cap counts bytes. The child writes each letter as two bytes, so 10 bytes keep five of
    // the 200000 letters.
    capped.out_cap = 10;
    auto kept = run(capped);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_TRUE(kept->status.success());
    // The length is given because the text contains zero bytes; without it the string would end
    // after the first "a".
    EXPECT_EQ(kept->out, std::string("a\0a\0a\0a\0a\0", 10));
    EXPECT_TRUE(kept->out_truncated);
}

TEST(WindowsProcess, DetachedProgramsStartAndOutliveNothingOfOurs) {
    TempDir dir;
    const auto marker = dir / "started";
    const auto marker_text = marker.u8string();
    // The launched program inherits this variable and creates the file it names. That file is the
    // only sign of life, since a detached program hands back no output or status. The variable
    // must be set before the launch.
    zephlin::testing::ScopedEnv env("ZEPHLIN_TEST_CHILD_MARKER", std::string(marker_text.begin(), marker_text.end()));
    ASSERT_TRUE(launch_detached(child_text()));
    // The launch returns without waiting for the program, so the marker is polled for up to 20
    // seconds.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(std::filesystem::exists(marker));

    // A program that cannot be started is still reported by the launch call itself, with the
    // system's code.
    auto missing = launch_detached((dir / "nowhere.exe").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().ends_with("(os error 2)")) << missing.error();
}

TEST(WindowsProcess, NativeMachineComesFromTheSystem) {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (::GetProcAddress(kernel, "IsWow64Process2") == nullptr) GTEST_SKIP() << "this system lacks IsWow64Process2";
    USHORT process_machine = 0;
    USHORT native = 0;
    // The native value describes the host, so it stays ARM64 even when an x86-64 build of this
    // test runs there under emulation. The process's own machine is filled in too but not used.
    ASSERT_TRUE(::IsWow64Process2(::GetCurrentProcess(), &process_machine, &native));
    EXPECT_EQ(native_machine(), native == IMAGE_FILE_MACHINE_ARM64 ? Machine::arm64 : Machine::x86_64);
}

}  // namespace
}  // namespace zephlin::process

#endif  // _WIN32
