// The child program of the Windows process tests, built for Windows only (its whole text is inside
// _WIN32). It takes its arguments from the C runtime's own parser, as every Windows program does:
//   args              prints its argument vector (without the program) as one JSON array of texts
//   grandchild        starts `sleep` from itself, prints "<own id> <grandchild id>" and sleeps
//   sleep             sleeps until it is killed
//   exit <hex>        ends with that exit code
//   frames            answers each native-messaging frame on standard input with the same frame
//   marker <file>     writes the file and ends (a program planted where none should be looked for)
//   utf16 <text>      prints the text as UTF-16 little-endian without a byte-order mark, as wsl.exe does
//   line              prints "ready", reads one line from standard input and prints "got:" and it
//   split             prints "out\r" on standard output and "err" on standard error, exits 3
//   print <text>      prints the text as UTF-8, nothing after it
//   pattern <count>   prints that many bytes, each its offset modulo 256, then "written" on
//                     standard error, and exits 3
//   copy              copies standard input to standard output until its end
//   take <count>      reads that many bytes of standard input, no more, and prints them
//   (nothing)         writes the file ZEPHLIN_TEST_CHILD_MARKER names, if any, and ends
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/writer.h"
#include "platform/text/windows_text.h"
#include "recorder/frames.h"

namespace {

using zephlin::text::narrow;

void write_out(const std::string& text) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int print_arguments(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 2; i < argc; ++i) args.push_back(narrow(argv[i]));
    std::string out;
    zephlin::json::JsonWriter writer(out);
    writer.begin_array();
    for (const auto& arg : args) writer.string(arg);
    writer.end_array();
    write_out(out + "\n");
    return 0;
}

int start_grandchild() {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info))
        return 3;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    write_out(std::to_string(::GetCurrentProcessId()) + " " + std::to_string(info.dwProcessId) + "\n");
    ::Sleep(INFINITE);
    return 0;
}

int echo_frames() {
    auto streams = zephlin::recorder::take_standard_streams();
    if (!streams) return 4;
    const auto read = zephlin::recorder::descriptor_reader(streams->input);
    const auto write = zephlin::recorder::descriptor_writer(streams->output);
    for (;;) {
        auto frame = zephlin::recorder::read_frame(read);
        if (!frame) {
            std::fprintf(stderr, "%s\n", frame.error().c_str());
            return 5;
        }
        if (!*frame) return 0;
        if (auto written = zephlin::recorder::write_frame(write, **frame); !written) return 6;
    }
}

int write_marker(const wchar_t* file) {
    HANDLE handle = ::CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return 7;
    ::CloseHandle(handle);
    return 0;
}

int print_utf16(const wchar_t* text) {
    std::string bytes;
    for (const wchar_t* at = text; *at != L'\0'; ++at) {
        bytes.push_back(static_cast<char>(*at & 0xFF));
        bytes.push_back(static_cast<char>((*at >> 8) & 0xFF));
    }
    write_out(bytes);
    return 0;
}

int echo_line() {
    write_out("ready\n");
    std::string line;
    char c = 0;
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got == 1 && c != '\r' && c != '\n')
        line.push_back(c);
    write_out("got:" + line + "\n");
    return 0;
}

int print_split() {
    write_out("out\r");
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "err", 3, &written, nullptr);
    return 3;
}

int print_pattern(unsigned long count) {
    std::string bytes(count, '\0');
    for (unsigned long i = 0; i < count; ++i) bytes[i] = static_cast<char>(i % 256);
    write_out(bytes);
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "written", 7, &written, nullptr);
    return 3;
}

// Reads up to `limit` bytes of standard input (to its end when none), in blocks no larger than
// what is left, so nothing past the limit is taken from a shared file.
int copy_input(std::optional<unsigned long> limit) {
    char buffer[4096];
    unsigned long left = limit.value_or(0);
    for (;;) {
        DWORD want = sizeof buffer;
        if (limit) {
            if (left == 0) return 0;
            want = static_cast<DWORD>(std::min<unsigned long>(left, sizeof buffer));
        }
        DWORD got = 0;
        if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, want, &got, nullptr) || got == 0) return 0;
        write_out(std::string(buffer, got));
        left -= std::min<unsigned long>(left, got);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"args") return print_arguments(argc, argv);
    if (mode == L"grandchild") return start_grandchild();
    if (mode == L"sleep") {
        ::Sleep(INFINITE);
        return 0;
    }
    if (mode == L"exit" && argc > 2) ::ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 16)));
    if (mode == L"frames") return echo_frames();
    if (mode == L"marker" && argc > 2) return write_marker(argv[2]);
    if (mode == L"utf16" && argc > 2) return print_utf16(argv[2]);
    if (mode == L"line") return echo_line();
    if (mode == L"split") return print_split();
    if (mode == L"print" && argc > 2) {
        write_out(narrow(argv[2]));
        return 0;
    }
    if (mode == L"pattern" && argc > 2) return print_pattern(std::wcstoul(argv[2], nullptr, 10));
    if (mode == L"copy") return copy_input(std::nullopt);
    if (mode == L"take" && argc > 2) return copy_input(std::wcstoul(argv[2], nullptr, 10));
    if (argc == 1) {
        if (const wchar_t* marker = ::_wgetenv(L"ZEPHLIN_TEST_CHILD_MARKER")) return write_marker(marker);
        return 0;
    }
    std::fprintf(stderr, "unknown mode\n");
    return 2;
}

#endif  // _WIN32
