#pragma once
// The shell's calls into setup telemetry, on the process-wide telemetry instance.

#include "platform/app/app.h"
#include "telemetry/telemetry.h"

#include <functional>

namespace zephlin::shell {

using telemetry::SetupErrorClass;
using telemetry::setup_error_class_for_step;

// Telemetry start-up (configuration, state file, first event); never fails its caller.
void init_setup_telemetry(app::App& app);

// Records a `setup_failed` event of that class and starts delivery; never fails its caller.
void record_setup_failed(app::App& app, SetupErrorClass error_class);

// Told of every `record_setup_failed` call, on the caller's thread; empty to stop.
void observe_setup_failed_for_testing(std::function<void(SetupErrorClass)> observer);

}  // namespace zephlin::shell
