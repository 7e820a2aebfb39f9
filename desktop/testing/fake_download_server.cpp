/*
 * Answers GET requests from an in-memory table on background threads while the test fills the
 * table and reads the counts. One mutex guards both maps. The port is bound before the listening
 * thread starts, so the base URL is usable once construction ends.
 */
#include "testing/fake_download_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace zephlin::testing {

FakeDownloadServer::FakeDownloadServer() : server_(std::make_unique<httplib::Server>()) {
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        // Counted before the lookup, so requests that end in 404 are included.
        ++counts_[req.path];
        const auto found = files_.find(req.path);
        if (found == files_.end()) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        res.status = 200;
        res.set_content(found->second, "application/octet-stream");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    // Thrown before the thread exists; unwinding past a joinable std::thread would end the
    // process.
    if (port_ <= 0) throw std::runtime_error("the fake download server could not bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a loop that is already running.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{1});
}

FakeDownloadServer::~FakeDownloadServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeDownloadServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeDownloadServer::serve(std::string path, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[std::move(path)] = std::move(bytes);
}

std::size_t FakeDownloadServer::requests_for(std::string_view path) const {
    std::lock_guard lock(mutex_);
    // find, unlike operator[], adds no entry for an unseen path, and the transparent comparator
    // accepts the view without building a string.
    const auto found = counts_.find(path);
    return found == counts_.end() ? 0 : found->second;
}

std::size_t FakeDownloadServer::request_count() const {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& [path, count] : counts_) total += count;
    return total;
}

}  // namespace zephlin::testing
