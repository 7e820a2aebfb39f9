#pragma once
// The connection watch of a running stack: every 2 s it asks the stack's server whether the model
// provider or the local back end refused the stack's credentials, and hands such a failure to the
// window shell's connection refresh. It ends when the Stop counter moves past the value it was
// started with, or when no root is held; never because of a request error, of which it writes one
// "[watch] " line per streak. While a refresh it handed over is pending for its root, it asks
// nothing. Its own detached thread; requests go to 127.0.0.1 only, 1 s each, no redirects.

#include "commands/problem.h"
#include "platform/app/call.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zephlin::start {

// No failure (none), a refused connection, or the failure text of the request.
std::expected<std::optional<commands::ProblemConnection>, std::string> request_connection_status(
    std::uint16_t server_port, const std::string& host_token);

// The window shell's refresh: true when it was shown now or earlier for this root, false when it
// does not apply, or the failure text. Set by the shell at start-up.
using ConnectionRefresh = std::function<std::expected<bool, std::string>(
    app::App&, const std::filesystem::path& root, std::uint64_t stop_count, commands::ProblemConnection kind)>;
void set_connection_refresh(ConnectionRefresh refresh);

struct WatchJob {
    app::AppHandle app;
    std::filesystem::path root;
    std::string host_token;
    std::uint64_t generation = 0;  // the Stop counter at the start
    std::uint16_t server_port = 0;
    std::chrono::milliseconds pass_interval = std::chrono::seconds(2);
};

void watch_connection(WatchJob job);

// Starts one detached thread running the watch with its own copies of the values.
void spawn_connection_watch(app::AppHandle app, const std::filesystem::path& root, const std::string& host_token,
                            std::uint64_t stop_count, std::uint16_t server_port);

}  // namespace zephlin::start
