#pragma once
// The tray's "Status…": the product app's own settings page for this computer in `main` when the
// installation has that page and its stack answers; otherwise the program's status window `status`
// (the setup page with the fragment `status`), built on first use and afterwards only shown again.
// Nothing here reaches the user as a message.

#include "platform/app/app.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::shell {

// Present (any file-system entry) when the installed app has the settings page for this computer.
inline constexpr std::string_view settings_page_marker = "app/src/routes/_authed/settings/this-computer.tsx";
inline constexpr std::string_view settings_page_route = "/settings/this-computer";

// Runs on the main thread (menu events).
void open_status_window(app::App& app);

// The app's address of the root's running stack, or none.
std::optional<std::string> running_app_address(app::App& app, const std::filesystem::path& root,
                                               std::uint16_t app_port, std::uint16_t server_port);

}  // namespace zephlin::shell
