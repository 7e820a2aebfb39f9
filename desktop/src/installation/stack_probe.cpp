/*
 * Finds out whether an installation's stack is running and waits for a started one to answer.
 * find_running_stack goes from file checks through an HTTP request to the engine and gives up at
 * the first check that fails. health_wait turns the outcome of the shared wait into a result with
 * the start's own texts. The last_root functions read the ports from a root first, then make
 * either one light request or the full probe. The only state kept here is the wait limit a test
 * may set.
 */
#include "installation/stack_probe.h"

#include "commands/records.h"
#include "engine/detection.h"
#include "installation/previous_version.h"
#include "installation/release_files.h"
#include "platform/http/client.h"
#include "stack/probes.h"
#include "state/shell.h"

#include <array>

namespace zephlin::installation {
namespace {

constexpr auto capabilities_timeout = std::chrono::milliseconds(2000);
constexpr auto quick_probe_timeout = std::chrono::milliseconds(750);

bool server_has_capabilities(std::uint16_t server_port) {
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(server_port) + "/api/capabilities";
    request.timeout = capabilities_timeout;
    request.connect_timeout = capabilities_timeout;
    request.max_response_bytes = std::nullopt;
    // The answer's body is not looked at.
    request.sink = [](std::string_view) -> std::expected<void, std::string> { return {}; };
    auto response = http::send(request);
    // A request that could not be sent counts the same as a status outside 200 to 299: the server
    // is not there.
    return response && response->status >= 200 && response->status <= 299;
}

}  // namespace

std::optional<RunningStack> find_running_stack(const std::optional<engine::ContainerRuntime>& runtime,
                                               const std::filesystem::path& root, std::uint16_t app_port,
                                               std::uint16_t server_port) {
    return find_running_stack(runtime, root, app_port, server_port, engine::probe_both_engines);
}

std::optional<RunningStack> find_running_stack(const std::optional<engine::ContainerRuntime>& runtime,
                                               const std::filesystem::path& root, std::uint16_t app_port,
                                               std::uint16_t server_port, const EngineDetection& detect) {
    // The two file checks come first because they are cheap. A root that fails them costs neither
    // a request of up to 2 s nor an engine command.
    if (has_previous_version(root)) return std::nullopt;
    if (!read_deployment_marker(root)) return std::nullopt;
    if (!server_has_capabilities(server_port)) return std::nullopt;

    std::optional<engine::ContainerRuntime> engine = runtime;
    if (!engine) {
        // Detection runs only when the caller gave no runtime, and only after the server has
        // answered.
        const auto status = detect();
        // All three are needed: an engine that responds but has no address cannot be asked about
        // its ports.
        if (!status.responding || !status.engine || !status.address) return std::nullopt;
        engine = status.address;
    }
    const std::array<std::uint16_t, 2> ports = {server_port, app_port};
    auto published = stack::service_ports(*engine, root, ports);
    // Both a failed query and an answer of no end the probe. Without this step another program
    // answering on these ports could be taken for this root's stack.
    if (!published || !*published) return std::nullopt;
    auto app_url = stack::find_app_url(app_port);
    if (!app_url) return std::nullopt;
    return RunningStack{std::move(*app_url), std::move(*engine)};
}

namespace {
// A negative value means that no test limit is set, so 0 remains usable as a limit. It is atomic
// because a wait may read it on another thread than the one that sets it.
std::atomic<std::int64_t> test_wait_limit_ms{-1};
}

void set_health_wait_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
    test_wait_limit_ms.store(limit ? limit->count() : -1);
}

std::expected<void, std::string> health_wait(app::App& app, std::uint64_t generation, std::uint16_t server_port,
                                             std::uint16_t app_port, const std::atomic<bool>* abandoned) {
    // Read once, so the value that is tested is also the value that is used.
    const auto test_limit = test_wait_limit_ms.load();
    const auto limit = test_limit >= 0 ? std::chrono::milliseconds(test_limit)
                                       : std::chrono::milliseconds(health_wait_limit);
    // Passes the shell's live counter by reference rather than its current value, so the wait can
    // notice a newer start.
    return health_wait(state::shell_state(app).start_generation, generation, server_port, app_port, limit, abandoned);
}

std::expected<void, std::string> health_wait(const std::atomic<std::uint64_t>& start_generation,
                                             std::uint64_t generation, std::uint16_t server_port,
                                             std::uint16_t app_port, std::chrono::milliseconds limit,
                                             const std::atomic<bool>* abandoned) {
    // The start's own texts: they become the first line of the start failure's detail, so they end
    // without a period (the stack probe's texts keep theirs).
    switch (stack::wait_stack_health(server_port, app_port, limit, start_generation, generation, abandoned)) {
    case stack::HealthOutcome::healthy: return {};
    case stack::HealthOutcome::api_only:
        return std::unexpected("the API is answering, but the app is not answering on port " + std::to_string(app_port));
    // Leaves the switch for the return at the end, which gives the text for a server that never
    // answered.
    case stack::HealthOutcome::silent: break;
    }
    return std::unexpected("the API is not answering on port " + std::to_string(server_port));
}

// Asks the app port alone and does not look at the marker, the engine or the published ports, so a
// yes here says less than a result of last_root_stack.
bool last_root_answers(const std::optional<std::filesystem::path>& root) {
    if (!root) return false;
    auto ports = stack::read_ports(*root);
    if (!ports) return false;
    return stack::probe_loopback_url(ports->app, "/api/capabilities", quick_probe_timeout).has_value();
}

std::optional<RunningStack> last_root_stack(const std::optional<std::filesystem::path>& root) {
    if (!root) return std::nullopt;
    auto ports = stack::read_ports(*root);
    if (!ports) return std::nullopt;
    // The ports go in as app, then server, the reverse of health_wait. Both are plain 16-bit
    // numbers, so the compiler would not notice a swap.
    return find_running_stack(std::nullopt, *root, ports->app, ports->server);
}

}  // namespace zephlin::installation
