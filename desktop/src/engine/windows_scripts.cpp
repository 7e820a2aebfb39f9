/*
 * Builds the PowerShell scripts and argument lists that the Windows checks and repairs hand to
 * other programs; nothing is run here. The probe scripts print a short answer for the caller to
 * parse, and `powershell_probe_arguments` wraps a script for the command line. The repair scripts
 * report through exit codes and thrown text, and `fix_script_to_run` nests one that needs
 * administrator rights inside a second script that asks for them, using the quoting and encoding
 * helpers here.
 */
#include "engine/windows_scripts.h"

#include <fmt/core.h>

#include "engine/windows_tools.h"
#include "platform/crypto/crypto.h"
#include "platform/text/utf8.h"

namespace zephlin::engine {
namespace {

// Puts a newline between lines and none at the end. The views may point at temporary strings,
// which live until the call is over, so the result is built as a string of its own.
std::string join_lines(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (const auto line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

}  // namespace

// `-NonInteractive` makes a prompt fail instead of waiting for an answer nobody can give. The
// script is one argument, so its own quotes and line breaks need no further escaping here.
std::vector<std::string> powershell_probe_arguments(std::string script) {
    return {"-NoProfile", "-NonInteractive", "-Command", std::move(script)};
}

// Asks two things because the firmware flag can read False while a hypervisor is already running.
// `-contains $true` gives one answer for several processors: True if any of them has the flag.
std::string virtualization_script() {
    return "$ErrorActionPreference = 'Stop'; 'hypervisor=' + (Get-CimInstance Win32_ComputerSystem).HypervisorPresent; "
           "'firmware=' + ((Get-CimInstance Win32_Processor | ForEach-Object { $_.VirtualizationFirmwareEnabled }) "
           "-contains $true)";
}

std::string administrator_script() {
    return "$ErrorActionPreference = 'Stop'; [bool]([Security.Principal.WindowsIdentity]::GetCurrent().Claims | "
           "Where-Object { $_.Value -eq 'S-1-5-32-544' })";
}

std::string wsl_service_script() {
    return R"($ErrorActionPreference = 'Stop'; $null -ne (Get-CimInstance -ClassName Win32_Service -Filter "Name = 'WslService'"))";
}

// The name goes unescaped into a filter and a quoted text, so it must not contain quotes. Doubled
// braces are `fmt` escapes and come out single.
std::string feature_state_script(std::string_view feature) {
    return fmt::format(
        R"($ErrorActionPreference = 'Stop'; $features = @(Get-CimInstance -ClassName Win32_OptionalFeature -Filter "Name = '{}'"); )"
        R"(if ($features.Count -ne 1 -or $null -eq $features[0].InstallState) {{ throw '{} query did not return one )"
        R"(feature state' }}; $features[0].InstallState)",
        feature, feature);
}

// Reads the registry of the current user, so the answer depends on which account runs it.
std::string default_version_script() {
    return "$ErrorActionPreference = 'Stop';\n"
           R"($path = 'Software\Microsoft\Windows\CurrentVersion\Lxss';)"
           "\n"
           "$key = [Microsoft.Win32.Registry]::CurrentUser.OpenSubKey($path);\n"
           "if ($null -eq $key) { 2; return }\n"
           "try {\n"
           "  $value = $key.GetValue('DefaultVersion', $null);\n"
           "  if ($null -eq $value) { 2; return }\n"
           "  if ($value -isnot [int]) { throw 'DefaultVersion is not a registry DWORD' }\n"
           "  $value\n"
           "} finally {\n"
           "  $key.Dispose()\n"
           "}";
}

// UTC and a fixed 14-digit form make the text independent of the time zone; a start at 07:08:09
// UTC ends in 070809.
std::string boot_time_script() {
    return "(Get-CimInstance Win32_OperatingSystem).LastBootUpTime.ToUniversalTime().ToString('yyyyMMddHHmmss')";
}

// Exit code 3010 from `dism.exe` means success with a restart still needed, so it passes like 0.
// `throw` ends the script even under `Continue`. The exit code of the last `wsl.exe` call is not
// looked at.
std::string feature_fix_script() {
    return join_lines({
        "$ErrorActionPreference = 'Continue'",
        "foreach ($feature in 'Microsoft-Windows-Subsystem-Linux', 'VirtualMachinePlatform') {",
        "  & dism.exe /online /enable-feature /featurename:$feature /all /norestart /quiet | Out-Null",
        "  if ($LASTEXITCODE -ne 0 -and $LASTEXITCODE -ne 3010) {",
        R"ps(    throw "dism.exe could not turn on $feature (exit $LASTEXITCODE)")ps",
        "  }",
        "}",
        "& wsl.exe --install --no-distribution | Out-Null",
        "exit 0",
    });
}

std::string default_version_fix_script() {
    return join_lines({
        "$ErrorActionPreference = 'Continue'",
        "& wsl.exe --set-default-version 2 | Out-Null",
        R"ps(if ($LASTEXITCODE -ne 0) { throw "wsl.exe --set-default-version 2 failed (exit $LASTEXITCODE)" })ps",
        "exit 0",
    });
}

// Tries the web download first and falls back to the plain update; only a failure of the second is
// reported.
std::string kernel_update_fix_script() {
    return join_lines({
        "$ErrorActionPreference = 'Continue'",
        "& wsl.exe --update --web-download | Out-Null",
        "if ($LASTEXITCODE -eq 0) { exit 0 }",
        "& wsl.exe --update | Out-Null",
        R"ps(if ($LASTEXITCODE -ne 0) { throw "wsl.exe --update failed (exit $LASTEXITCODE)" })ps",
        "exit 0",
    });
}

// `-EncodedCommand` expects Base64 over UTF-16LE, so the UTF-8 script is converted first, low byte
// before high byte.
std::string encode_powershell_command(std::string_view script) {
    std::string bytes;
    // Two bytes for each input byte are enough: a four-byte UTF-8 character becomes two units, or
    // four bytes, and shorter ones become a single unit.
    bytes.reserve(script.size() * 2);
    const auto put = [&bytes](char16_t unit) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    };
    for (std::size_t at = 0; at < script.size();) {
        const text::Decoded d = text::decode_at(script, at);
        // Input that does not decode becomes U+FFFD, so the conversion has no failure to report.
        const char32_t c = d.code_point.value_or(U'\uFFFD');
        if (c >= 0x10000) {
            // Splits a character above U+FFFF into a surrogate pair. For U+1F600 the rest is
            // 0xF600; its upper bits give D83D and its low ten bits DE00.
            put(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            put(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            put(static_cast<char16_t>(c));
        }
        at += d.length;
    }
    return crypto::base64_encode(std::string_view(bytes));
}

std::string single_quoted_text(std::string_view text) {
    // PowerShell ends a single-quoted string at any of these; doubled, each stands for itself.
    constexpr std::string_view typographic[] = {"\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '\'') {
            // Doubles the quote, so O'Brien becomes O''Brien.
            out += "''";
            ++at;
            continue;
        }
        bool matched = false;
        for (const auto quote : typographic) {
            if (text.substr(at).starts_with(quote)) {
                out += quote;
                out += quote;
                at += quote.size();
                matched = true;
                break;
            }
        }
        // Copies one byte at a time; longer characters stay whole because their bytes follow in
        // order.
        if (!matched) out += text[at++];
    }
    return out;
}

std::string fix_script_to_run(const FixScript& fix, const std::filesystem::path& error_file) {
    if (!fix.elevated) return fix.script_text;
    // The elevated process has a hidden window and its output does not come back, so a caught
    // error is written to `error_file` and signalled by exit code 1.
    const std::string inner = join_lines({
        "try {",
        fix.script_text,
        "} catch { $_ | Out-String | Set-Content -LiteralPath '" + single_quoted_text(path_to_utf8(error_file)) +
            "' -Encoding UTF8; exit 1 }",
    });
    // Base64 contains no quotes, so the inner script fits between single quotes. The outer script
    // waits and passes on the exit code. Windows reports a declined elevation prompt as error
    // 1223, possibly wrapped in other exceptions, so the chain is searched and 1223 becomes the
    // exit code.
    return join_lines({
        "$ErrorActionPreference = 'Stop'",
        "try {",
        "  $process = Start-Process -FilePath powershell.exe -Verb RunAs -Wait -PassThru -WindowStyle Hidden "
        "-ArgumentList '-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-EncodedCommand','" +
            encode_powershell_command(inner) + "'",
        "  exit $process.ExitCode",
        "} catch {",
        "  $error_ = $_.Exception",
        "  while ($error_) { if ($error_.NativeErrorCode -eq 1223) { exit 1223 }; $error_ = $error_.InnerException }",
        "  throw",
        "}",
    });
}

std::vector<std::string> wsl_version_arguments() { return {"--version"}; }

std::vector<std::string> wsl_system_check_arguments() { return {"--system", "--exec", "true"}; }

std::vector<std::string> run_once_registry_arguments(const std::filesystem::path& program) {
    // The path is stored with quotes around it, so one with spaces still starts as a single
    // program. `/f` overwrites an existing value without asking.
    return {"add", std::string(run_once_key), "/v", std::string(run_once_value), "/t", "REG_SZ", "/d",
            "\"" + path_to_utf8(program) + "\"", "/f"};
}

}  // namespace zephlin::engine
