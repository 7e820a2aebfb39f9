/*
 * Runs an httplib server on a thread of its own and builds a request log and a server of fixed
 * answers on it. `start` binds on the calling thread, so `port()` is known when it returns, and it
 * returns only once the accept loop runs or has ended. Handlers run on the server's threads while
 * a test reads from its own, so logs and counters sit behind the owner's mutex.
 */
#include "testing/loopback_server.h"

#include "testing/header_names.h"

#include <httplib.h>

#include <stdexcept>

namespace zephlin::testing {

LoopbackHttpServer::LoopbackHttpServer(std::string address)
    : server_(std::make_unique<httplib::Server>()), address_(std::move(address)) {}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

void LoopbackHttpServer::start() {
    port_ = server_->bind_to_any_port(address_);
    if (port_ <= 0) throw std::runtime_error("a test server could not bind " + address_);
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        // Also set when the loop gives up at once, so the wait below cannot go on forever.
        ended_ = true;
    });
    // stop() only reaches a loop that is already running.
    while (!server_->is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds{1});
}

void LoopbackHttpServer::stop() {
    // Not joinable before `start` or after an earlier `stop`, so a second call returns here.
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_header_name(key, name)) return value;
    }
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    std::size_t count = 0;
    for (const auto& entry : headers) count += same_header_name(entry.first, name) ? 1 : 0;
    return count;
}

std::vector<RecordedRequest> RecordingServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void RecordingServer::record(const httplib::Request& request) {
    RecordedRequest entry{request.method, request.path, {}, request.body};
    for (const auto& [key, value] : request.headers) entry.headers.emplace_back(key, value);
    requests_.push_back(std::move(entry));
}

LoopbackServer::LoopbackServer(std::string address) : http_(std::move(address)) {
    http_.routes().Get(R"(.*)", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard guard(mutex_);
        // Counted before the status is looked up, so a path without an answer, which gets 404,
        // counts too.
        ++requests_[request.path];
        auto it = statuses_.find(request.path);
        response.status = it == statuses_.end() ? 404 : it->second;
        response.set_content("{}", "application/json");
    });
    http_.start();
}

LoopbackServer::~LoopbackServer() { http_.stop(); }

void LoopbackServer::answer(const std::string& path, int status) {
    std::lock_guard guard(mutex_);
    statuses_[path] = status;
}

int LoopbackServer::requests(const std::string& path) const {
    std::lock_guard guard(mutex_);
    auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
}

}  // namespace zephlin::testing
