#include "recorder/recorder_host.h"

#include <cstdio>

namespace zephlin::recorder {

std::optional<std::string> read_extension_origin(std::span<const std::string> args) {
    if (args.size() < 2) return std::nullopt;
    const std::string& first = args[1];
    constexpr std::string_view prefix = "chrome-extension://";
    if (first.size() != 52 || !first.starts_with(prefix) || first.back() != '/') return std::nullopt;
    // Letters a-p only, so the bytes are ASCII and the whole text is valid UTF-8.
    for (std::size_t i = prefix.size(); i < first.size() - 1; ++i)
        if (first[i] < 'a' || first[i] > 'p') return std::nullopt;
    return first;
}

std::filesystem::path app_data_folder(fs::HostSystem system, const std::filesystem::path& home,
                                      const std::optional<std::string>& xdg_config_home,
                                      const std::optional<std::string>& appdata) {
    constexpr std::string_view identifier = "ai.quorvantis.zephlin.desktop";
    switch (system) {
        case fs::HostSystem::windows:
            if (appdata) return std::filesystem::path(*appdata) / identifier;
            return home / "AppData" / "Roaming" / identifier;
        case fs::HostSystem::macos:
            return home / "Library" / "Application Support" / identifier;
        case fs::HostSystem::linux:
            break;
    }
    if (xdg_config_home && std::filesystem::path(*xdg_config_home).is_absolute())
        return std::filesystem::path(*xdg_config_home) / identifier;
    return home / ".config" / identifier;
}

int run_recorder_host(const std::string&, const NativeHostContext&) {
    std::fprintf(stderr, "%s\n", std::string(not_available_text).c_str());
    return 1;
}

std::expected<std::vector<std::filesystem::path>, commands::Problem> install_recorder_host() {
    return std::unexpected(commands::make_problem("The Recorder host is not available in this build."));
}

void recorder_install_thread() {}

}  // namespace zephlin::recorder
