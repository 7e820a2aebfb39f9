#pragma once
// The host processes recorded for an installation root (`<root>/.logs/host-pids.json`), proven
// and stopped.
//
// This program never writes the file; it reads it, stops what the file proves and deletes it. A
// recorded process is stopped only when a live process with its id also has its executable path,
// command line and creation time, byte for byte; what cannot be proven stays running and the file
// stays for a later attempt. The file is deleted only when every selected process was stopped.
//
// On Windows the live list comes from one PowerShell run and each stop is a tree-killing
// `taskkill`, both taken from the system folder and both bounded by the engine probe's time limit
// (a hung tree is killed and counts as a failure), since Stop and quit hold the lifecycle lock
// meanwhile. Elsewhere nothing writes the file: it is read and checked, nothing is stopped, the
// file stays and the answer is 0.
//
// Blocking on the caller's thread, one child process after another; no lock of its own.

#include "commands/problem.h"
#include "engine/windows_tools.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zephlin::stack {

inline constexpr std::string_view host_pid_file_name = "host-pids.json";

struct RecordedHostProcess {
    std::string name;
    std::uint32_t pid = 0;
    std::string executable_path;
    std::string command_line;
    std::string creation_date;
};

struct UnixHostProcess {
    std::string name;
    std::string deployment;
    std::uint32_t pid = 0;
    std::string start;
};

struct UnixRecords {
    std::uint8_t version = 0;
    std::vector<UnixHostProcess> unix_processes;
};
struct Records {
    std::uint8_t version = 0;
    std::vector<RecordedHostProcess> processes;
};
struct LegacyPids {
    std::vector<std::uint32_t> pids;
};
// The forms in the order they are tried.
using RecordedHostPidFile = std::variant<UnixRecords, Records, LegacyPids>;

struct WindowsProcess {
    std::uint32_t process_id = 0;
    std::uint32_t parent_process_id = 0;
    std::optional<std::string> executable_path;
    std::optional<std::string> command_line;
    std::optional<std::string> creation_date;
};

std::filesystem::path host_pid_file_path(const std::filesystem::path& root);

// The content as the first form that fits (a wrong version for it is a failure); none when the
// file does not exist.
std::expected<std::optional<RecordedHostPidFile>, commands::Problem> read_host_pid_file(const std::filesystem::path& root);
// A listing decoded from PowerShell's output: an array of processes or one process object.
std::expected<std::vector<WindowsProcess>, std::string> parse_windows_process_listing(std::string_view text);
// UTF-16 little-endian (a leading FF FE, or a zero second byte) or UTF-8 (a leading BOM dropped).
std::optional<std::string> decode_process_listing(std::string_view bytes);

std::expected<std::vector<WindowsProcess>, commands::Problem> list_windows_processes(
    const engine::WindowsHost& host, std::chrono::milliseconds time_limit);

// Microseconds since 1970-01-01 UTC from "/Date(n)/", "/Date(n±hhmm)/" or the CIM form
// "yyyymmddHHMMSS.ffffff±UUU"; none for anything else.
std::optional<std::int64_t> parse_process_creation_date(std::string_view text);

// The number of processes whose stop succeeded.
std::expected<std::size_t, commands::Problem> stop_recorded_host_processes(const std::filesystem::path& root);
// The same on the given computer, each child bounded by `time_limit`.
std::expected<std::size_t, commands::Problem> stop_recorded_host_processes_on(const std::filesystem::path& root,
                                                                              const engine::WindowsHost& host,
                                                                           std::chrono::milliseconds time_limit);

}  // namespace zephlin::stack
