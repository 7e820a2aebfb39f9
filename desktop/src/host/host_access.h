#pragma once
// Local folder access for a running stack: the broker that carries out the Bots' approved host
// operations, and the connection watch started with it.
//
// STAND-IN until the host-access broker lands: there is no broker, so nothing is ever started or
// stopped; `resume_host_access` only records the held root, the part of it the shell relies on,
// and `start_host_access` hands out an idle handle.

#include "commands/engine_runtime.h"
#include "platform/app/app.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

// What a broker is started with. The limits go to each sandbox container (`--memory`, `--cpus`,
// `--pids-limit`), the time-out and cap to each sandboxed command.
struct HostAccessSettings {
    engine::ContainerRuntime runtime;
    std::string base_url;  // the stack's server, "http://127.0.0.1:<port>"
    std::string host_token;
    std::string sandbox_image;
    std::vector<std::filesystem::path> folders;
    std::string memory_limit = "512m";
    std::string cpu_limit = "1";
    std::string process_limit = "128";
    std::chrono::milliseconds settle = std::chrono::seconds(1);
    std::chrono::milliseconds command_timeout = std::chrono::seconds(30);
    std::size_t output_cap = 65536;
};

// Starts the broker; its failure text when it cannot. `app` shows its approval dialogs. Stand-in:
// an idle handle.
std::expected<std::shared_ptr<HostAccess>, std::string> start_host_access(app::App& app,
                                                                          const HostAccessSettings& settings);

// Removes the sandbox containers the broker started; the error text on failure. Stand-in: none
// were started.
std::expected<void, std::string> remove_host_containers(HostAccess& handle);

// Stops the broker loop of the handle and removes its containers. Stand-in: nothing to stop.
void stop_host_access(HostAccess& handle);

}  // namespace zephlin::host
