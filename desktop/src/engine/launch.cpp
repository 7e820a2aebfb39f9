/*
 * Starts a program by path and returns without waiting for it, with one implementation for Windows
 * and one for POSIX. Both report a failed start as the system's text followed by its error code. A
 * success means only that the process was created, not that the program went on to work.
 */
#include "engine/launch.h"

#include <fmt/core.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
extern char** environ;
#endif

namespace zephlin::engine {

#ifdef _WIN32

namespace {
// The first call measures and the second converts. The length is passed explicitly, so no
// terminator is counted, and empty text gives an empty string.
std::wstring widen(const std::string& text) {
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string last_error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring wide = buffer != nullptr ? buffer : L"";
    // The system allocated this buffer, so it is released with LocalFree once its text has been
    // copied.
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) wide.pop_back();
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    return fmt::format("{} (os error {})", text, code);
}
}  // namespace

std::expected<void, std::string> launch_detached(const std::string& path) {
    std::wstring application = widen(path);
    // CreateProcessW may write into the command line, so it needs a mutable buffer. The quotes
    // keep a path with spaces as a single argument.
    std::wstring command_line = L"\"" + application + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &info)) {
        return std::unexpected(last_error_text(::GetLastError()));
    }
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return {};
}

#else

std::expected<void, std::string> launch_detached(const std::string& path) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    for (int fd = 0; fd <= 2; ++fd) ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // Its own session: it is not in our process group, so nothing that ends us ends it.
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, so the result is what gets
    // tested and described.
    const int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        char buffer[256];
        // The text may lie outside the buffer, so the returned pointer is the one to print.
        const char* text = ::strerror_r(error, buffer, sizeof buffer);
        return std::unexpected(fmt::format("{} (os error {})", text, error));
    }
    // The thread owns a copy of the pid and nothing else from this call, so it can outlast the
    // function. A wait broken by a signal is tried again; otherwise the ended child would stay
    // uncollected.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

#endif

}  // namespace zephlin::engine
