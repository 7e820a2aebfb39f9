#pragma once
// The run-event handler of the quit sequence: it turns the first exit request into the clean-up
// (stop the stack and the back end with visible progress, write the shutdown notices) and lets
// only the clean-up's own exit through.
//
// STAND-IN until the quit sequence lands: every exit request goes through at once, without a
// clean-up.

#include "platform/app/app.h"

namespace zephlin::shell {

void on_run_event_exit(app::App& app, app::RunEvent& event);

}  // namespace zephlin::shell
