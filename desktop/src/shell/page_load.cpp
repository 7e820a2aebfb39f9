/*
 * Decides what kind of page a window shows and acts on it. classify_page compares a URL with the
 * setup address and the list of allowed app origins, both kept in the shell's state; the load,
 * window-event and navigation handlers then branch on the kind. allow_app_origin has to run before
 * an app page loads, or that page counts as OtherPage and gets neither the app scripts nor the
 * permissions.
 */
#include "shell/page_load.h"

#include "installation/compose_services.h"
#include "intelligence/intelligence_bridge.h"
#include "shell/appearance.h"
#include "shell/page_scripts.h"
#include "shell/tray.h"
#include "state/root.h"
#include "state/shell.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace zephlin::shell {
namespace {

// Compares exact text, with the brackets around the IPv6 address; other spellings of loopback do
// not match.
bool is_loopback_host_text(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}


}  // namespace

std::string_view page_kind_name(PageKind kind) {
    switch (kind) {
        case PageKind::SetupPage: return "SetupPage";
        case PageKind::AppPage: return "AppPage";
        case PageKind::LegacyAppPage: return "LegacyAppPage";
        // There is no default case, so a compiler can warn when a new kind is left out.
        case PageKind::OtherPage: break;
    }
    return "OtherPage";
}

const std::vector<std::string>& app_window_permissions() {
    static const std::vector<std::string> permissions = {
        "core:window:allow-start-dragging",
        "core:window:allow-internal-toggle-maximize",
        "zephlin-desktop:allow-appearance",
        "zephlin-desktop:allow-status",
        "zephlin-desktop:allow-restart",
        "zephlin-desktop:allow-stop",
        "zephlin-desktop:allow-intelligence",
        "zephlin-desktop:allow-update-offer",
        "zephlin-desktop:allow-dismiss-update",
        "zephlin-desktop:allow-install-update",
        "zephlin-desktop:allow-speech-available",
        "zephlin-desktop:allow-speech-start",
        "zephlin-desktop:allow-speech-stop",
        "zephlin-desktop:allow-speech-abort",
    };
    return permissions;
}

// The setup address is tried first and wins over an app origin. If it is unset or cannot be
// parsed, the check moves on.
PageKind classify_page(app::App& app, const app::Url& page) {
    state::Shell& shell = state::shell_state(app);
    if (auto kept = shell.setup_page_url.get()) {
        if (auto setup = app::Url::parse(*kept); setup && same_origin(*setup, page)) return PageKind::SetupPage;
    }
    if (page.scheme() == "http" && is_loopback_host_text(page.host()) && is_app_origin(app, page)) {
        // The root and its compose file are looked up on each call, so the same URL can change
        // from LegacyAppPage to AppPage when the installation changes.
        const auto root = state::resolve_current_root(shell, state::default_root_folder());
        return has_current_compose_layout(root) ? PageKind::AppPage : PageKind::LegacyAppPage;
    }
    return PageKind::OtherPage;
}

PageKind classify_page(app::App& app, std::string_view page) {
    auto url = app::Url::parse(page);
    return url ? classify_page(app, *url) : PageKind::OtherPage;
}

bool same_origin(const app::Url& a, const app::Url& b) {
    // Two URLs without a host are therefore never the same origin, even when their texts are
    // equal.
    if (!b.has_host()) return false;
    // The port falls back to the scheme's default, so http on localhost matches http on localhost
    // with port 80.
    return a.scheme() == b.scheme() && a.has_host() && a.host() == b.host() &&
           a.port_or_known_default() == b.port_or_known_default();
}

bool is_outside_url(const app::Url& url) {
    // Other schemes, such as mailto or file, are never outside, so the navigation guard lets them
    // pass.
    if (url.scheme() != "http" && url.scheme() != "https") return false;
    if (!url.has_host() || url.host().empty()) return false;
    const auto& host = url.host();
    return !is_loopback_host_text(host) && !host.ends_with(".localhost");
}


void allow_app_origin(app::App& app, std::string_view address) {
    // An address without such an origin adds nothing to the list, yet the intelligence bridge is
    // still told about it.
    if (auto origin = app::loopback_http_origin(address)) {
        // Search and insertion happen under one lock, which keeps duplicates out. It is released
        // at the end of this block, before the bridge is called.
        auto allowed = state::shell_state(app).allowed_app_origins.lock();
        if (std::find(allowed->begin(), allowed->end(), *origin) == allowed->end()) allowed->push_back(*origin);
    }
    intelligence::allow_app_page(app, address);
}

bool is_app_origin(app::App& app, const app::Url& url) {
    const auto origin = url.origin();
    auto allowed = state::shell_state(app).allowed_app_origins.lock();
    return std::find(allowed->begin(), allowed->end(), origin) != allowed->end();
}

// The window argument is not used: the capability names "main" itself.
void grant_app_page_permissions(app::App& app, app::Window&, const app::Url& page) {
    if (!is_app_origin(app, page)) return;
    const auto origin = page.origin();
    // Held across the addition, so two finished loads of one origin add one capability.
    auto granted = state::shell_state(app).granted_app_windows.lock();
    if (std::find(granted->begin(), granted->end(), origin) != granted->end()) return;
    app::Capability capability;
    // Numbered by the origins granted so far: the first gets 0, the second 1. A failed addition
    // does not raise the count, so its retry uses the same number.
    capability.identifier = fmt::format("zephlin-app-window-{}", granted->size());
    capability.windows = {"main"};
    capability.local = false;
    capability.remote_urls = {origin + "/*"};
    for (const auto& permission : app_window_permissions()) capability.permissions.emplace_back(permission);
    // Returning before the origin is recorded is what allows another attempt at a later load.
    if (auto added = app.add_capability(std::move(capability)); !added) {
        std::fputs(fmt::format("[window] could not let the app page drag the window: {}\n", added.error()).c_str(),
                   stderr);
        return;
    }
    // Recorded only after success; from here on the search above ends the function early for this
    // origin.
    granted->push_back(origin);
}

std::expected<stack::StackPorts, commands::Problem> read_local_ports(app::App& app) {
    const auto root = state::resolve_current_root(state::shell_state(app), state::default_root_folder());
    auto ports = stack::read_ports(root);
    if (!ports) return std::unexpected(commands::make_problem_with_detail("Zephlin could not read its local ports.",
                                                                          ports.error().message));
    return *ports;
}

bool has_current_compose_layout(const std::filesystem::path& root) {
    // With an error code, a missing or unreadable file gives false where the other overload would
    // throw.
    std::error_code error;
    return std::filesystem::is_regular_file(root / "docker-compose.yml", error) &&
           !installation::compose_runs_server_on_host(root);
}

// Runs for more than one event of a load. Appearance and the outside-links script are applied each
// time, while permissions and theme sync wait for the finished event.
void on_page_load(app::App& app, const app::PageLoad& load) {
    if (!load.window) return;
    app::Window& window = *load.window;
    // Script failures are the page's business; the load goes on either way.
    (void)window.eval(context_menu_script());
    // A refused or failed navigation leaves the page that was shown: nothing about it changed.
    if (load.event == app::PageLoadEvent::finished && !load.ok) return;
    auto url = app::Url::parse(load.url);
    // An address that cannot be parsed still gets the saved appearance, as OtherPage.
    const PageKind kind = url ? classify_page(app, *url) : PageKind::OtherPage;
    apply_saved_appearance(app, window, kind);
    if (kind == PageKind::SetupPage && load.event == app::PageLoadEvent::finished) show_theme_to_setup_page(window);
    if (kind != PageKind::AppPage && kind != PageKind::LegacyAppPage) return;
    (void)window.eval(outside_links_script());
    if (load.event == app::PageLoadEvent::finished) {
        // `url` holds a value here, because an app page kind can only come from a parsed URL.
        grant_app_page_permissions(app, window, *url);
        (void)window.eval(theme_sync_script());
    }
}

void on_window_event(app::App& app, app::WindowEvent& event) {
    switch (event.kind) {
        case app::WindowEventKind::close_requested:
            // The program's windows are never closed by the user: the tray brings them back and
            // Quit ends the program.
            event.prevent_close = true;
            // A failed hide is ignored; the close has been prevented by then.
            if (event.window) (void)event.window->hide();
            return;
        case app::WindowEventKind::theme_changed: {
            if (!event.window) return;
            // The menus are refreshed for "main" alone, so a theme change seen by several windows
            // does not redo them each time.
            if (event.window->label() == "main") refresh_menus(app);
            if (auto url = event.window->url()) {
                // The kind is worked out anew, since the window may have moved to another page
                // since its last load.
                const PageKind kind = classify_page(app, *url);
                apply_saved_appearance(app, *event.window, kind);
                if (kind == PageKind::SetupPage) show_theme_to_setup_page(*event.window);
            }
            return;
        }
        default:
            return;
    }
}

// True lets the navigation go on, false stops it. It stops in one case only: the window is "main",
// it shows an app page, and the target is an outside site.
bool guard_navigation(app::App& app, app::Window& window, std::string_view target) {
    if (window.label() != "main") return true;
    auto url = app::Url::parse(target);
    if (!url || !is_outside_url(*url)) return true;
    auto current = window.url();
    if (!current) return true;
    // Judged by the page shown now, not by the target, so setup and other pages may leave for
    // outside sites.
    const PageKind kind = classify_page(app, *current);
    if (kind != PageKind::AppPage && kind != PageKind::LegacyAppPage) return true;
    // The app page stays; the outside site opens in the user's browser.
    (void)app.open_url(url->serialize());
    return false;
}

}  // namespace zephlin::shell
