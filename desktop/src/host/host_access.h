#pragma once
// Local folder access for a running stack: the broker that carries out the Bots' approved host
// operations, and the connection watch started with it.
//
// STAND-IN until the host-access broker lands: there is no broker, so nothing is ever started or
// stopped; `resume_host_access` only records the held root, the part of it the shell relies on,
// and `start_host_access` hands out an idle handle.

#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "platform/app/app.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace zephlin::state {
class Shell;
}

namespace zephlin::host {

// The running broker of one stack. Dropping the last handle stops it, so the broker's loop and
// containers never outlive the state that owns them.
class HostAccess {
public:
    HostAccess() = default;
    HostAccess(const HostAccess&) = delete;
    HostAccess& operator=(const HostAccess&) = delete;
    ~HostAccess();
};

// Restarts local folder access and the connection watch for the stack at `root` with the host token
// its server was given, and sets the held root. Never fails its caller; trouble goes to standard
// error with the "[show] " prefix. Stand-in: sets the held root only.
void resume_host_access(app::App& app, state::Shell& shell, const std::filesystem::path& root,
                        const engine::ContainerRuntime& runtime, std::uint16_t server_port);

// Starts the broker for the stack at `root`, whose server listens on `server_port` and was given
// `host_token`. Stand-in: an idle handle.
std::expected<std::shared_ptr<HostAccess>, commands::Problem> start_host_access(
    app::App& app, const std::filesystem::path& root, std::uint16_t server_port,
    const engine::ContainerRuntime& runtime, const std::string& host_token);

// Removes the sandbox containers the broker started; the error text on failure. Stand-in: none
// were started.
std::expected<void, std::string> remove_host_containers(HostAccess& handle);

// Stops the broker loop of the handle and removes its containers. Stand-in: nothing to stop.
void stop_host_access(HostAccess& handle);

}  // namespace zephlin::host
