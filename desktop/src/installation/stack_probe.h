#pragma once
// Whether an installation's stack answers, and the wait until a started one does.
//
// `find_running_stack` answers a stack only when all of these hold, in this order (the first that
// does not ends the probe, and every error along the way means "not running"): the root holds no
// previous-version folder (an update did not finish); its deployment marker reads; its server
// answers `/api/capabilities` on the server port (127.0.0.1, 2 s) with a 2xx status; an answering
// engine is at hand (the caller's runtime, else the one detection finds); compose shows both ports
// published by the `server` service; the app answers `/` on the app port (127.0.0.1, then [::1],
// 3 s each). The result names the address that answered.
//
// `health_wait` is the last stage of a start: it waits up to 180 s for the server's and then the
// app's `/health` (3 s per request and address, 750 ms between passes), and leaves at the first
// pass that finds the start generation moved on. Its failure texts, without a final period: "the
// API is answering, but the app is not answering on port <app>" or "the API is not answering on
// port <server>"; a caller tells a cancelled wait apart by its own ticket.
//
// `last_root_answers` (the Recorder host's light check): the root's app answers
// `/api/capabilities` on the app port within 750 ms per address; `last_root_stack` is the full probe
// of that root. Both answer "no" without a root or with unreadable ports.
//
// All of them block (HTTP, engine commands) and hold no lock: callers run them on a blocking thread
// and release the shell's slot locks before calling.

#include "commands/engine_runtime.h"
#include "stack/ports.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zephlin::app {
class App;
}
namespace zephlin::commands {
struct EngineStatus;
}

namespace zephlin::installation {

inline constexpr auto health_wait_limit = std::chrono::seconds(180);

// A stack that answers: the app's loopback address ("http://127.0.0.1:<port>" or
// "http://[::1]:<port>", no final slash) and the runtime it runs under.
struct RunningStack {
    std::string app_url;
    engine::ContainerRuntime runtime;

    bool operator==(const RunningStack&) const = default;
};

// How the probe finds an engine when the caller gives none.
using EngineDetection = std::function<commands::EngineStatus()>;

std::optional<RunningStack> find_running_stack(const std::optional<engine::ContainerRuntime>& runtime,
                                               const std::filesystem::path& root, std::uint16_t app_port,
                                               std::uint16_t server_port);
// The same with the engine detection given (tests, or a caller that already holds a status).
std::optional<RunningStack> find_running_stack(const std::optional<engine::ContainerRuntime>& runtime,
                                               const std::filesystem::path& root, std::uint16_t app_port,
                                               std::uint16_t server_port, const EngineDetection& detect);

// The wait of a start whose ticket holds `generation`; ports in the order server, app.
// Waits `health_wait_limit`, or the limit a test set; a set `abandoned` ends it at the next pass
// (a start whose bring-up failed after its wait began).
std::expected<void, std::string> health_wait(app::App& app, std::uint64_t generation, std::uint16_t server_port,
                                             std::uint16_t app_port, const std::atomic<bool>* abandoned = nullptr);
// Tests shorten the start's wait instead of spending its 180 s; nullopt puts the limit back.
void set_health_wait_limit_for_testing(std::optional<std::chrono::milliseconds> limit);
std::expected<void, std::string> health_wait(const std::atomic<std::uint64_t>& start_generation,
                                             std::uint64_t generation, std::uint16_t server_port,
                                             std::uint16_t app_port,
                                             std::chrono::milliseconds limit = health_wait_limit,
                                             const std::atomic<bool>* abandoned = nullptr);

bool last_root_answers(const std::optional<std::filesystem::path>& root);
// The name the shell's native-host start-up calls `last_root_answers` by.
inline bool quick_stack_probe(const std::optional<std::filesystem::path>& root) { return last_root_answers(root); }
std::optional<RunningStack> last_root_stack(const std::optional<std::filesystem::path>& root);

}  // namespace zephlin::installation
