/*
 * Helpers for Windows process tests: finding the child program, probing a process and detecting
 * Wine.
 */
#include "testing/windows_test_child.h"

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/fs/fs.h"

namespace zephlin::testing {

// Falls back to the bare file name when the running program's path is unknown.
std::filesystem::path windows_test_child() {
    auto self = fs::running_program_path();
    return self ? self->parent_path() / L"zephlin_test_child.exe" : std::filesystem::path(L"zephlin_test_child.exe");
}

bool windows_process_running(std::int64_t pid) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    // A process handle is signalled once the process ends, so a zero-length wait that times out
    // means it still runs.
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

bool running_under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace zephlin::testing

#endif  // _WIN32
