/*
 * Carries out the steps of a release update on one UpdateContext. Failures come back as a Problem,
 * either passed on from the call below or built from a fixed sentence and a detail. Backup and
 * restore share a frame that reads the settings, records the running stack, does its work and
 * takes the containers down under the lifecycle lock. The stops go through callbacks kept in the
 * app's state, which must be set beforehand or those steps fail. The table at the end is how the
 * file-local steps are reached from outside.
 */
#include "release_update/update_steps.h"

#include "installation/local_installation.h"
#include "installation/release_download.h"
#include "installation/release_files.h"
#include "installation/release_target.h"
#include "release_update/prepare_installation.h"
#include "stack/saved_database.h"
#include "stack/secrets.h"
#include "start/start_stack.h"
#include "state/progress.h"
#include "state/shell.h"
#include "state/start_ticket.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace zephlin::release_update {

namespace {

using commands::Problem;

// The app's state is looked up by type, so the callbacks get a type of their own, and the slot
// inside lets them be replaced after it is registered.
struct ReleaseUpdateShellSlot {
    state::Slot<ReleaseUpdateShell> shell;
};

// Returns the bare unexpected, so it converts to the result of a step whatever value that step
// carries on success.
std::unexpected<Problem> failure(std::string_view said, std::string_view detail) {
    return std::unexpected(commands::make_problem_with_detail(std::string(said), detail));
}

// The six generated secrets, with the release's image variables beside them: a compose file that
// names its images through those variables cannot even be read without them.
std::expected<stack::EnvValues, Problem> database_settings(const std::filesystem::path& root) {
    auto settings = stack::read_generated_secrets(root);
    if (!settings) return settings;
    // Image names that cannot be read are no failure here: the secrets are returned without them.
    if (auto images = installation::read_image_environment(root))
        for (const auto& [name, reference] : *images) settings->emplace(name, reference);
    return settings;
}

// Step 5 of both database steps: the containers down again under the lifecycle lock the caller
// holds; the failure text when they stay up.
std::optional<std::string> stop_database_again(const UpdateContext& context) {
    auto& shell = state::shell_state(*context.app);
    // The recorded stack decides which root is taken down, so the stop and the forgetting both
    // match the record; the context's root serves only when the slot is empty.
    const auto running = shell.running_stack.get();
    const std::filesystem::path root = running ? running->root : context.root;
    const auto hooks = release_update_shell(*context.app);
    // Calling an empty std::function throws, so a missing operation is turned into a failure text
    // first.
    if (!hooks.stop_owned_containers) return std::string("the shell's stop is not available");
    if (auto stopped = hooks.stop_owned_containers(shell, root); !stopped) return std::move(stopped.error());
    // Reached only after a stop that worked. Without this operation the step still succeeds, but
    // the stack stays recorded as running.
    if (hooks.forget_stopped_stack) hooks.forget_stopped_stack(shell, root);
    return std::nullopt;
}

// The shared frame of the back-up and the put-back of the database: settings, the stack recorded,
// `work` and the container stop under the lifecycle lock, then the first failure.
std::expected<void, Problem> database_step(const UpdateContext& context, std::string_view said,
                                           const std::function<std::optional<std::string>(const stack::EnvValues&)>& work) {
    // Read before anything is recorded or locked, so a failure here leaves the shell's state as it
    // was.
    auto settings = database_settings(context.root);
    if (!settings) return failure(said, commands::describe_problem(settings.error()));
    // This takes and releases the lifecycle lock itself, so it has to come before the block below
    // that holds the lock. It also gives stop_database_again the root to stop.
    set_running_stack(context);
    std::optional<std::string> failed;
    std::optional<std::string> not_stopped;
    {
        std::lock_guard lifecycle(state::shell_state(*context.app).lifecycle);
        failed = work(*settings);
        // Runs even when the work failed, because a failed backup or restore can leave the
        // database container up.
        not_stopped = stop_database_again(context);
    }
    // If both went wrong, the text of the work is reported and the text of the stop is dropped.
    if (failed) return failure(said, *failed);
    if (not_stopped) return failure(said, std::string(database_did_not_stop_prefix) + *not_stopped);
    return {};
}

// Only shows the step as running; settle_update in upgrade_and_start.cpp is where it is ended.
void announce(const UpdateContext& context, UpdateStep step) {
    state::emit_step_running_owned(*context.app, "release", update_step_text(context.root, static_cast<int>(step)));
}

std::expected<void, Problem> stop(const UpdateContext& context) {
    // Recorded first, so that the shell's stop finds this root and runtime even if no stack was on
    // record before.
    set_running_stack(context);
    const auto hooks = release_update_shell(*context.app);
    if (!hooks.stop_stack_for_update) return failure(stop_to_update_sentence, "the shell's stop is not available");
    if (auto stopped = hooks.stop_stack_for_update(*context.app, context.root); !stopped)
        return failure(stop_to_update_sentence, stopped.error());
    return {};
}

// Only a question, so it stays outside the frame of database_step: it records no stack, takes no
// lifecycle lock itself and stops nothing afterwards.
std::expected<bool, Problem> saved_database(const UpdateContext& context) {
    auto settings = database_settings(context.root);
    if (!settings) return std::unexpected(std::move(settings.error()));
    return stack::has_saved_database(context.runtime, context.root, *settings);
}

std::expected<void, Problem> back_up(const UpdateContext& context, const std::filesystem::path& dump) {
    // The lambda turns the backup's result into what the frame expects, an error text or nullopt
    // for success. It may capture by reference because the frame calls it before returning.
    return database_step(context, back_up_failed_sentence, [&](const stack::EnvValues& settings) -> std::optional<std::string> {
        if (auto saved = stack::backup_database(context.runtime, context.root, settings, dump); !saved)
            return std::move(saved.error());
        return std::nullopt;
    });
}

std::expected<void, Problem> put_database_back(const UpdateContext& context, const std::filesystem::path& dump) {
    return database_step(context, put_database_back_sentence, [&](const stack::EnvValues& settings) -> std::optional<std::string> {
        // The restore needs a running server, so Postgres is started first. If either call fails,
        // the frame still takes the containers down.
        if (auto started = stack::start_postgres_alone(context.runtime, context.root, settings); !started)
            return std::move(started.error());
        if (auto restored = stack::restore_database(context.runtime, context.root, settings, dump); !restored)
            return std::move(restored.error());
        return std::nullopt;
    });
}

std::expected<void, Problem> download(const UpdateContext& context) {
    if (auto downloaded = installation::download_release(context.root, installation::target_release().tag); !downloaded) {
        // The step gets the plain download text, while the returned Problem puts the fixed
        // sentence before it. A successful download does not end the step here.
        state::emit_step_done_owned(*context.app, "deployment", false, downloaded.error());
        return failure(download_new_version_sentence, downloaded.error());
    }
    return {};
}

std::expected<void, Problem> install(const UpdateContext& context) {
    // Already on a blocking thread: the body runs here, under the update's own busy guard.
    try {
        return installation::prepare_local_installation(context.app, context.root, context.harness, state::StartUnder::release_update);
    } catch (const std::exception& error) {
        return failure(installation_lost_sentence, error.what());
    }
}

std::expected<void, Problem> start_new(const UpdateContext& context) {
    if (!context.start) return {};
    // The context is const and shared by the steps, so its values are copied into a request that
    // can then be moved away.
    start::StartRequest request{.root = context.root,
                                .api_url = context.start->api_url,
                                .gateway_ws_url = context.start->gateway_ws_url,
                                .model = context.start->model,
                                .harness = context.harness};
    // The result has two levels: a Problem if the start failed, otherwise an optional notice from
    // a start that worked.
    auto started = start::start_stack_body(context.app, std::move(request), state::StartUnder::release_update);
    if (!started) return std::unexpected(std::move(started.error()));
    // The updated stack runs; failing to remember it is said on the error stream, not a failed update.
    if (*started)
        std::fprintf(stderr, "[start] %s %s\n", (*started)->said.c_str(), (*started)->detail.value_or("").c_str());
    return {};
}

}  // namespace

void set_release_update_shell(app::App& app, ReleaseUpdateShell shell) {
    // Registered on the first call only; later calls replace the callbacks in the same slot.
    if (!app.state<ReleaseUpdateShellSlot>()) app.manage(std::make_shared<ReleaseUpdateShellSlot>());
    app.state<ReleaseUpdateShellSlot>()->shell.set(std::move(shell));
}

// Before any registration the answer holds only empty operations, which is why callers test an
// operation before they call it.
ReleaseUpdateShell release_update_shell(app::App& app) {
    if (auto slot = app.state<ReleaseUpdateShellSlot>()) return slot->shell.get();
    return {};
}

std::string update_step_text(const std::filesystem::path& root, int code) {
    switch (code) {
    case static_cast<int>(UpdateStep::back_up):
        return "Backing up Zephlin's database.";
    case static_cast<int>(UpdateStep::download):
        return "Downloading Zephlin " + installation::target_release().tag + ".";
    case static_cast<int>(UpdateStep::install):
        return "Installing Zephlin " + installation::target_release().tag + ".";
    case static_cast<int>(UpdateStep::start):
        // Uses the marker and not the target release, since the root may hold either version: with
        // old files put back, a marker of v0.3.1 gives "Starting Zephlin v0.3.1."
        if (auto marker = installation::read_deployment_marker(root)) return "Starting Zephlin " + marker->version + ".";
        return "Starting Zephlin.";
    case static_cast<int>(UpdateStep::restore):
        return "Putting Zephlin's database back.";
    default:
        return "Stopping Zephlin.";
    }
}

void set_running_stack(const UpdateContext& context) {
    auto& shell = state::shell_state(*context.app);
    // Taken here, so a caller must not already hold it.
    std::lock_guard lifecycle(shell.lifecycle);
    shell.running_stack.set(state::HeldStack{.root = context.root, .runtime = context.runtime});
}

const UpdateSteps& release_update_steps() {
    // Built on the first call, once even if several threads arrive together, so the returned
    // reference stays valid for later callers.
    static const UpdateSteps steps{.step_announce = announce,
                                   .step_stop = stop,
                                   .step_saved_database = saved_database,
                                   .step_back_up = back_up,
                                   .step_download = download,
                                   .step_install = install,
                                   .step_start = start_new,
                                   .step_put_database_back = put_database_back};
    return steps;
}

}  // namespace zephlin::release_update
