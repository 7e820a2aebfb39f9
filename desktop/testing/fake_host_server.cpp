#include "testing/fake_host_server.h"

#include <httplib.h>

#include <strings.h>

namespace zephlin::testing {

std::optional<std::string> HostServerRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    }
    return std::nullopt;
}

FakeHostServer::FakeHostServer() : server_(std::make_unique<httplib::Server>()) {
    auto log = [this](const httplib::Request& request) {
        HostServerRequest entry{request.method, request.path, {}, request.body};
        for (const auto& [key, value] : request.headers) entry.headers.emplace_back(key, value);
        requests_.push_back(std::move(entry));
    };
    server_->Get("/api/host-access/desktop/next", [this, log](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        log(request);
        ++poll_count_;
        int status = 200;
        std::string body = R"({"operations":[],"leaseMs":30000})";
        if (!polls_.empty()) {
            std::tie(status, body) = polls_.front();
            polls_.pop_front();
        }
        response.status = status;
        if (!body.empty()) response.set_content(body, "application/json");
        changed_.notify_all();
    });
    server_->Post("/api/host-access/desktop/result", [this, log](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        log(request);
        ++result_count_;
        response.status = 200;
        changed_.notify_all();
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
}

FakeHostServer::~FakeHostServer() {
    server_->stop();
    thread_.join();
}

std::string FakeHostServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHostServer::queue_poll(int status, std::string body) {
    std::lock_guard lock(mutex_);
    polls_.emplace_back(status, std::move(body));
}

void FakeHostServer::queue_operations(const std::vector<std::string>& operations) {
    std::string body = R"({"operations":[)";
    for (std::size_t i = 0; i < operations.size(); ++i) body += (i ? "," : "") + operations[i];
    queue_poll(200, body + R"(],"leaseMs":30000})");
}

std::vector<HostServerRequest> FakeHostServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeHostServer::results() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> bodies;
    for (const auto& request : requests_)
        if (request.method == "POST") bodies.push_back(request.body);
    return bodies;
}

std::size_t FakeHostServer::polls() const {
    std::lock_guard lock(mutex_);
    return poll_count_;
}

bool FakeHostServer::wait_for_results(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return result_count_ >= count; });
}

bool FakeHostServer::wait_for_polls(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return poll_count_ >= count; });
}

}  // namespace zephlin::testing
