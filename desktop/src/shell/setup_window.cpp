/*
 * Turns the manifest's entry for window `main` into an address, navigates that window to it, and
 * adjusts the window's height to its monitor. The manifest is kept as managed state,
 * `record_setup_page_url` stores the address derived from it as text in the Shell, and
 * `current_setup_page_url` prefers that text for every later navigation. The manifest must
 * therefore be registered before recording, and a change to it after recording does not alter
 * where `show_setup` goes. Both fit functions measure through `monitor_geometry` and hand the
 * chosen height to `resize_keeping_on_screen`.
 */
#include "shell/setup_window.h"

#include "platform/text/utf8.h"

#include "platform/fs/paths.h"
#include "state/root.h"
#include "state/shell.h"

#include <cmath>

namespace zephlin::shell {
namespace {

// Resolves a page path of the embedded pages against a base address.
std::expected<app::Url, std::string> resolve_page(const app::Url& base, std::string_view page) {
    // A page that parses as a full address stands on its own, and the base is not used.
    if (auto absolute = app::Url::parse(page); absolute) return absolute;
    std::string text = base.origin();
    if (!page.starts_with('/')) {
        const auto& path = base.path();
        const auto slash = path.rfind('/');
        text += slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
    }
    text += page;
    return app::Url::parse(text);
}

}  // namespace

bool register_manifest(app::App& app, manifest::AppManifest manifest) {
    return app.manage(std::make_shared<manifest::AppManifest>(std::move(manifest)));
}

// Null when no manifest is registered. The pointer shares the registered object, so a change made
// through it is seen by later lookups.
std::shared_ptr<manifest::AppManifest> managed_manifest(app::App& app) { return app.state<manifest::AppManifest>(); }

std::expected<app::Url, std::string> setup_page_url(const manifest::AppManifest& manifest) {
    const manifest::WindowConfig* main = nullptr;
    for (const auto& window : manifest.windows) {
        if (window.label == "main") {
            main = &window;
            break;
        }
    }
    if (main == nullptr) return std::unexpected("the Zephlin setup window is not configured");
    if (main->url.outside) {
        auto url = app::Url::parse(main->url.value);
        if (!url) return std::unexpected("invalid setup URL: " + url.error());
        return url;
    }
    // The embedded pages have one origin in this shell, whatever the https setting says.
    auto base = app::Url::parse(manifest.frontend_url ? *manifest.frontend_url : app::embedded_url(""));
    if (!base) return std::unexpected("invalid setup URL: " + base.error());
    const std::string page = text::to_valid_utf8(main->url.value);
    // The index page is the base itself, so a frontend URL is returned with its own path and
    // without `index.html` appended.
    if (fs::is_same_path(fs::build_host_system(), page, "index.html")) return base;
    auto resolved = resolve_page(*base, page);
    if (!resolved) return std::unexpected("invalid setup page path: " + resolved.error());
    return resolved;
}

std::expected<void, std::string> record_setup_page_url(app::App& app) {
    auto manifest = managed_manifest(app);
    if (!manifest) return std::unexpected("the Zephlin setup window is not configured");
    auto url = setup_page_url(*manifest);
    if (!url) return std::unexpected(url.error());
    state::shell_state(app).setup_page_url.set(url->serialize());
    return {};
}

std::expected<app::Url, std::string> current_setup_page_url(app::App& app) {
    // A kept text that fails to parse is an error here; the manifest is consulted only when
    // nothing was kept.
    if (auto kept = state::shell_state(app).setup_page_url.get()) {
        auto url = app::Url::parse(*kept);
        if (!url) return std::unexpected(*kept + " is not a URL: " + url.error());
        return url;
    }
    auto manifest = managed_manifest(app);
    if (!manifest) return std::unexpected("the Zephlin setup window is not configured");
    return setup_page_url(*manifest);
}

std::expected<void, std::string> show_setup(app::App& app) {
    auto main = app.get_window("main");
    if (!main) return std::unexpected("the Zephlin window is not there");
    auto url = current_setup_page_url(app);
    if (!url) return std::unexpected(url.error());
    if (auto went = main->navigate(url->serialize()); !went)
        return std::unexpected("could not go back to setup: " + went.error());
    return {};
}

std::expected<void, std::string> show_main_window(app::App& app) {
    // Navigation comes first, so a failure there returns before the window is shown, unminimized
    // or focused.
    if (auto shown = show_setup(app); !shown) return shown;
    auto main = app.get_window("main");
    if (!main) return std::unexpected("the Zephlin window is not there");
    if (auto done = main->show(); !done) return std::unexpected("could not show setup: " + done.error());
    if (auto done = main->unminimize(); !done) return std::unexpected("could not unminimize setup: " + done.error());
    if (auto done = main->set_focus(); !done) return std::unexpected("could not focus setup: " + done.error());
    return {};
}

std::optional<WindowGeometry> monitor_geometry(app::Window& window) {
    auto scale = window.scale_factor();
    if (!scale) return std::nullopt;
    auto monitor = window.current_monitor();
    // The outer check is a failed query, the inner one a query that succeeded but found no
    // monitor.
    if (!monitor || !*monitor) return std::nullopt;
    auto outer = window.outer_size();
    if (!outer) return std::nullopt;
    auto inner = window.inner_size();
    if (!inner) return std::nullopt;
    const auto& m = **monitor;
    return WindowGeometry{
        m.work_position.x / *scale,
        m.work_position.y / *scale,
        m.work_size.width / *scale,
        m.work_size.height / *scale,
        (static_cast<double>(outer->height) - static_cast<double>(inner->height)) / *scale,
    };
}

void fit_setup_window(app::Window& window, double content_height) {
    // Infinity has to stop here: the `std::min` below would turn it into the limit and grow the
    // window to its maximum.
    if (!std::isfinite(content_height)) return;
    auto maximized = window.is_maximized();
    // A query that fails counts like a maximized window: without knowing the state, the size is
    // left alone. Full screen is treated the same way.
    if (!maximized || *maximized) return;
    auto fullscreen = window.is_fullscreen();
    if (!fullscreen || *fullscreen) return;
    auto geometry = monitor_geometry(window);
    auto scale = window.scale_factor();
    auto inner = window.inner_size();
    if (!geometry || !scale || !inner) return;
    // Rounding down keeps a whole-pixel height within the limit, while the content is rounded up
    // so that its last fraction of a pixel still fits.
    const double limit = std::floor(geometry->height - geometry->frame - 48);
    const double wanted = std::ceil(content_height);
    const double target = std::isnan(limit) ? wanted : std::min(wanted, limit);
    // The current height is rounded up like the content, so a fractional height causes no needless
    // resize. At scale 1.5, 901 physical pixels are 600.67 logical and count as 601; content of
    // 600.3 also becomes 601, and nothing happens.
    if (target > std::ceil(inner->height / *scale))
        resize_keeping_on_screen(window, geometry->y, geometry->height, geometry->frame, target);
}

void fit_main_window_to_monitor(app::App& app) {
    auto main = app.get_window("main");
    if (!main) return;
    auto geometry = monitor_geometry(*main);
    auto scale = main->scale_factor();
    auto inner = main->inner_size();
    if (!geometry || !scale || !inner) return;
    // The comparison uses the exact limit and only the new height is rounded down, so a window
    // that fits by a fraction of a pixel is not touched.
    const double limit = geometry->height - geometry->frame - 48;
    if (inner->height / *scale > limit)
        resize_keeping_on_screen(*main, geometry->y, geometry->height, geometry->frame, std::floor(limit));
}

void resize_keeping_on_screen(app::Window& window, double work_top, double work_height, double frame,
                              double height) {
    auto scale = window.scale_factor();
    if (!scale) return;
    auto inner = window.inner_size();
    if (!inner) return;
    (void)window.set_inner_size(app::LogicalSize{inner->width / *scale, height});
    // The position is read after the resize, so the check below works from where the window stands
    // once its size was changed. If the read fails, the new size stays and no move follows.
    auto position = window.outer_position();
    if (!position) return;
    const double top = position->y / *scale;
    const double bottom_limit = work_top + work_height - 24;
    // With a work area from 40 to 1040 the bottom limit is 1016. A window at 300 with frame 32 and
    // height 920 would end at 1252, so it moves to 1016 - 32 - 920 = 64. A height within the
    // callers' 48-pixel limit leaves the result at least 24 below the work area's top; `std::max`
    // matters for a caller that passes a taller one.
    if (top + frame + height > bottom_limit) {
        (void)window.set_position(
            app::LogicalPosition{position->x / *scale, std::max(bottom_limit - frame - height, work_top)});
    }
}

std::string default_root() { return text::to_valid_utf8(state::default_root_folder().string()); }

}  // namespace zephlin::shell
