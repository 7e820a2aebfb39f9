/*
 * Finds the first thing that keeps Windows Subsystem for Linux from working and supplies the
 * instruction shown for it. An answer has three forms: a Problem when a check could not be
 * completed or read, an empty optional when nothing is in the way, and otherwise a Blocker.
 * windows_blocker leads the way through probe_windows_readiness, which asks one question at a time
 * and stops at the first blocker or failure. If that finds nothing and Docker does not answer
 * either, check_wsl_system tries WSL itself. The outcome is then saved as a telemetry event. Small
 * parsers turn each tool's text into a value and refuse what they do not recognise.
 */
#include "engine/windows_readiness.h"

#include <array>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "engine/docker_desktop.h"
#include "platform/text/utf8.h"
#include "telemetry/events.h"
#include "telemetry/telemetry.h"

namespace zephlin::engine {
namespace {

using commands::Problem;

// Some translated Windows texts put this after a label instead of ":". It takes three bytes in
// UTF-8, so it is searched for as a string and not as a single char.
constexpr std::string_view full_width_colon = "\xEF\xBC\x9A";  // U+FF1A

// Indexed by the numeric value of Blocker, so the texts must stand in the order of its
// enumerators. A new blocker needs its text at the matching place and a larger array size.
constexpr std::array<std::string_view, 7> instructions = {
    "Windows Subsystem for Linux is not installed. Open Windows Terminal or PowerShell as an administrator, run "
    "`wsl --install`, restart Windows, and start Zephlin again.",
    "Windows Subsystem for Linux is at version 1. Open Windows Terminal or PowerShell as an administrator, run "
    "`wsl --set-default-version 2`, restart Windows, and start Zephlin again.",
    "Windows Subsystem for Linux is switched on but its Linux kernel is missing, so nothing can run inside it yet. "
    "Open Windows Terminal or PowerShell as an administrator, run `wsl --update`, restart Windows, and start Zephlin "
    "again.",
    "Virtual Machine Platform is switched off. Open Windows Terminal or PowerShell as an administrator, run "
    "`dism.exe /online /enable-feature /featurename:VirtualMachinePlatform /all /norestart`, restart Windows, and "
    "start Zephlin again.",
    "Virtualization is switched off in this machine's firmware. It has to be turned on there, which Zephlin cannot "
    "do: restart, open the firmware settings, and enable Intel VT-x or AMD-V.",
    "This Windows runs in a virtual machine whose host does not pass virtualization through to it, so Windows "
    "Subsystem for Linux cannot start. Turn on nested virtualization for this virtual machine in its host, then start "
    "it and Zephlin again.",
    "Setting up Windows Subsystem for Linux needs administrator rights. Ask an administrator to open Windows Terminal "
    "or PowerShell as an administrator and run `dism.exe /online /enable-feature "
    "/featurename:Microsoft-Windows-Subsystem-Linux /all /norestart`, `dism.exe /online /enable-feature "
    "/featurename:VirtualMachinePlatform /all /norestart`, and `wsl --install`. Restart Windows, then start Zephlin "
    "again in your own account.",
};

// Changes only A to Z, whatever the locale, and leaves the bytes of multi-byte UTF-8 characters
// alone.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares byte by byte, which is enough for the English words looked for here; letters outside
// ASCII have to match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Unlike std::isdigit, this accepts a negative char, which a UTF-8 byte can be where char is
// signed.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Lines at line feeds, each without a carriage return at its end.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them. There is at least one line
    // even for empty text, and a line feed at the end adds an empty one: "a\r\n" gives "a" and "".
    std::vector<std::string_view> lines;
    while (true) {
        const auto feed = text.find('\n');
        // Without a line feed the position is npos, and substr then takes all that is left as the
        // last line.
        std::string_view line = text.substr(0, feed);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (feed == std::string_view::npos) return lines;
        text.remove_prefix(feed + 1);
    }
}

// The first ":" or full-width colon: where it starts and how long it is.
std::optional<std::pair<std::size_t, std::size_t>> find_label_separator(std::string_view line) {
    // The length is returned too because the two separators differ in size, and the value starts
    // right after the one that was found.
    const auto colon = line.find(':');
    const auto wide = line.find(full_width_colon);
    if (colon == std::string_view::npos && wide == std::string_view::npos) return std::nullopt;
    // The earlier separator wins, so a colon of the other kind inside the value does not move the
    // split.
    if (wide == std::string_view::npos || (colon != std::string_view::npos && colon < wide)) return std::pair{colon, std::size_t{1}};
    return std::pair{wide, full_width_colon.size()};
}

// "5.15.153.1", "2", "5.15.153.1-2" (strict: a "." before any "-").
bool is_version_text(std::string_view value, bool strict) {
    const auto dash = value.find('-');
    const std::string_view numbers = value.substr(0, dash);
    if (numbers.empty()) return false;
    // Tells whether the current stretch between dots has a digit yet. That refuses ".5" and "5..1"
    // at the dot, and "5." after the loop.
    bool run_has_digit = false;
    bool dotted = false;
    for (char c : numbers) {
        if (is_ascii_digit(c)) {
            run_has_digit = true;
        } else if (c == '.') {
            if (!run_has_digit) return false;
            run_has_digit = false;
            dotted = true;
        } else {
            return false;
        }
    }
    if (!run_has_digit) return false;
    // A bare "2" passes only when not strict, since a lone number after a label could be anything.
    if (strict && !dotted) return false;
    if (dash == std::string_view::npos) return true;
    const std::string_view suffix = value.substr(dash + 1);
    // A dash must be followed by something. Further dashes are fine in the suffix, so "5.1-a-b"
    // passes while "5.1-" does not.
    if (suffix.empty()) return false;
    for (char c : suffix)
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

bool is_version_value(std::string_view line, bool strict) {
    const auto separator = find_label_separator(line);
    if (!separator) return false;
    const std::string_view label = line.substr(0, separator->first);
    const std::string_view value = line.substr(separator->first + separator->second);
    return !text::is_blank(label) && is_version_text(text::trim_white_space(value), strict);
}

// Looks for a whole run of ASCII letters and digits. "WSL-Version" matches, while "WSLg" and
// "WSL2" do not. Bytes outside ASCII end a run, so a translated word directly after "WSL" does no
// harm.
bool has_word_wsl(std::string_view label) {
    std::size_t at = 0;
    while (at < label.size()) {
        while (at < label.size() && !is_ascii_alnum(label[at])) ++at;
        std::size_t end = at;
        while (end < label.size() && is_ascii_alnum(label[end])) ++end;
        // An empty run arises when the label ends in other characters, so it is skipped before the
        // comparison.
        if (end > at && equals_ignoring_ascii_case(label.substr(at, end - at), "wsl")) return true;
        at = end;
    }
    return false;
}

ToolRun run_powershell_probe(const WindowsHost& host, const std::string& script) {
    return run_windows_tool(host, "powershell", powershell_probe_arguments(script),
                            host.probe_time_limit);
}

// The label names the question in the Problem, so a failure tells which probe went wrong.
std::expected<std::string, Problem> powershell_probe(const WindowsHost& host, std::string_view label,
                                                     const std::string& script) {
    return probe_text(label, run_powershell_probe(host, script));
}

// PowerShell prints True and False with a capital, so case and surrounding white space are
// ignored. Anything else is a failure and not false, because a wrong false would send the user to
// fix something that is fine.
std::expected<bool, Problem> read_true_false(std::string_view label, std::string_view text) {
    std::string lowered(text::trim_white_space(text));
    for (char& c : lowered) c = ascii_lower(c);
    if (lowered == "true") return true;
    if (lowered == "false") return false;
    return std::unexpected(probe_problem(label, fmt::format("Expected True or False; probe returned: {}", text)));
}

// Whether the feature is enabled (InstallState 1); 2 and 3 are off, anything else is a failure.
std::expected<bool, Problem> read_install_state(std::string_view label, std::string_view text) {
    const std::string_view state = text::trim_white_space(text);
    if (state == "1") return true;
    if (state == "2" || state == "3") return false;
    return std::unexpected(probe_problem(
        label, fmt::format("Expected InstallState 1 (enabled), 2 (disabled), or 3 (absent); probe returned: {}", text)));
}

// Compares the whole trimmed text, so blank output or "12" is a failure and does not fall back to
// a default version.
std::expected<int, Problem> read_default_version(std::string_view label, std::string_view text) {
    const std::string_view version = text::trim_white_space(text);
    if (version == "1") return 1;
    if (version == "2") return 2;
    return std::unexpected(
        probe_problem(label, fmt::format("Expected default WSL version 1 or 2; probe returned: {}", version)));
}

// Both values of the virtualization probe: whether a hypervisor runs, whether firmware allows one.
std::expected<std::pair<bool, bool>, Problem> read_virtualization(std::string_view text) {
    const auto label = probe_label::virtualization;
    auto lines = split_lines(text);
    for (auto& line : lines) line = text::trim_white_space(line);
    // Exactly two lines are accepted, in a fixed order: "hypervisor=True\nfirmware=False" gives
    // true and false. A line feed at the end would count as a third line and be refused.
    if (lines.size() != 2) return std::unexpected(probe_problem(label, fmt::format("Unexpected probe output: {}", text)));
    constexpr std::string_view hypervisor_key = "hypervisor=";
    constexpr std::string_view firmware_key = "firmware=";
    if (!lines[0].starts_with(hypervisor_key))
        return std::unexpected(probe_problem(label, fmt::format("Missing hypervisor result: {}", text)));
    if (!lines[1].starts_with(firmware_key))
        return std::unexpected(probe_problem(label, fmt::format("Missing firmware result: {}", text)));
    auto hypervisor = read_true_false(label, lines[0].substr(hypervisor_key.size()));
    if (!hypervisor) return std::unexpected(std::move(hypervisor.error()));
    auto firmware = read_true_false(label, lines[1].substr(firmware_key.size()));
    if (!firmware) return std::unexpected(std::move(firmware.error()));
    return std::pair{*hypervisor, *firmware};
}

}  // namespace

// at() throws for a value beyond the table instead of reading past its end.
std::string_view blocker_instruction(Blocker blocker) { return instructions.at(static_cast<std::size_t>(blocker)); }

// First looks for the English label on any line, then falls back to the position of the lines when
// the labels are translated. Text that fits neither form counts as naming no kernel.
bool wsl_version_names_kernel(std::string_view text) {
    const auto lines = split_lines(text);
    for (const auto line : lines) {
        const std::string_view before_colon = text::trim_white_space(line.substr(0, line.find(':')));
        // The label already says what the number is, so the loose form will do and a version
        // without dots is accepted.
        if (equals_ignoring_ascii_case(before_colon, "kernel version") && is_version_value(line, false)) return true;
    }
    // Translated labels: the WSL version comes first and the kernel's second.
    std::vector<std::string_view> filled;
    // Only the first two lines with text matter for the fallback, so blank lines between them do
    // not shift the positions.
    for (const auto line : lines) {
        if (!text::is_blank(line)) filled.push_back(line);
        if (filled.size() == 2) break;
    }
    if (filled.size() < 2) return false;
    const auto first = find_label_separator(filled[0]);
    const auto second = find_label_separator(filled[1]);
    if (!first || !second) return false;
    if (!has_word_wsl(filled[0].substr(0, first->first))) return false;
    // Searches for the letters and not for a whole word, so a "WSLg" label is caught as well.
    // Without this, that line would pass for the kernel's if it came second.
    if (filled[1].substr(0, second->first).find("WSL") != std::string_view::npos) return false;
    // With translated labels the numbers are the main evidence, so both need at least one dot.
    return is_version_value(filled[0], true) && is_version_value(filled[1], true);
}

std::expected<KernelFile, Problem> check_wsl_kernel_file(const WindowsHost& host) {
    const auto label = probe_label::kernel_file;
    const auto root = host.env("SystemRoot");
    // Without SystemRoot the path would be relative and the file would seem absent, so this is
    // reported as a failed check.
    if (!root || root->empty()) return std::unexpected(probe_problem(label, "SystemRoot is missing or empty"));
    const auto path = path_from_utf8(*root) / "System32" / "lxss" / "tools" / "kernel";
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // The type is looked at before the error code, because a file that does not exist is an
    // ordinary answer here even if the library also sets an error.
    if (status.type() == std::filesystem::file_type::not_found) return KernelFile::absent;
    if (status.type() == std::filesystem::file_type::regular) return KernelFile::present;
    if (ec) return std::unexpected(probe_problem(label, fmt::format("{}: {}", path_to_utf8(path), ec.message())));
    // Something is there, a folder for instance, but it is not a regular file, so neither answer
    // would be true.
    return std::unexpected(probe_problem(label, fmt::format("{} is not a file", path_to_utf8(path))));
}

// The order of the questions decides which blocker is reported when several apply, from firmware
// up to the kernel. A probe that fails ends the whole check with its Problem, and nothing is
// skipped over.
std::expected<std::optional<Blocker>, Problem> probe_windows_readiness(const WindowsHost& host) {
    auto virtualization = powershell_probe(host, probe_label::virtualization, virtualization_script());
    if (!virtualization) return std::unexpected(std::move(virtualization.error()));
    auto support = read_virtualization(*virtualization);
    if (!support) return std::unexpected(std::move(support.error()));
    // One true value is enough. A hypervisor that is already running shows that virtualization
    // works, so hypervisor=True with firmware=False goes on to the next question.
    if (!support->first && !support->second) return Blocker::virtualization_disabled;

    auto admin_text = powershell_probe(host, probe_label::administrator, administrator_script());
    if (!admin_text) return std::unexpected(std::move(admin_text.error()));
    auto administrator = read_true_false(probe_label::administrator, *admin_text);
    if (!administrator) return std::unexpected(std::move(administrator.error()));
    // Replaces a blocker whose remedy needs administrator rights when the user lacks them. It is
    // applied to the missing subsystem and the disabled platform, while the two later blockers are
    // returned as they are.
    const auto unless_administrator = [&](Blocker blocker) {
        return *administrator ? blocker : Blocker::not_administrator;
    };

    auto wsl_state = powershell_probe(host, probe_label::wsl_feature, feature_state_script("Microsoft-Windows-Subsystem-Linux"));
    if (!wsl_state) return std::unexpected(std::move(wsl_state.error()));
    auto wsl_enabled = read_install_state(probe_label::wsl_feature, *wsl_state);
    // Two layers are told apart here: this tests whether the probe could be read, and the
    // dereferenced value below is its answer.
    if (!wsl_enabled) return std::unexpected(std::move(wsl_enabled.error()));
    if (!*wsl_enabled) {
        // WSL installed as a package has its service without the Windows feature.
        auto service_text = powershell_probe(host, probe_label::wsl_service, wsl_service_script());
        if (!service_text) return std::unexpected(std::move(service_text.error()));
        auto service = read_true_false(probe_label::wsl_service, *service_text);
        if (!service) return std::unexpected(std::move(service.error()));
        if (!*service) return unless_administrator(Blocker::wsl_absent);
    }

    auto platform_state = powershell_probe(host, probe_label::vm_platform, feature_state_script("VirtualMachinePlatform"));
    if (!platform_state) return std::unexpected(std::move(platform_state.error()));
    auto platform_enabled = read_install_state(probe_label::vm_platform, *platform_state);
    if (!platform_enabled) return std::unexpected(std::move(platform_enabled.error()));
    // Reached with WSL from the Windows feature or from a package alike, since both ways lead on
    // to this question.
    if (!*platform_enabled) return unless_administrator(Blocker::virtual_machine_platform_disabled);

    auto version_text = powershell_probe(host, probe_label::default_version, default_version_script());
    if (!version_text) return std::unexpected(std::move(version_text.error()));
    auto version = read_default_version(probe_label::default_version, *version_text);
    if (!version) return std::unexpected(std::move(version.error()));
    if (*version == 1) return Blocker::wsl_one;

    auto kernel = check_wsl_kernel_file(host);
    if (!kernel) return std::unexpected(std::move(kernel.error()));
    // The kernel file settles the matter, so wsl.exe is not started at all in this case.
    if (*kernel == KernelFile::present) return std::nullopt;

    // A missing file is no proof, because WSL installed as a package brings its own kernel. Its
    // version output is asked before the kernel is called missing.
    auto wsl_version = probe_text(probe_label::wsl_version,
                                  run_windows_tool(host, "wsl.exe", wsl_version_arguments(), host.probe_time_limit));
    if (!wsl_version) return std::unexpected(std::move(wsl_version.error()));
    if (wsl_version_names_kernel(*wsl_version)) return std::nullopt;
    return Blocker::wsl_no_kernel;
}

// A last try at WSL itself that reports one specific blocker or nothing. Failing to start wsl.exe,
// or failing for another reason, gives an empty answer and no Problem, so it cannot spoil the
// earlier result.
std::optional<Blocker> check_wsl_system(const WindowsHost& host) {
    const auto run = run_windows_tool(host, "wsl.exe", wsl_system_check_arguments(), host.probe_time_limit);
    if (!run) return std::nullopt;
    // A run that timed out is not taken as a success; whatever it had printed by then is still
    // searched below.
    if (!run->timed_out && run->status.success()) return std::nullopt;
    // Either stream may carry the message, so both are searched. The line feed keeps the end of
    // one from joining the start of the other, and a stream that cannot be decoded counts as
    // empty.
    const std::string text = decode_probe_output(run->out).value_or("") + "\n" + decode_probe_output(run->err).value_or("");
    if (text.find("HCS_E_HYPERV_NOT_INSTALLED") != std::string::npos || text.find("0x80370102") != std::string::npos)
        return Blocker::nested_virtualization_unavailable;
    return std::nullopt;
}

std::expected<std::optional<Blocker>, Problem> windows_blocker(const WindowsHost& host) {
    // Returns before the telemetry below, so other systems count as ready and save no event.
    if (host.system != fs::HostSystem::windows) return std::nullopt;
    auto answer = probe_windows_readiness(host);
    if (answer && !answer->has_value()) {
        // A check supplied by the host takes the place of the real one. It is asked only after the
        // probes found nothing, and a Docker that answers makes starting WSL unnecessary.
        const bool docker = host.docker_answers ? host.docker_answers() : engine::docker_answers();
        if (!docker) *answer = check_wsl_system(host);
    }
    // Stays in force when the probes returned a Problem, and also serves for a blocker whose name
    // has no telemetry outcome.
    auto outcome = telemetry::WindowsStageOutcome::CheckFailed;
    if (answer) {
        outcome = answer->has_value()
                      ? telemetry::windows_stage_outcome_for_blocker(commands::blocker_name(**answer))
                            .value_or(telemetry::WindowsStageOutcome::CheckFailed)
                      : telemetry::WindowsStageOutcome::Ready;
    }
    telemetry::save_setup_event(telemetry::WindowsStage{outcome});
    return answer;
}

std::string windows_blocker_instruction(Blocker blocker) { return std::string(blocker_instruction(blocker)); }

}  // namespace zephlin::engine
