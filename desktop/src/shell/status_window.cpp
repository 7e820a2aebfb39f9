/*
 * Resolves the installation root once, then tries the settings page in `main`, an existing
 * `status` window and a new `status` window, in that order, and stops at the first that works. The
 * settings page is tried only when its marker is there, and its address comes from
 * running_app_address, which has one only while the stack runs. A failed step in that attempt
 * moves on to the next choice without a word; a failed window build goes to stderr.
 */
#include "shell/status_window.h"

#include "platform/app/url.h"
#include "shell/page_load.h"
#include "shell/setup_window.h"
#include "start/running_stack.h"
#include "state/root.h"
#include "state/shell.h"

#include <fmt/core.h>

#include <cstdio>
#include <system_error>

namespace zephlin::shell {
namespace {

void bring_forward(app::Window& window) {
    (void)window.show();
    (void)window.unminimize();
    (void)window.set_focus();
}

// The app's settings page in `main`; false when any step fails (the caller falls back).
bool open_settings_page(app::App& app, const std::filesystem::path& root) {
    auto ports = read_local_ports(app);
    if (!ports) return false;
    auto address = running_app_address(app, root, ports->app, ports->server);
    if (!address) return false;
    auto url = app::Url::parse(*address);
    if (!url) return false;
    // Looked up before anything is changed, so a false return up to here leaves `main` as it was.
    auto main = app.get_window("main");
    if (!main) return false;
    url->set_path(settings_page_route);
    const auto target = url->serialize();
    // Comes before navigate, so the origin is already accepted when the load begins.
    allow_app_origin(app, target);
    if (!main->navigate(target)) return false;
    bring_forward(*main);
    return true;
}

}  // namespace

void open_status_window(app::App& app) {
    const auto root = state::resolve_current_root(state::shell_state(app), state::default_root_folder());
    std::error_code error;
    // Links are not followed, so a dangling link counts as present. An error gives type `none`,
    // which counts as absent.
    const auto marker = std::filesystem::symlink_status(root / settings_page_marker, error).type();
    const bool has_marker = marker != std::filesystem::file_type::not_found && marker != std::filesystem::file_type::none;
    if (has_marker && open_settings_page(app, root)) return;
    if (auto status = app.get_window("status")) {
        bring_forward(*status);
        return;
    }
    auto page = current_setup_page_url(app);
    if (!page) return;
    page->set_fragment("status");
    app::WindowSettings settings;
    settings.label = "status";
    // http(s) pages are given as outside URLs, everything else on the shell's own page protocol:
    // both are whole URLs here.
    settings.url = page->serialize();
    settings.title = "Zephlin Status";
    settings.size = app::LogicalSize{640, 720};
    settings.min_size = app::LogicalSize{520, 480};
    if (auto built = app.create_window(settings); !built)
        std::fputs(fmt::format("[status] could not open the Status window: {}\n", built.error()).c_str(), stderr);
}

std::optional<std::string> running_app_address(app::App& app, const std::filesystem::path& root,
                                               std::uint16_t app_port, std::uint16_t server_port) {
    auto running = start::is_stack_running(state::shell_state(app), root, app_port, server_port);
    if (!running) return std::nullopt;
    return running->app_url;
}

}  // namespace zephlin::shell
