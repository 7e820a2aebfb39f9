#pragma once
// Test support (included by *_test.cpp only): a stand-in for the stack's server or app, an HTTP
// server on one loopback address and an ephemeral port that answers GET paths with fixed statuses
// and counts the requests per path. It runs from construction to destruction; the destructor stops
// it and joins its thread, so no test leaves a server behind.

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace zephlin::testing {

class LoopbackServer {
public:
    // `address` is "127.0.0.1" or "::1".
    explicit LoopbackServer(std::string address = "127.0.0.1") {
        server_.Get(R"(.*)", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard guard(mutex_);
            ++requests_[request.path];
            auto it = statuses_.find(request.path);
            response.status = it == statuses_.end() ? 404 : it->second;
            response.set_content("{}", "application/json");
        });
        port_ = server_.bind_to_any_port(address);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~LoopbackServer() {
        server_.stop();
        thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
    void answer(const std::string& path, int status) {
        std::lock_guard guard(mutex_);
        statuses_[path] = status;
    }
    int requests(const std::string& path) const {
        std::lock_guard guard(mutex_);
        auto it = requests_.find(path);
        return it == requests_.end() ? 0 : it->second;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, int> statuses_;
    std::map<std::string, int> requests_;
};

}  // namespace zephlin::testing
