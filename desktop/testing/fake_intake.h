#pragma once
// A fake telemetry intake for tests: an HTTP server on 127.0.0.1 (ephemeral port) that logs every
// request (method, path, headers, body) and answers scripted statuses, and a loopback port on
// which nothing listens.
//
// The server runs from construction to destruction; the destructor releases held answers, stops
// the server and joins its thread, so a test never leaves it behind.

#include "testing/loopback_server.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace zephlin::testing {

class FakeIntake : public RecordingServer {
public:
    FakeIntake();
    ~FakeIntake();

    // http://127.0.0.1:PORT/ingest
    std::string url() const;

    // Statuses for the next requests, in order; once used up, `fallback` (200 unless set).
    void script(std::vector<int> statuses);
    void set_fallback(int status);

    // While held, each request waits (logged, unanswered) until `release_answers` or `limit`.
    void hold_answers(std::chrono::milliseconds limit = std::chrono::milliseconds{2500});
    void release_answers();

    std::size_t request_count() const;
    // Waits until at least `count` requests have arrived; false when `limit` passed first.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds{10}) const;

private:
    std::deque<int> script_;
    int fallback_ = 200;
    bool holding_ = false;
    std::chrono::milliseconds hold_limit_{2500};
};

// A port on 127.0.0.1 that is bound but never listens, so connecting to it is refused; the port
// stays reserved (no other test can take it) until destruction.
class ClosedLoopbackPort {
public:
    ClosedLoopbackPort();
    ~ClosedLoopbackPort();
    ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
    ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;

    int port() const { return port_; }
    std::string url() const;  // http://127.0.0.1:PORT/ingest

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace zephlin::testing
