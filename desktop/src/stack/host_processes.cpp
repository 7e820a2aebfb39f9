/*
 * Reads the pidfile under the root's `.logs` directory and, on Windows, stops the recorded
 * processes that are still running. The file is decoded into one of three record forms, PowerShell
 * lists the live processes, and a record counts as running only if pid, path, command line and
 * creation date agree. Matches go to taskkill, and the pidfile is removed once none of those stops
 * has failed. Checks come before the first kill, and an error on the way leaves the pidfile in
 * place, so a later call can try again.
 */
#include "stack/host_processes.h"

#include "engine/command.h"
#include "engine/command_output.h"
#include "platform/fs/fs.h"
#include "platform/text/utf8.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

namespace zephlin::stack {
namespace {

using commands::make_problem_with_detail;
using commands::Problem;

constexpr std::string_view read_sentence = "Zephlin could not read its recorded host processes.";
constexpr std::string_view verify_sentence = "Zephlin could not verify its recorded host processes.";
constexpr std::string_view verify_one_sentence = "Zephlin could not verify one of its recorded host processes.";
// Also heads the problem when PowerShell cannot be started at all; a listing that started but
// failed is reported under inspect_sentence.
constexpr std::string_view stop_sentence = "Zephlin could not inspect or stop its host processes.";
constexpr std::string_view inspect_sentence = "Zephlin could not inspect its Windows host processes.";
constexpr std::string_view remove_sentence = "Zephlin could not remove its recorded host processes.";
constexpr std::string_view listing_label = "powershell Get-CimInstance Win32_Process";
// `Stop` turns a cmdlet error into a failed run instead of partial output. The encoding line asks
// for UTF-8 without a byte order mark, and passing `@(...)` through `-InputObject` keeps the
// result a JSON array even for a single process.
constexpr std::string_view listing_script =
    "$ErrorActionPreference = 'Stop'; [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); "
    "ConvertTo-Json -Compress -InputObject @(Get-CimInstance Win32_Process | Select-Object "
    "ProcessId,ParentProcessId,ExecutablePath,CommandLine,CreationDate)";
// Upper limit handed to fs::read_file, so that an oversized pidfile is not loaded whole.
constexpr std::uint64_t max_pid_file_bytes = 16 * 1024 * 1024;

// A shape mismatch while decoding, carrying the reader's message.
struct Mismatch {
    std::string message;
};

template <class T>
using Decoded = std::expected<T, Mismatch>;

// Accepts a non-negative integer up to `max` whichever way the JSON library stores it: parsed text
// gives unsigned values, while a value built from a signed integer takes the second branch.
// Fractions, negatives and quoted numbers are refused, so 1.0 fails even though it is whole.
Decoded<std::uint64_t> read_unsigned(const nlohmann::json& value, std::uint64_t max, std::string_view what) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= max) return value.get<std::uint64_t>();
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0 &&
        static_cast<std::uint64_t>(value.get<std::int64_t>()) <= max)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::unexpected(Mismatch{fmt::format("{}: expected an integer from 0 to {}, found {}", what, max, value.dump())});
}

Decoded<std::string> read_text(const nlohmann::json& value, std::string_view what) {
    if (!value.is_string()) return std::unexpected(Mismatch{fmt::format("{}: expected text, found {}", what, value.dump())});
    return value.get<std::string>();
}

// The values of a record given as an object (by key, others ignored) or an array (in order).
Decoded<std::vector<const nlohmann::json*>> record_fields(const nlohmann::json& value,
                                                          std::initializer_list<std::string_view> keys,
                                                          std::string_view what) {
    // The returned pointers refer into `value`, which must outlive them. They follow the order of
    // `keys` in both forms, so callers can pick fields by index without knowing which form was
    // given.
    std::vector<const nlohmann::json*> fields;
    if (value.is_object()) {
        for (auto key : keys) {
            const auto found = value.find(key);
            if (found == value.end()) return std::unexpected(Mismatch{fmt::format("{}: missing field `{}`", what, key)});
            fields.push_back(&*found);
        }
        return fields;
    }
    // An array has no names to match, so its length must be exact; an object may carry extra keys.
    if (value.is_array() && value.size() == keys.size()) {
        for (const auto& element : value) fields.push_back(&element);
        return fields;
    }
    return std::unexpected(Mismatch{fmt::format("{}: expected an object or an array of {} values", what, keys.size())});
}

Decoded<RecordedHostProcess> read_recorded(const nlohmann::json& value) {
    auto fields = record_fields(value, {"name", "pid", "executable_path", "command_line", "creation_date"}, "process");
    if (!fields) return std::unexpected(fields.error());
    RecordedHostProcess record;
    auto name = read_text(*(*fields)[0], "name");
    auto pid = read_unsigned(*(*fields)[1], UINT32_MAX, "pid");
    auto path = read_text(*(*fields)[2], "executable_path");
    auto line = read_text(*(*fields)[3], "command_line");
    auto date = read_text(*(*fields)[4], "creation_date");
    // All fields are decoded before any is checked, and the first failure in field order is the
    // one reported. The dereferences in the return below rely on this loop having ruled out
    // errors.
    for (const auto* failed : {name ? nullptr : &name.error(), pid ? nullptr : &pid.error(), path ? nullptr : &path.error(),
                               line ? nullptr : &line.error(), date ? nullptr : &date.error()})
        if (failed) return std::unexpected(*failed);
    return RecordedHostProcess{*name, static_cast<std::uint32_t>(*pid), *path, *line, *date};
}

Decoded<UnixHostProcess> read_unix(const nlohmann::json& value) {
    auto fields = record_fields(value, {"name", "deployment", "pid", "start"}, "unix process");
    if (!fields) return std::unexpected(fields.error());
    auto name = read_text(*(*fields)[0], "name");
    auto deployment = read_text(*(*fields)[1], "deployment");
    auto pid = read_unsigned(*(*fields)[2], UINT32_MAX, "pid");
    auto start = read_text(*(*fields)[3], "start");
    for (const auto* failed : {name ? nullptr : &name.error(), deployment ? nullptr : &deployment.error(),
                               pid ? nullptr : &pid.error(), start ? nullptr : &start.error()})
        if (failed) return std::unexpected(*failed);
    return UnixHostProcess{*name, *deployment, static_cast<std::uint32_t>(*pid), *start};
}

// `version` and the array under `key`, each element read by `read`.
template <class Form, class Read>
Decoded<Form> read_versioned(const nlohmann::json& value, std::string_view key, Read read) {
    // Bare arrays are turned away here, which lets read_pid_file_json try them as a plain pid list
    // afterwards.
    if (!value.is_object()) return std::unexpected(Mismatch{"expected an object"});
    const auto version = value.find("version");
    const auto list = value.find(key);
    if (version == value.end() || list == value.end())
        return std::unexpected(Mismatch{fmt::format("expected `version` and `{}`", key)});
    // The limit of 255 makes the later cast to eight bits lossless. Whether the version is a
    // supported one is decided in read_host_pid_file, so an unsupported number still decodes here
    // and gets its own message.
    auto number = read_unsigned(*version, 255, "version");
    if (!number) return std::unexpected(number.error());
    if (!list->is_array()) return std::unexpected(Mismatch{fmt::format("{}: expected an array", key)});
    Form form;
    form.version = static_cast<std::uint8_t>(*number);
    for (const auto& element : *list) {
        auto entry = read(element);
        // One bad element rejects the whole list, so a caller does not act on part of the records.
        if (!entry) return std::unexpected(entry.error());
        if constexpr (std::is_same_v<Form, UnixRecords>) form.unix_processes.push_back(std::move(*entry));
        else form.processes.push_back(std::move(*entry));
    }
    return form;
}

// Tries the forms in turn: `unix_processes`, then `processes`, then a bare array of pids. An
// object holding both keys, each readable, is therefore taken as the Unix form. `[]` is a valid
// legacy file with no pids, and `[12, "x"]` fails as a whole.
Decoded<RecordedHostPidFile> read_pid_file_json(const nlohmann::json& value) {
    auto unix_form = read_versioned<UnixRecords>(value, "unix_processes", read_unix);
    if (unix_form) return RecordedHostPidFile(std::move(*unix_form));
    auto records = read_versioned<Records>(value, "processes", read_recorded);
    if (records) return RecordedHostPidFile(std::move(*records));
    if (value.is_array()) {
        LegacyPids legacy;
        for (const auto& element : value) {
            auto pid = read_unsigned(element, UINT32_MAX, "pid");
            if (!pid) return std::unexpected(pid.error());
            legacy.pids.push_back(static_cast<std::uint32_t>(*pid));
        }
        return RecordedHostPidFile(std::move(legacy));
    }
    return std::unexpected(Mismatch{"the content fits none of the host process record forms (" +
                                    records.error().message + ")"});
}

Decoded<WindowsProcess> read_windows_process(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(Mismatch{"process: expected an object"});
    WindowsProcess process;
    // Both ids are required, because a listing entry without a pid could not be matched to a
    // record.
    for (auto [key, target] : {std::pair{"ProcessId", &process.process_id}, std::pair{"ParentProcessId", &process.parent_process_id}}) {
        const auto found = value.find(key);
        if (found == value.end()) return std::unexpected(Mismatch{fmt::format("process: missing field `{}`", key)});
        auto number = read_unsigned(*found, UINT32_MAX, key);
        if (!number) return std::unexpected(number.error());
        *target = static_cast<std::uint32_t>(*number);
    }
    for (auto [key, target] : {std::pair{"ExecutablePath", &process.executable_path},
                               std::pair{"CommandLine", &process.command_line},
                               std::pair{"CreationDate", &process.creation_date}}) {
        const auto found = value.find(key);
        // These texts may be missing or null, as Windows does not reveal them for every process.
        // They stay unset here rather than failing the listing; usable_identity decides later, for
        // recorded pids, whether that matters.
        if (found == value.end() || found->is_null()) continue;
        auto text = read_text(*found, key);
        if (!text) return std::unexpected(text.error());
        *target = std::move(*text);
    }
    return process;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks neither bounds nor digits, so callers validate the text first. From "20240102", position
// 4 and count 2 give 1.
int number_at(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    // Counts January and February as months of the previous year, so the leap day falls at the end
    // of the shifted year. For 1970-01-01 the year becomes 1969, era 4, year of era 369 and day of
    // year 306; the day of era is 135080, and 4 * 146097 + 135080 - 719468 = 0.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// The month must be 1 to 12, since it indexes the table. 2000 is a leap year and 1900 is not.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

std::optional<std::int64_t> parse_json_date(std::string_view text) {
    if (!text.starts_with("/Date(") || !text.ends_with(")/")) return std::nullopt;
    auto body = text.substr(6, text.size() - 8);
    std::string_view offset;
    // The search starts at index 1 so that a leading minus is read as the number's sign and not as
    // an offset. "-5+0100" splits into "-5" and "0100".
    const auto sign_at = body.find_first_of("+-", 1);
    if (sign_at != std::string_view::npos) {
        // The offset is checked for form (hours below 24, minutes below 60) but does not change
        // the result, because the milliseconds in this notation already count from the UTC epoch.
        offset = body.substr(sign_at + 1);
        body = body.substr(0, sign_at);
        if (offset.size() != 4 || !all_digits(offset) || number_at(offset, 0, 2) >= 24 || number_at(offset, 2, 2) >= 60)
            return std::nullopt;
    }
    const bool negative = body.starts_with('-');
    const auto digits = negative ? body.substr(1) : body;
    if (!all_digits(digits) || digits.size() > 19) return std::nullopt;
    // Within the accepted range, 15 digits at most are ever needed; longer ones are out of range.
    if (digits.size() > 15 && digits.find_first_not_of('0') < digits.size() - 15) return std::nullopt;
    // At most 15 significant digits reach this loop, so the sum cannot overflow 64 bits; leading
    // zeros add nothing.
    std::int64_t millis = 0;
    for (char c : digits) millis = millis * 10 + (c - '0');
    if (negative) millis = -millis;
    // The limits run from the start of year 1 up to, but not including, year 10000, the same years
    // parse_cim_date can express. Scaling to microseconds stays well within 64 bits.
    if (millis < -62135596800000LL || millis >= 253402300800000LL) return std::nullopt;
    return millis * 1000;
}

std::optional<std::int64_t> parse_cim_date(std::string_view text) {
    // The layout is fixed at 25 characters: 14 digits of date and time, a dot, six of
    // microseconds, a sign and a three-digit offset in minutes. Checking the length first keeps
    // the fixed indexes below in bounds.
    if (text.size() != 25 || text[14] != '.' || (text[21] != '+' && text[21] != '-')) return std::nullopt;
    if (!all_digits(text.substr(0, 14)) || !all_digits(text.substr(15, 6)) || !all_digits(text.substr(22, 3)))
        return std::nullopt;
    const int year = number_at(text, 0, 4), month = number_at(text, 4, 2), day = number_at(text, 6, 2);
    const int hour = number_at(text, 8, 2), minute = number_at(text, 10, 2), second = number_at(text, 12, 2);
    // The month is tested before days_in_month is called, and the short circuit keeps an invalid
    // month from indexing outside its table.
    if (year == 0 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;
    // The text gives local time and its distance from UTC, so the offset is subtracted.
    // "20240102030405.000000+060" is 03:04:05 local and 02:04:05 UTC.
    const std::int64_t offset_minutes = number_at(text, 22, 3) * (text[21] == '-' ? -1 : 1);
    const std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                                 offset_minutes * 60;
    return seconds * 1000000 + number_at(text, 15, 6);
}

// A live process can be compared with a record only when path and command line are present and
// non-empty and the creation date parses.
bool usable_identity(const WindowsProcess& process) {
    return process.executable_path && !process.executable_path->empty() && process.command_line &&
           !process.command_line->empty() && process.creation_date &&
           parse_process_creation_date(*process.creation_date).has_value();
}

std::string path_text(const std::filesystem::path& path) { return engine::path_to_utf8(path); }

// The failure text of one stop, or none when it succeeded.
std::optional<std::string> stop_one(const engine::WindowsHost& host, std::uint32_t pid,
                                    std::chrono::milliseconds time_limit) {
    const auto id = std::to_string(pid);
    const auto label = "taskkill /PID " + id + " /T /F";
    // `/T` takes the child processes along and `/F` forces the end. A timeout is handled before
    // the exit status, so a run cut short is reported as such.
    auto run = engine::run_windows_tool(host, "taskkill", {"/PID", id, "/T", "/F"}, time_limit);
    if (!run) return fmt::format("{}\ncould not run {}: {}", stop_sentence, label, run.error());
    if (run->timed_out)
        return fmt::format("{}\n{} did not finish within {} ms and was stopped.", stop_sentence, label, time_limit.count());
    if (run->status.success()) return std::nullopt;
    auto detail = fmt::format("{} exited with status {}", label, process::describe_exit_status(run->status));
    if (const auto err = engine::clean_command_output(run->err); !err.empty()) detail += "\nstderr:\n" + err;
    if (const auto out = std::string(text::trim_white_space(text::to_valid_utf8(run->out))); !out.empty())
        detail += "\nstdout:\n" + out;
    return fmt::format("{}\n{}", stop_sentence, detail);
}

}  // namespace

std::filesystem::path host_pid_file_path(const std::filesystem::path& root) {
    return root / ".logs" / std::string(host_pid_file_name);
}

std::expected<std::optional<RecordedHostPidFile>, Problem> read_host_pid_file(const std::filesystem::path& root) {
    const auto path = host_pid_file_path(root);
    const auto shown = path_text(path);
    auto bytes = fs::read_file(path, max_pid_file_bytes);
    // A missing file is a normal state, returned as success with an empty optional; other read
    // failures are problems.
    if (!bytes && bytes.error().kind == fs::ReadErrorKind::not_found) return std::optional<RecordedHostPidFile>();
    if (!bytes)
        return std::unexpected(make_problem_with_detail(std::string(read_sentence),
                                                        shown + ": could not read pidfile: " + bytes.error().message));
    const auto decode_problem = [&](std::string_view message) {
        return make_problem_with_detail(std::string(read_sentence), shown + ": could not decode pidfile JSON: " + std::string(message));
    };
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(*bytes);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(decode_problem(error.what()));
    }
    auto file = read_pid_file_json(value);
    if (!file) return std::unexpected(decode_problem(file.error().message));
    const auto version_problem = [&](int version) {
        return make_problem_with_detail(std::string(read_sentence),
                                        fmt::format("{}: unsupported pidfile version {}", shown, version));
    };
    // Each versioned form has a single supported number: 2 for the Unix records and 1 for the
    // Windows ones. A legacy pid list carries no version and passes through.
    if (const auto* unix_form = std::get_if<UnixRecords>(&*file); unix_form && unix_form->version != 2)
        return std::unexpected(version_problem(unix_form->version));
    if (const auto* records = std::get_if<Records>(&*file); records && records->version != 1)
        return std::unexpected(version_problem(records->version));
    return std::optional<RecordedHostPidFile>(std::move(*file));
}

std::optional<std::string> decode_process_listing(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // UTF-16LE is recognised by its byte order mark or by a zero second byte, which is how ASCII
    // such as `[` (5B 00) looks in that encoding. Other input must be valid UTF-8, with or without
    // a mark.
    if (bytes.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || byte(1) == 0)) {
        // UTF-16 units take two bytes, so an odd length means a broken stream; this check also
        // keeps the `at + 1` reads in bounds.
        if (bytes.size() % 2 != 0) return std::nullopt;
        std::size_t at = byte(0) == 0xFF && byte(1) == 0xFE ? 2 : 0;
        std::string text;
        while (at < bytes.size()) {
            char32_t unit = byte(at) | (byte(at + 1) << 8);
            at += 2;
            if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
            // A high surrogate must be followed by a low one, and a lone half fails the decoding.
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (at >= bytes.size()) return std::nullopt;
                const char32_t low = byte(at) | (byte(at + 1) << 8);
                if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
                at += 2;
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            text::append_utf8(text, unit);
        }
        return text;
    }
    if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) bytes.remove_prefix(3);
    if (!text::is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

// Accepts an array or one bare process object. A malformed entry fails the whole listing, since
// dropping it could make a recorded process look as if it had ended. Empty text is a JSON error,
// not an empty listing.
std::expected<std::vector<WindowsProcess>, std::string> parse_windows_process_listing(std::string_view text) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    std::vector<WindowsProcess> processes;
    if (value.is_array()) {
        for (const auto& element : value) {
            auto process = read_windows_process(element);
            if (!process) return std::unexpected(process.error().message);
            processes.push_back(std::move(*process));
        }
        return processes;
    }
    auto single = read_windows_process(value);
    if (!single) return std::unexpected(single.error().message);
    processes.push_back(std::move(*single));
    return processes;
}

std::expected<std::vector<WindowsProcess>, Problem> list_windows_processes(const engine::WindowsHost& host,
                                                                           std::chrono::milliseconds time_limit) {
    auto run = engine::run_windows_tool(host, "powershell",
                                        {"-NoProfile", "-NonInteractive", "-Command", std::string(listing_script)},
                                        time_limit);
    // Failures are told apart in the order they can occur: not started, timed out, bad exit
    // status, undecodable output, bad JSON. Output is read only after a clean exit, so a partial
    // listing is not taken for a full one.
    if (!run)
        return std::unexpected(
            make_problem_with_detail(std::string(stop_sentence), fmt::format("could not run {}: {}", listing_label, run.error())));
    if (run->timed_out)
        return std::unexpected(make_problem_with_detail(
            std::string(inspect_sentence),
            fmt::format("{} did not finish within {} ms and was stopped.", listing_label, time_limit.count())));
    if (!run->status.success())
        return std::unexpected(make_problem_with_detail(
            std::string(inspect_sentence),
            fmt::format("{} exited with status {}", listing_label, process::describe_exit_status(run->status))));
    auto text = decode_process_listing(run->out);
    if (!text)
        return std::unexpected(make_problem_with_detail(std::string(inspect_sentence),
                                                        fmt::format("{} returned invalid UTF-8 or UTF-16LE", listing_label)));
    auto listing = parse_windows_process_listing(*text);
    if (!listing)
        return std::unexpected(make_problem_with_detail(
            std::string(inspect_sentence), fmt::format("{} returned invalid process JSON: {}", listing_label, listing.error())));
    return std::move(*listing);
}

// Picks the format by prefix and gives microseconds since 1970 UTC for both. "/Date(1000)/" yields
// 1000000.
std::optional<std::int64_t> parse_process_creation_date(std::string_view text) {
    if (text.starts_with("/Date(")) return parse_json_date(text);
    return parse_cim_date(text);
}

// The time limit applies to each tool run separately, so a call that stops several processes can
// take a multiple of it.
std::expected<std::size_t, Problem> stop_recorded_host_processes(const std::filesystem::path& root) {
    return stop_recorded_host_processes_on(root, engine::WindowsHost::current(), engine::probe_time_limit());
}

std::expected<std::size_t, Problem> stop_recorded_host_processes_on(const std::filesystem::path& root,
                                                                    const engine::WindowsHost& host,
                                                                 std::chrono::milliseconds time_limit) {
    auto file = read_host_pid_file(root);
    if (!file) return std::unexpected(std::move(file.error()));
    // Nothing off Windows records host processes: the file is checked and left alone.
    if (host.system != fs::HostSystem::windows) return std::size_t{0};

    const auto shown = path_text(host_pid_file_path(root));
    std::vector<RecordedHostProcess> records;
    if (*file) {
        if (const auto* recorded = std::get_if<Records>(&**file)) records = recorded->processes;
        // A pid alone cannot show that the process now holding it is the recorded one, since
        // Windows reuses pids. A non-empty legacy list is therefore refused before anything is
        // listed or stopped; an empty one goes on to the removal of the file.
        if (const auto* legacy = std::get_if<LegacyPids>(&**file); legacy && !legacy->pids.empty())
            return std::unexpected(make_problem_with_detail(
                std::string(verify_sentence),
                shown + ": legacy PID-only evidence lacks Windows process-instance identity; cleanup unresolved; "
                        "ownership records retained"));
    }

    auto live = list_windows_processes(host, time_limit);
    if (!live) return std::unexpected(std::move(live.error()));

    // This pass over the records finishes before the first taskkill, so one live pid that cannot
    // be identified stops the call with nothing killed. Records whose pid is not in the listing
    // are not examined, as there is nothing left to stop.
    for (const auto& record : records) {
        for (const auto& process : *live) {
            if (process.process_id != record.pid) continue;
            if (!usable_identity(process) || !parse_process_creation_date(record.creation_date))
                return std::unexpected(make_problem_with_detail(
                    std::string(verify_one_sentence),
                    fmt::format("{}: process inventory lacks usable identity metadata for pid {}; ownership records "
                                "retained",
                                shown, record.pid)));
        }
    }

    std::vector<std::uint32_t> selected;
    for (const auto& record : records) {
        const auto found = std::find_if(live->begin(), live->end(),
                                        [&](const WindowsProcess& process) { return process.process_id == record.pid; });
        if (found == live->end()) continue;
        // The stored texts must be identical, dates included: the same instant written in another
        // format does not match. A reused pid normally differs in creation date and is passed
        // over, leaving the unrelated process running.
        if (found->executable_path == record.executable_path && found->command_line == record.command_line &&
            found->creation_date == record.creation_date && parse_process_creation_date(record.creation_date))
            selected.push_back(record.pid);
    }

    std::size_t stopped = 0;
    std::vector<std::string> failures;
    for (const auto pid : selected) {
        // One failed stop does not end the loop; the rest are still attempted. With three selected
        // and one failing, two are stopped, the call returns a problem with that one failure, and
        // the pidfile stays.
        if (auto failure = stop_one(host, pid, time_limit)) failures.push_back(std::move(*failure));
        else ++stopped;
    }
    if (!failures.empty()) {
        std::string detail;
        for (const auto& failure : failures) detail += (detail.empty() ? "" : "\n") + failure;
        return std::unexpected(make_problem_with_detail(std::string(stop_sentence), detail));
    }

    std::error_code ec;
    std::filesystem::remove(host_pid_file_path(root), ec);
    // A file that is already gone counts as removed, which also covers the call that found no
    // pidfile to begin with.
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(make_problem_with_detail(std::string(remove_sentence),
                                                        shown + ": could not remove pidfile: " + ec.message()));
    return stopped;
}

}  // namespace zephlin::stack
