#pragma once
// Read-only questions about an installation's stack: the host ports its containers publish,
// whether the server service publishes given ports, the host token the running server was started
// with, whether local ports have become free, and whether the server and app answer over HTTP on
// the loopback addresses (127.0.0.1 first, then [::1]).
//
// Every wait is bounded: 300 ms per connection attempt in `wait_ports_free`, the caller's time-out
// per HTTP request, 750 ms between the passes of `probe_stack_health` (whose deadline is compared
// at the start of each pass, so it may end up to one pass late). `probe_stack_health` reads the
// start generation at the start of every pass and leaves as soon as it differs from the ticket's.
// Nothing persists between calls; no lock is taken; all of it blocks.

#include "commands/engine_runtime.h"
#include "commands/problem.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace zephlin::stack {

inline constexpr auto probe_request_timeout = std::chrono::milliseconds(3000);
inline constexpr auto health_pass_interval = std::chrono::milliseconds(750);

// Host ports of compose's `{{.Ports}}` text ("0.0.0.0:3001->3001/tcp, [::]:3001->3001/tcp").
std::set<std::uint16_t> parse_published_ports(std::string_view text);
// Lines of "service<TAB>ports": true when `ports` is not empty and the `server` lines publish all.
bool server_publishes_ports(std::string_view text, std::span<const std::uint16_t> ports);
// The value of ZEPHLIN_DESKTOP_HOST_TOKEN in a container's `{{json .Config.Env}}`; none when absent
// or blank.
std::expected<std::optional<std::string>, std::string> host_token_from_env_json(std::string_view bytes);

// Never fails: a compose that cannot run gives the empty set.
std::set<std::uint16_t> published_ports(const engine::ContainerRuntime& runtime, const std::filesystem::path& root);
std::expected<bool, commands::Problem> service_ports(const engine::ContainerRuntime& runtime,
                                                     const std::filesystem::path& root,
                                                     std::span<const std::uint16_t> ports);
std::expected<std::optional<std::string>, std::string> read_server_host_token(const engine::ContainerRuntime& runtime,
                                                                              const std::filesystem::path& root);

// Returns once no port accepts a connection on either loopback address, or at the limit.
void wait_ports_free(std::span<const std::uint16_t> ports, std::chrono::milliseconds limit);

// "http://127.0.0.1:<port>" or "http://[::1]:<port>" for the first that answers GET `path` with a
// 2xx status within `timeout`; none otherwise.
std::optional<std::string> probe_loopback_url(std::uint16_t port, std::string_view path,
                                              std::chrono::milliseconds timeout);
std::optional<std::string> probe_loopback_path(std::uint16_t port, std::string_view path);
std::optional<std::string> find_app_url(std::uint16_t port);

// The passes of a health wait: every 750 ms "/health" on the API port and then the app port, until
// both answer, the limit passes, the generation moves on from `ticket` or `abandoned` (when given)
// is set. The outcome names what the last pass found; callers word it themselves.
enum class HealthOutcome { healthy, api_only, silent };
HealthOutcome wait_stack_health(std::uint16_t api_port, std::uint16_t app_port, std::chrono::milliseconds limit,
                                const std::atomic<std::uint64_t>& start_generation, std::uint64_t ticket,
                                const std::atomic<bool>* abandoned = nullptr);

// Success once the API port and then the app port answer "/health". Failures: "the API is
// answering, but the app is not answering on port <app>." or "the API is not answering on port
// <api>." (also when the generation moved on; the caller tells the two apart by its ticket).
std::expected<void, std::string> probe_stack_health(std::uint16_t api_port, std::uint16_t app_port,
                                                    std::chrono::milliseconds limit,
                                                    const std::atomic<std::uint64_t>& start_generation,
                                                    std::uint64_t ticket);

}  // namespace zephlin::stack
