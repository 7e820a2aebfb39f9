#pragma once
// A fake release host for tests: an HTTP server on 127.0.0.1 (ephemeral port) that serves fixed
// bytes at fixed paths (404 elsewhere) and counts the requests for each path.
//
// The server runs from construction to destruction; the destructor stops it and joins its thread.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
}

namespace zephlin::testing {

class FakeDownloadServer {
public:
    FakeDownloadServer();
    ~FakeDownloadServer();
    FakeDownloadServer(const FakeDownloadServer&) = delete;
    FakeDownloadServer& operator=(const FakeDownloadServer&) = delete;

    // http://127.0.0.1:PORT (no trailing slash)
    std::string base_url() const;
    // Serves `bytes` at `path` ("/a/b.exe") from now on, replacing what was there.
    void serve(std::string path, std::string bytes);
    std::size_t requests_for(std::string_view path) const;
    std::size_t request_count() const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> files_;
    std::map<std::string, std::size_t, std::less<>> counts_;
};

}  // namespace zephlin::testing
