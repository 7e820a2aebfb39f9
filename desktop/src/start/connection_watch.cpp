/*
 * Polls the local server for a failed sign-in of the model or intelligence connection and passes
 * it to a registered callback that shows it. `spawn_connection_watch` starts a detached thread
 * running `watch_connection`, which calls `request_connection_status` once a pass until the stack
 * is stopped. The callback is shared by all watches under a mutex; without one, failures are read
 * but nothing is shown. It can be set at any time, as each pass that finds a failure fetches it
 * anew.
 */
#include "start/connection_watch.h"

#include "platform/http/client.h"
#include "platform/http/download.h"
#include "platform/json/reader.h"
#include "state/shell.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>
#include <thread>

namespace zephlin::start {
namespace {

std::mutex refresh_mutex;
ConnectionRefresh connection_refresh;

void watch_line(const std::string& text) { std::fprintf(stderr, "[watch] %s\n", text.c_str()); }

// `{"connection":…,"code":…}` or `[connection, code]`, both texts required, no key twice.
std::optional<std::pair<std::string, std::string>> read_failure(const nlohmann::json& value) {
    // The array form is tried first; anything that is neither a pair of texts nor an object falls
    // through to nullopt.
    if (value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_string())
        return std::pair{value[0].get<std::string>(), value[1].get<std::string>()};
    // Exactly two members, so an object with an extra key is refused even when both expected ones
    // are there.
    if (!value.is_object() || value.size() != 2) return std::nullopt;
    auto connection = value.find("connection");
    auto code = value.find("code");
    if (connection == value.end() || code == value.end() || !connection->is_string() || !code->is_string())
        return std::nullopt;
    return std::pair{connection->get<std::string>(), code->get<std::string>()};
}

}  // namespace

// An empty optional means there is no failure to show, a value names the failed connection, and an
// error means the status could not be learned.
std::expected<std::optional<commands::ProblemConnection>, std::string> request_connection_status(
    std::uint16_t server_port, const std::string& host_token) {
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(server_port) + "/api/desktop/connection-failure";
    request.headers.add("x-zephlin-desktop-host-token", host_token);
    // The short limits also bound how long a stopped watch can linger in a request, since the stop
    // is noticed only between passes.
    request.timeout = std::chrono::seconds(1);
    request.connect_timeout = std::chrono::seconds(1);
    request.follow_redirects = false;
    request.max_response_bytes = 64 * 1024;
    auto response = http::send(request);
    if (!response) return std::unexpected("Connection status request failed: " + response.error());
    // A 404 counts as no failure, not as an error, so it is not logged.
    if (response->status == 404) return std::nullopt;
    if (response->status < 200 || response->status > 299) {
        auto status = http::status_with_reason(response->status);
        if (status == std::to_string(response->status)) status += " <unknown status code>";
        return std::unexpected("Connection status request returned HTTP " + status + ".");
    }
    auto body = json::parse_strict(response->body);
    if (!body) return std::unexpected(std::string("Connection status response was invalid."));
    if (body->is_null()) return std::nullopt;
    auto failure = read_failure(*body);
    if (!failure) return std::unexpected(std::string("Connection status response was invalid."));
    // Connection and code must match as a pair: `model` with `intelligence_authentication_failed`
    // ends in the unsupported error.
    if (failure->first == "model" && failure->second == "provider_authentication_failed")
        return commands::ProblemConnection::model;
    if (failure->first == "intelligence" && failure->second == "intelligence_authentication_failed")
        return commands::ProblemConnection::intelligence;
    return std::unexpected(std::string("Connection status response contained an unsupported failure."));
}

void set_connection_refresh(ConnectionRefresh refresh) {
    std::lock_guard guard(refresh_mutex);
    connection_refresh = std::move(refresh);
}

void watch_connection(WatchJob job) {
    auto& shell = state::shell_state(*job.app);
    bool refresh_shown = false;
    bool error_logged = false;
    for (;;) {
        std::this_thread::sleep_for(job.pass_interval);
        // Checked after the sleep, so a stop during the wait ends the watch before another request
        // goes out. Any change of the counter ends it, which keeps an old watch from running on
        // beside a newer start.
        if (shell.stop_counter.load() != job.generation) return;
        if (!shell.held_root.get()) return;
        // While a shown refresh still has its root mark, the server is not asked; once the mark is
        // gone, polling resumes and the same failure can be shown again.
        if (refresh_shown && state::has_root_mark(shell, job.root)) continue;
        auto status = request_connection_status(job.server_port, job.host_token);
        if (!status) {
            // Repeated request errors give one line, and a pass that reports no failure allows the
            // next line.
            if (!error_logged) watch_line(status.error());
            error_logged = true;
            refresh_shown = false;
        } else if (!*status) {
            error_logged = false;
            refresh_shown = false;
        } else {
            ConnectionRefresh refresh;
            {
                // The callback is copied under the lock and called outside it, so it may take long
                // or call `set_connection_refresh` without a deadlock.
                std::lock_guard guard(refresh_mutex);
                refresh = connection_refresh;
            }
            // Without a callback the result is false, so the next pass asks again.
            auto shown = refresh ? refresh(*job.app, job.root, job.generation, **status)
                                 : std::expected<bool, std::string>(false);
            if (!shown) {
                watch_line("could not show connection refresh: " + shown.error());
                refresh_shown = false;
            } else {
                refresh_shown = *shown;
            }
        }
    }
}

void spawn_connection_watch(app::AppHandle app, const std::filesystem::path& root, const std::string& host_token,
                            std::uint64_t stop_count, std::uint16_t server_port) {
    // Nothing joins this thread; it ends through the two returns in `watch_connection`.
    std::thread(watch_connection, WatchJob{.app = std::move(app),
                                           .root = root,
                                           .host_token = host_token,
                                           .generation = stop_count,
                                           .server_port = server_port})
        .detach();
}

}  // namespace zephlin::start
