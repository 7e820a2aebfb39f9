#pragma once
// The one place that turns a long task's report into the event `setup:progress` (payload: one
// `SetupStep`), broadcast to every window and listener. A failed step first tells the step-failed
// hook (the program's start-up points it at setup telemetry, which records a `setup_failed` event
// classed by the step's id), then the event goes out.
//
// Emitters keep no state of their own, take no lock but the hook's and may be called from any
// thread; a failure to emit is dropped and the caller goes on.

#include "commands/records.h"
#include "platform/app/app.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::state {

inline constexpr std::string_view setup_progress_event = "setup:progress";

// Called with the id of every failed step, on the emitting thread, before its event goes out; empty
// to stop.
using StepFailedHook = std::function<void(app::App&, std::string_view step)>;
void set_step_failed_hook(StepFailedHook hook);

// A running step: ok true, running true, the download figure when given.
void emit_step_running(app::App& app, std::string_view step, std::string_view detail,
                       std::optional<std::uint64_t> download_bytes = std::nullopt);
void emit_step_running_owned(app::App& app, std::string step, std::string detail,
                             std::optional<std::uint64_t> download_bytes = std::nullopt);
// A finished step; when `ok` is false, telemetry first.
void emit_step_done(app::App& app, std::string_view step, bool ok, std::string_view detail);
void emit_step_done_owned(app::App& app, std::string step, bool ok, std::string detail);
// The image-download step `images` ("Downloading local software."), running, with the progress
// and its bytes (left out when 0).
void emit_image_download_progress(app::App& app, const commands::DownloadProgress& progress);

}  // namespace zephlin::state
