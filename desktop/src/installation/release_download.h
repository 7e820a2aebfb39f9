#pragma once
// Laying out a release of the service stack in an installation root: the tag's source archive (for
// `docker-compose.yml`) and the release's image list (`container-images.json`) are fetched from the
// code host, then the deployment marker is written (release_files.h has the formats).
//
// Addresses on the code host, from the root's distribution (distribution.h) and the tag as given:
//   <host>/<owner>/<name>/archive/refs/tags/<tag>.tar.gz
//   <host>/<owner>/<name>/releases/download/<tag>/container-images.json
// Build setting: ZEPHLIN_CODE_HOST_URL, the code host's web address (no trailing "/"); the default
// is a placeholder of the maker's domain.
//
// Unpacking: the archive is read from memory, its entries in order. An entry's path is split at
// "/" and "\" (empty and later "." parts dropped) and its first part (the archive's top folder) is
// dropped; a path with nothing left is passed over. A remaining root, drive, "." or ".." part ends
// the unpacking with "the download tried to write outside " + root + ": " + the stored path, whatever
// the entry is. Only entries whose key is a file of the release layout (`docker-compose.yml`) and
// that are regular files are written; every other entry (folders, links, hard links, other paths,
// paths below a layout file such as `docker-compose.yml/x`) is read past. The whole archive is
// checked and read before the first write, so a refused archive leaves the root's layout as it
// was. A written entry is capped at `max_layout_entry_bytes`, goes to a fresh temporary file in its
// own folder and is renamed over the target, so an existing link at the target is replaced, never
// written through; no folder on the way below the root may be a link. An archive that holds no
// compose file fails with "the download has no docker-compose.yml" before the image list and the
// marker, so the root keeps asking for the download.
//
// The image list is parsed and checked (every reference against the image reference grammar, all
// five stack services present) before it replaces `container-images.json`, atomically, so a bad
// list never replaces a good one.
//
// Failures are plain texts (callers wrap them into `Problem`s); every failure stops at once and
// what was written before stays (the compose file before the image list, the list before the marker). Blocking (downloads with their retry waits, files); no lock:
// callers keep installations and updates of one root apart (start ticket, busy guard).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::installation {

// A compose file is a few kilobytes; far beyond this an entry is not one.
inline constexpr std::uint64_t max_layout_entry_bytes = 16ull * 1024 * 1024;

// Fetches one address whole: the body, or a failure text (`download_bytes` is the program's).
using Downloader = std::function<std::expected<std::string, std::string>(std::string_view url)>;

// The code host's web address in use: the build's, unless a test set another.
std::string code_host_url();
// None: back to the build's address.
void set_code_host_url_for_testing(std::optional<std::string> url);

// 1 to 128 characters of A-Z a-z 0-9 "+" "." "_" "-", and neither "." nor "..": a tag that can go
// into an address and a file unchanged.
bool is_usable_release_tag(std::string_view tag);

std::string release_archive_url(std::string_view repository, std::string_view tag);
std::string release_image_list_url(std::string_view repository, std::string_view tag);

// `install_release` with `download_bytes`.
std::expected<void, std::string> download_release(const std::filesystem::path& root, std::string_view tag);

// Lays out release `tag` in the root:
// 1. the root's distribution (its text unchanged on failure);
// 2. a marker whose release runs the server in a container: another version than `tag` refuses with
//    version + " is installed here, and only Start moves it to " + tag; the same version with the
//    compose file present and covered by its layout only fetches the image list again;
// 3. the archive ("could not fetch " + tag + ": " + the downloader's text, followed by ". Is that a
//    released version?" for an answer 404 only, and by ". The connection to the release host failed:
//    check the internet connection, proxy or firewall." when no answer came or the body broke off),
//    the root folder ("could not make " + root + ": " + cause), `unpack_release`,
//    `fetch_image_list`, and last the marker ("could not record the version: " + cause).
// A tag that is not `is_usable_release_tag` is refused before anything is fetched:
// the tag as a JSON string + " is not a usable release tag".
std::expected<void, std::string> install_release(const std::filesystem::path& root, std::string_view tag,
                                                 const Downloader& downloader);

// Fetches, checks and stores `container-images.json`:
//   "could not fetch the image list for " + tag + ": " + the downloader's text
//   "the image list for " + tag + " is not readable: " + the reader's text
//   the "names no … image." text of `image_environment`
//   "could not write container-images.json: " + cause
std::expected<void, std::string> fetch_image_list(const std::filesystem::path& root, std::string_view tag,
                                                  const Downloader& downloader);

// Writes the layout's entries of a gzip tar archive into the root (see above). Further failures:
//   "the download is not readable: " + cause           (not a gzip tar stream)
//   "could not read the download: " + cause            (a damaged entry, an entry over the cap)
//   "could not read a path in the download: " + cause
//   "could not make " + folder + ": " + cause
//   "could not write " + target + ": " + cause
std::expected<void, std::string> unpack_release(const std::filesystem::path& root, std::string_view archive_bytes);

}  // namespace zephlin::installation
