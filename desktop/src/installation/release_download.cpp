#include "installation/release_download.h"

#include "commands/build_settings.h"
#include "installation/compose_services.h"
#include "installation/distribution.h"
#include "installation/release_files.h"
#include "platform/archive/archive.h"
#include "platform/fs/fs.h"
#include "platform/http/download.h"
#include "platform/json/writer.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>
#include <vector>

namespace zephlin::installation {
namespace {

std::mutex host_url_mutex;
std::optional<std::string> host_url_for_testing;

// The paths an installation takes out of a release archive; also the marker's `layout`.
const std::array<std::string, 1> release_layout = {std::string(compose_file_name)};

// One part of an archive path.
struct PathPart {
    enum class Kind { name, prefix, root, current, parent };
    Kind kind = Kind::name;
    std::string text;
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// "C:" or "C:name": a drive on Windows, wherever in the path it stands.
bool starts_with_drive(std::string_view text) {
    return text.size() >= 2 && text[1] == ':' &&
           ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
}

// Splits at "/" and "\": a drive prefix and a root first when the path has them, empty parts
// dropped, "." kept only as the very first part. A later part that begins with a drive is a
// prefix too, so the path below the top folder cannot name a drive of its own.
std::vector<PathPart> split_entry_path(std::string_view path) {
    std::vector<PathPart> parts;
    std::size_t at = 0;
    if (starts_with_drive(path)) {
        parts.push_back({PathPart::Kind::prefix, std::string(path.substr(0, 2))});
        at = 2;
    }
    if (at < path.size() && is_separator(path[at])) {
        parts.push_back({PathPart::Kind::root, std::string(1, path[at])});
        ++at;
    }
    while (at < path.size()) {
        std::size_t end = at;
        while (end < path.size() && !is_separator(path[end])) ++end;
        const auto piece = path.substr(at, end - at);
        if (piece == ".") {
            if (parts.empty()) parts.push_back({PathPart::Kind::current, "."});
        } else if (piece == "..") {
            parts.push_back({PathPart::Kind::parent, ".."});
        } else if (starts_with_drive(piece)) {
            parts.push_back({PathPart::Kind::prefix, std::string(piece)});
        } else if (!piece.empty()) {
            parts.push_back({PathPart::Kind::name, std::string(piece)});
        }
        at = end + 1;
    }
    return parts;
}

// Creates the folders between the root and the target, refusing a link on the way: a link could
// lead the write out of the root.
std::expected<void, std::string> make_parent_folders(const std::filesystem::path& root,
                                                     const std::vector<std::string>& names) {
    std::filesystem::path folder = root;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        folder /= names[i];
        std::error_code error;
        const auto status = std::filesystem::symlink_status(folder, error);
        if (std::filesystem::is_symlink(status))
            return std::unexpected("could not make " + folder.string() + ": a link is in its place");
        if (std::filesystem::is_directory(status)) continue;
        std::filesystem::create_directory(folder, error);
        if (error) return std::unexpected("could not make " + folder.string() + ": " + error.message());
    }
    return {};
}

std::string quoted(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

std::string code_host_url() {
    std::lock_guard lock(host_url_mutex);
    return host_url_for_testing.value_or(commands::build_settings().code_host_url);
}

void set_code_host_url_for_testing(std::optional<std::string> url) {
    std::lock_guard lock(host_url_mutex);
    host_url_for_testing = std::move(url);
}

bool is_usable_release_tag(std::string_view tag) {
    if (tag.empty() || tag.size() > 128 || tag == "." || tag == "..") return false;
    for (char c : tag) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                           c == '.' || c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

std::string release_archive_url(std::string_view repository, std::string_view tag) {
    return code_host_url() + "/" + std::string(repository) + "/archive/refs/tags/" + std::string(tag) + ".tar.gz";
}

std::string release_image_list_url(std::string_view repository, std::string_view tag) {
    return code_host_url() + "/" + std::string(repository) + "/releases/download/" + std::string(tag) + "/" +
           std::string(image_list_file_name);
}

std::expected<void, std::string> download_release(const std::filesystem::path& root, std::string_view tag) {
    return install_release(root, tag, [](std::string_view url) { return http::download_bytes(url); });
}

std::string archive_failure(std::string_view tag, std::string_view failure) {
    std::string text = "could not fetch " + std::string(tag) + ": " + std::string(failure);
    // Only a missing archive says the tag may be wrong; a connection that failed says so instead.
    if (failure.ends_with(" answered 404 Not Found")) return text + ". Is that a released version?";
    if (failure.starts_with("could not reach ") || failure.starts_with("the download did not finish: "))
        return text + ". The connection to the release host failed: check the internet connection, proxy or firewall.";
    return text;
}

std::expected<void, std::string> install_release(const std::filesystem::path& root, std::string_view tag,
                                                 const Downloader& downloader) {
    if (!is_usable_release_tag(tag)) return std::unexpected(quoted(tag) + " is not a usable release tag");
    auto distribution = read_distribution(root);
    if (!distribution) return std::unexpected(std::move(distribution.error()));

    if (auto marker = read_deployment_marker(root); marker && !compose_runs_server_on_host(root)) {
        if (marker->version != tag)
            return std::unexpected(marker->version + " is installed here, and only Start moves it to " + std::string(tag));
        if (layout_includes_compose(marker->layout) && path_exists(root / compose_file_name))
            return fetch_image_list(root, tag, downloader);
    }

    auto archive = downloader(release_archive_url(distribution->repository, tag));
    if (!archive) return std::unexpected(archive_failure(tag, archive.error()));
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (error) return std::unexpected("could not make " + root.string() + ": " + error.message());
    if (auto unpacked = unpack_release(root, *archive); !unpacked) return unpacked;
    if (auto listed = fetch_image_list(root, tag, downloader); !listed) return listed;

    if (auto written = write_deployment_marker(root, tag, false); !written)
        return std::unexpected("could not record the version: " + written.error());
    return {};
}

std::expected<void, std::string> fetch_image_list(const std::filesystem::path& root, std::string_view tag,
                                                  const Downloader& downloader) {
    auto distribution = read_distribution(root);
    if (!distribution) return std::unexpected(std::move(distribution.error()));
    auto body = downloader(release_image_list_url(distribution->repository, tag));
    if (!body) return std::unexpected("could not fetch the image list for " + std::string(tag) + ": " + body.error());
    auto images = parse_images(*body);
    if (!images) return std::unexpected("the image list for " + std::string(tag) + " is not readable: " + images.error());
    if (auto checked = image_environment(*images); !checked) return std::unexpected(std::move(checked.error()));
    if (auto written = fs::write_file_atomic(root / image_list_file_name, *body); !written)
        return std::unexpected("could not write " + std::string(image_list_file_name) + ": " + written.error());
    return {};
}

std::expected<void, std::string> unpack_release(const std::filesystem::path& root, std::string_view archive_bytes) {
    auto reader = archive::TarGzReader::open_memory(archive_bytes);
    if (!reader) return std::unexpected("the download is not readable: " + reader.error());
    // The whole archive is checked and its layout files read before anything is written, so a
    // refused archive leaves the root's layout as it was.
    struct LayoutFile {
        std::vector<std::string> names;
        std::string data;
    };
    std::vector<LayoutFile> files;
    for (bool first = true;; first = false) {
        auto next = reader->next();
        if (!next) {
            if (next.error() == "an entry's path cannot be decoded")
                return std::unexpected("could not read a path in the download: " + next.error());
            // Failing on the very first header means the bytes are no tar stream at all.
            if (first) return std::unexpected("the download is not readable: " + next.error());
            return std::unexpected("could not read the download: " + next.error());
        }
        if (!*next) break;
        const archive::Entry& entry = **next;

        auto parts = split_entry_path(entry.path);
        if (parts.size() <= 1) continue;  // the top folder itself, or an entry beside it
        std::vector<std::string> names;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            if (parts[i].kind != PathPart::Kind::name)
                return std::unexpected("the download tried to write outside " + root.string() + ": " + entry.path);
            names.push_back(parts[i].text);
        }
        std::string key;
        for (const auto& name : names) {
            if (!key.empty()) key += '/';
            key += name;
        }
        // The layout names files: only an exact match is laid out. Something below a layout file
        // (`docker-compose.yml/x`) would leave a folder where that file belongs.
        if (std::find(release_layout.begin(), release_layout.end(), key) == release_layout.end()) continue;
        // Only file contents are laid out: a link or a folder in the archive is never made here.
        if (entry.type != archive::EntryType::File) continue;

        auto data = reader->read_data(max_layout_entry_bytes);
        if (!data) return std::unexpected("could not read the download: " + data.error());
        // A later copy of the same path wins, as it would when written in archive order.
        auto same = std::find_if(files.begin(), files.end(), [&](const LayoutFile& file) { return file.names == names; });
        if (same != files.end()) {
            same->data = std::move(*data);
        } else {
            files.push_back({std::move(names), std::move(*data)});
        }
    }
    const bool has_compose = std::any_of(files.begin(), files.end(), [](const LayoutFile& file) {
        return file.names.size() == 1 && file.names.front() == compose_file_name;
    });
    if (!has_compose) return std::unexpected("the download has no docker-compose.yml");

    for (const auto& file : files) {
        if (auto made = make_parent_folders(root, file.names); !made) return made;
        std::filesystem::path target = root;
        for (const auto& name : file.names) target /= name;
        if (auto written = fs::write_file_atomic(target, file.data); !written)
            return std::unexpected("could not write " + target.string() + ": " + written.error());
    }
    return {};
}

}  // namespace zephlin::installation
