#pragma once
// The local work a stack's run leaves on this computer besides its containers: the host-access
// broker with its sandbox containers, and the host processes recorded for the root. Stops, the
// quit clean-up and the start's clean-up of the last run all stop it the same way.
//
// `stop_local_work` removes the broker's containers and then stops and drops the broker (a failed
// removal keeps the handle, so a later Stop can try again), then stops the processes recorded for
// the held root, or for `root` when none is held, whatever the broker step gave. Only when both
// succeed is the held root emptied. Failures:
//   broker only     "Zephlin could not stop a folder operation." with the removal's text as detail
//   processes only  their Problem unchanged
//   both            "Zephlin could not finish stopping its work." with the removal's text, a line
//                   feed and the processes' Problem as one text
// Callers hold the lifecycle lock; this takes the host-access and held-root slot locks in turn.
//
// `resume_host_access` is the other way in: it starts the broker and the connection watch for a
// stack this run finds running but did not start.

#include "commands/engine_runtime.h"
#include "commands/problem.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zephlin::app {
class App;
}
namespace zephlin::host {
class HostAccess;
}
namespace zephlin::state {
class Shell;
}

namespace zephlin::start {

inline constexpr std::string_view folder_operation_sentence = "Zephlin could not stop a folder operation.";
inline constexpr std::string_view stopping_work_sentence = "Zephlin could not finish stopping its work.";

// The two stops, replaceable so tests can make either fail.
struct LocalWorkSteps {
    std::function<std::expected<void, std::string>(host::HostAccess&)> remove_host_containers;
    std::function<std::expected<std::size_t, commands::Problem>(const std::filesystem::path&)> stop_host_processes;
};
LocalWorkSteps default_local_work_steps();

// The number of host processes stopped.
std::expected<std::size_t, commands::Problem> stop_local_work(state::Shell& shell, const std::filesystem::path& root,
                                                              const LocalWorkSteps& steps = default_local_work_steps());

// For a stack this run did not start, shown by the window: records the running stack and the held
// root, reads the host token from the server container, starts folder access and the connection
// watch. Trouble goes to standard error with the "[show] " prefix; never fails its caller.
void resume_host_access(app::App& app, state::Shell& shell, const std::filesystem::path& root,
                        const engine::ContainerRuntime& runtime, std::uint16_t server_port);

}  // namespace zephlin::start
