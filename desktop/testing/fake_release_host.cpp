/*
 * Serves canned release downloads over loopback HTTP and builds the content for them: release
 * JSON, image lists and tar.gz archives. A test registers answers by path with `serve` or the
 * helpers on top of it, and the handler set up in the constructor logs each request and picks the
 * next answer for its path. The log, the answers and the per-path counters are shared between the
 * test and the server threads under `mutex_`. The builder functions at the end are free functions
 * that need no running host.
 */
#include "testing/fake_release_host.h"

#include "testing/header_names.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <stdexcept>

namespace zephlin::testing {

std::optional<std::string> HostRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_header_name(key, name)) return value;
    }
    return std::nullopt;
}

FakeReleaseHost::FakeReleaseHost() : server_(std::make_unique<httplib::Server>()) {
    // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
    // acknowledged.
    server_->set_tcp_nodelay(true);
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
        HostRequest logged{req.method, req.path, {}, std::chrono::steady_clock::now()};
        for (const auto& [key, value] : req.headers) logged.headers.emplace_back(key, value);
        // The answer is copied out under the lock and sent after it is released, so a slow client
        // does not block other requests and a `serve` call meanwhile cannot change what is being
        // sent.
        std::optional<HostAnswer> chosen;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(logged));
            if (auto found = answers_.find(req.path); found != answers_.end() && !found->second.empty()) {
                auto& used = used_[req.path];
                // The last answer repeats once the list is used up: with 503 and 200 registered,
                // three requests get 503, 200 and 200. The emptiness check above keeps `size() -
                // 1` from wrapping around.
                chosen = found->second[std::min(used, found->second.size() - 1)];
                ++used;
            }
        }
        if (!chosen) {
            res.status = 404;
            res.set_content("Not Found", "text/plain");
            return;
        }
        res.status = chosen->status;
        for (const auto& [key, value] : chosen->headers) res.set_header(key, value);
        // Simulates a download that is cut off: with a 3-byte body and an announced length of 10,
        // the client is promised 10 bytes, gets 3 and then loses the connection.
        if (chosen->announced_length) {
            // httplib calls the provider after this handler has returned and `chosen` is gone, so
            // the lambda shares ownership of the body.
            auto body = std::make_shared<std::string>(chosen->body);
            res.set_content_provider(*chosen->announced_length, "application/octet-stream",
                                     [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         sink.write(body->data(), body->size());
                                         return false;  // breaks the connection before the announced end
                                     });
            return;
        }
        res.set_content(chosen->body, "application/octet-stream");
    };
    server_->Get(".*", answer);
    server_->Post(".*", answer);
    port_ = server_->bind_to_any_port("127.0.0.1");
    // Throwing here is fine for cleanup, since the thread has not been started yet.
    if (port_ <= 0) throw std::runtime_error("the fake release host could not bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a loop that is already running.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{1});
}

FakeReleaseHost::~FakeReleaseHost() {
    server_->stop();
    // The handler uses this object's members, so the thread has to end before they are destroyed.
    if (thread_.joinable()) thread_.join();
}

std::string FakeReleaseHost::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Nothing is inserted between port and path, so `path` must begin with a slash.
std::string FakeReleaseHost::url(std::string_view path) const { return base_url() + std::string(path); }

void FakeReleaseHost::serve(std::string path, std::vector<HostAnswer> answers) {
    std::lock_guard lock(mutex_);
    // Has to precede the next line, which moves from `path`. Resetting the counter makes a path
    // that is served again start at its first new answer; the old list is replaced, not extended.
    // An empty list makes the path answer 404.
    used_[path] = 0;
    answers_[std::move(path)] = std::move(answers);
}

void FakeReleaseHost::serve_body(std::string path, std::string body) {
    serve(std::move(path), {HostAnswer{200, std::move(body), {}, std::nullopt}});
}

// Returns a copy, so the caller can go through it while further requests are being logged.
std::vector<HostRequest> FakeReleaseHost::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<HostRequest> FakeReleaseHost::requests_for(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<HostRequest> out;
    for (const auto& request : requests_) {
        if (request.path == path) out.push_back(request);
    }
    return out;
}

// "acme/app" and "v1.2.0" give "/acme/app/archive/refs/tags/v1.2.0.tar.gz". The tag is used as
// given, with no prefix added or removed.
std::string FakeReleaseHost::archive_path(std::string_view repository, std::string_view tag) {
    return "/" + std::string(repository) + "/archive/refs/tags/" + std::string(tag) + ".tar.gz";
}

std::string FakeReleaseHost::image_list_path(std::string_view repository, std::string_view tag) {
    return "/" + std::string(repository) + "/releases/download/" + std::string(tag) + "/container-images.json";
}

std::string FakeReleaseHost::latest_release_path(std::string_view repository) {
    return "/repos/" + std::string(repository) + "/releases/latest";
}

// Both paths answer 200 on each request. To make one of the two fail, call `serve` for its path
// afterwards, which replaces that answer and leaves the other alone.
void FakeReleaseHost::serve_release(std::string_view repository, std::string_view tag, std::string archive,
                                    std::string image_list) {
    serve_body(archive_path(repository, tag), std::move(archive));
    serve_body(image_list_path(repository, tag), std::move(image_list));
}

void FakeReleaseHost::serve_latest_release(std::string_view repository, std::string_view tag) {
    serve(latest_release_path(repository),
          {HostAnswer{200, latest_release_answer(repository, tag), {{"Content-Type", "application/json; charset=utf-8"}}, std::nullopt}});
}

// Only the repository and the tag vary. Ids, dates and the asset size are constants that do not
// follow what `serve_release` offers, and the links name example hosts instead of this server.
std::string latest_release_answer(std::string_view repository, std::string_view tag) {
    const std::string repo(repository);
    // "acme/app" gives "acme"; without a slash `find` returns npos and the whole text is the
    // owner.
    const std::string owner = repo.substr(0, repo.find('/'));
    nlohmann::ordered_json asset = {
        {"url", "https://api.code.example/repos/" + repo + "/releases/assets/90001"},
        {"id", 90001},
        {"name", "container-images.json"},
        {"label", ""},
        {"content_type", "application/json"},
        {"state", "uploaded"},
        {"size", 812},
        {"download_count", 37},
        {"created_at", "2025-05-02T10:11:12Z"},
        {"updated_at", "2025-05-02T10:11:13Z"},
        {"browser_download_url", "https://code.example/" + repo + "/releases/download/" + std::string(tag) +
                                     "/container-images.json"},
    };
    // The ordered JSON type writes keys in the order listed here, where the plain type would sort
    // them.
    nlohmann::ordered_json answer = {
        {"url", "https://api.code.example/repos/" + repo + "/releases/123456"},
        {"assets_url", "https://api.code.example/repos/" + repo + "/releases/123456/assets"},
        {"html_url", "https://code.example/" + repo + "/releases/tag/" + std::string(tag)},
        {"id", 123456},
        {"author", {{"login", owner + "-release-bot"}, {"id", 4242}, {"type", "Bot"}, {"site_admin", false}}},
        {"node_id", "RE_kwDOABCDEF4AAeJA"},
        {"tag_name", std::string(tag)},
        {"target_commitish", "main"},
        {"name", "Release " + std::string(tag)},
        {"draft", false},
        {"prerelease", false},
        {"created_at", "2025-05-02T10:00:00Z"},
        {"published_at", "2025-05-02T10:15:00Z"},
        {"assets", nlohmann::ordered_json::array({asset})},
        {"tarball_url", "https://api.code.example/repos/" + repo + "/tarball/" + std::string(tag)},
        {"zipball_url", "https://api.code.example/repos/" + repo + "/zipball/" + std::string(tag)},
        {"body", "What changed in this release."},
    };
    return answer.dump(2) + "\n";
}

std::string image_list_json(std::string_view version,
                            const std::vector<std::pair<std::string, std::string>>& service_references) {
    // Started as an explicit object so that an empty service list is written as {} and not as
    // null. A service named twice keeps its last reference.
    nlohmann::ordered_json images = nlohmann::ordered_json::object();
    for (const auto& [service, reference] : service_references) {
        images[service] = {{"reference", reference},
                           {"digest", "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}};
    }
    nlohmann::ordered_json list = {{"version", std::string(version)}, {"images", images}};
    return list.dump(2) + "\n";
}

// The version doubles as the tag of each image, so "1.4.0" gives
// "registry.example/zephlin/server:1.4.0".
std::string complete_image_list_json(std::string_view version) {
    const std::string tag(version);
    return image_list_json(version, {
                                        {"server", "registry.example/zephlin/server:" + tag},
                                        {"supervisor", "registry.example/zephlin/supervisor:" + tag},
                                        {"agent-computer", "registry.example/zephlin/agent-computer:" + tag},
                                        {"agent-bot", "registry.example/zephlin/agent-bot:" + tag},
                                        {"agent-langgraph", "registry.example/zephlin/agent-langgraph:" + tag},
                                        {"agent-claude-sdk", "registry.example/zephlin/agent-claude-sdk:" + tag},
                                        {"agent-langgraph-agui", "registry.example/zephlin/agent-langgraph-agui:" + tag},
                                    });
}

// Streams entries through libarchive into a string, without touching the disk. Paths and link
// targets are passed on unchecked, so a test can also build archives with unusual ones.
std::string make_tar_gz(const std::vector<TarEntry>& entries) {
    std::string out;
    struct archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    // Captures nothing, so that it converts to the C callback libarchive expects; `out` arrives
    // through `data` instead. The returned length tells libarchive that the whole block was taken.
    auto append = [](struct archive*, void* data, const void* buffer, std::size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
    };
    // Must be set before the archive is opened; libarchive would otherwise write in blocks of
    // 10240 bytes.
    archive_write_set_bytes_per_block(writer, 512);
    if (archive_write_open(writer, &out, nullptr, append, nullptr) != ARCHIVE_OK) {
        archive_write_free(writer);
        throw std::runtime_error("could not start a test archive");
    }
    for (const auto& item : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        switch (item.type) {
            case TarEntryType::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_perm(entry, 0644);
                // The size belongs in the tar header, which is written ahead of the data, so it
                // has to be known before `archive_write_header`.
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
                break;
            case TarEntryType::folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                archive_entry_set_perm(entry, 0755);
                break;
            case TarEntryType::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_perm(entry, 0777);
                archive_entry_set_symlink(entry, item.link_target.c_str());
                break;
            case TarEntryType::hardlink:
                // A hard link is a regular file entry that names its target. It carries no content
                // of its own, so `item.data` is ignored for it, as it is for folders and symlinks.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_perm(entry, 0644);
                archive_entry_set_hardlink(entry, item.link_target.c_str());
                break;
        }
        archive_write_header(writer, entry);
        if (item.type == TarEntryType::file && !item.data.empty()) {
            archive_write_data(writer, item.data.data(), item.data.size());
        }
        archive_entry_free(entry);
    }
    // Closing flushes the end-of-archive blocks and the gzip trailer through `append`, so `out` is
    // complete only after this call.
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

}  // namespace zephlin::testing
