#pragma once
// The window `main` and its setup page: the setup page address (computed once from the manifest
// and kept in the Shell), going back to it, fitting windows to their monitor, and the default
// installation folder for the page.
//
// All sizes here are logical pixels (physical pixels divided by the window's scale factor). The
// fit rules only ever change a window's height; its width is set back to the current inner width.
// `fit_setup_window` only grows a window (never past 48 pixels short of the work area's height,
// frame counted); the start-up fit only shrinks one that is taller than that. A window that grows
// is moved up when its bottom would come within 24 pixels of the work area's bottom, never above
// the work area's top. Failed queries end the operation; failed resizes and moves are ignored.

#include "manifest/app_manifest.h"
#include "platform/app/app.h"
#include "platform/app/url.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace zephlin::shell {

// The manifest the program was started with, kept as managed state of the application.
bool register_manifest(app::App& app, manifest::AppManifest manifest);
std::shared_ptr<manifest::AppManifest> managed_manifest(app::App& app);

// The page of the manifest's window `main`, as an address. With a page path: "index.html" gives
// the embedded-page origin with a closing "/" (here `zephlin://localhost/`); another path is
// resolved against it (or against the frontend URL when the manifest gives one). Failures:
// "the Zephlin setup window is not configured", "invalid setup URL: ...",
// "invalid setup page path: ...".
std::expected<app::Url, std::string> setup_page_url(const manifest::AppManifest& manifest);

// Computes the address from the managed manifest and keeps its text in the Shell; on failure
// nothing is kept.
std::expected<void, std::string> record_setup_page_url(app::App& app);

// The kept address parsed again ("<text> is not a URL: ..." when it no longer parses); without a
// kept one, the manifest's, not kept.
std::expected<app::Url, std::string> current_setup_page_url(app::App& app);

// Navigates `main` to the setup page without showing it. Failures: "the Zephlin window is not
// there", the address's failure, "could not go back to setup: ...".
std::expected<void, std::string> show_setup(app::App& app);
// `show_setup`, then show, unminimize and focus `main`, in that order ("could not show setup: ",
// "could not unminimize setup: ", "could not focus setup: " followed by the error).
std::expected<void, std::string> show_main_window(app::App& app);

struct WindowGeometry {
    double x = 0;  // work area of the window's monitor
    double y = 0;
    double width = 0;
    double height = 0;
    double frame = 0;  // outer height - inner height
};

// None when a query fails or the window is on no monitor.
std::optional<WindowGeometry> monitor_geometry(app::Window& window);

// The setup page asks its window to grow to its content height.
void fit_setup_window(app::Window& window, double content_height);
// At start-up: shrinks `main` when it is taller than its monitor allows.
void fit_main_window_to_monitor(app::App& app);
void resize_keeping_on_screen(app::Window& window, double work_top, double work_height, double frame,
                              double height);

// The default installation folder as text; bytes that are not UTF-8 become U+FFFD.
std::string default_root();

}  // namespace zephlin::shell
