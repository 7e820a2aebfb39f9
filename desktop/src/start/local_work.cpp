/*
 * Ends the work a stack has on the host, its folder access broker and recorded processes, and
 * takes up access and the connection watch again for a stack that is already running. Both
 * directions go through the shell's slots for the broker and the held root. stop_local_work
 * empties them as its steps succeed; resume_host_access fills them only when no stack or root is
 * held.
 */
#include "start/local_work.h"

#include "host/host_access.h"
#include "stack/host_processes.h"
#include "stack/probes.h"
#include "start/connection_watch.h"
#include "start/start_checks.h"
#include "state/shell.h"

#include <memory>
#include <optional>
#include <utility>

namespace zephlin::start {

LocalWorkSteps default_local_work_steps() {
    return {.remove_host_containers = host::remove_host_containers,
            .stop_host_processes = stack::stop_recorded_host_processes};
}

// Both steps run even if the first fails. The held root is cleared only when both succeed, so a
// later try still finds the same folder.
std::expected<std::size_t, commands::Problem> stop_local_work(state::Shell& shell, const std::filesystem::path& root,
                                                              const LocalWorkSteps& steps) {
    std::optional<std::string> broker_failure;
    std::shared_ptr<host::HostAccess> stopped;
    {
        auto handle = shell.host_access.lock();
        if (*handle) {
            if (auto removed = steps.remove_host_containers(**handle); !removed) {
                broker_failure = removed.error();
            } else {
                // Reached only once the containers are gone. After a failed removal the broker
                // stays in its slot for the next try.
                host::stop_host_access(**handle);
                stopped = std::move(*handle);
                handle->reset();
            }
        }
    }
    // Dropped outside the slot lock: the broker's own drop may wait for its loop.
    stopped.reset();

    // A held root wins over the argument.
    const std::filesystem::path target = shell.held_root.get().value_or(root);
    auto processes = steps.stop_host_processes(target);

    if (!broker_failure && processes) {
        shell.held_root.set(std::nullopt);
        return *processes;
    }
    if (broker_failure && processes) return std::unexpected(commands::make_problem_with_detail(
                                          std::string(folder_operation_sentence), *broker_failure));
    if (!broker_failure) return std::unexpected(processes.error());
    // Both steps failed, so the detail carries both texts, the broker's first.
    return std::unexpected(commands::make_problem_with_detail(
        std::string(stopping_work_sentence), *broker_failure + "\n" + commands::describe_problem(processes.error())));
}

void resume_host_access(app::App& app, state::Shell& shell, const std::filesystem::path& root,
                        const engine::ContainerRuntime& runtime, std::uint16_t server_port) {
    {
        // Both slots stay locked from the check to the assignment, so two callers cannot both
        // claim the stack.
        auto held = shell.held_root.lock();
        auto running = shell.running_stack.lock();
        if (*running || *held) return;
        *running = state::HeldStack{.root = root, .runtime = runtime};
        *held = root;
    }
    auto token = stack::read_server_host_token(runtime, root);
    if (!token) {
        host::write_host_line("[show] could not read the server's host token, so local folder access and the "
                              "connection watcher are off until Start: " +
                              token.error());
        return;
    }
    // The read worked but found no token, which is told apart from a failed read above. The stack
    // stays held either way.
    if (!*token) {
        host::write_host_line("[show] the server was given no host token: local folder access and the connection "
                              "watcher are off until Start");
        return;
    }
    auto access = start_local_folder_access(app, root, server_port, runtime, **token);
    if (access) {
        std::shared_ptr<host::HostAccess> earlier;
        {
            auto slot = shell.host_access.lock();
            earlier = std::exchange(*slot, std::move(*access));
        }
        // Stopped outside the slot lock: the stop runs engine commands.
        if (earlier) host::stop_host_access(*earlier);
    } else {
        // Failed folder access is only logged; the watch below starts regardless.
        host::write_host_line("[show] " + commands::describe_problem(access.error()));
    }
    // The watch gets the counter as it is now, so the next Stop ends it.
    spawn_connection_watch(app.handle(), root, **token, shell.stop_counter.load(), server_port);
}

}  // namespace zephlin::start
