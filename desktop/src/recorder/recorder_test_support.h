#pragma once
// Test support for the recorder suite (included by *_test.cpp only): `MemorySystem`, the
// installation's file and command operations over an in-memory file table, for the Windows and
// macOS paths that cannot exist on this machine. Commands are logged and answered by a hook
// (success by default), which a test may point at the real runner and the fake `reg.exe`.
// `ConnectServer`: the local server's HTTP side for the host.

#include "recorder/recorder_install.h"
#include "testing/gate.h"

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zephlin::recorder::testing {

class MemorySystem : public RecorderSystem {
public:
    std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes) const override {
        if (auto it = write_failures.find(path_text(path)); it != write_failures.end()) return std::unexpected(it->second);
        files[path_text(path)] = std::string(bytes);
        written.push_back(path_text(path));
        return {};
    }
    std::optional<std::string> read_text(const std::filesystem::path& path) const override {
        auto it = files.find(path_text(path));
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
    std::expected<void, std::string> remove_file(const std::filesystem::path& path) const override {
        if (auto it = remove_failures.find(path_text(path)); it != remove_failures.end())
            return std::unexpected(it->second);
        files.erase(path_text(path));
        removed.push_back(path_text(path));
        return {};
    }
    std::expected<void, std::string> run_command(const std::vector<std::string>& argv) const override {
        commands.push_back(argv);
        if (answer) return answer(argv);
        return {};
    }
    bool exists(const std::filesystem::path& path) const override {
        const auto text = path_text(path);
        return folders.contains(text) || files.contains(text);
    }

    // Path text to content.
    mutable std::map<std::string, std::string> files;
    std::set<std::string> folders;
    std::map<std::string, std::string> write_failures;
    std::map<std::string, std::string> remove_failures;
    std::function<std::expected<void, std::string>(const std::vector<std::string>&)> answer;

    mutable std::vector<std::string> written;
    mutable std::vector<std::string> removed;
    mutable std::vector<std::vector<std::string>> commands;
};

// The local server on 127.0.0.1 and an ephemeral port: any GET answers 200; a POST gets the
// answer the test set (by default 201 with a code) and can be held until the test, or the
// fixture's end, lets it go.
class ConnectServer {
public:
    ConnectServer() {
        auto handle = [this](const httplib::Request& request, httplib::Response& response) {
            int status = 0;
            std::string body;
            std::string location;
            {
                std::lock_guard guard(mutex_);
                paths_.push_back(request.path);
                bodies_.push_back(request.body);
                content_types_.push_back(request.get_header_value("content-type"));
                status = status_;
                body = body_;
                location = location_;
            }
            if (hold_) release_.wait();
            response.status = status;
            if (!location.empty()) response.set_header("Location", location);
            response.set_content(body, "application/json");
        };
        server_.Post(R"(.*)", handle);
        // The stack's probes (capabilities, the app's root page) always find it answering.
        server_.Get(R"(.*)", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("{}", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~ConnectServer() {
        release_.open();
        server_.stop();
        thread_.join();
    }

    void answer(int status, std::string body, std::string location = {}) {
        std::lock_guard guard(mutex_);
        status_ = status;
        body_ = std::move(body);
        location_ = std::move(location);
    }
    void hold() { hold_ = true; }
    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> paths() const {
        std::lock_guard guard(mutex_);
        return paths_;
    }
    std::string last_body() const {
        std::lock_guard guard(mutex_);
        return bodies_.empty() ? "" : bodies_.back();
    }
    std::string last_content_type() const {
        std::lock_guard guard(mutex_);
        return content_types_.empty() ? "" : content_types_.back();
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    int status_ = 201;
    std::string body_ = R"({"code":"ZX-42"})";
    std::string location_;
    std::atomic<bool> hold_ = false;
    zephlin::testing::Gate release_;
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
    std::vector<std::string> bodies_;
    std::vector<std::string> content_types_;
};

}  // namespace zephlin::recorder::testing
