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
#include <string_view>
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

    // The code host's paths of one release of `repository` (owner/name).
    static std::string archive_path(std::string_view repository, std::string_view tag);
    static std::string image_list_path(std::string_view repository, std::string_view tag);
    static std::string latest_release_path(std::string_view repository);
    // Serves the tag's source archive and the release's image list, each answered 200.
    void serve_release(std::string_view repository, std::string_view tag, std::string archive, std::string image_list);
    // Serves the API's latest-release answer naming `tag` (`latest_release_answer`).
    void serve_latest_release(std::string_view repository, std::string_view tag);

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

// The API's answer for the latest release, as the host writes it: the release object with its
// ids, names, dates, author, assets and the archive addresses around `tag_name`. `tag_name` is
// written as given (any text, escaped as JSON).
std::string latest_release_answer(std::string_view repository, std::string_view tag);

// An image list `container-images.json` in the release's own layout (pretty-printed, with a
// `digest` beside each reference) naming the given services' references.
std::string image_list_json(std::string_view version,
                            const std::vector<std::pair<std::string, std::string>>& service_references);
// The five stack services and the two sign-in services, each with a valid reference.
std::string complete_image_list_json(std::string_view version);

}  // namespace zephlin::testing
