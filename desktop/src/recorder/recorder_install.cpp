/*
 * Registers the desktop program as a native-messaging host: it settles which executable path the
 * browsers should start, derives their folders from an environment snapshot, writes the JSON
 * manifest there and, on Windows, points registry values at it. Control runs from
 * `install_recorder_host` through the location check and the environment read to
 * `write_native_host_manifests`, then on to the extension registration. The folder functions
 * depend on their arguments alone, while file and command effects pass through `RecorderSystem`.
 * Nothing is written before both checks have passed, and one lock is held for the whole run.
 */
#include "recorder/recorder_install.h"

#include "engine/command_output.h"
#include "platform/fs/fs.h"
#include "platform/json/writer.h"
#include "platform/process/process.h"
#include "platform/text/utf8.h"
#include "recorder/recorder_external.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>


namespace zephlin::recorder {
namespace {

// Manifests and undo records are a few hundred bytes; anything far larger is not ours and gets
// rewritten rather than read into memory.
constexpr std::uint64_t max_text_bytes = 1024 * 1024;
// Enough of a failing tool's error output for the failure text.
constexpr std::size_t max_error_bytes = 64 * 1024;

std::string join_all(fs::HostSystem system, std::string base, std::initializer_list<std::string_view> parts) {
    for (auto part : parts) base = fs::join_path(system, base, part);
    return base;
}

// Folds "set but empty" into "unset", so callers can test the optional alone and never join a
// folder onto an empty base.
std::optional<std::string> non_empty(const fs::EnvLookup& env, std::string_view name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// Gives failures of the executable lookup, a manifest write and a registry command the same
// headline; what differs between them goes into the detail.
commands::Problem setup_problem(std::string_view detail) {
    return commands::make_problem_with_detail(std::string(setup_failed_text), detail);
}

}  // namespace

// `u8string` yields UTF-8 whatever the platform's narrow encoding is. A POSIX path may hold
// arbitrary bytes, so the repair step can change the text: a path with invalid bytes does not
// survive a round trip through `path_from_text`.
std::string path_text(const std::filesystem::path& path) {
    const auto u8 = path.u8string();
    return text::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
}

std::string install_report(const std::vector<std::filesystem::path>& paths) {
    std::string out;
    for (const auto& path : paths) out += path_text(path) + "\n";
    return out;
}

// The copy into a `u8string` matters on Windows, where a path built from plain `char` text would
// be read in the ANSI code page and garble non-ASCII folder names.
std::filesystem::path path_from_text(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string_view browser_registry_name(RecorderBrowser browser) {
    // There is no `default`, so compilers can warn when a browser is added to the enum without a
    // name here. Chromium leaves the switch and takes the final return.
    switch (browser) {
        case RecorderBrowser::chrome: return "Google\\Chrome";
        case RecorderBrowser::edge: return "Microsoft\\Edge";
        case RecorderBrowser::chromium: break;
    }
    return "Chromium";
}

std::expected<RecorderEnvironment, commands::Problem> read_recorder_environment(const fs::EnvLookup& env) {
    auto home = env("HOME");
    // Only an absent or non-UTF-8 `HOME` is replaced. An empty one is valid UTF-8, so it passes
    // this line and is refused by the next check.
    if (!home || !text::is_valid_utf8(*home)) home = env("USERPROFILE");
    if (!home || home->empty() || !text::is_valid_utf8(*home))
        return std::unexpected(commands::make_problem(std::string(no_home_text)));
    RecorderEnvironment out;
    out.home = std::move(*home);
    out.xdg_config_home = non_empty(env, "XDG_CONFIG_HOME");
    out.chrome_config_home = non_empty(env, "CHROME_CONFIG_HOME");
    out.local_app_data = non_empty(env, "LOCALAPPDATA");
    return out;
}

std::filesystem::path local_app_data_folder(const RecorderEnvironment& env) {
    if (env.local_app_data) return path_from_text(*env.local_app_data);
    // Joined by Windows rules without asking for a system, so this is meant for the Windows
    // branches only.
    return path_from_text(join_all(fs::HostSystem::windows, env.home, {"AppData", "Local"}));
}

std::filesystem::path browser_user_data_folder(fs::HostSystem system, RecorderBrowser browser,
                                               const RecorderEnvironment& env) {
    switch (system) {
        case fs::HostSystem::macos: {
            // "Google/Chrome" holds two path levels in one part, which works because the macOS
            // separator is already in the text.
            const std::string_view folder = browser == RecorderBrowser::chrome ? "Google/Chrome"
                                            : browser == RecorderBrowser::edge ? "Microsoft Edge"
                                                                               : "Chromium";
            return path_from_text(join_all(system, env.home, {"Library", "Application Support", folder}));
        }
        case fs::HostSystem::windows: {
            const std::string base = path_text(local_app_data_folder(env));
            switch (browser) {
                case RecorderBrowser::chrome: return path_from_text(join_all(system, base, {"Google", "Chrome", "User Data"}));
                case RecorderBrowser::edge: return path_from_text(join_all(system, base, {"Microsoft", "Edge", "User Data"}));
                case RecorderBrowser::chromium: break;
            }
            return path_from_text(join_all(system, base, {"Chromium", "User Data"}));
        }
        case fs::HostSystem::linux: break;
    }
    const std::string_view folder = browser == RecorderBrowser::chrome ? "google-chrome"
                                    : browser == RecorderBrowser::edge ? "microsoft-edge"
                                                                       : "chromium";
    std::string base;
    // Edge skips the Chrome variable and starts at the XDG test. With `CHROME_CONFIG_HOME`=/cc and
    // `XDG_CONFIG_HOME`=/x, Chrome gets /cc/google-chrome and Edge /x/microsoft-edge. A relative
    // value such as "cc" fails the "/" test and falls through to the next choice.
    if (browser != RecorderBrowser::edge && env.chrome_config_home && env.chrome_config_home->starts_with('/')) {
        base = *env.chrome_config_home;
    } else if (env.xdg_config_home && env.xdg_config_home->starts_with('/')) {
        base = *env.xdg_config_home;
    } else {
        base = fs::join_path(system, env.home, ".config");
    }
    return path_from_text(fs::join_path(system, base, folder));
}

std::filesystem::path native_host_manifest_path(fs::HostSystem system, RecorderBrowser browser,
                                                const RecorderEnvironment& env, std::string_view native_host) {
    const std::string file = std::string(native_host) + ".json";
    // `browser` has no influence in this branch: Windows browsers find the manifest through their
    // registry values, so all of them can share one file.
    if (system == fs::HostSystem::windows)
        return path_from_text(join_all(system, path_text(local_app_data_folder(env)), {"Zephlin", "recorder", file}));
    return path_from_text(
        join_all(system, path_text(browser_user_data_folder(system, browser, env)), {"NativeMessagingHosts", file}));
}

// Takes loose values instead of a `RecorderEnvironment`, so emptiness is tested here: an empty
// `appdata` falls back to the home folder, and an empty or relative `xdg_config_home` fails the
// "/" test and ends in .config.
std::filesystem::path app_data_folder(fs::HostSystem system, const std::filesystem::path& home,
                                      const std::optional<std::string>& xdg_config_home,
                                      const std::optional<std::string>& appdata) {
    constexpr std::string_view identifier = "ai.quorvantis.zephlin.desktop";
    switch (system) {
        case fs::HostSystem::windows:
            if (appdata && !appdata->empty()) return path_from_text(*appdata) / identifier;
            return home / "AppData" / "Roaming" / identifier;
        case fs::HostSystem::macos:
            return home / "Library" / "Application Support" / identifier;
        case fs::HostSystem::linux:
            break;
    }
    if (xdg_config_home && xdg_config_home->starts_with('/')) return path_from_text(*xdg_config_home) / identifier;
    return home / ".config" / identifier;
}

// The output has to be deterministic, because `write_manifest_file` compares it byte for byte with
// the file on disk. Changing the key order or the description makes the next run rewrite each
// installed manifest.
std::string native_host_manifest(std::string_view host_path, std::string_view native_host,
                                 const std::vector<std::string>& origins) {
    std::string out;
    json::JsonWriter writer(out);
    writer.begin_object();
    writer.string_list("allowed_origins", origins);
    writer.field("description", manifest_description);
    writer.field("name", native_host);
    writer.field("path", text::to_valid_utf8(host_path));
    writer.field("type", "stdio");
    writer.end_object();
    return out;
}

std::vector<std::string> native_host_registry_command(RecorderBrowser browser, std::string_view native_host,
                                                      std::string_view manifest_path) {
    const std::string key = fmt::format("HKCU\\Software\\{}\\NativeMessagingHosts\\{}", browser_registry_name(browser),
                                        native_host);
    // Each argument is its own element, so a manifest path with spaces needs no quoting here.
    // "/ve" sets the key's default value, and "/f" overwrites without asking, which matters
    // because the command runs without input.
    return {"reg.exe", "add", key, "/ve", "/t", "REG_SZ", "/d", std::string(manifest_path), "/f"};
}

std::optional<std::string> system_tool_search_path(fs::HostSystem system, const fs::EnvLookup& env) {
    if (system != fs::HostSystem::windows) return std::nullopt;
    auto root = non_empty(env, "SystemRoot");
    if (!root) root = non_empty(env, "windir");
    // With neither variable set, the result is "C:\Windows\System32". With `SystemRoot`=D:\Win it
    // is "D:\Win\System32", whatever `windir` holds.
    return fs::join_path(system, root.value_or("C:\\Windows"), "System32");
}

std::expected<void, std::string> LocalRecorderSystem::write_file(const std::filesystem::path& path,
                                                                 std::string_view bytes) const {
    fs::WriteOptions options;
    // A browser's NativeMessagingHosts folder need not exist yet, so without this the first
    // installation could fail.
    options.create_parents = true;
    return fs::write_file_atomic(path, bytes, options);
}

std::optional<std::string> LocalRecorderSystem::read_text(const std::filesystem::path& path) const {
    auto bytes = fs::read_file(path, max_text_bytes);
    // An unreadable file, one over the size limit and one that is not UTF-8 all look the same to
    // the caller. `write_manifest_file` takes that as "differs" and writes the file anew.
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

std::expected<void, std::string> LocalRecorderSystem::remove_file(const std::filesystem::path& path) const {
    std::error_code error;
    // With an error code, `remove` returns false and reports no error for a missing file, so its
    // result is ignored and only a real failure counts.
    std::filesystem::remove(path, error);
    if (error) return std::unexpected(error.message());
    return {};
}

std::expected<void, std::string> LocalRecorderSystem::run_command(const std::vector<std::string>& argv) const {
    if (argv.empty()) return std::unexpected("an empty command");
    process::Command command{.argv = argv};
    command.search_path = search_path_;
    command.out_cap = 0;
    command.err_cap = max_error_bytes;
    auto output = process::run(command);
    // Two kinds of failure are told apart: here the program never started and there is no exit
    // status to describe; below it ran and reported failure, so its cleaned error output is added.
    if (!output) return std::unexpected(output.error());
    if (output->status.success()) return {};
    return std::unexpected(fmt::format("{} exited with {}: {}", argv.front(), process::describe_exit_status(output->status),
                                       engine::clean_command_output(output->err)));
}

// Built on first use, which C++ makes thread-safe for a local static. The tool folder is computed
// from the environment at that moment, so later changes to `SystemRoot` are not seen.
const RecorderSystem& local_recorder_system() {
    // Never destroyed: the background installation may still run while the process exits.
    static const auto& operations =
        *new LocalRecorderSystem(system_tool_search_path(fs::build_host_system(), fs::read_process_env));
    return operations;
}

// The answer is whether the status query succeeds, so a path that cannot be examined counts as
// absent. Links are not followed: a dangling link counts as present.
bool LocalRecorderSystem::exists(const std::filesystem::path& path) const {
    std::error_code error;
    (void)std::filesystem::symlink_status(path, error);
    return !error;
}

std::expected<std::filesystem::path, commands::Problem> check_app_location(
    fs::HostSystem system, const std::filesystem::path& executable, const std::optional<std::string>& appimage) {
    const std::string text = path_text(executable);
    switch (system) {
        case fs::HostSystem::macos:
            // The slashes on both sides demand a whole folder name, so a folder called
            // MyAppTranslocation does not match.
            if (text.find("/AppTranslocation/") != std::string::npos)
                return std::unexpected(commands::make_problem(std::string(translocated_text)));
            return executable;
        case fs::HostSystem::linux:
            // `APPIMAGE` must come before the mount test. A running AppImage executes from a
            // temporary mount that disappears at exit, so the browser needs the image file itself,
            // and the test below would otherwise refuse a normal AppImage start.
            if (appimage && !appimage->empty()) return path_from_text(*appimage);
            if (text.starts_with("/tmp/.mount_")) return std::unexpected(commands::make_problem(std::string(appimage_text)));
            return executable;
        case fs::HostSystem::windows:
            break;
    }
    return executable;
}

std::expected<void, commands::Problem> write_manifest_file(const std::filesystem::path& path, std::string_view text,
                                                           const RecorderSystem& operations) {
    // A missing or unreadable file yields no text and therefore goes on to the write, which is how
    // a first installation works.
    if (auto present = operations.read_text(path); present && *present == text) return {};
    if (auto written = operations.write_file(path, text); !written)
        return std::unexpected(setup_problem(path_text(path) + ": " + written.error()));
    return {};
}

std::expected<std::vector<std::filesystem::path>, commands::Problem> write_native_host_manifests(
    const std::filesystem::path& host_path, const RecorderEnvironment& env, fs::HostSystem system,
    const RecorderSystem& operations, const RecorderExtension& extension) {
    // Built once, since the contents do not depend on the browser.
    const std::string manifest = native_host_manifest(path_text(host_path), extension.native_host, allowed_origins(extension));
    std::vector<std::filesystem::path> written;
    if (system == fs::HostSystem::windows) {
        // Chrome merely fills the parameter here; any browser gives the same path. The file is
        // written before the registry commands so that no new value points at a manifest that
        // failed to be written.
        const auto path = native_host_manifest_path(system, RecorderBrowser::chrome, env, extension.native_host);
        if (auto done = write_manifest_file(path, manifest, operations); !done) return std::unexpected(done.error());
        // The values run every time: a browser installed since, or a value someone removed, is
        // mended by the next installation.
        for (auto browser : recorder_browsers) {
            const auto command = native_host_registry_command(browser, extension.native_host, path_text(path));
            if (auto ran = operations.run_command(command); !ran)
                return std::unexpected(setup_problem(fmt::format("{}", fmt::join(command, " ")) + ": " + ran.error()));
        }
        written.push_back(path);
        return written;
    }
    for (auto browser : recorder_browsers) {
        // This test has to precede the write, which creates missing parents and would make a
        // profile folder for a browser that is not there. With no browser folder present, the
        // result is an empty list and still a success.
        if (!operations.exists(browser_user_data_folder(system, browser, env))) continue;
        const auto path = native_host_manifest_path(system, browser, env, extension.native_host);
        // An early return undoes nothing: manifests already written for earlier browsers stay, and
        // later browsers are not tried.
        if (auto done = write_manifest_file(path, manifest, operations); !done) return std::unexpected(done.error());
        written.push_back(path);
    }
    return written;
}

std::expected<std::vector<std::filesystem::path>, commands::Problem> install_recorder_host(const InstallInputs& inputs) {
    // Never destroyed, like the other state the background installation reaches.
    static auto& install_lock = *new std::mutex;
    // Taken before anything else, so comparing a file and replacing it cannot interleave with
    // another run in this process. Other processes are not held back by it.
    std::lock_guard guard(install_lock);

    // A default-constructed `executable` holds an empty path, not an error, and would pass this
    // test. Callers have to set it.
    if (!inputs.executable) return std::unexpected(setup_problem(inputs.executable.error()));
    auto host_path = check_app_location(inputs.system, *inputs.executable, inputs.appimage);
    if (!host_path) return std::unexpected(std::move(host_path.error()));
    auto env = read_recorder_environment(inputs.env);
    if (!env) return std::unexpected(std::move(env.error()));

    const RecorderSystem& operations = inputs.operations ? *inputs.operations : local_recorder_system();
    const RecorderExtension& extension = inputs.extension ? *inputs.extension : recorder_extension();

    auto manifests = write_native_host_manifests(*host_path, *env, inputs.system, operations, extension);
    // The registration runs whatever the manifests did; its own changes stay even when the
    // manifests' failure is the one reported.
    auto registered = register_external_extension(*env, inputs.system, extension, operations);
    if (!manifests) return std::unexpected(std::move(manifests.error()));
    if (!registered) return std::unexpected(std::move(registered.error()));
    // Reached only when both steps succeeded; the manifests come first in the combined list.
    manifests->insert(manifests->end(), registered->begin(), registered->end());
    return std::move(*manifests);
}

std::expected<std::vector<std::filesystem::path>, commands::Problem> install_recorder_host() {
    // `system`, `env` and the two pointers keep their defaults, which stand for this build, the
    // process environment and the program's own operations.
    InstallInputs inputs;
    inputs.executable = fs::running_program_path();
    inputs.appimage = fs::read_process_env("APPIMAGE");
    return install_recorder_host(inputs);
}

// A thread body has no caller to return a failure to, so the outcome goes to standard error and
// the program carries on.
void recorder_install_thread() {
    auto installed = install_recorder_host();
    if (installed) return;
    const auto& problem = installed.error();
    const std::string line =
        fmt::format("[recorder] host install failed: {} {}\n", problem.said, problem.detail.value_or(""));
    std::fputs(line.c_str(), stderr);
}

}  // namespace zephlin::recorder
