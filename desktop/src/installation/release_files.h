#pragma once
// The release files of an installation root and their readers:
//
// - `container-images.json` (`Images`): {"version": text, "images": {service: {"reference": text}}};
//   unknown keys are ignored, a missing key or a wrong type makes the file unreadable, and every
//   `reference` must be a valid image reference (`check_image_reference`), so nothing taken from the
//   list can reach an engine command line as an option or with white space in it.
// - `.zephlin-deployment` (`Installed`): {"version": text, "layout": [texts], "pinned": bool};
//   only `version` is required (layout defaults to empty, pinned to false). Written compact, keys in
//   that order, in place.
// - `docker-compose.yml`: only looked at to tell the older generation that ran the server on the
//   host (`compose_runs_server_on_host`, in compose_services.h).
//
// All reads are plain blocking file reads with no lock; failures are short texts that callers wrap
// into their own `Problem`s. Nothing is logged and no reader changes a file.

#include "installation/compose_services.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zephlin::installation {

inline constexpr std::string_view compose_file_name = "docker-compose.yml";
inline constexpr std::string_view image_list_file_name = "container-images.json";
inline constexpr std::string_view deployment_marker_file_name = ".zephlin-deployment";

struct Image {
    std::string reference;
    bool operator==(const Image&) const = default;
};

struct Images {
    std::string version;
    std::map<std::string, Image> images;  // service name to image, compared byte for byte
    bool operator==(const Images&) const = default;
};

struct Installed {
    std::string version;              // the tag as requested, e.g. "v0.3.2"
    std::vector<std::string> layout;  // relative paths with "/" taken out of the release archive
    bool pinned = false;
    bool operator==(const Installed&) const = default;
};

// The record toolkit's reader of one `Image` (platform/json/reader.h).
std::expected<Image, std::string> read_json_value(const nlohmann::json& value, std::type_identity<Image>);

// (variable, image reference) pairs for the compose environment.
using ImageEnvironment = std::vector<std::pair<std::string, std::string>>;

// The image list in a text; the failure is the JSON reader's refusal (or the reference check's).
std::expected<Images, std::string> parse_images(std::string_view text);

// SERVER_IMAGE, SUPERVISOR_IMAGE, COMPUTER_IMAGE, BOT_IMAGE, LANGGRAPH_IMAGE from the services
// server, supervisor, agent-computer, agent-bot, agent-langgraph, always in that order. The first
// missing service fails: "container-images.json for " + version + " names no " + service + " image."
std::expected<ImageEnvironment, std::string> image_environment(const Images& images);

// `image_environment` of the root's image list. Read failures: "could not read " + full path + ": "
// + OS text; "container-images.json is not readable: " + the reader's refusal.
std::expected<ImageEnvironment, std::string> read_image_environment(const std::filesystem::path& root);

// One service's reference from the root's image list; read failures as above, a missing service:
// "Zephlin " + version + " does not include " + service + ".".
std::expected<std::string, std::string> image_for_service(const std::filesystem::path& root,
                                                          std::string_view service);

// The root's marker, or none when it is missing, unreadable or invalid (all alike, no message).
std::optional<Installed> read_deployment_marker(const std::filesystem::path& root);

// Creates the root (and parents) and writes the marker with `version` = tag, `layout` =
// ["docker-compose.yml"] and `pinned`, in place. The first OS error text is returned.
std::expected<void, std::string> write_deployment_marker(const std::filesystem::path& root, std::string_view tag,
                                                         bool pinned);

// Whether a layout covers a relative path: an entry equal to it, or an entry that, followed by "/",
// begins it (an entry naming a folder covers what is under it).
bool layout_covers(std::span<const std::string> layout, std::string_view path);
// `layout_covers(layout, "docker-compose.yml")`.
bool layout_includes_compose(std::span<const std::string> layout);

// True unless the root holds release `tag` in a usable form: `container-images.json` exists (as
// anything), `docker-compose.yml` is a regular file (links followed), the marker reads, names `tag` byte for byte and covers the
// compose file, and the compose file runs the server in a container. (A missing compose file
// needs a download, so Install can put it back.)
bool deployment_needs_download(const std::filesystem::path& root, std::string_view tag);

// The container image reference grammar: [domain[:port]/]path[:tag][@digest], lower-case path
// components joined by ".", "_", "__" or runs of "-", a tag of at most 128 word characters, dots and
// dashes that begins with a word character, an algorithm:hex digest of 32 and more hex digits, at
// most 255 characters of name. So a reference never begins with "-" and holds no white space or
// control character. Failure: "`" + reference + "` is not a valid image reference".
std::expected<void, std::string> check_image_reference(std::string_view reference);

}  // namespace zephlin::installation
