#pragma once
// A fake code host for tests: an HTTP server on 127.0.0.1 (ephemeral port) that answers each path
// from a script of answers and logs every request with its arrival time, plus a builder of gzip
// tar archives like the host's tag archives (files, folders and links, any stored path).
//
// Each path has a list of answers used in order; the last one repeats. Paths without answers get
// 404. An answer may announce a longer body than it sends, so a download breaks off mid-body.
// The server runs from construction to destruction; the destructor stops it and joins its thread.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace zephlin::testing {

struct HostAnswer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Content-Length to announce when the body sent is cut short (the connection then closes).
    std::optional<std::size_t> announced_length;
};

struct HostRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::steady_clock::time_point at;

    std::optional<std::string> header(std::string_view name) const;
};

class FakeReleaseHost {
public:
    FakeReleaseHost();
    ~FakeReleaseHost();
    FakeReleaseHost(const FakeReleaseHost&) = delete;
    FakeReleaseHost& operator=(const FakeReleaseHost&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string base_url() const;
    // base_url() + path
    std::string url(std::string_view path) const;

    // Replaces the answers of one path (which begins with "/").
    void serve(std::string path, std::vector<HostAnswer> answers);
    // One answer 200 with that body, for every request.
    void serve_body(std::string path, std::string body);

    std::vector<HostRequest> requests() const;
    std::vector<HostRequest> requests_for(std::string_view path) const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::vector<HostRequest> requests_;
    std::map<std::string, std::vector<HostAnswer>, std::less<>> answers_;
    std::map<std::string, std::size_t, std::less<>> used_;
};

enum class TarEntryType { file, folder, symlink, hardlink };

struct TarEntry {
    std::string path;  // stored exactly as given
    std::string data;  // files only
    TarEntryType type = TarEntryType::file;
    std::string link_target;  // links only
};

// A gzip-compressed tar (pax) archive of the entries, in order.
std::string make_tar_gz(const std::vector<TarEntry>& entries);

}  // namespace zephlin::testing
