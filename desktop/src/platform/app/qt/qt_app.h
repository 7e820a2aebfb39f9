#pragma once
// The Qt backend of the application shell (widgets, web engine, web channel, tray, local socket).
// This header itself includes no Qt, so the entry point can use it without knowing the toolkit.
//
// `create_app` must come first in the process, before anything else touches Qt: it sets the web
// engine's process-wide switches (background throttling off when a configured window asks for
// it; ZEPHLIN_ or QTWEBENGINE_ variables already set are kept), registers the `zephlin` scheme
// for the embedded pages, and creates the QApplication from argc/argv (which must outlive the
// app). One app per process.
//
// Environment it honours: QT_QPA_PLATFORM (offscreen runs without a display; the tray then exists
// but shows nothing; unset and no DISPLAY / WAYLAND_DISPLAY: offscreen is chosen),
// QTWEBENGINE_REMOTE_DEBUGGING (DevTools on that address), QTWEBENGINE_DISABLE_SANDBOX (set to 1
// when running as root, where the engine's sandbox cannot work), XDG_RUNTIME_DIR (where the
// single-instance socket lives; without it the temporary folder, named per user), and
// ZEPHLIN_COMMANDS_FOR_TESTING=1 (the `*_for_testing` commands of `App`).
//
// Limits of this backend: Qt 6.4 has no per-window theme, so `set_theme` is remembered for
// `theme()` but changes nothing on screen; `native_handle` is given on Windows only; a window is
// created only once `run` has started (from the setup hook on).

#include "platform/app/app.h"

#include <expected>
#include <memory>
#include <string>

namespace zephlin::app::qt {

std::expected<std::shared_ptr<App>, std::string> create_app(int& argc, char** argv, AppConfig config);

}  // namespace zephlin::app::qt
