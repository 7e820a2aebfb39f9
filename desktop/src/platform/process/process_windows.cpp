// Windows branch of the runner: CreateProcessW without a console window, started suspended and
// put in a job object before it runs, so a tree kill (TerminateJobObject) reaches everything it
// starts. Only the child's three standard handles are inherited (an explicit handle list), so
// children started at the same time on other threads never hold each other's pipes.
//
// Anonymous pipes cannot be waited on, so the pump peeks at them: it reads only what is there,
// writes input through a non-blocking handle (PIPE_NOWAIT), and sleeps on the process handle with a
// short back-off while nothing moves. The job is not kill-on-close: programs that a finished tool
// leaves running on purpose (an engine it started) must survive this handle.

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <mutex>

#include "platform/process/process_internal.h"
#include "platform/text/windows_text.h"

namespace zephlin::process {

namespace {

constexpr DWORD kCreateNoWindow = 0x08000000;  // CREATE_NO_WINDOW
constexpr DWORD kPipeSize = 64 * 1024;

using text::narrow;
using text::widen;
using text::windows_error_text;

void close_handle(HANDLE& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    handle = nullptr;
}

bool is_file(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool equal_ignoring_case(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                  TRUE) == CSTR_EQUAL;
}

// The environment block CreateProcessW wants: sorted by name without regard to case,
// "NAME=value\0" each, and one more NUL at the end.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::pair<std::wstring, std::wstring>> wide;
    for (const auto& [name, value] : env) wide.emplace_back(widen(name), widen(value));
    std::sort(wide.begin(), wide.end(), [](const auto& a, const auto& b) {
        return ::CompareStringOrdinal(a.first.data(), static_cast<int>(a.first.size()), b.first.data(),
                                      static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& [name, value] : wide) {
        block += name;
        block += L'=';
        block += value;
        block += L'\0';
    }
    if (wide.empty()) block += L'\0';
    block += L'\0';
    return block;
}

class WindowsChild final : public detail::Child {
public:
    WindowsChild(PROCESS_INFORMATION info, HANDLE job, HANDLE out, HANDLE err, HANDLE in, std::string input,
                 bool keep_input_open, detail::StreamSink& out_sink, detail::StreamSink& err_sink)
        : process_(info.hProcess),
          pid_(info.dwProcessId),
          job_(job),
          out_(out),
          err_(err),
          in_(in),
          input_(std::move(input)),
          input_for_caller_(keep_input_open),
          close_input_(!keep_input_open),
          out_sink_(out_sink),
          err_sink_(err_sink) {
        buffer_.resize(kPipeSize);
        flush_input();
    }

    ~WindowsChild() override {
        close_handle(out_);
        close_handle(err_);
        close_handle(in_);
        close_handle(job_);
        close_handle(process_);
    }

    void pump(std::chrono::milliseconds max_wait) override {
        if (ended_) return;
        bool moved = read_available(out_, out_sink_, 1 << 20);
        moved = read_available(err_, err_sink_, 1 << 20) || moved;
        moved = flush_input() || moved;
        if (::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) {
            // What the child wrote before its end is in the pipes now; a descendant that still
            // holds them is not waited for.
            read_available(out_, out_sink_, 4 << 20);
            read_available(err_, err_sink_, 4 << 20);
            close_handle(out_);
            close_handle(err_);
            out_sink_.finish();
            err_sink_.finish();
            break_input();
            ended_ = true;
            return;
        }
        if (moved) {
            idle_ms_ = 1;
            return;
        }
        const auto wait = std::min<long long>(std::max<long long>(0, max_wait.count()), idle_ms_);
        ::WaitForSingleObject(process_, static_cast<DWORD>(wait));
        idle_ms_ = std::min<DWORD>(idle_ms_ * 2, 50);
    }

    bool ended() const override { return ended_; }

    void kill_tree() override {
        std::lock_guard lock(mutex_);
        if (collected_) return;
        if (job_ != nullptr) {
            ::TerminateJobObject(job_, 1);
        } else {
            ::TerminateProcess(process_, 1);
        }
    }

    std::expected<ExitStatus, std::string> collect() override {
        std::lock_guard lock(mutex_);
        collected_ = true;
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_, &code)) return std::unexpected(windows_error_text(::GetLastError()));
        return ExitStatus{.code = static_cast<std::uint32_t>(code)};
    }

    bool write_stdin(std::string_view bytes) override {
        if (!input_for_caller_ || close_input_ || in_ == nullptr) return false;
        input_.append(bytes);
        flush_input();
        return in_ != nullptr;
    }

    void close_stdin() override {
        close_input_ = true;
        flush_input();
    }

    std::int64_t id() const override { return pid_; }

private:
    // Reads what the pipe holds now, never more, so the call cannot block.
    bool read_available(HANDLE& pipe, detail::StreamSink& sink, std::size_t budget) {
        bool moved = false;
        while (pipe != nullptr && budget > 0) {
            DWORD available = 0;
            if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
                close_handle(pipe);  // ERROR_BROKEN_PIPE: every writer has gone
                sink.finish();
                return true;
            }
            if (available == 0) return moved;
            DWORD got = 0;
            const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(buffer_.size()));
            if (!::ReadFile(pipe, buffer_.data(), want, &got, nullptr)) {
                close_handle(pipe);
                sink.finish();
                return true;
            }
            sink.append(std::string_view(buffer_.data(), got));
            budget -= std::min<std::size_t>(budget, got);
            moved = true;
        }
        return moved;
    }

    bool flush_input() {
        bool moved = false;
        while (in_ != nullptr && input_offset_ < input_.size()) {
            const DWORD want =
                static_cast<DWORD>(std::min<std::size_t>(input_.size() - input_offset_, kPipeSize));
            DWORD put = 0;
            if (!::WriteFile(in_, input_.data() + input_offset_, want, &put, nullptr)) {
                break_input();  // ERROR_NO_DATA / ERROR_BROKEN_PIPE: the child closed its input
                return true;
            }
            if (put == 0) return moved;  // the pipe is full
            input_offset_ += put;
            moved = true;
        }
        input_.clear();
        input_offset_ = 0;
        if (close_input_) close_handle(in_);
        return moved;
    }

    void break_input() {
        close_handle(in_);
        input_.clear();
        input_offset_ = 0;
    }

    HANDLE process_;
    DWORD pid_;
    HANDLE job_;
    HANDLE out_;
    HANDLE err_;
    HANDLE in_;
    std::string input_;
    std::size_t input_offset_ = 0;
    const bool input_for_caller_;
    bool close_input_;
    detail::StreamSink& out_sink_;
    detail::StreamSink& err_sink_;
    std::vector<char> buffer_;
    DWORD idle_ms_ = 1;
    bool ended_ = false;
    std::mutex mutex_;
    bool collected_ = false;
};

}  // namespace

std::expected<HeldFile, HeldFile::Fault> HeldFile::open(const std::filesystem::path& path) {
    // Reading is shared; writing and deleting (renaming included) are refused while it is held.
    auto open_with = [&path](DWORD flags) {
        return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
    };
    auto refuse = [](HANDLE handle, Fault fault) {
        ::CloseHandle(handle);
        return std::unexpected(fault);
    };
    // The path itself, not what a link or junction there points at; folders open too, to be told apart.
    HANDLE handle = open_with(FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::unexpected(Fault::missing);
        return std::unexpected(Fault::unreadable);
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
        return refuse(handle, Fault::unreadable);
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return refuse(handle, Fault::not_a_file);
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (IsReparseTagNameSurrogate(tag.ReparseTag)) return refuse(handle, Fault::not_a_file);
        // Other reparse points (deduplicated or cloud files) are read through their filter: open
        // the data while the first handle still holds the path, and make sure it is that file.
        HANDLE data = open_with(0);
        BY_HANDLE_FILE_INFORMATION first{};
        BY_HANDLE_FILE_INFORMATION second{};
        const bool same = data != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(handle, &first) &&
                          ::GetFileInformationByHandle(data, &second) &&
                          first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
                          first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
        ::CloseHandle(handle);
        if (!same) {
            if (data != INVALID_HANDLE_VALUE) ::CloseHandle(data);
            return std::unexpected(Fault::unreadable);
        }
        handle = data;
    }
    if (::GetFileType(handle) != FILE_TYPE_DISK) return refuse(handle, Fault::not_a_file);
    return HeldFile(path, reinterpret_cast<std::intptr_t>(handle));
}

std::expected<void, std::string> HeldFile::read_all(const std::function<void(std::string_view)>& piece) const {
    std::vector<char> buffer(64 * 1024);
    std::uint64_t offset = 0;
    for (;;) {
        // The offset goes with each read, so the handle keeps no position between readers.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (!::ReadFile(reinterpret_cast<HANDLE>(native_), buffer.data(), static_cast<DWORD>(buffer.size()), &got, &at)) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_HANDLE_EOF) return {};
            return std::unexpected(windows_error_text(code));
        }
        if (got == 0) return {};
        piece(std::string_view(buffer.data(), got));
        offset += got;
    }
}

void detail::close_held(std::intptr_t native) { ::CloseHandle(reinterpret_cast<HANDLE>(native)); }

std::expected<StreamFile, std::string> StreamFile::open_in(const std::filesystem::path& path, Mode mode) {
    // Write access includes no attribute reading, which the size needs. Append access alone makes
    // the system put every write at the end, whatever the position says. A folder does not open
    // without backup semantics, so reading one is refused.
    const DWORD access = mode == Mode::create_new ? GENERIC_WRITE | FILE_READ_ATTRIBUTES
                         : mode == Mode::append   ? FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE
                                                  : GENERIC_READ;
    const DWORD disposition = mode == Mode::create_new ? CREATE_NEW : mode == Mode::append ? OPEN_ALWAYS : OPEN_EXISTING;
    // No one renames or deletes the file while it is open, and no one else writes into a new one.
    // Reading and appending let writers in: a child that wrote the file may hold its handle for a
    // moment after its end (Wine shows it), which would refuse the next opening.
    const DWORD sharing = mode == Mode::create_new ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
    const HANDLE handle =
        ::CreateFileW(path.c_str(), access, sharing, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(windows_error_text(::GetLastError()));
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        ::CloseHandle(handle);
        return std::unexpected(windows_error_text(ERROR_INVALID_HANDLE));
    }
    return StreamFile(path, reinterpret_cast<std::intptr_t>(handle), mode != Mode::read);
}

std::expected<void, std::string> StreamFile::sync() const {
    if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(native_))) return std::unexpected(windows_error_text(::GetLastError()));
    return {};
}

std::expected<std::uint64_t, std::string> StreamFile::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(native_), &size)) return std::unexpected(windows_error_text(::GetLastError()));
    return static_cast<std::uint64_t>(size.QuadPart);
}

void detail::close_stream_file(std::intptr_t native) { ::CloseHandle(reinterpret_cast<HANDLE>(native)); }

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path) {
    if (name.empty()) return std::nullopt;
    std::filesystem::path file(widen(name));
    if (!file.has_extension()) file += L".exe";
    if (name.find_first_of("\\/:") != std::string_view::npos) {
        if (is_file(file)) return file;
        return std::nullopt;
    }
    while (true) {
        const auto semicolon = search_path.find(';');
        std::string_view folder = search_path.substr(0, semicolon);
        if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') {
            folder = folder.substr(1, folder.size() - 2);
        }
        if (!folder.empty()) {
            auto candidate = std::filesystem::path(widen(folder)) / file;
            if (is_file(candidate)) return candidate;
        }
        if (semicolon == std::string_view::npos) return std::nullopt;
        search_path.remove_prefix(semicolon + 1);
    }
}

std::expected<void, std::string> launch_detached(const std::string& path) { return launch_detached(path, {}); }

std::expected<void, std::string> launch_detached(const std::string& path, const std::vector<std::string>& arguments) {
    std::wstring application = widen(path);
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto line = windows_command_line(argv);
    if (!line) return std::unexpected(line.error());
    std::wstring command_line = widen(*line);
    HANDLE null_input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE null_output = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (null_input == INVALID_HANDLE_VALUE || null_output == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        close_handle(null_input);
        close_handle(null_output);
        return std::unexpected(windows_error_text(code));
    }
    // Only the two null-device handles are inherited, and only for the start.
    ::SetHandleInformation(null_input, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    ::SetHandleInformation(null_output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    HANDLE inherited[2] = {null_input, null_output};
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<char> list_memory(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size) ||
        !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                     nullptr)) {
        const DWORD code = ::GetLastError();
        close_handle(null_input);
        close_handle(null_output);
        return std::unexpected(windows_error_text(code));
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input;
    startup.StartupInfo.hStdOutput = null_output;
    startup.StartupInfo.hStdError = null_output;
    startup.lpAttributeList = list;
    PROCESS_INFORMATION info{};
    const BOOL started = ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                          kCreateNoWindow | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
                                          nullptr, nullptr, &startup.StartupInfo, &info);
    const DWORD code = started ? ERROR_SUCCESS : ::GetLastError();
    ::DeleteProcThreadAttributeList(list);
    close_handle(null_input);
    close_handle(null_output);
    if (!started) return std::unexpected(windows_error_text(code));
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return {};
}

// Not counted here yet: a job's accounting does not say which bytes came from a socket.
std::optional<std::uint64_t> bytes_read_by(std::int64_t) { return std::nullopt; }

Machine native_machine() {
    // Looked up at run time: the call is missing before Windows 10 1709.
    using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const auto call = kernel != nullptr
                          ? reinterpret_cast<IsWow64Process2Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel, "IsWow64Process2")))
                          : nullptr;
    USHORT process_machine = 0;
    USHORT native = 0;
    if (call != nullptr && call(::GetCurrentProcess(), &process_machine, &native) && native == IMAGE_FILE_MACHINE_ARM64)
        return Machine::arm64;
    return Machine::x86_64;
}

namespace detail {

std::expected<std::unique_ptr<Child>, std::string> start_child(const Command& command, StreamSink& out,
                                                               StreamSink& err) {
    std::vector<std::pair<std::string, std::string>> parent;
    if (command.environment.inherit) {
        if (wchar_t* strings = ::GetEnvironmentStringsW()) {
            for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
                std::wstring_view text(entry);
                // Names may start with '=' (the hidden per-drive folders, "=C:=C:\\dir").
                const auto equals = text.find(L'=', 1);
                if (equals == std::wstring_view::npos) continue;
                parent.emplace_back(narrow(text.substr(0, equals)), narrow(text.substr(equals + 1)));
            }
            ::FreeEnvironmentStringsW(strings);
        }
    }
    const auto env = merge_environment(parent, command.environment, true);

    const std::string search =
        command.search_path ? *command.search_path : environment_value(env, "PATH", true).value_or("");
    // A held program is started by its path, which its handle keeps naming the checked bytes.
    auto program = command.program_file ? std::optional(command.program_file->path())
                                        : find_program(command.argv.front(), search);
    if (!program) return std::unexpected(windows_error_text(ERROR_FILE_NOT_FOUND));
    const std::wstring extension = program->extension().wstring();
    if (equal_ignoring_case(extension, L".bat") || equal_ignoring_case(extension, L".cmd")) {
        // cmd.exe would parse the arguments again by its own rules; run it explicitly instead.
        return std::unexpected("batch files are not run directly");
    }
    auto line = windows_command_line(command.argv);
    if (!line) return std::unexpected(line.error());
    std::wstring command_line = widen(*line);
    std::wstring block = environment_block(env);

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    HANDLE in_read = nullptr, in_write = nullptr;
    auto close_all = [&] {
        for (HANDLE* h : {&out_read, &out_write, &err_read, &err_write, &in_read, &in_write}) close_handle(*h);
    };
    // A stream file goes to the child as an inheritable duplicate of its handle: the same file
    // object, so the position is shared, while the file's own handle is never inherited.
    auto duplicate_inheritable = [](const StreamFile& file, HANDLE& into) {
        return ::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(file.native()), ::GetCurrentProcess(),
                                 &into, 0, TRUE, DUPLICATE_SAME_ACCESS) != 0;
    };
    const bool out_made = command.stdout_file ? duplicate_inheritable(*command.stdout_file, out_write)
                                              : ::CreatePipe(&out_read, &out_write, &inheritable, kPipeSize) != 0;
    if (!out_made || !::CreatePipe(&err_read, &err_write, &inheritable, kPipeSize)) {
        const DWORD code = ::GetLastError();
        close_all();
        return std::unexpected(windows_error_text(code));
    }
    const bool input_pipe = !command.stdin_file && (command.stdin_bytes.has_value() || command.keep_stdin_open);
    if (command.stdin_file) {
        if (!duplicate_inheritable(*command.stdin_file, in_read)) {
            const DWORD code = ::GetLastError();
            close_all();
            return std::unexpected(windows_error_text(code));
        }
    } else if (input_pipe) {
        if (!::CreatePipe(&in_read, &in_write, &inheritable, kPipeSize)) {
            const DWORD code = ::GetLastError();
            close_all();
            return std::unexpected(windows_error_text(code));
        }
        DWORD mode = PIPE_NOWAIT;
        ::SetNamedPipeHandleState(in_write, &mode, nullptr, nullptr);
        ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    } else {
        in_read = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                OPEN_EXISTING, 0, nullptr);
        if (in_read == INVALID_HANDLE_VALUE) {
            const DWORD code = ::GetLastError();
            in_read = nullptr;
            close_all();
            return std::unexpected(windows_error_text(code));
        }
    }
    if (out_read != nullptr) ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

    HANDLE inherited[3] = {in_read, out_write, err_write};
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<char> list_memory(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size) ||
        !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                     nullptr, nullptr)) {
        const DWORD code = ::GetLastError();
        close_all();
        return std::unexpected(windows_error_text(code));
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in_read;
    startup.StartupInfo.hStdOutput = out_write;
    startup.StartupInfo.hStdError = err_write;
    startup.lpAttributeList = list;

    const std::wstring folder = command.working_directory ? command.working_directory->wstring() : std::wstring();
    PROCESS_INFORMATION info{};
    const BOOL started = ::CreateProcessW(
        program->c_str(), command_line.data(), nullptr, nullptr, TRUE,
        kCreateNoWindow | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
        block.data(), folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info);
    const DWORD start_error = ::GetLastError();
    ::DeleteProcThreadAttributeList(list);
    close_handle(in_read);
    close_handle(out_write);
    close_handle(err_write);
    if (!started) {
        close_all();
        return std::unexpected(windows_error_text(start_error));
    }

    // In the job before its first instruction, so nothing it starts escapes the tree kill.
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job != nullptr && !::AssignProcessToJobObject(job, info.hProcess)) close_handle(job);
    ::ResumeThread(info.hThread);
    close_handle(info.hThread);

    return std::make_unique<WindowsChild>(info, job, out_read, err_read, in_write, command.stdin_bytes.value_or(""),
                                          command.keep_stdin_open, out, err);
}

}  // namespace detail

}  // namespace zephlin::process

#endif  // _WIN32
