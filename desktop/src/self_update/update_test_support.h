/*
 * A test stores a Served answer under a path; a GET counts the request, copies the stored answer
 * under the lock and replies from that copy, in one piece or through a provider that can pause
 * between pieces. The server runs on its own thread, so the three maps are shared with the test
 * thread and guarded by one mutex. The signing half works on files in a temporary folder through
 * an external program, which must be available when the test runs, and hands out base64 text of
 * whole files.
 */
#pragma once
// Test support (included by *_test.cpp only): a fake update host on 127.0.0.1 that serves feeds
// and installers by path, and a minisign key pair made for the test run with the `minisign` tool.

#include "platform/crypto/crypto.h"
#include "platform/process/process.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zephlin::self_update::testing {

struct Served {
    int status = 200;
    std::string body;
    std::string location;         // sent as Location when set
    bool chunked = false;         // no Content-Length
    // Zero stands for 64 KiB. It also sizes the pieces of a chunked answer that has no delay.
    std::size_t chunk_bytes = 0;  // with `delay`: bytes between pauses
    std::chrono::milliseconds delay{0};
};

class FakeUpdateHost {
public:
    // Returns only once the server is running, so a test may connect to url() straight away.
    FakeUpdateHost() {
        server_.Get(R"(.*)", [this](const httplib::Request& request, httplib::Response& response) {
            Served served;
            {
                // The lock covers the bookkeeping and the copy, not the sending, so a slow body
                // does not hold up serve() or the counters.
                std::lock_guard guard(mutex_);
                // Counted before the lookup, so requests answered with 404 count too.
                ++requests_[request.path];
                accept_[request.path] = request.get_header_value("Accept");
                auto it = paths_.find(request.path);
                if (it == paths_.end()) {
                    response.status = 404;
                    return;
                }
                served = it->second;
            }
            response.status = served.status;
            if (!served.location.empty()) response.set_header("Location", served.location);
            if (!served.chunked && served.delay.count() == 0) {
                response.set_content(served.body, "application/octet-stream");
                return;
            }
            // The provider runs after this handler has returned and `served` is gone, so the body
            // is kept alive by shared ownership.
            auto body = std::make_shared<std::string>(served.body);
            const std::size_t step = served.chunk_bytes == 0 ? 64 * 1024 : served.chunk_bytes;
            auto provider = [body, step, delay = served.delay, this](std::size_t offset, httplib::DataSink& sink) {
                // Reached by chunked answers, which have no length to end them. A chunked body of
                // 150000 bytes with the default step goes out as 65536, 65536 and 18928 bytes, and
                // the call at offset 150000 ends it; an empty one ends on the first call.
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                // Once the destructor has set the flag no new pause begins, so joining waits for
                // at most the pause under way and not for the rest of a slow body.
                if (delay.count() > 0 && !stopping_.load()) std::this_thread::sleep_for(delay);
                const auto n = std::min(step, body->size() - offset);
                return sink.write(body->data() + offset, n);
            };
            if (served.chunked) {
                response.set_chunked_content_provider("application/octet-stream",
                                                      [provider](std::size_t offset, httplib::DataSink& sink) {
                                                          return provider(offset, sink);
                                                      });
            } else {
                response.set_content_provider(body->size(), "application/octet-stream",
                                              [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                  return provider(offset, sink);
                                              });
            }
        });
        // Binding comes before the thread starts: the system picks a free port, and port_ is then
        // fixed before another thread exists.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~FakeUpdateHost() {
        // The flag goes first so that slow providers hurry, and the join comes last because
        // handlers use the members through `this`.
        stopping_.store(true);
        server_.stop();
        thread_.join();
    }
    FakeUpdateHost(const FakeUpdateHost&) = delete;
    FakeUpdateHost& operator=(const FakeUpdateHost&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Replaces an earlier answer for the path; a reply already under way keeps its own copy.
    void serve(const std::string& path, Served served) {
        std::lock_guard guard(mutex_);
        paths_[path] = std::move(served);
    }
    int requests(const std::string& path) const {
        std::lock_guard guard(mutex_);
        auto it = requests_.find(path);
        return it == requests_.end() ? 0 : it->second;
    }
    int total_requests() const {
        std::lock_guard guard(mutex_);
        int total = 0;
        for (const auto& [path, count] : requests_) total += count;
        return total;
    }
    // Gives the header of the latest request. Empty means either that the path was never asked for
    // or that no Accept header came with it.
    std::string accept_header(const std::string& path) const {
        std::lock_guard guard(mutex_);
        auto it = accept_.find(path);
        return it == accept_.end() ? "" : it->second;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Served> paths_;
    std::map<std::string, int> requests_;
    std::map<std::string, std::string> accept_;
};

// A key pair made with the `minisign` tool in a private folder; nothing is kept after the test.
class MinisignKeys {
public:
    MinisignKeys() {
        // `-W` makes a key without a password, so neither this call nor later signing stops to ask
        // for one.
        auto made = run({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
        EXPECT_TRUE(made) << made.error();
        auto pub = read(dir_ / "key.pub");
        public_key_file_ = pub;
    }
    // The form kept in the updater settings: the base64 of the whole public key file.
    std::string settings_key() const { return crypto::base64_encode(public_key_file_); }
    // The feed's `signature`: the base64 of the whole signature file for `bytes`.
    std::string sign(std::string_view bytes) const {
        const auto file = dir_ / "payload";
        dir_.write("payload", bytes);
        // The signature of an earlier call is removed first, so a failed run yields empty text and
        // not a stale signature. On the first call there is nothing to remove, which is no error.
        std::filesystem::remove(dir_ / "payload.minisig");
        auto signed_ = run({"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(), "-x",
                            (dir_ / "payload.minisig").string(), "-t", "zephlin test"});
        EXPECT_TRUE(signed_) << signed_.error();
        return crypto::base64_encode(read(dir_ / "payload.minisig"));
    }

private:
    // A file that cannot be opened reads as empty text, the same as an empty file.
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::expected<void, std::string> run(std::vector<std::string> argv) {
        process::Command command;
        command.argv = std::move(argv);
        auto output = process::run(command);
        if (!output) return std::unexpected(output.error());
        // An unsuccessful exit counts as an error as well, with the tool's own output as the
        // message the test prints.
        if (!output->status.success()) return std::unexpected(output->err + output->out);
        return {};
    }

    zephlin::testing::TempDir dir_;
    std::string public_key_file_;
};

}  // namespace zephlin::self_update::testing
