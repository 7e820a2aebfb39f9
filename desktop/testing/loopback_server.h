#pragma once
// Test support (tests and benchmarks): small HTTP servers on a loopback address and an ephemeral
// port. Each runs from construction to destruction; the destructor stops it and joins its thread,
// so no test leaves a server behind.
// - `LoopbackHttpServer` is the running part, with the routes its owner adds before `start`.
// - `RecordingServer` logs every request it takes (method, path, headers, body), for the fakes
//   built on it (testing/fake_intake.h, testing/fake_host_server.h).
// - `LoopbackServer` stands in for the stack's server or app: it answers GET paths with fixed
//   statuses and counts the requests per path.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace zephlin::testing {

class LoopbackHttpServer {
public:
    // `address` is "127.0.0.1" or "::1".
    explicit LoopbackHttpServer(std::string address = "127.0.0.1");
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Where the owner adds its routes and settings, before `start`.
    httplib::Server& routes() { return *server_; }
    // Binds an ephemeral port and serves on a thread of its own until `stop`; throws
    // std::runtime_error when the address cannot be bound.
    void start();
    // Stops serving and joins the thread (once; the destructor does it too). An owner whose routes
    // use its own members calls it first in its own destructor, before those members go.
    void stop();
    int port() const { return port_; }

private:
    std::unique_ptr<httplib::Server> server_;
    std::string address_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    int port_ = 0;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    // The first value of a header; names compare without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

class RecordingServer {
public:
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    int port() const { return http_.port(); }
    std::vector<RecordedRequest> requests() const;

protected:
    RecordingServer() = default;
    ~RecordingServer() = default;

    // Logs `request`; the caller holds `mutex_`, and wakes `changed_` once its state is updated.
    void record(const httplib::Request& request);
    // Waits until `done()` (checked under `mutex_`) holds; false when `limit` passed first.
    template <class Done>
    bool wait_until(std::chrono::milliseconds limit, Done done) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, done);
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedRequest> requests_;
    // Last, so that it stops before the rest goes; the fakes built on it stop it first.
    LoopbackHttpServer http_;
};

class LoopbackServer {
public:
    // `address` is "127.0.0.1" or "::1".
    explicit LoopbackServer(std::string address = "127.0.0.1");
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return static_cast<std::uint16_t>(http_.port()); }
    void answer(const std::string& path, int status);
    int requests(const std::string& path) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, int> statuses_;
    std::map<std::string, int> requests_;
    LoopbackHttpServer http_;
};

}  // namespace zephlin::testing
