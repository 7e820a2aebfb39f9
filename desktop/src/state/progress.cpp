/*
 * Turns each report into one `SetupStep`, writes it as JSON and emits it. The overloads taking
 * views copy their texts and hand over to the owned forms, which fill the record and move the
 * texts into it. The hook is the only shared state, and its mutex covers just reading and
 * replacing it.
 */
#include "state/progress.h"

#include "platform/json/writer.h"

#include <mutex>

namespace zephlin::state {
namespace {

std::mutex progress_hook_mutex;
StepFailedHook step_failed_hook;

// Copies the hook under the lock and calls it after release, so a slow hook blocks nobody and a
// hook may itself call `set_step_failed_hook` without deadlock.
void tell_step_failed(app::App& app, std::string_view step) {
    StepFailedHook hook;
    {
        std::lock_guard lock(progress_hook_mutex);
        hook = step_failed_hook;
    }
    if (hook) hook(app, step);
}

void emit_step(app::App& app, const commands::SetupStep& step) {
    // Nobody waits for progress: a failed emission is not worth stopping the work for.
    (void)app.emit(setup_progress_event, json::to_json_text(step));
}

}  // namespace

// A thread that has already copied the old hook can still call it after this returns, so whatever
// the old hook refers to must outlive such a call.
void set_step_failed_hook(StepFailedHook hook) {
    std::lock_guard lock(progress_hook_mutex);
    step_failed_hook = std::move(hook);
}

void emit_step_running(app::App& app, std::string_view step, std::string_view detail,
                       std::optional<std::uint64_t> download_bytes) {
    emit_step_running_owned(app, std::string(step), std::string(detail), download_bytes);
}

void emit_step_running_owned(app::App& app, std::string step, std::string detail,
                             std::optional<std::uint64_t> download_bytes) {
    commands::SetupStep record;
    record.step = std::move(step);
    record.ok = true;
    record.detail = std::move(detail);
    record.running = true;
    record.download_bytes = download_bytes;
    emit_step(app, record);
}

void emit_step_done(app::App& app, std::string_view step, bool ok, std::string_view detail) {
    emit_step_done_owned(app, std::string(step), ok, std::string(detail));
}

void emit_step_done_owned(app::App& app, std::string step, bool ok, std::string detail) {
    // Must stay ahead of the move below, which leaves `step` without a dependable value.
    if (!ok) tell_step_failed(app, step);
    commands::SetupStep record;
    record.step = std::move(step);
    record.ok = ok;
    record.detail = std::move(detail);
    record.running = false;
    emit_step(app, record);
}

void emit_image_download_progress(app::App& app, const commands::DownloadProgress& progress) {
    commands::SetupStep record;
    record.step = "images";
    record.ok = true;
    record.detail = "Downloading local software.";
    record.running = true;
    // At 0 bytes the figure stays unset rather than showing 0, while `downloads` is still sent.
    if (progress.bytes != 0) record.download_bytes = progress.bytes;
    record.downloads = progress;
    emit_step(app, record);
}

}  // namespace zephlin::state
