#pragma once
// The product app's light or dark look, followed by the program's windows: the app page reports it
// (theme-sync script -> page command `appearance`), the program keeps it in `appearance.json` in
// the roaming application-data folder and applies it to the setup page's window theme and to the
// window frame's colours.
//
// File: written as exactly `{"dark":true}` or `{"dark":false}`, in place, and only when its text
// changes; read as any JSON object whose `dark` is a boolean. Anything else (no file, no folder,
// not JSON, not an object, `dark` missing or not a boolean) reads as `none`. Nothing here reports a
// failure: unreadable files read as `none`, failed writes and window calls are ignored.

#include "platform/app/app.h"
#include "shell/page_load.h"

#include <string>
#include <string_view>

namespace zephlin::shell {

enum class Appearance { light, dark, none };

std::string_view appearance_name(Appearance appearance);
Appearance parse_appearance(std::string_view text);
// The file's text for a look: {"dark":true} or {"dark":false}.
std::string appearance_text(bool dark);

Appearance read_appearance(app::App& app);

// Sets the frame's caption, border and caption-text colours (Windows only; see window_frame.h);
// a window without a native handle is left alone.
void paint_window_frame(app::Window& window, Appearance appearance);

// SetupPage: the saved look as the window theme (the system's for none) and the frame in the saved
// look (none: in the window's current theme). AppPage: nothing (the page reports its look).
// LegacyAppPage: system frame colours. OtherPage: the system theme and system frame colours.
void apply_saved_appearance(app::App& app, app::Window& window, PageKind kind);

// Hands the window's theme (the explicit one, else the system's) to the setup page it shows, as the
// root element's `data-theme`: after each finished load of a setup page and after each theme change.
void show_theme_to_setup_page(app::Window& window);

// Saves the reported look; repaints the frame of the calling window only while it shows an AppPage.
void save_appearance(app::App& app, app::Window& window, bool dark);

}  // namespace zephlin::shell
