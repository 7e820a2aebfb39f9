/*
 * Plays the server side of a poll-and-result exchange: polls take scripted answers from a queue,
 * and results are logged and acknowledged with a bare 200. Handlers change the counters under the
 * inherited mutex and then signal, so a waiting test can recheck its condition. Both routes are
 * registered before the server starts.
 */
#include "testing/fake_host_server.h"

#include <httplib.h>

namespace zephlin::testing {

FakeHostServer::FakeHostServer() {
    http_.routes().Get("/api/host-access/desktop/next", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        record(request);
        ++poll_count_;
        int status = 200;
        std::string body = R"({"operations":[],"leaseMs":30000})";
        if (!polls_.empty()) {
            std::tie(status, body) = polls_.front();
            polls_.pop_front();
        }
        response.status = status;
        // An empty scripted body sends the status alone, without a content type.
        if (!body.empty()) response.set_content(body, "application/json");
        changed_.notify_all();
    });
    http_.routes().Post("/api/host-access/desktop/result", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        record(request);
        ++result_count_;
        response.status = 200;
        changed_.notify_all();
    });
    http_.start();
}

// Stopped here because the handlers use this class's queue and counters, which are destroyed
// before the base class is.
FakeHostServer::~FakeHostServer() { http_.stop(); }

std::string FakeHostServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeHostServer::queue_poll(int status, std::string body) {
    std::lock_guard lock(mutex_);
    polls_.emplace_back(status, std::move(body));
}

void FakeHostServer::queue_operations(const std::vector<std::string>& operations) {
    std::string body = R"({"operations":[)";
    // The texts go in unchecked, so each must be valid JSON: A and B give [A,B], and an empty list
    // gives the same body as an unscripted poll.
    for (std::size_t i = 0; i < operations.size(); ++i) body += (i ? "," : "") + operations[i];
    queue_poll(200, body + R"(],"leaseMs":30000})");
}

std::vector<std::string> FakeHostServer::results() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> bodies;
    // Polls share this log, so the method tells the results apart.
    for (const auto& request : requests_)
        if (request.method == "POST") bodies.push_back(request.body);
    return bodies;
}

std::size_t FakeHostServer::polls() const {
    std::lock_guard lock(mutex_);
    return poll_count_;
}

bool FakeHostServer::wait_for_results(std::size_t count, std::chrono::milliseconds limit) const {
    // Counts run from construction, so waiting for one more result after two means passing 3.
    return wait_until(limit, [&] { return result_count_ >= count; });
}

bool FakeHostServer::wait_for_polls(std::size_t count, std::chrono::milliseconds limit) const {
    return wait_until(limit, [&] { return poll_count_ >= count; });
}

}  // namespace zephlin::testing
