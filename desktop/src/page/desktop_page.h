#pragma once
// The product page's bridge: the plug-in `zephlin-desktop` and its twelve commands (`appearance`,
// `status`, `restart`, `stop`, `intelligence`, `update_offer`, `dismiss_update`, `install_update`,
// `speech_available`, `speech_start`, `speech_stop`, `speech_abort`), each allowed only through its
// `allow-` permission, which the product's app receives at run time.
//
// Contract:
// - Names are matched exactly, case included. A match is taken and run as its own task on the
//   task runtime (the delivering thread never waits); the task answers once. Any other name is
//   left untouched and reported as not handled, for the shell's not-found answer.
// - Arguments are read by key before anything runs; the first unreadable one answers the shell's
//   invalid-argument text and the command's service is not called.
// - Failures are plain JSON strings, never `Problem` objects: the text of the failure, the back
//   end's error code, or a `Problem`'s `said` sentence alone.
// - `stop` and `speech_start` answer at once; their work goes on on threads of its own.
//
// Services still standing in for work not yet landed: see page/pending_services.h.

#include "platform/app/app.h"

#include <functional>

namespace zephlin::page {

// What the plug-in's commands need of the window shell above it, given when the shell builds it.
struct DesktopPageShell {
    // Keeps the reported look and repaints the calling window's frame where it shows an app page.
    std::function<void(app::App&, app::Window&, bool dark)> save_appearance;
    // Starts the stop of the running stack on a thread of its own and returns at once; when it is
    // finished the window `main` shows the setup page. Empty: `stop` only answers.
    std::function<void(app::AppHandle)> stop_zephlin_from_status;
};

app::Plugin build_desktop_plugin(DesktopPageShell shell);

// "page-" and the nanoseconds since 1970 as an unsigned 128-bit decimal; 0 before 1970.
std::string page_attempt_id(std::chrono::system_clock::time_point now);

}  // namespace zephlin::page
