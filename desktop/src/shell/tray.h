#pragma once
// The tray icon `zephlin` and its menu, the application-wide menu handler, and the hand-over from
// the connection watch when the product's server reports a refused connection.
//
// The menu is rebuilt whole, never edited in place, whenever what it shows may have changed:
//   state line ("Running" while the Shell holds a root, else "Not running"; disabled) | separator |
//   Show Window | Status… | separator | About | separator | Quit (CmdOrCtrl+KeyQ)
// Its three icons follow the theme of the window `main` (dark theme: the dark-menu icons; a missing
// window or an unreadable theme: the light ones). Builds run on the main thread; `refresh_menus`
// hands one there from any thread and never waits.

#include "commands/problem.h"
#include "platform/app/app.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zephlin::shell {

inline constexpr std::string_view tray_id = "zephlin";

app::TrayIconSpec tray_icon_spec();
app::AboutMetadata about_metadata();
// The menu for a state line and an icon theme.
app::Menu tray_menu(bool running, bool dark_icons);

// Builds the menu and sets it on the tray; no tray: success, nothing set.
std::expected<void, std::string> build_tray(app::App& app);
void rebuild_menus(app::App& app);
void refresh_menus(app::App& app);

// `status`: the Status window (or the app's settings page); `open`: window restore; `quit`: an exit
// request with code 0; `stop`: the stop thread; anything else: nothing.
void on_menu_event(app::App& app, std::string_view item_id);

// The said text of a refused connection of that kind.
std::string_view refused_connection_text(commands::ProblemConnection kind);

// Handled (true), not applicable (false: stale Stop count, or not the held root), or the failure
// text of bringing the setup page forward. Takes the failure over once per root and Stop count.
std::expected<bool, std::string> show_connection_refresh(app::App& app, const std::filesystem::path& root,
                                                         std::uint64_t stop_count,
                                                         commands::ProblemConnection kind);

}  // namespace zephlin::shell
