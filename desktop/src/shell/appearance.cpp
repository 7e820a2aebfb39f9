/*
 * Carries the look between a page's report, a small JSON file and the window. A report goes
 * through save_appearance, which updates the file and may repaint the frame; a page load goes
 * through apply_saved_appearance, which reads the file again and acts by the kind of page. No look
 * is cached in memory here, so the file alone links the two paths.
 */
#include "shell/appearance.h"

#include "platform/json/reader.h"
#include "shell/page_scripts.h"
#include "shell/window_frame.h"

#include <fstream>
#include <system_error>

namespace zephlin::shell {
namespace {

// The file holds one tiny object; anything much larger is not it.
constexpr std::size_t max_appearance_bytes = 64 * 1024;

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char buffer[4096];
    // The last, short block makes read() fail but still has a count, so it must be kept: 5000
    // bytes arrive as 4096 and then 904, and the next read counts 0 and ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        // Tested after each block, so a huge file is given up early and not read to its end.
        if (text.size() > max_appearance_bytes) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    return text;
}

// A theme that cannot be read counts as light.
Appearance theme_look(app::Window& window) {
    auto theme = window.theme();
    return theme && *theme == app::Theme::dark ? Appearance::dark : Appearance::light;
}

}  // namespace

std::string_view appearance_name(Appearance appearance) {
    switch (appearance) {
        case Appearance::light: return "light";
        case Appearance::dark: return "dark";
        case Appearance::none: break;
    }
    return "none";
}

Appearance parse_appearance(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value || !value->is_object()) return Appearance::none;
    auto it = value->find("dark");
    // The type is checked before the value is taken, so 1 or "true" is not converted to a look.
    if (it == value->end() || !it->is_boolean()) return Appearance::none;
    return it->get<bool>() ? Appearance::dark : Appearance::light;
}

std::string appearance_text(bool dark) { return dark ? R"({"dark":true})" : R"({"dark":false})"; }

Appearance read_appearance(app::App& app) {
    auto folder = app.app_data_dir();
    if (!folder) return Appearance::none;
    auto text = read_text_file(*folder / "appearance.json");
    if (!text) return Appearance::none;
    return parse_appearance(*text);
}

void paint_window_frame(app::Window& window, Appearance appearance) {
    auto handle = window.native_handle();
    if (!handle) return;
    set_window_frame_colours(*handle, frame_colours(appearance));
}

void apply_saved_appearance(app::App& app, app::Window& window, PageKind kind) {
    switch (kind) {
        case PageKind::SetupPage: {
            const Appearance saved = read_appearance(app);
            // Stays empty when nothing is saved, which hands the window back to the system theme.
            std::optional<app::Theme> theme;
            if (saved == Appearance::light) theme = app::Theme::light;
            if (saved == Appearance::dark) theme = app::Theme::dark;
            (void)window.set_theme(theme);
            const Appearance again = read_appearance(app);
            // Must follow set_theme: with nothing saved, theme_look should see the window after an
            // earlier explicit theme has been dropped.
            paint_window_frame(window, again == Appearance::none ? theme_look(window) : again);
            return;
        }
        case PageKind::AppPage:
            return;
        case PageKind::LegacyAppPage:
            paint_window_frame(window, Appearance::none);
            return;
        case PageKind::OtherPage:
            (void)window.set_theme(std::nullopt);
            paint_window_frame(window, Appearance::none);
            return;
    }
}

void show_theme_to_setup_page(app::Window& window) {
    (void)window.eval(window_theme_script(theme_look(window) == Appearance::dark));
}

void save_appearance(app::App& app, app::Window& window, bool dark) {
    if (auto folder = app.app_data_dir()) {
        const auto path = *folder / "appearance.json";
        const std::string text = appearance_text(dark);
        // A missing or unreadable file gives no text, which differs from every look and so leads
        // to a write. The comparison is by exact text, so the same look with other spacing is
        // rewritten too.
        if (read_text_file(path) != text) {
            std::error_code error;
            std::filesystem::create_directories(*folder, error);
            if (!error) {
                // Written in place: a torn write reads as `none`, which only costs the saved look.
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                out << text;
            }
        }
    }
    auto current = app.get_window(window.label());
    if (!current) return;
    auto url = window.url();
    if (!url || classify_page(app, *url) != PageKind::AppPage) return;
    // Painted from the reported value and not from the file, so the frame follows even when saving
    // failed.
    paint_window_frame(*current, dark ? Appearance::dark : Appearance::light);
}

}  // namespace zephlin::shell
