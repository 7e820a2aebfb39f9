#pragma once
// A fake of the stack server's host-access side for tests: an HTTP server on 127.0.0.1 (ephemeral
// port) that answers GET /api/host-access/desktop/next from a scripted queue (once it is used up,
// an empty poll answer) and takes POST /api/host-access/desktop/result, logging every request with
// its headers and body.
//
// The server runs from construction to destruction; the destructor stops it and joins its thread.

#include "testing/loopback_server.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace zephlin::testing {

class FakeHostServer : public RecordingServer {
public:
    FakeHostServer();
    ~FakeHostServer();

    std::string base_url() const;  // http://127.0.0.1:PORT

    // The next poll answers this status and body.
    void queue_poll(int status, std::string body);
    // The next poll answers 200 with these operations (JSON texts) and a lease.
    void queue_operations(const std::vector<std::string>& operations);

    // The bodies of the result posts, in order.
    std::vector<std::string> results() const;
    std::size_t polls() const;
    // Waits until at least `count` results (or polls) have arrived; false when `limit` passed first.
    bool wait_for_results(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds{20}) const;
    bool wait_for_polls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds{20}) const;

private:
    std::deque<std::pair<int, std::string>> polls_;
    std::size_t poll_count_ = 0;
    std::size_t result_count_ = 0;
};

}  // namespace zephlin::testing
