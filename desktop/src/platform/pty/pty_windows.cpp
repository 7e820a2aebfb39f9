// Windows branch of the pseudo-terminal: the system pseudo-console. The console reads keys from one
// pipe and writes the screen (with its escape codes) to another; the child is started with the
// console as its attribute, so its standard handles are the console's. The piped child gets two
// fresh pipes and, like every child the process layer starts, only its own handles inherited.

#ifdef _WIN32

#include "platform/pty/pty.h"

#include "platform/process/process.h"
#include "platform/text/windows_text.h"

// The pseudo-console came with Windows 10 1809; the headers declare it only for that version on.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000006
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>
#include <mutex>

namespace zephlin::pty {
namespace {

// Used for the piped child, so that a console program started that way shows no window.
constexpr DWORD kCreateNoWindow = 0x08000000;  // CREATE_NO_WINDOW

using text::widen;
using text::windows_error_text;

// Call this directly after the failing call, since a later system call may replace the thread's
// error code.
std::string last_error() { return windows_error_text(::GetLastError()); }

// The single owner of a system handle. Moving leaves null behind, so each handle is closed once.
struct Handle {
    HANDLE value = nullptr;
    Handle() = default;
    explicit Handle(HANDLE h) : value(h) {}
    Handle(Handle&& other) noexcept : value(other.value) { other.value = nullptr; }
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            value = other.value;
            other.value = nullptr;
        }
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        // Some calls report failure as null and others as INVALID_HANDLE_VALUE, and neither may be
        // closed.
        if (value != nullptr && value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
        value = nullptr;
    }
};

// The copy refers to the same pipe end but is closed independently, and FALSE keeps children from
// inheriting it.
std::expected<Handle, std::string> duplicate(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        return std::unexpected(last_error());
    return Handle(copy);
}

// argv[0] looked up on this process's PATH, as the POSIX branch does with execvp.
std::expected<std::pair<std::wstring, std::wstring>, std::string> program_and_line(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::unexpected(windows_error_text(ERROR_INVALID_PARAMETER));
    const char* path = std::getenv("PATH");
    // The lookup happens here and CreateProcessW later gets the full path, so the system does no
    // search of its own.
    auto program = process::find_program(argv[0], path ? path : "");
    if (!program) return std::unexpected(windows_error_text(ERROR_FILE_NOT_FOUND));
    std::vector<std::string> with_path = argv;
    const auto text = program->u8string();
    // The command line names the file that was found, so the child sees its full path as argv[0]
    // and not the bare name.
    with_path[0] = std::string(text.begin(), text.end());
    auto line = process::windows_command_line(with_path);
    if (!line) return std::unexpected(line.error());
    return std::pair{program->wstring(), widen(*line)};
}

// One attribute for CreateProcessW: the pseudo-console, or the list of handles to inherit.
class Attributes {
public:
    // Prepares a list with room for one attribute. The list keeps the `value` pointer without
    // copying what it points to, so that memory must live until the process has been created.
    std::expected<void, std::string> set(DWORD_PTR attribute, void* value, std::size_t size) {
        SIZE_T list_size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
        // The first call, made without memory, only reports how many bytes the list needs.
        memory_.resize(list_size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory_.data());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &list_size)) {
            // The list was never set up, so the destructor must not delete it.
            list_ = nullptr;
            return std::unexpected(last_error());
        }
        if (!::UpdateProcThreadAttribute(list_, 0, attribute, value, size, nullptr, nullptr))
            return std::unexpected(last_error());
        return {};
    }
    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }
    ~Attributes() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }

private:
    // Holds the bytes `list_` points into, so it must not be resized once the list is set up.
    std::vector<char> memory_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

// ---- reader and writer -------------------------------------------------------------------------

struct Reader::Impl {
    Handle pipe;
};
Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

std::expected<std::size_t, std::string> Reader::read(char* buffer, std::size_t size) {
    if (!impl_ || impl_->pipe.value == nullptr) return std::unexpected(windows_error_text(ERROR_INVALID_HANDLE));
    DWORD got = 0;
    // Caps one read at 1 << 20 = 1048576 bytes, which always fits the DWORD the call takes. A
    // larger buffer is simply filled by several reads.
    if (!::ReadFile(impl_->pipe.value, buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20)), &got, nullptr)) {
        const DWORD code = ::GetLastError();
        // The writing side is gone: the end of the stream.
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
        return std::unexpected(windows_error_text(code));
    }
    return static_cast<std::size_t>(got);
}

void Reader::close() {
    // Leaves a null handle, so closing twice does no harm and a later read reports an invalid
    // handle.
    if (impl_) impl_->pipe.reset();
}

struct Writer::Impl {
    Handle pipe;
};
Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

std::expected<void, std::string> Writer::write(std::string_view bytes) {
    if (!impl_ || impl_->pipe.value == nullptr) return std::unexpected(windows_error_text(ERROR_INVALID_HANDLE));
    // Repeats until everything is written, moving past whatever each call accepted. If a later
    // call fails, the earlier part has already been sent.
    while (!bytes.empty()) {
        DWORD put = 0;
        if (!::WriteFile(impl_->pipe.value, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr))
            return std::unexpected(last_error());
        bytes.remove_prefix(put);
    }
    return {};
}

// Pipe writes are not buffered on this side; waiting for the console to read them could block.
std::expected<void, std::string> Writer::flush() { return {}; }

// ---- child -------------------------------------------------------------------------------------

struct Child::Impl {
    // While this handle is open the system keeps the exit code and does not give the process id to
    // another process.
    Handle process;
    DWORD id = 0;
    std::mutex mutex;
    std::optional<int> exit_code;
};
Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

// Does nothing for a moved-from child or one that has ended. One still running is killed and then
// waited for, so it is gone when the destructor returns.
Child::~Child() {
    if (!impl_) return;
    if (auto ended = try_wait(); ended && !*ended) {
        (void)kill();
        (void)wait();
    }
}

std::expected<std::optional<int>, std::string> Child::try_wait() {
    std::lock_guard guard(impl_->mutex);
    if (impl_->exit_code) return impl_->exit_code;
    // A wait of zero time tells whether the process has ended. The exit code alone cannot, because
    // a running process reports 259, which is also a code a program may return.
    const DWORD waited = ::WaitForSingleObject(impl_->process.value, 0);
    if (waited == WAIT_TIMEOUT) return std::optional<int>();
    if (waited != WAIT_OBJECT_0) return std::unexpected(last_error());
    DWORD code = 0;
    if (!::GetExitCodeProcess(impl_->process.value, &code)) return std::unexpected(last_error());
    // Codes with the top bit set become negative: 0xc0000005 turns into -1073741819.
    impl_->exit_code = static_cast<int>(code);
    return impl_->exit_code;
}

// The code a killed child ends with, as the POSIX branch reports SIGKILL.
std::expected<void, std::string> Child::kill() {
    // try_wait takes the mutex and releases it again, so this method must not hold it around the
    // call: a std::mutex cannot be locked twice by one thread.
    if (auto ended = try_wait(); ended && *ended) return {};
    // Ends the process with 137 and does not wait for it. Only this process is terminated, not
    // others it may have started.
    if (!::TerminateProcess(impl_->process.value, 128 + 9)) {
        const DWORD code = ::GetLastError();
        // It ended on its own meanwhile.
        if (code == ERROR_ACCESS_DENIED && ::WaitForSingleObject(impl_->process.value, 0) == WAIT_OBJECT_0) return {};
        return std::unexpected(windows_error_text(code));
    }
    return {};
}

std::expected<int, std::string> Child::wait() {
    // Blocks without the mutex, so another thread can still poll or kill the child meanwhile.
    if (::WaitForSingleObject(impl_->process.value, INFINITE) != WAIT_OBJECT_0) return std::unexpected(last_error());
    auto ended = try_wait();
    if (!ended) return std::unexpected(ended.error());
    // The process is known to have ended, so a successful try_wait carries a code here and both
    // dereferences are valid.
    return **ended;
}

std::int64_t Child::id() const { return impl_ ? static_cast<std::int64_t>(impl_->id) : 0; }

namespace {

// Takes over both handles in `info`. The thread handle has no further use and is closed at once,
// while the process handle passes to the Child.
Child make_child(const PROCESS_INFORMATION& info) {
    ::CloseHandle(info.hThread);
    auto impl = std::make_unique<Child::Impl>();
    impl->process = Handle(info.hProcess);
    impl->id = info.dwProcessId;
    return Child(std::move(impl));
}

}  // namespace

// ---- terminal ----------------------------------------------------------------------------------

struct Terminal::Impl {
    HPCON console = nullptr;
    Handle keys;    // what we write: the console's input
    Handle screen;  // what we read: the console's output
    ~Impl() {
        // Runs before the members are destroyed, so our ends of both pipes are still open while
        // the console shuts down.
        if (console != nullptr) ::ClosePseudoConsole(console);
    }
};
Terminal::Terminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Terminal::Terminal(Terminal&&) noexcept = default;
Terminal& Terminal::operator=(Terminal&&) noexcept = default;
Terminal::~Terminal() = default;

std::expected<Child, std::string> Terminal::spawn(const std::vector<std::string>& argv) {
    auto program = program_and_line(argv);
    if (!program) return std::unexpected(program.error());
    Attributes attributes;
    // This attribute takes the console handle itself as its value, not the address of a variable
    // holding it.
    if (auto set = attributes.set(PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, impl_->console, sizeof impl_->console); !set)
        return std::unexpected(set.error());
    STARTUPINFOEXW startup{};
    // The size of the extended structure, together with EXTENDED_STARTUPINFO_PRESENT below, is
    // what makes the system read the attribute list.
    startup.StartupInfo.cb = sizeof startup;
    // Invalid standard handles, given explicitly: otherwise a child of this process, whose own
    // handles are pipes, would take those instead of the console's.
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = INVALID_HANDLE_VALUE;
    startup.StartupInfo.hStdOutput = INVALID_HANDLE_VALUE;
    startup.StartupInfo.hStdError = INVALID_HANDLE_VALUE;
    startup.lpAttributeList = attributes.list();
    PROCESS_INFORMATION info{};
    auto& [application, line] = *program;
    // FALSE because the child reaches the console through the attribute and needs no inherited
    // handles. The line is passed through data(), since CreateProcessW may write into that buffer.
    if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT,
                          nullptr, nullptr, &startup.StartupInfo, &info))
        return std::unexpected(last_error());
    return make_child(info);
}

// Hands out a copy of the key pipe's write end, so the writer can be closed or outlive the
// terminal on its own.
std::expected<Writer, std::string> Terminal::writer() {
    auto copy = duplicate(impl_->keys.value);
    if (!copy) return std::unexpected(copy.error());
    auto impl = std::make_unique<Writer::Impl>();
    impl->pipe = std::move(*copy);
    return Writer(std::move(impl));
}

std::expected<Reader, std::string> Terminal::reader() {
    auto copy = duplicate(impl_->screen.value);
    if (!copy) return std::unexpected(copy.error());
    auto impl = std::make_unique<Reader::Impl>();
    impl->pipe = std::move(*copy);
    return Reader(std::move(impl));
}

std::expected<Terminal, std::string> open_terminal(Size size) {
    HANDLE keys_read = nullptr, keys_write = nullptr, screen_read = nullptr, screen_write = nullptr;
    if (!::CreatePipe(&keys_read, &keys_write, nullptr, 0)) return std::unexpected(last_error());
    // Each pair gets its owners right after it is made, so any later return closes it.
    Handle console_input(keys_read), keys(keys_write);
    if (!::CreatePipe(&screen_read, &screen_write, nullptr, 0)) return std::unexpected(last_error());
    Handle screen(screen_read), console_output(screen_write);
    auto impl = std::make_unique<Terminal::Impl>();
    // COORD takes the width first, so 24 rows by 80 columns becomes {80, 24}.
    const COORD dimensions{static_cast<SHORT>(size.columns), static_cast<SHORT>(size.rows)};
    const HRESULT made = ::CreatePseudoConsole(dimensions, console_input.value, console_output.value, 0, &impl->console);
    if (FAILED(made)) {
        // Keeps the destructor from closing a console that was never made.
        impl->console = nullptr;
        return std::unexpected(windows_error_text(static_cast<DWORD>(made)));
    }
    // The console holds its own copies of its ends; ours close here, so the screen pipe ends when
    // the console does.
    impl->keys = std::move(keys);
    impl->screen = std::move(screen);
    return Terminal(std::move(impl));
}

// ---- piped child -------------------------------------------------------------------------------

std::expected<PipedChild, std::string> spawn_piped(const std::vector<std::string>& argv) {
    auto program = program_and_line(argv);
    if (!program) return std::unexpected(program.error());
    // TRUE makes both ends of each pipe inheritable. The child needs that for the write ends, and
    // the flag is taken off our read ends below.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!::CreatePipe(&out_read, &out_write, &inheritable, 0)) return std::unexpected(last_error());
    Handle out_ours(out_read), out_theirs(out_write);
    if (!::CreatePipe(&err_read, &err_write, &inheritable, 0)) return std::unexpected(last_error());
    Handle err_ours(err_read), err_theirs(err_write);
    ::SetHandleInformation(out_ours.value, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_ours.value, HANDLE_FLAG_INHERIT, 0);

    // Inheritance is limited to this list, so other inheritable handles of this process stay out
    // of the child. Otherwise a stray copy of a pipe end could keep a stream open after its writer
    // has gone.
    std::vector<HANDLE> inherited = {out_theirs.value, err_theirs.value};
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    Handle input_copy;
    if (input != nullptr && input != INVALID_HANDLE_VALUE) {
        HANDLE copy = nullptr;
        // A handle on the list must be inheritable, which our standard input may not be, so an
        // inheritable copy is made. If there is no input or the copy fails, the child starts with
        // a null input handle.
        if (::DuplicateHandle(::GetCurrentProcess(), input, ::GetCurrentProcess(), &copy, 0, TRUE,
                              DUPLICATE_SAME_ACCESS)) {
            input_copy = Handle(copy);
            inherited.push_back(copy);
        }
    }
    Attributes attributes;
    // The size is in bytes: three handles of 8 bytes make 24 in a 64-bit build. The list keeps
    // pointing into `inherited`, so the vector must not change before the process is created.
    if (auto set = attributes.set(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(), inherited.size() * sizeof(HANDLE));
        !set)
        return std::unexpected(set.error());
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input_copy.value;
    startup.StartupInfo.hStdOutput = out_theirs.value;
    startup.StartupInfo.hStdError = err_theirs.value;
    startup.lpAttributeList = attributes.list();
    PROCESS_INFORMATION info{};
    auto& [application, line] = *program;
    // Inheritance has to be switched on here for the handle list to take effect; the list then
    // narrows it.
    if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                          kCreateNoWindow | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &info))
        return std::unexpected(last_error());
    auto out = std::make_unique<Reader::Impl>();
    // Only the read ends move into the result. The write ends close when this function returns, so
    // each stream ends once the child's side lets go of it.
    out->pipe = std::move(out_ours);
    auto err = std::make_unique<Reader::Impl>();
    err->pipe = std::move(err_ours);
    return PipedChild{make_child(info), Reader(std::move(out)), Reader(std::move(err))};
}

std::int64_t this_process_id() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

}  // namespace zephlin::pty

#endif
