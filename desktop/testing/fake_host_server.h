#pragma once
// A fake of the stack server's host-access side for tests: an HTTP server on 127.0.0.1 (ephemeral
// port) that answers GET /api/host-access/desktop/next from a scripted queue (once it is used up,
// an empty poll answer) and takes POST /api/host-access/desktop/result, logging every request with
// its headers and body.
//
// The server runs from construction to destruction; the destructor stops it and joins its thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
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
}

namespace zephlin::testing {

struct HostServerRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of a header; names compare without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

class FakeHostServer {
public:
    FakeHostServer();
    ~FakeHostServer();
    FakeHostServer(const FakeHostServer&) = delete;
    FakeHostServer& operator=(const FakeHostServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const;  // http://127.0.0.1:PORT

    // The next poll answers this status and body.
    void queue_poll(int status, std::string body);
    // The next poll answers 200 with these operations (JSON texts) and a lease.
    void queue_operations(const std::vector<std::string>& operations);

    std::vector<HostServerRequest> requests() const;
    // The bodies of the result posts, in order.
    std::vector<std::string> results() const;
    std::size_t polls() const;
    // Waits until at least `count` results (or polls) have arrived; false when `limit` passed first.
    bool wait_for_results(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds{20}) const;
    bool wait_for_polls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds{20}) const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<HostServerRequest> requests_;
    std::deque<std::pair<int, std::string>> polls_;
    std::size_t poll_count_ = 0;
    std::size_t result_count_ = 0;
};

}  // namespace zephlin::testing
