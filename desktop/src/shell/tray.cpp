/*
 * Builds the tray's menu from the Shell's held root and the main window's theme, and acts on the
 * ids that its items send back. A change of state reaches the menu through refresh_menus, which
 * queues rebuild_menus on the main thread, which in turn calls build_tray. The connection watch's
 * report takes another path: show_connection_refresh checks that it still applies, keeps a problem
 * in the Shell and brings the main window forward.
 */
#include "shell/tray.h"

#include "commands/build_info.h"
#include "shell/icons.h"
#include "shell/setup_window.h"
#include "shell/single_instance.h"
#include "shell/status_window.h"
#include "shell/stop.h"
#include "state/shell.h"

#include <fmt/core.h>

#include <cstdio>
#include <mutex>

namespace zephlin::shell {
namespace {

app::MenuItem icon_item(std::string id, std::string text, MenuIcon icon, bool dark) {
    auto item = app::MenuItem::entry(std::move(id), std::move(text));
    item.icon_png = menu_icon_png(icon, dark);
    return item;
}

}  // namespace

app::TrayIconSpec tray_icon_spec() {
    app::TrayIconSpec spec;
    spec.id = std::string(tray_id);
    // Four bytes per pixel, so the buffer must hold width * height * 4 bytes: 64 * 64 * 4 = 16384
    // for the present image.
    spec.rgba = tray_image_rgba();
    spec.width = tray_image_size;
    spec.height = tray_image_size;
    spec.tooltip = "Zephlin";
    spec.icon_as_template = false;
    return spec;
}

app::AboutMetadata about_metadata() {
    app::AboutMetadata about;
    about.name = "Zephlin";
    about.version = commands::build_commit();
    about.short_version = "0.3.2";
    about.comments = commands::build_description();
    about.credits = commands::build_description();
    return about;
}

// The ids given here are the strings on_menu_event compares, so a renamed id has to change in both
// places or its click does nothing.
app::Menu tray_menu(bool running, bool dark_icons) {
    app::Menu menu;
    menu.items.push_back(app::MenuItem::entry("state", running ? "Running" : "Not running", false));
    menu.items.push_back(app::MenuItem::separator());
    menu.items.push_back(icon_item("open", "Show Window", MenuIcon::show_window, dark_icons));
    menu.items.push_back(icon_item("status", "Status\u2026", MenuIcon::status, dark_icons));
    menu.items.push_back(app::MenuItem::separator());
    menu.items.push_back(app::MenuItem::about_item("About", about_metadata()));
    menu.items.push_back(app::MenuItem::separator());
    auto quit = icon_item("quit", "Quit", MenuIcon::quit, dark_icons);
    quit.accelerator = "CmdOrCtrl+KeyQ";
    menu.items.push_back(std::move(quit));
    return menu;
}

std::expected<void, std::string> build_tray(app::App& app) {
    bool dark = false;
    if (auto main = app.get_window("main")) {
        auto theme = main->theme();
        dark = theme && *theme == app::Theme::dark;
    }
    // Only the presence of a root counts here, not which one it is.
    const bool running = state::shell_state(app).held_root.get().has_value();
    const auto menu = tray_menu(running, dark);
    if (!app.has_tray(tray_id)) return {};
    return app.set_tray_menu(tray_id, menu);
}

// Turns a failure into a line on stderr, because a queued rebuild has no caller left to return it
// to. The tray then keeps its former menu.
void rebuild_menus(app::App& app) {
    if (auto built = build_tray(app); !built)
        std::fputs(fmt::format("[menu] could not update the menus: {}\n", built.error()).c_str(), stderr);
}

void refresh_menus(app::App& app) {
    // Its own handle, so the rebuild can run after the caller is gone; a loop that is shutting
    // down takes nothing, and then there is no menu worth rebuilding.
    (void)app.run_on_main_thread([handle = app.handle()] { rebuild_menus(*handle); });
}

void on_menu_event(app::App& app, std::string_view item_id) {
    if (item_id == "status") {
        open_status_window(app);
    } else if (item_id == "open") {
        restore_main_window(app);
    } else if (item_id == "quit") {
        app.request_exit(0);
    } else if (item_id == "stop") {
        // No menu of the program carries it; kept for the status window's stop.
        stop_zephlin_from_status(app.handle());
    }
}

// The views point at string literals, so they stay valid for as long as the program runs. The
// installation kind leaves the switch and takes the last text.
std::string_view refused_connection_text(commands::ProblemConnection kind) {
    switch (kind) {
        case commands::ProblemConnection::model:
            return "Your AI connection was refused. Refresh it to continue using your existing Zephlin.";
        case commands::ProblemConnection::intelligence:
            return "Your Quorvantis connection was refused. Refresh it to continue using your existing Zephlin.";
        case commands::ProblemConnection::installation:
            break;
    }
    return "Part of Zephlin has to be installed again. Zephlin does that, then you can continue using your existing "
           "Zephlin.";
}

std::expected<bool, std::string> show_connection_refresh(app::App& app, const std::filesystem::path& root,
                                                         std::uint64_t stop_count,
                                                         commands::ProblemConnection kind) {
    state::Shell& shell = state::shell_state(app);
    // Held until the return, so nothing else that takes this lock can run between the checks, the
    // mark and the kept failure.
    std::lock_guard lifecycle(shell.lifecycle);
    // A Stop or the quit since the watch read its count makes the report stale.
    if (stop_count != shell.stop_counter.load()) return false;
    {
        // The guard ends with this block, so held_root is not locked while the window is brought
        // forward.
        auto held = shell.held_root.lock();
        if (!*held || !state::is_same_path(**held, root)) return false;
    }
    // A repeated report ends here before anything is written, so the first kind stays:
    // intelligence followed by model for the same root and count keeps intelligence.
    if (state::has_root_mark(shell, root)) return true;
    state::set_root_mark(shell, root, stop_count);
    {
        auto mark = shell.root_mark.lock();
        if (*mark) (*mark)->connection = kind;
    }
    commands::Problem problem = commands::make_problem(std::string(refused_connection_text(kind)));
    problem.connection = kind;
    // Stored before the window is shown, so the problem remains kept even when the window call
    // below fails.
    shell.kept_failure.set(std::move(problem));
    if (auto shown = show_main_window(app); !shown) return std::unexpected(shown.error());
    return true;
}

}  // namespace zephlin::shell
