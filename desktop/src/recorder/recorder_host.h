#pragma once
// The Recorder browser extension's native-messaging host: which argument starts it, the context it
// runs with, its loop, its registration, and the background registration at start-up.
//
// STAND-IN until the Recorder host lands: `read_extension_origin` is real; the host loop and the
// registration are not in this build (each says so on standard error and fails), and the
// background registration does nothing.

#include "commands/problem.h"
#include "platform/fs/host_system.h"
#include "start/stack_probe.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zephlin::recorder {

inline constexpr std::string_view not_available_text = "the Recorder host is not available in this build";

// The first argument after the program name when it is exactly "chrome-extension://", 32 letters
// a-p (lower case) and "/" (52 bytes, valid UTF-8); none otherwise.
std::optional<std::string> read_extension_origin(std::span<const std::string> args);

// The application's roaming data folder as the host computes it without the application shell:
// Windows `APPDATA` when set, else `AppData/Roaming` under the home folder; macOS
// `Library/Application Support` under it; Linux `XDG_CONFIG_HOME` when absolute, else `.config`
// under it; joined with `ai.quorvantis.zephlin.desktop`.
std::filesystem::path app_data_folder(fs::HostSystem system, const std::filesystem::path& home,
                                      const std::optional<std::string>& xdg_config_home,
                                      const std::optional<std::string>& appdata);

// What the host loop knows of the installation: the last launched root and three queries over it.
struct NativeHostContext {
    std::optional<std::filesystem::path> root;
    std::function<bool()> has_root;
    std::function<bool()> server_answers;  // /api/capabilities within 750 ms
    std::function<std::optional<start::RunningStack>()> stack_probe;
};

// Serves the browser's messages on standard input and output until the input ends; the exit code.
// Stand-in: writes `not_available_text` and a line break to standard error and answers 1.
int run_recorder_host(const std::string& origin, const NativeHostContext& context);

// Registers the host and the extension keys for the current user; the paths written, or a Problem.
// Stand-in: the Problem `not_available_text` (capitalised as a sentence).
std::expected<std::vector<std::filesystem::path>, commands::Problem> install_recorder_host();

// Body of the background registration thread that start-up launches. Stand-in: nothing to do.
void recorder_install_thread();

}  // namespace zephlin::recorder
