#pragma once
// Child processes without a shell: argv in, exit status and captured bytes out.
//
// Contract:
// - The program (argv[0]) is found by name on a search path: `Command::search_path` when given,
//   otherwise the PATH of the child's own environment (so a test that puts fakes first on the
//   child's PATH gets the fakes; on POSIX a child environment without PATH searches
//   "/bin:/usr/bin").
//   A name holding a path separator is used as it stands, a relative one taken from the caller's
//   folder, not the child's. Empty entries of the search path are skipped: the current folder is
//   never searched implicitly.
//   On Windows a name without an extension is looked up with ".exe"; batch files are refused,
//   since cmd.exe would re-parse their arguments.
// - Every further text is one argument, passed unchanged: POSIX gets the argv array as is; on
//   Windows the array is joined by `windows_command_line` (the C runtime's quoting rules).
// - Each child leads its own process group (POSIX) or job object (Windows), so a tree kill
//   (SIGKILL to the group; terminating the job) also ends what the child started, unless a
//   descendant deliberately left the group (setsid) or the job.
// - Windows children never get a console window (CREATE_NO_WINDOW, 0x08000000).
// - Standard input is the null device unless bytes are given; standard output and standard error
//   are read concurrently, so a child writing lots to both never blocks on a full pipe. With an
//   output cap the excess is read and dropped and the result says it was truncated.
// - Output is read until the child itself has ended and the pipes hold nothing more. Descendants
//   that outlive it and keep the pipes open are not waited for: a daemon started by a setup tool
//   must not hang its caller.
// - A time limit, or a cancellation hook that returns true, kills the whole tree; the result then
//   says timed out or cancelled. Without either, a child that never ends keeps the caller waiting.
// - Start errors are the operating system's own text with its code, e.g.
//   "No such file or directory (os error 2)" (strerror on POSIX, FormatMessage on Windows).
//   Texts are UTF-8 throughout; on Windows they are converted to and from UTF-16 at the OS calls.
//
// - Standard input may instead be read from an open file, and standard output written into one
//   (`StreamFile`), so a child moves any amount of data without this process holding it.
// - A held file (`HeldFile`) runs as the program or goes to the child as an argument without its
//   path being looked at again, so what was checked through it is what the child gets.
//
// Limits: the runner is blocking; a handle is used by one thread at a time, except `kill_tree`,
// which any thread may call while another waits. No pseudo-terminal (see platform/pty).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephlin::process {

// A file held open for a child. What was read through it is what the child gets, whatever happens
// to its path meanwhile: on POSIX the child reaches the open descriptor as /proc/self/fd/N; on
// Windows the handle denies writing and deleting to everyone until it is closed, so the path keeps
// naming exactly these bytes. Shared between threads only for reading (`read_all` keeps no
// position).
class HeldFile {
public:
    enum class Fault {
        missing,     // nothing at the path
        not_a_file,  // a folder, a link or junction, a device, a FIFO
        unreadable,  // any other failure to open it
    };

    // Opens a regular file for reading, never following a link or junction at the path itself.
    static std::expected<HeldFile, Fault> open(const std::filesystem::path& path);

    HeldFile(HeldFile&& other) noexcept;
    HeldFile& operator=(HeldFile&& other) noexcept;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile();

    // Hands the whole content, from its start, to `piece` in blocks. Fails with the system's text.
    std::expected<void, std::string> read_all(const std::function<void(std::string_view)>& piece) const;

    const std::filesystem::path& path() const { return path_; }
    // The descriptor (POSIX) or the handle (Windows).
    std::intptr_t native() const { return native_; }

private:
    HeldFile(std::filesystem::path path, std::intptr_t native) : path_(std::move(path)), native_(native) {}

    std::filesystem::path path_;
    std::intptr_t native_;
};

// A file opened for a child's standard input or output. The child gets a duplicate of it (POSIX:
// a dup2 onto its stream in the spawn's file actions; Windows: an inherited duplicate of the
// handle), so parent and children share one position: a child reads or writes from where the
// last one stopped, and a file opened to append gets every write at its end. The file is never
// read or written through this object; it only opens, syncs and measures. On Windows no one
// renames or deletes the file while it is open; others may read it, and write to it unless it
// was created here. Failures are the system's own text with its code, e.g. "File exists (os error 17)".
class StreamFile {
public:
    // A new file for writing; an existing file (or anything else at the path) is refused
    // untouched. POSIX: default permissions (0666 less the umask).
    static std::expected<StreamFile, std::string> create_new(const std::filesystem::path& path);
    // For writing at its end, created when missing.
    static std::expected<StreamFile, std::string> open_to_append(const std::filesystem::path& path);
    // For reading from its start; a folder is refused.
    static std::expected<StreamFile, std::string> open_to_read(const std::filesystem::path& path);

    StreamFile(StreamFile&& other) noexcept;
    StreamFile& operator=(StreamFile&& other) noexcept;
    StreamFile(const StreamFile&) = delete;
    StreamFile& operator=(const StreamFile&) = delete;
    ~StreamFile();

    // Makes what the children wrote durable (fsync; FlushFileBuffers), so a crash or power loss
    // after it leaves the whole file. Nothing is buffered in this process.
    std::expected<void, std::string> sync() const;
    // The file's size now, whatever its position.
    std::expected<std::uint64_t, std::string> size() const;

    bool writable() const { return writable_; }
    bool readable() const { return !writable_; }
    const std::filesystem::path& path() const { return path_; }
    // The descriptor (POSIX) or the handle (Windows).
    std::intptr_t native() const { return native_; }

private:
    enum class Mode { create_new, append, read };
    // The OS branch's opening.
    static std::expected<StreamFile, std::string> open_in(const std::filesystem::path& path, Mode mode);

    StreamFile(std::filesystem::path path, std::intptr_t native, bool writable)
        : path_(std::move(path)), native_(native), writable_(writable) {}

    std::filesystem::path path_;
    std::intptr_t native_;
    bool writable_;
};

// The child's environment: the parent's with changes, or (inherit = false) only `set`.
struct Environment {
    bool inherit = true;
    // Added or replaced (on Windows names compare without regard to case).
    std::map<std::string, std::string> set;
    // Removed from the inherited environment; ignored for names that `set` gives.
    std::vector<std::string> remove;
};

struct Command {
    std::vector<std::string> argv;  // the program first, then its arguments
    std::optional<std::filesystem::path> working_directory;
    Environment environment;
    // Where to look the program up; a PATH-style list (':' on POSIX, ';' on Windows).
    std::optional<std::string> search_path;
    // Bytes for standard input, written while the output is read, then the pipe is closed;
    // without them (or `stdin_file`) standard input is the null device.
    std::optional<std::string> stdin_bytes;
    // Standard input read from this file (open to read), from the file's position on; excludes
    // `stdin_bytes` and `keep_stdin_open`.
    std::shared_ptr<const StreamFile> stdin_file;
    // Standard output written into this file (open to write) in place of a pipe: `Output::out`
    // stays empty and no line or piece comes from it; `out_cap` does not apply. Standard error is
    // captured as ever.
    std::shared_ptr<const StreamFile> stdout_file;
    // Streaming only: keep standard input open as a pipe that the caller writes with
    // `RunningProcess::write_stdin` (after `stdin_bytes`, if any) and closes with `close_stdin`.
    bool keep_stdin_open = false;
    // Bytes kept of standard output and of standard error; the rest is read and dropped.
    std::optional<std::size_t> out_cap;
    std::optional<std::size_t> err_cap;
    // Counted from the start; at the limit the tree is killed.
    std::optional<std::chrono::milliseconds> time_limit;
    // Asked every few milliseconds while waiting; true kills the tree.
    std::function<bool()> cancel_requested;
    // Streaming only: standard output comes out as it is read, in pieces of any length, each
    // `Line::text` holding the bytes as written (line feeds and carriage returns included), in
    // place of lines. `out_cap` then bounds the whole stream: the piece that crosses it comes out
    // cut and marked truncated, and nothing comes after it.
    bool out_pieces = false;
    // Runs this file in place of looking argv[0] up; argv[0] is still the name the child is given.
    // POSIX: executed as /proc/self/fd/N, the descriptor left open in the child (a script's
    // interpreter opens it by that name).
    std::shared_ptr<const HeldFile> program_file;
    // Held files handed over as arguments: the argument at each index becomes a name of the open
    // file (POSIX: "/proc/self/fd/N", the descriptor left open in the child; Windows: the path
    // as given, which the held handle keeps unchanged).
    std::vector<std::pair<std::size_t, std::shared_ptr<const HeldFile>>> file_arguments;
};

struct ExitStatus {
    // The exit code when the program ended by itself (on Windows the whole 32-bit code; a tree
    // killed there ends with code 1).
    std::optional<std::uint32_t> code;
    // POSIX: the signal that ended it.
    std::optional<int> signal;

    bool success() const { return code == 0u; }
};

// "exit code: 1"; codes with the top bit set in hexadecimal, "exit code: 0xc0000005";
// "signal: 9" for a POSIX signal; "unknown exit status" when neither is known.
std::string describe_exit_status(const ExitStatus& status);

struct Output {
    ExitStatus status;
    std::string out;  // standard output bytes (up to the cap)
    std::string err;  // standard error bytes (up to the cap)
    bool out_truncated = false;
    bool err_truncated = false;
    bool timed_out = false;
    bool cancelled = false;
};

// Starts the command, feeds its input, captures both outputs and waits for its end.
std::expected<Output, std::string> run(const Command& command);

enum class Stream { out, err };

struct Line {
    Stream stream;
    std::string text;        // without the line feed and a carriage return before it
    bool truncated = false;  // the line was longer than its stream's cap; the rest was dropped
};

// A started child whose output is read line by line as it arrives.
class RunningProcess {
public:
    struct Impl;

    explicit RunningProcess(std::unique_ptr<Impl> impl);
    RunningProcess(RunningProcess&&) noexcept;
    RunningProcess& operator=(RunningProcess&&) noexcept;
    // A handle dropped before `wait` kills the tree and collects the child.
    ~RunningProcess();

    // The next complete line from either stream, in arrival order; a last piece without a line
    // feed comes out once its stream ends. nullopt once the child has ended and its output is
    // read, or when the time limit or the cancellation hook ended it.
    std::optional<Line> next_line();

    // Adds bytes to standard input (only with `keep_stdin_open`); false once the input is closed
    // or the child stopped reading it.
    bool write_stdin(std::string_view bytes);
    // Closes standard input once what was written has gone through.
    void close_stdin();

    // Ends the child and everything in its group or job. Safe from any thread, and after the end.
    void kill_tree();

    // Waits for the end (reading and dropping output no one took) and collects the status.
    // The time limit and the cancellation hook keep applying.
    std::expected<ExitStatus, std::string> wait();

    bool timed_out() const;
    bool cancelled() const;
    // The OS process id (also the process group id on POSIX).
    std::int64_t id() const;

private:
    std::unique_ptr<Impl> impl_;
};

// Starts the command for line-by-line reading. The caps apply to each line of their stream.
std::expected<RunningProcess, std::string> spawn(const Command& command);

// Opens a program that must outlive this one (Docker Desktop): no arguments, no console window,
// standard streams on the null device, not waited for and in no job or process group of ours. On
// POSIX it leads a session of its own and a background thread collects it when it ends, so it
// leaves no zombie; on Windows its process and thread handles are closed at once. `path` is the
// program's full path as UTF-8. The error is the system's own text with its code.
std::expected<void, std::string> launch_detached(const std::string& path);
// The same with arguments (an installer that must outlive the program that started it). On
// Windows the command line is `windows_command_line` of the path and the arguments.
std::expected<void, std::string> launch_detached(const std::string& path, const std::vector<std::string>& arguments);

// The bytes a running process has read so far, from files, pipes and sockets alike (Linux: `rchar`
// of /proc/ID/io), so a caller can tell a child that is receiving data from one that waits; none
// where the system does not tell (other systems, or the process is gone).
std::optional<std::uint64_t> bytes_read_by(std::int64_t process_id);

enum class Machine { x86_64, arm64 };

// The processor architecture the operating system itself runs on. On Windows that is the native
// machine `IsWow64Process2` reports, so an x64 build emulated on ARM64 Windows answers arm64
// (systems without the call are x64); elsewhere it is the build's own.
Machine native_machine();

// Looks a program name up on a search path as `run` does; nullopt when it is nowhere there.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path);

// Joins argv into one Windows command line that the C runtime's parser splits back into the same
// texts: a text is quoted when it is empty or holds a blank, a tab, a line feed, a vertical tab or
// a quote; inside quotes, backslashes are doubled before a quote and before the closing quote,
// and a quote gets a backslash. The program name (argv[0]) is parsed without escapes by the
// runtime, so it may not hold a quote. Fails too on a NUL character, which no command line holds.
std::expected<std::string, std::string> windows_command_line(const std::vector<std::string>& argv);

}  // namespace zephlin::process
