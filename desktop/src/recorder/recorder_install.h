#pragma once
// Installing the Recorder's native-messaging host for the browsers: the host manifest, where each
// browser looks for it, the Windows registry values that point at it, and the whole installation
// run (manifests, then the extension registration of `recorder_external.h`).
//
// Paths are built for the `HostSystem` given, as that system's text (`\` on Windows), so the
// Windows forms are computed and tested on any build. Files are only rewritten when their bytes
// would change; the Windows registry commands run on every installation. All outside effects go
// through `RecorderSystem`, so the logic runs against a fake as well.
//
// `install_recorder_host` is safe from any thread: one process-wide lock serialises whole runs (the
// install mode, the launch thread and the stack-start threads never interleave their changes).

#include "commands/problem.h"
#include "platform/fs/host_system.h"
#include "platform/fs/paths.h"
#include "recorder/recorder_extension.h"

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::recorder {

inline constexpr std::string_view setup_failed_text = "Zephlin Desktop could not set up the Recorder.";
inline constexpr std::string_view no_home_text = "Zephlin Desktop could not find your home folder.";
inline constexpr std::string_view translocated_text = "Move Zephlin Desktop to Applications to let the Recorder find it.";
inline constexpr std::string_view appimage_text =
    "Run Zephlin Desktop from its AppImage file to let the Recorder find it.";
inline constexpr std::string_view manifest_description = "Zephlin Desktop: lets the Recorder find this computer's Zephlin";

// In the order of every per-browser loop.
enum class RecorderBrowser { chrome, edge, chromium };
inline constexpr std::array<RecorderBrowser, 3> recorder_browsers = {RecorderBrowser::chrome, RecorderBrowser::edge,
                                                                     RecorderBrowser::chromium};

// "Google\Chrome", "Microsoft\Edge", "Chromium".
std::string_view browser_registry_name(RecorderBrowser browser);

// What the installation reads from the environment; texts are UTF-8, optional ones non-empty.
struct RecorderEnvironment {
    std::string home;
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> chrome_config_home;
    std::optional<std::string> local_app_data;
};

// `HOME` (a value that is not valid UTF-8 counts as unset), else `USERPROFILE`; a set but empty
// value is missing, so an empty `HOME` fails even with `USERPROFILE` set ("could not find your
// home folder").
std::expected<RecorderEnvironment, commands::Problem> read_recorder_environment(const fs::EnvLookup& env);

// Windows: `LOCALAPPDATA`, else home\AppData\Local.
std::filesystem::path local_app_data_folder(const RecorderEnvironment& env);

// macOS: ~/Library/Application Support/<folder>; Linux: <base>/<folder>, the base being
// `CHROME_CONFIG_HOME` for Chrome and Chromium when it begins with "/", else `XDG_CONFIG_HOME` when
// it does, else ~/.config; Windows: local app data\<vendor folders>\User Data.
std::filesystem::path browser_user_data_folder(fs::HostSystem system, RecorderBrowser browser,
                                               const RecorderEnvironment& env);

// Windows: one file for all browsers, local app data\Zephlin\recorder\<host>.json; elsewhere the
// browser's user-data folder/NativeMessagingHosts/<host>.json.
std::filesystem::path native_host_manifest_path(fs::HostSystem system, RecorderBrowser browser,
                                                const RecorderEnvironment& env, std::string_view native_host);

// The program's per-user records folder as computed without the application shell: Windows
// `APPDATA` when given, else home/AppData/Roaming; macOS home/Library/Application Support; Linux
// `XDG_CONFIG_HOME` when it begins with "/", else home/.config; joined with
// `ai.quorvantis.zephlin.desktop`.
std::filesystem::path app_data_folder(fs::HostSystem system, const std::filesystem::path& home,
                                      const std::optional<std::string>& xdg_config_home,
                                      const std::optional<std::string>& appdata);

// The manifest file's text: compact JSON, keys in byte order (`allowed_origins`, `description`,
// `name`, `path`, `type`), no final line break.
std::string native_host_manifest(std::string_view host_path, std::string_view native_host,
                                 const std::vector<std::string>& origins);

// "reg.exe", "add", HKCU\Software\<browser>\NativeMessagingHosts\<host>, "/ve", "/t", "REG_SZ",
// "/d", <manifest path>, "/f".
std::vector<std::string> native_host_registry_command(RecorderBrowser browser, std::string_view native_host,
                                                      std::string_view manifest_path);

// The file and command operations of the installation. Failures are short texts.
class RecorderSystem {
public:
    virtual ~RecorderSystem() = default;
    // Creates missing parent folders, then replaces the whole file.
    virtual std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                                        std::string_view bytes) const = 0;
    // The whole file when it can be read and is UTF-8; none otherwise.
    virtual std::optional<std::string> read_text(const std::filesystem::path& path) const = 0;
    // A file that is not there counts as removed.
    virtual std::expected<void, std::string> remove_file(const std::filesystem::path& path) const = 0;
    // Runs the program named first, without a console window or input, and waits. Fails with "an
    // empty command", the start error, or "<program> exited with exit code: N: <its error output>".
    virtual std::expected<void, std::string> run_command(const std::vector<std::string>& argv) const = 0;
    virtual bool exists(const std::filesystem::path& path) const = 0;
};

// Where the installation's system tools (`reg.exe`) are looked up: on Windows only the system
// folder (`SystemRoot`, else `windir`, else C:\Windows, then System32), never the current folder
// or PATH; elsewhere none, meaning PATH.
std::optional<std::string> system_tool_search_path(fs::HostSystem system, const fs::EnvLookup& env);

// The program's own operations: atomic file writes on the real file system, and processes started
// through `platform/process` with the given tool search path (none: the PATH).
class LocalRecorderSystem : public RecorderSystem {
public:
    explicit LocalRecorderSystem(std::optional<std::string> tool_search_path) : search_path_(std::move(tool_search_path)) {}
    std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes) const override;
    std::optional<std::string> read_text(const std::filesystem::path& path) const override;
    std::expected<void, std::string> remove_file(const std::filesystem::path& path) const override;
    std::expected<void, std::string> run_command(const std::vector<std::string>& argv) const override;
    bool exists(const std::filesystem::path& path) const override;

private:
    std::optional<std::string> search_path_;
};

// The program's operations for this build's system (tools from `system_tool_search_path`).
const RecorderSystem& local_recorder_system();

// macOS refuses a translocated copy; Linux takes `APPIMAGE` when set and refuses an unpacked
// AppImage mount (/tmp/.mount_...); Windows takes the executable.
std::expected<std::filesystem::path, commands::Problem> check_app_location(
    fs::HostSystem system, const std::filesystem::path& executable, const std::optional<std::string>& appimage);

// Unchanged bytes are not rewritten; a failed write is the Problem with "<path>: <error>".
std::expected<void, commands::Problem> write_manifest_file(const std::filesystem::path& path, std::string_view text,
                                                           const RecorderSystem& operations);

// Windows: the one manifest, then the three registry commands (the first failure ends the step);
// elsewhere a manifest for each browser whose user-data folder exists. The manifest paths.
std::expected<std::vector<std::filesystem::path>, commands::Problem> write_native_host_manifests(
    const std::filesystem::path& host_path, const RecorderEnvironment& env, fs::HostSystem system,
    const RecorderSystem& operations, const RecorderExtension& extension = recorder_extension());

// Everything one installation takes from the process, given explicitly.
struct InstallInputs {
    fs::HostSystem system = fs::build_host_system();
    std::expected<std::filesystem::path, std::string> executable;
    std::optional<std::string> appimage;
    fs::EnvLookup env = fs::read_process_env;
    // Null: `local_recorder_system()` and `recorder_extension()`.
    const RecorderSystem* operations = nullptr;
    const RecorderExtension* extension = nullptr;
};

// One whole installation under the process-wide lock: the manifests, then the extension
// registration (which runs whatever the manifests did). The manifest paths, then the
// external-extension files; a manifest failure wins over a registration failure.
std::expected<std::vector<std::filesystem::path>, commands::Problem> install_recorder_host(const InstallInputs& inputs);

// The same for this process: its executable, `APPIMAGE`, its environment and the local operations.
std::expected<std::vector<std::filesystem::path>, commands::Problem> install_recorder_host();

// Body of the background installation thread: runs `install_recorder_host` once; on failure writes
// "[recorder] host install failed: <said> <detail>" and a line break to standard error.
void recorder_install_thread();

// What `--install-recorder-host` prints when it succeeds: each path as UTF-8 (never the ANSI code
// page of Windows) on a line of its own.
std::string install_report(const std::vector<std::filesystem::path>& paths);

// Path text as UTF-8, each invalid sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// A path from UTF-8 text.
std::filesystem::path path_from_text(std::string_view text);

}  // namespace zephlin::recorder
