/*
 * Runs real child processes, most of them small /bin/sh scripts, and compares what comes back with
 * exact text, exit codes and signals. Most tests build a Command, give it to run, which returns
 * once the child is done, or to spawn, whose handle is read line by line and then waited for, and
 * check the result. Files passed as a child's streams, program or arguments are held through
 * shared pointers, so the test can still inspect them after the child has ended. The last tests
 * start no process: they check the wording of exit statuses and the quoting of Windows command
 * lines against a splitter written out here. The helpers that look at processes read /proc, so
 * they need Linux.
 */
#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "testing/temp_home.h"

namespace zephlin::process {
namespace {

using namespace std::chrono_literals;
using zephlin::testing::TempDir;

// The script travels as a single argument after -c, so the shell parses its quotes, pipes and
// redirections, and nothing before the shell splits it.
Command sh(std::string script) { return Command{.argv = {"/bin/sh", "-c", std::move(script)}}; }

// The name may include a folder, as in "bin/show-args". Without the execute bits set by chmod the
// system would refuse to start the script.
std::filesystem::path write_script(const TempDir& dir, const std::string& name, const std::string& body) {
    auto path = dir.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// Alive means it still runs: an orphan killed here may stay a zombie when nothing reaps it.
bool alive(long long pid) {
    // Signal 0 delivers nothing; kill only checks that the process can be signalled. A zombie
    // still passes this check, which is why the state is read next.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    const std::string stat = zephlin::testing::read_file(fmt::format("/proc/{}/stat", pid));
    // The program name stands in parentheses and may itself contain spaces or ")", so the last ")"
    // is the one to trust. In "42 (sleep) S 1" it is at index 9 and the state letter at 11, hence
    // the + 2.
    const auto close = stat.rfind(')');
    // The process can vanish between kill and this read. A text with no ")" or too short to hold a
    // state therefore counts as not alive.
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

// Polls every 5 ms on the steady clock, which changes to the system time don't move. The process
// is checked before the deadline, so one that is already gone gives true even with a limit of
// zero.
bool gone_within(long long pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (alive(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(ProcessRun, CapturesBothStreamsAndTheExitCode) {
    // Neither printf ends with a newline, so the comparisons below also show that nothing is added
    // to or trimmed from the captured text.
    auto output = run(sh("printf 'to out'; printf 'to err' >&2; exit 3"));
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->out, "to out");
    EXPECT_EQ(output->err, "to err");
    EXPECT_EQ(output->status.code, 3u);
    EXPECT_FALSE(output->status.success());
    EXPECT_FALSE(output->timed_out);
}

TEST(ProcessRun, ReadsOneMebibyteOnEachStreamAtOnceWithoutDeadlock) {
    // The first pipeline runs in the background so that both streams fill together. A mebibyte is
    // far more than a pipe holds by default, so a reader that drained one stream to its end before
    // touching the other would leave the children blocked. The final wait keeps the shell from
    // exiting before the background half is finished.
    auto output = run(sh("(head -c 1048576 /dev/zero | tr '\\0' o) & "
                         "head -c 1048576 /dev/zero | tr '\\0' e >&2; wait"));
    ASSERT_TRUE(output) << output.error();
    EXPECT_TRUE(output->status.success());
    EXPECT_EQ(output->out, std::string(1 << 20, 'o'));
    EXPECT_EQ(output->err, std::string(1 << 20, 'e'));
}

TEST(ProcessRun, ArgumentsReachTheChildUnchanged) {
    TempDir dir;
    // Each argument is written with a NUL after it. No argument can contain that byte, so the
    // empty argument and the one with a newline stay distinguishable in the file.
    write_script(dir, "bin/show-args", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$ARGV_FILE\"\n");
    const std::vector<std::string> args = {"two words", "quo\"te", "it's", "semi;colon", "$x", "",
                                           "back\\slash\\", "*", "new\nline", "`id`", "--flag=a b"};
    Command command{.argv = {"show-args"}};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    // PATH holds just the script's folder, so show-args can be found by its bare name, and the
    // script must get by with what the shell has built in. The output path goes through the
    // environment to keep the argument list purely the data under test.
    command.environment.set = {{"PATH", (dir / "bin").string()}, {"ARGV_FILE", (dir / "argv").string()}};
    auto output = run(command);
    ASSERT_TRUE(output) << output.error();
    ASSERT_TRUE(output->status.success()) << output->err;

    std::vector<std::string> seen;
    const std::string bytes = zephlin::testing::read_file(dir / "argv");
    std::size_t start = 0;
    // Cuts at each NUL. Two NULs in a row yield an empty string, which is how the "" argument is
    // recovered; bytes after the last NUL would be ignored.
    for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
        seen.push_back(bytes.substr(start, end - start));
    }
    EXPECT_EQ(seen, args);
}

TEST(ProcessRun, LooksTheProgramUpOnTheChildsSearchPath) {
    TempDir dir;
    // The fake programs share one name and print different text, so the output tells which folder
    // the lookup chose.
    write_script(dir, "fakes/ls", "echo fake ls\n");
    write_script(dir, "other/ls", "echo other ls\n");
    std::filesystem::create_directories(dir / "shadow/ls");  // a folder by the name is skipped
    // Bait for the "::" case: this folder is the child's working folder, and the usual Unix
    // reading of an empty PATH entry as the current folder would find this tool.
    write_script(dir, "cwd/tool", "echo from the current folder\n");

    struct Case {
        const char* name;
        std::string child_path;
        // When absent, the lookup goes by the PATH set for the child; when present, it takes
        // precedence over that PATH.
        std::optional<std::string> search_path;
        std::string program;
        std::string expected_out;  // empty: expect the start error
    };
    const std::string fakes = (dir / "fakes").string();
    const std::string other = (dir / "other").string();
    const std::string shadow = (dir / "shadow").string();
    const Case cases[] = {
        {"child PATH, fakes first", fakes + ":/usr/bin:/bin", std::nullopt, "ls", "fake ls\n"},
        {"folder of that name skipped", shadow + ":" + other, std::nullopt, "ls", "other ls\n"},
        {"explicit search path wins", fakes, other, "ls", "other ls\n"},
        {"empty entries never mean the current folder", "::", std::nullopt, "tool", ""},
        {"missing everywhere", fakes, std::nullopt, "no-such-tool", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Command command{.argv = {c.program}, .working_directory = dir / "cwd", .search_path = c.search_path};
        command.environment.set = {{"PATH", c.child_path}};
        auto output = run(command);
        if (c.expected_out.empty()) {
            ASSERT_FALSE(output);
            EXPECT_EQ(output.error(), "No such file or directory (os error 2)");
        } else {
            ASSERT_TRUE(output) << output.error();
            EXPECT_EQ(output->out, c.expected_out);
        }
    }
    // The same lookup without starting anything: the first folder in the list wins and the full
    // path comes back. A list whose only match is a folder gives no result.
    EXPECT_EQ(find_program("ls", fakes + ":" + other), dir / "fakes/ls");
    EXPECT_EQ(find_program("ls", shadow), std::nullopt);
}

TEST(ProcessRun, StartErrorsAreTheSystemsOwnText) {
    TempDir dir;
    dir.write("not-executable", "#!/bin/sh\n");
    struct Case {
        const char* name;
        Command command;
        std::string error;
    };
    // The number in each text is the system's errno: 2 for a missing path, 13 for a refused one.
    // In the working folder case /bin/true does exist, so the error can only stem from the folder.
    // The last two commands are refused with a text of the module's own. The explicit length 3
    // matters there, since a string built from the bare literal would stop at the NUL and hold
    // just "a".
    const Case cases[] = {
        {"missing path", Command{.argv = {(dir / "missing").string()}}, "No such file or directory (os error 2)"},
        {"no execute bit", Command{.argv = {(dir / "not-executable").string()}}, "Permission denied (os error 13)"},
        {"folder as program", Command{.argv = {dir.path().string()}}, "Permission denied (os error 13)"},
        {"missing working folder", Command{.argv = {"/bin/true"}, .working_directory = dir / "nowhere"},
         "No such file or directory (os error 2)"},
        {"empty list", Command{}, "an empty command"},
        {"NUL inside an argument", Command{.argv = {"/bin/echo", std::string("a\0b", 3)}},
         "an argument holds a NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = run(c.command);
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error(), c.error);
    }
}

TEST(ProcessRun, EnvironmentIsInheritedChangedOrReplaced) {
    // These are set in this process, because its environment is what the child inherits. Each
    // variable then takes one path: left alone, removed or overridden.
    zephlin::testing::ScopedEnv keep("ZEPHLIN_TEST_KEEP", "kept");
    zephlin::testing::ScopedEnv drop("ZEPHLIN_TEST_DROP", "dropped");
    zephlin::testing::ScopedEnv change("ZEPHLIN_TEST_CHANGE", "old");

    Command changed{.argv = {"/usr/bin/env"}};
    // The added value itself contains "=", so the child must see ZEPHLIN_TEST_ADD=a=b c, where
    // only the first "=" ends the name.
    changed.environment.set = {{"ZEPHLIN_TEST_CHANGE", "new"}, {"ZEPHLIN_TEST_ADD", "a=b c"}};
    changed.environment.remove = {"ZEPHLIN_TEST_DROP"};
    auto inherited = run(changed);
    ASSERT_TRUE(inherited) << inherited.error();
    EXPECT_NE(inherited->out.find("ZEPHLIN_TEST_KEEP=kept\n"), std::string::npos);
    EXPECT_NE(inherited->out.find("ZEPHLIN_TEST_CHANGE=new\n"), std::string::npos);
    EXPECT_NE(inherited->out.find("ZEPHLIN_TEST_ADD=a=b c\n"), std::string::npos);
    // Searched without a trailing "=", so a variable that was merely emptied rather than removed
    // would also fail here.
    EXPECT_EQ(inherited->out.find("ZEPHLIN_TEST_DROP"), std::string::npos);
    EXPECT_EQ(inherited->out.find("ZEPHLIN_TEST_CHANGE=old"), std::string::npos);

    Command replaced{.argv = {"/usr/bin/env"}};
    // With inheritance off the whole output can be compared, which proves that no other variable
    // slips in. The program is named by its full path and needs no PATH.
    replaced.environment = Environment{.inherit = false, .set = {{"ONLY", "this"}}};
    auto only = run(replaced);
    ASSERT_TRUE(only) << only.error();
    EXPECT_EQ(only->out, "ONLY=this\n");
}

TEST(ProcessRun, RunsInTheGivenWorkingFolder) {
    TempDir dir;
    auto output = run(Command{.argv = {"/bin/sh", "-c", "pwd -P"}, .working_directory = dir.path()});
    ASSERT_TRUE(output) << output.error();
    // pwd -P prints the path with symbolic links resolved, so the expected side is made canonical
    // too; the temporary folder may lie behind a link.
    EXPECT_EQ(output->out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProcessRun, StandardInputIsTheNullDeviceOrTheGivenBytes) {
    // cat ends only when its input ends. Were it given this process's own input, it could wait
    // there for ever.
    auto null_input = run(Command{.argv = {"/bin/cat"}});
    ASSERT_TRUE(null_input) << null_input.error();
    EXPECT_EQ(null_input->out, "");
    EXPECT_TRUE(null_input->status.success());

    // A mebibyte in while a mebibyte comes out: neither side may wait for the other.
    const std::string big(1 << 20, 'i');
    // cat writes while it reads. If the input were written out fully before any output was read,
    // both pipes would fill and both sides would block.
    auto echoed = run(Command{.argv = {"/bin/cat"}, .stdin_bytes = big});
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(echoed->out, big);

    // A child that never reads its input must not take this process down with SIGPIPE.
    auto ignored = run(Command{.argv = {"/bin/true"}, .stdin_bytes = big});
    ASSERT_TRUE(ignored) << ignored.error();
    // Input left unread is no error of the run: the child's own exit status is still what comes
    // back.
    EXPECT_TRUE(ignored->status.success());
}

// Every byte value, line ends of both kinds and more than any pipe holds.
std::string binary_fixture() {
    std::string bytes;
    // 4100 rounds of 256 values make 1,049,600 bytes, just over a mebibyte (1,048,576). The four
    // line end characters bring it to 1,049,604.
    for (int round = 0; round < 4100; ++round)
        for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
    return bytes + "\r\n\n\r";
}

// An ASSERT can't be used in a function that returns a value, so a failed opening is recorded here
// and turned into a null pointer, which callers must check before use. Shared ownership lets
// several commands use the same open file.
std::shared_ptr<const StreamFile> shared(std::expected<StreamFile, std::string> file) {
    EXPECT_TRUE(file) << file.error();
    return file ? std::make_shared<const StreamFile>(std::move(*file)) : nullptr;
}

TEST(StreamFile, StandardStreamsGoThroughTheFilesByteForByte) {
    TempDir dir;
    const std::string bytes = binary_fixture();
    const auto source = dir.write("source", bytes);

    // Output into a new file, while standard error is captured as ever.
    Command writer = sh(fmt::format("cat '{}'; printf 'written' >&2; exit 3", source.string()));
    // The command keeps its reference after the run, so the file can still be synced and measured
    // below once the child has exited.
    writer.stdout_file = shared(StreamFile::create_new(dir / "copy"));
    ASSERT_TRUE(writer.stdout_file);
    auto written = run(writer);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->status.code, 3u);
    // Output sent to a file is not captured as well, so this stays empty while standard error
    // arrives as usual.
    EXPECT_EQ(written->out, "");
    EXPECT_EQ(written->err, "written");
    EXPECT_TRUE(writer.stdout_file->sync());
    EXPECT_EQ(writer.stdout_file->size(), bytes.size());
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both strings of over a mebibyte on a
    // mismatch.
    EXPECT_TRUE(zephlin::testing::read_file(dir / "copy") == bytes) << "the copy differs from its source";

    // Input from a file, read to its end.
    Command reader{.argv = {"/bin/cat"}};
    reader.stdin_file = shared(StreamFile::open_to_read(source));
    auto read = run(reader);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->status.success());
    EXPECT_TRUE(read->out == bytes) << "read " << read->out.size() << " of " << bytes.size() << " bytes";

    // Streamed lines then come from standard error alone.
    Command lines = sh("printf 'to the file\\n'; printf 'to the caller\\n' >&2");
    lines.stdout_file = shared(StreamFile::create_new(dir / "lines"));
    auto child = spawn(lines);
    ASSERT_TRUE(child) << child.error();
    std::vector<std::pair<Stream, std::string>> seen;
    while (auto line = child->next_line()) seen.emplace_back(line->stream, line->text);
    ASSERT_TRUE(child->wait());
    EXPECT_EQ(seen, (std::vector<std::pair<Stream, std::string>>{{Stream::err, "to the caller"}}));
    EXPECT_EQ(zephlin::testing::read_file(dir / "lines"), "to the file\n");

    // The descriptors reach only the children they were given to.
    auto other = run(sh(fmt::format("test -e /proc/self/fd/{} && echo open || echo closed", reader.stdin_file->native())));
    // reader still holds its file here, so the number names an open descriptor in this process,
    // and "closed" means that it was not inherited. The script ends with success either way; only
    // its text tells the outcome.
    ASSERT_TRUE(other);
    EXPECT_EQ(other->out, "closed\n");
}

// On Unix the position belongs to the open file, and descriptors inherited from it share that
// position. A later child therefore goes on where the earlier one stopped instead of starting
// over.
TEST(StreamFile, ChildrenShareTheFilesPosition) {
    TempDir dir;
    struct Step {
        std::string script;
        std::string out;  // what the step's child printed (readers)
    };
    struct Case {
        const char* name;
        std::function<std::expected<StreamFile, std::string>(const std::filesystem::path&)> open;
        std::optional<std::string> before;  // the file's content before it is opened
        bool input;                         // the file is the children's input, else their output
        std::vector<Step> steps;
        std::string after;  // the file's content at the end
    };
    // In the reading case dd takes single bytes and stops after three, so it reads nothing ahead:
    // the position is 3, the first cat gets "defg" from there, and the second finds the end.
    const Case cases[] = {
        {"a new file: the second writer follows the first", StreamFile::create_new, std::nullopt, false,
         {{"printf one", ""}, {"printf two", ""}}, "onetwo"},
        {"appending: after what was there", StreamFile::open_to_append, "old\n", false,
         {{"printf new", ""}, {"printf er", ""}}, "old\nnewer"},
        {"appending to a missing file creates it", StreamFile::open_to_append, std::nullopt, false,
         {{"printf first", ""}}, "first"},
        {"reading: the second reader goes on where the first stopped", StreamFile::open_to_read, "abcdefg", true,
         {{"dd bs=1 count=3 status=none", "abc"}, {"cat", "defg"}, {"cat", ""}}, "abcdefg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        // A case without earlier content must leave the path missing, since create_new refuses an
        // existing file.
        if (c.before) dir.write(c.name, *c.before);
        // Opened once per case, outside the loop over the steps. Opening it again for each step
        // would give each child a position of its own and defeat the test.
        auto file = shared(c.open(path));
        ASSERT_TRUE(file);
        for (const auto& step : c.steps) {
            Command command = sh(step.script);
            (c.input ? command.stdin_file : command.stdout_file) = file;
            auto output = run(command);
            ASSERT_TRUE(output) << output.error();
            EXPECT_TRUE(output->status.success()) << output->err;
            EXPECT_EQ(output->out, step.out) << step.script;
        }
        EXPECT_EQ(zephlin::testing::read_file(path), c.after);
    }
}

TEST(StreamFile, FilesThatCannotServeAStreamAreRefused) {
    TempDir dir;
    const auto existing = dir.write("existing", "kept");
    std::filesystem::create_directory(dir / "folder");
    struct Opening {
        const char* name;
        std::expected<StreamFile, std::string> file;
        std::string error;
    };
    // The openings happen while this table is built; the loop below only looks at their results.
    // Error 17 means that the path exists and 21 that it is a folder. A plain read-only open of a
    // folder succeeds on Unix, so its refusal has to come from something beyond that open.
    Opening openings[] = {
        {"a new file over an existing one", StreamFile::create_new(existing), "File exists (os error 17)"},
        {"a new file over a folder", StreamFile::create_new(dir / "folder"), "File exists (os error 17)"},
        {"a new file in a missing folder", StreamFile::create_new(dir / "none" / "file"),
         "No such file or directory (os error 2)"},
        {"appending to a folder", StreamFile::open_to_append(dir / "folder"), "Is a directory (os error 21)"},
        {"reading a folder", StreamFile::open_to_read(dir / "folder"), "Is a directory (os error 21)"},
        {"reading a missing file", StreamFile::open_to_read(dir / "none"), "No such file or directory (os error 2)"},
    };
    for (const auto& o : openings) {
        SCOPED_TRACE(o.name);
        ASSERT_FALSE(o.file);
        EXPECT_EQ(o.file.error(), o.error);
    }
    // The refused create_new must not have emptied the file it ran into.
    EXPECT_EQ(zephlin::testing::read_file(existing), "kept");

    const auto for_reading = shared(StreamFile::open_to_read(existing));
    const auto for_writing = shared(StreamFile::open_to_append(dir / "appended"));
    ASSERT_TRUE(for_reading && for_writing);
    struct Misuse {
        const char* name;
        Command command;
        std::string error;
    };
    // Each file is validly open, just in the wrong direction for the stream, or competes with
    // stdin_bytes. The fault is reported by run as an error text, not as a failing child.
    const Misuse misuses[] = {
        {"output into a file open to read", Command{.argv = {"/bin/echo", "x"}, .stdout_file = for_reading},
         "the file for standard output is not open to write"},
        {"input from a file open to write", Command{.argv = {"/bin/cat"}, .stdin_file = for_writing},
         "the file for standard input is not open to read"},
        {"input from a file and bytes", Command{.argv = {"/bin/cat"}, .stdin_bytes = "x", .stdin_file = for_reading},
         "standard input is given twice"},
    };
    for (const auto& m : misuses) {
        SCOPED_TRACE(m.name);
        auto output = run(m.command);
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error(), m.error);
    }
    EXPECT_EQ(zephlin::testing::read_file(existing), "kept");
    // The file exists because open_to_append created it. That it is empty shows that the refused
    // commands wrote nothing.
    EXPECT_EQ(zephlin::testing::read_file(dir / "appended"), "");
}

TEST(ProcessRun, CapKeepsTheStartAndLetsTheChildFinish) {
    Command command = sh("head -c 1048576 /dev/zero | tr '\\0' x; echo done >&2");
    // The child writes 1,048,576 bytes against a cap of 1000. The rest still has to be read and
    // dropped, or tr would block on a full pipe and "done" would never be printed.
    command.out_cap = 1000;
    auto output = run(command);
    ASSERT_TRUE(output) << output.error();
    EXPECT_TRUE(output->status.success());
    EXPECT_EQ(output->out, std::string(1000, 'x'));
    EXPECT_TRUE(output->out_truncated);
    EXPECT_EQ(output->err, "done\n");
    EXPECT_FALSE(output->err_truncated);
}

TEST(ProcessRun, TimeLimitKillsTheWholeTree) {
    // The shell prints the process id of its background sleep, then sleeps itself. Killing the
    // shell alone would leave that grandchild running, so its id is kept to check on it
    // afterwards.
    Command command = sh("sleep 1000 & echo $!; sleep 1000");
    command.time_limit = 300ms;
    auto output = run(command);
    ASSERT_TRUE(output) << output.error();
    EXPECT_TRUE(output->timed_out);
    EXPECT_EQ(output->status.signal, SIGKILL);
    // A process ended by a signal has no exit code, so exactly one of the two fields is set.
    EXPECT_EQ(output->status.code, std::nullopt);
    const long long grandchild = std::stoll(output->out);
    // The grandchild is not a child of this process and can't be waited for here, so its end is
    // polled for.
    EXPECT_TRUE(gone_within(grandchild, 10s));
}

TEST(ProcessRun, CancellationHookKillsTheChild) {
    TempDir dir;
    Command command = sh("touch ready; sleep 1000");
    command.working_directory = dir.path();
    // The hook asks for cancellation only once the script has created its marker file, which
    // proves that the child was running when it was killed. The script's relative path depends on
    // the working folder set above.
    command.cancel_requested = [&] { return std::filesystem::exists(dir / "ready"); };
    auto output = run(command);
    ASSERT_TRUE(output) << output.error();
    EXPECT_TRUE(output->cancelled);
    EXPECT_FALSE(output->timed_out);
    EXPECT_EQ(output->status.signal, SIGKILL);
}

TEST(ProcessRun, DescendantHoldingThePipesDoesNotHangTheCaller) {
    // The background sleep inherits the output pipes and keeps them open after the shell exits.
    // Waiting for the end of the streams would take 1000 seconds, so run has to return on the exit
    // of the child itself.
    auto output = run(sh("sleep 1000 & echo $!"));
    ASSERT_TRUE(output) << output.error();
    EXPECT_TRUE(output->status.success());
    const long long daemon = std::stoll(output->out);
    // After a normal exit the descendants are left running, unlike after a time limit. The test
    // therefore has to kill this one itself.
    EXPECT_TRUE(alive(daemon));
    ::kill(static_cast<pid_t>(daemon), SIGKILL);
}

TEST(ProcessSpawn, LinesArriveWhileTheChildRuns) {
    // The script stops at read until a line arrives. If lines were held back until the child
    // ended, the first next_line would never return, since the answer is sent only after it.
    Command command = sh("echo ready; read answer; echo \"got:$answer\"; printf 'a\\r\\nlast' >&2");
    // Needed for the later write_stdin calls.
    command.keep_stdin_open = true;
    auto child = spawn(command);
    ASSERT_TRUE(child) << child.error();

    auto first = child->next_line();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "ready");
    EXPECT_EQ(first->stream, Stream::out);
    // The child is blocked on its input now, so the line above came while it runs.
    ASSERT_TRUE(child->write_stdin("hello\n"));

    std::vector<std::pair<Stream, std::string>> rest;
    while (auto line = child->next_line()) rest.emplace_back(line->stream, line->text);
    // "\r\n" is removed as one line end, leaving "a", and the closing "last" is delivered although
    // no line end follows it.
    const std::vector<std::pair<Stream, std::string>> expected = {
        {Stream::out, "got:hello"}, {Stream::err, "a"}, {Stream::err, "last"}};
    EXPECT_EQ(rest, expected);
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->success());
    // Once the child has been waited for, writing reports false instead of raising a signal or
    // blocking.
    EXPECT_FALSE(child->write_stdin("late\n"));
}

TEST(ProcessSpawn, CapShortensEachLine) {
    Command command = sh("head -c 100000 /dev/zero | tr '\\0' x; echo; echo short");
    // In line mode the cap applies to each line on its own: 100,000 characters shrink to 10, the
    // remainder up to the line end is dropped, and the next line starts fresh with "short".
    command.out_cap = 10;
    auto child = spawn(command);
    ASSERT_TRUE(child) << child.error();
    auto longer = child->next_line();
    auto shorter = child->next_line();
    ASSERT_TRUE(longer && shorter);
    EXPECT_EQ(longer->text, std::string(10, 'x'));
    EXPECT_TRUE(longer->truncated);
    EXPECT_EQ(shorter->text, "short");
    EXPECT_FALSE(shorter->truncated);
    EXPECT_EQ(child->next_line(), std::nullopt);
}

TEST(ProcessSpawn, PiecesAreTheBytesAsWrittenUpToACapOnTheWholeStream) {
    // The pause makes the output likely to come in separate pieces. The first write takes 4 of the
    // 6 bytes allowed, so 2 of "cdefgh" still fit and the total is "a\r\nbcd", line end included.
    Command command = sh("printf 'a\\r\\nb'; sleep 0.2; printf 'cdefgh'; printf 'more' >&2");
    command.out_pieces = true;
    command.out_cap = 6;
    auto child = spawn(command);
    ASSERT_TRUE(child) << child.error();
    std::string out;
    bool truncated = false;
    while (auto piece = child->next_line()) {
        if (piece->stream != Stream::out) continue;
        // The mark sits on the piece that was cut, so no further piece of standard output may
        // follow it.
        EXPECT_FALSE(truncated) << "nothing comes after the cut piece";
        out += piece->text;
        truncated = piece->truncated;
    }
    EXPECT_EQ(out, "a\r\nbcd");
    EXPECT_TRUE(truncated);
    ASSERT_TRUE(child->wait());
}

TEST(HeldFile, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    const auto file = dir.write("file", "x");
    std::filesystem::create_symlink(file, dir.path() / "link");
    std::filesystem::create_directory(dir.path() / "folder");
    // Opening a FIFO to read normally waits for a writer. None exists here, so an open that waited
    // would hang the test.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    EXPECT_TRUE(HeldFile::open(file).has_value());
    EXPECT_EQ(HeldFile::open(dir.path() / "none"), std::unexpected(HeldFile::Fault::missing));
    EXPECT_EQ(HeldFile::open(dir.path() / "none" / "deeper"), std::unexpected(HeldFile::Fault::missing));
    // The link points to a regular file that opens fine by its own path, so it is the link itself
    // that is refused.
    for (const char* name : {"link", "folder", "fifo"}) {
        EXPECT_EQ(HeldFile::open(dir.path() / name).error(), HeldFile::Fault::not_a_file) << name;
    }
}

TEST(HeldFile, TheChildRunsAndReadsTheHeldFilesWhateverTheirPathsNowHold) {
    TempDir dir;
    const auto program = write_script(dir, "program", "cat \"$1\"; echo \" from $0\"\n");
    const auto data = dir.write("data", "held bytes");
    auto held_program = HeldFile::open(program);
    auto held_data = HeldFile::open(data);
    ASSERT_TRUE(held_program && held_data);
    std::string read;
    // Reads to the end before the child starts. The child must still see the content from its
    // beginning, so this reading may not use up the held file for it.
    ASSERT_TRUE(held_data->read_all([&read](std::string_view piece) { read += piece; }));
    EXPECT_EQ(read, "held bytes");

    // Both paths now name other files.
    std::filesystem::remove(program);
    write_script(dir, "program", "echo replaced program\n");
    std::filesystem::rename(dir.write("other", "replaced data"), data);

    Command command{.argv = {program.string(), data.string()}};
    command.program_file = std::make_shared<const HeldFile>(std::move(*held_program));
    // The key is an index into argv: 1 is the data path, which the child gets replaced by a path
    // to the held file.
    command.file_arguments = {{1, std::make_shared<const HeldFile>(std::move(*held_data))}};
    auto output = run(command);
    ASSERT_TRUE(output) << output.error();
    // A script sees as $0 the path it was started by, here one under /proc/self/fd. The match with
    // native() shows that the descriptor keeps its number in the child.
    EXPECT_EQ(output->out, "held bytes from /proc/self/fd/" + std::to_string(command.program_file->native()) + "\n")
        << output->err;

    // Children started without them never get the descriptors.
    auto other = run(sh(fmt::format("test -e /proc/self/fd/{} && echo open || echo closed", command.file_arguments[0].second->native())));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->out, "closed\n");
}

TEST(ProcessSpawn, TreeKillLeavesNothingAlive) {
    // Prints the id of the background sleep first and the shell's own id second; the reads below
    // rely on that order.
    auto child = spawn(sh("sleep 1000 & echo $!; echo $$; sleep 1000"));
    ASSERT_TRUE(child) << child.error();
    auto grandchild = child->next_line();
    auto shell = child->next_line();
    ASSERT_TRUE(grandchild && shell);
    EXPECT_EQ(std::stoll(shell->text), child->id());

    // From another thread, as a Stop button would, while this one waits.
    std::thread stopper([&] { child->kill_tree(); });
    auto status = child->wait();
    // Joined before the next ASSERT, because a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the whole program.
    stopper.join();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(gone_within(std::stoll(grandchild->text), 10s));
    EXPECT_TRUE(gone_within(child->id(), 10s));
    child->kill_tree();  // after the end: harmless
}

TEST(ProcessSpawn, DroppedHandleKillsTheTree) {
    long long pid = 0;
    {
        auto child = spawn(Command{.argv = {"/bin/sleep", "1000"}});
        ASSERT_TRUE(child) << child.error();
        pid = child->id();
        EXPECT_TRUE(alive(pid));
    }
    // Checked at once, without polling, so the child must have ended by the time the handle's
    // destructor returns.
    EXPECT_FALSE(alive(pid));
}

TEST(ProcessSpawn, TimeLimitEndsTheLines) {
    Command command = sh("echo before; sleep 1000");
    command.time_limit = 300ms;
    auto child = spawn(command);
    ASSERT_TRUE(child) << child.error();
    auto line = child->next_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "before");
    // The limit also holds while a caller is blocked here: the lines end early instead of after
    // 1000 seconds.
    EXPECT_EQ(child->next_line(), std::nullopt);
    EXPECT_TRUE(child->timed_out());
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ExitStatusText, DecimalHexadecimalOrSignal) {
    struct Case {
        ExitStatus status;
        const char* text;
    };
    // The switch to hexadecimal lies between 2147483647, the largest signed 32-bit value, and
    // 2147483648, printed as 0x80000000. With neither a code nor a signal the text says that the
    // status is unknown.
    const Case cases[] = {
        {{.code = 0u}, "exit code: 0"},
        {{.code = 1u}, "exit code: 1"},
        {{.code = 2147483647u}, "exit code: 2147483647"},
        {{.code = 2147483648u}, "exit code: 0x80000000"},
        {{.code = 3221225477u}, "exit code: 0xc0000005"},
        {{.code = 4294967295u}, "exit code: 0xffffffff"},
        {{.signal = 9}, "signal: 9"},
        {{}, "unknown exit status"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_exit_status(c.status), c.text);
}

TEST(WindowsCommandLine, QuotesByTheRuntimesRules) {
    struct Case {
        std::vector<std::string> argv;
        std::string line;
    };
    // An argument gets quotes if it is empty or holds a space, tab, newline or quote; characters
    // such as ; $ and % don't call for them. Backslashes are doubled only ahead of a quote, the
    // closing one included: one backslash before a quote becomes three and the quote, and two at
    // the end of a quoted argument become four. Unquoted, a trailing backslash stays single.
    const Case cases[] = {
        {{"prog.exe"}, "prog.exe"},
        {{"C:\\Program Files\\Tool\\tool.exe", "a"}, "\"C:\\Program Files\\Tool\\tool.exe\" a"},
        {{"p", "plain", "C:\\dir\\file"}, "p plain C:\\dir\\file"},
        {{"p", ""}, "p \"\""},
        {{"p", "two words"}, "p \"two words\""},
        {{"p", "tab\there"}, "p \"tab\there\""},
        {{"p", "say \"hi\""}, "p \"say \\\"hi\\\"\""},
        {{"p", "a\"b"}, "p \"a\\\"b\""},
        {{"p", "back\\\"quote"}, "p \"back\\\\\\\"quote\""},
        {{"p", "trailing space\\"}, "p \"trailing space\\\\\""},
        {{"p", "trailing\\"}, "p trailing\\"},
        {{"p", "C:\\a b\\\\"}, "p \"C:\\a b\\\\\\\\\""},
        {{"p", "mid\\\\dle x"}, "p \"mid\\\\dle x\""},
        {{"p", "semi;colon", "$x", "%PATH%"}, "p semi;colon $x %PATH%"},
        {{"p", "line\nfeed"}, "p \"line\nfeed\""},
    };
    for (const auto& c : cases) {
        auto line = windows_command_line(c.argv);
        ASSERT_TRUE(line) << line.error();
        EXPECT_EQ(*line, c.line);
    }
    EXPECT_EQ(windows_command_line({}).error(), "an empty command");
    // The reader takes each quote in the program name as a toggle and knows no escape there, so
    // such a name could not be expressed at all.
    EXPECT_EQ(windows_command_line({"pro\"g"}).error(), "the program name holds a quote");
    EXPECT_EQ(windows_command_line({"p", std::string("a\0b", 3)}).error(), "an argument holds a NUL character");
}

// The C runtime's splitting of a command line (arguments after the program name), written out
// here so the quoting is checked against the reader it is meant for.
std::vector<std::string> split_like_the_runtime(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    bool quoted = false;
    // In the program name a backslash is an ordinary character and each quote merely switches
    // quoting, so it is skipped by simpler rules than the arguments.
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
        if (line[i] == '"') quoted = !quoted;
        ++i;
    }
    // The empty entry keeps the positions equal to those in argv.
    args.emplace_back();  // the program name is checked by the table above
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) return args;
        std::string arg;
        quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            // The meaning of a run of backslashes depends on what follows it, so the run is
            // counted before anything is appended.
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                // Before a quote, each pair stands for one backslash, and an odd one left over
                // makes the quote literal. Three backslashes and a quote thus give one backslash
                // and a quote, while two give one backslash and a quote that switches quoting.
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg.push_back('"');
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    // Inside quotes, a doubled quote means one literal quote, and quoting goes on.
                    // The first is skipped here and the second by the increment below.
                    arg.push_back('"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(backslashes, '\\');
                // Tested again because the run of backslashes may have reached the end of the line
                // or an unquoted blank, which ends the argument and must not be added to it.
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
            }
        }
        args.push_back(std::move(arg));
    }
}

TEST(WindowsCommandLine, RoundTripsThroughTheRuntimesSplitting) {
    // Mixes empty text, lone quotes, backslashes before and after quotes, outer blanks and
    // characters beyond ASCII, so that wrong doubling in any place changes the argument read back.
    const std::vector<std::string> argv = {
        "C:\\Tools\\t.exe", "", "\"", "\\", "\\\"", "a b\\", "\\\\server\\share", "\"\"", " lead",
        "trail ", "x\ty", "\\\\\"\\\\", "mixed \"q\" and \\ back\\", "end\\\\", "ümlaut ☃"};
    auto line = windows_command_line(argv);
    ASSERT_TRUE(line) << line.error();
    auto back = split_like_the_runtime(*line);
    ASSERT_EQ(back.size(), argv.size()) << *line;
    // Starts at 1, since entry 0 is only the placeholder for the program name.
    for (std::size_t i = 1; i < argv.size(); ++i) EXPECT_EQ(back[i], argv[i]) << "argument " << i << " of " << *line;
}

}  // namespace
}  // namespace zephlin::process
