/*
 * Reads and writes the files that describe an installed release, and decides whether a root needs
 * a fresh download. The image list goes through read_image_list to parse_images, which refuses the
 * whole list when one reference breaks the grammar of is_reference; the environment and the single
 * lookup are taken from a list only after that. The deployment marker is written with a fixed
 * layout and read back as an optional. deployment_needs_download joins the marker, the presence of
 * the image list and the compose file. Apart from the constant tables and record shapes, nothing
 * is kept between calls.
 */
#include "installation/release_files.h"

#include "platform/fs/fs.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace zephlin::installation {
namespace {

// The image list and the marker are a few kilobytes; far beyond this a file is not one of them.
constexpr std::uint64_t max_release_file_bytes = 4 * 1024 * 1024;

struct ImageRow {
    std::string_view service;
    std::string_view variable;
};

// The row order is the order of the pairs image_environment returns. A new row needs the array
// size raised with it; a size above the number of rows would compile, leave an empty service name
// at the end and make the lookup of that name fail.
constexpr std::array<ImageRow, 5> image_rows = {{
    {"server", "SERVER_IMAGE"},
    {"supervisor", "SUPERVISOR_IMAGE"},
    {"agent-computer", "COMPUTER_IMAGE"},
    {"agent-bot", "BOT_IMAGE"},
    {"agent-langgraph", "LANGGRAPH_IMAGE"},
}};

// Built on the first call and shared by later ones, like the two shapes below; the language makes
// that first build of a local static thread-safe.
const auto& image_shape() {
    static const auto shape =
        json::record_shape<Image>("Image", json::UnknownKeys::skip, json::required("reference", &Image::reference));
    return shape;
}

const auto& images_shape() {
    static const auto shape = json::record_shape<Images>("Images", json::UnknownKeys::skip,
                                                         json::required("version", &Images::version),
                                                         json::required("images", &Images::images));
    return shape;
}

// A default covers an absent key only: {"version":"v1"} reads, while a `pinned` that is present as
// "yes" still fails the whole record.
const auto& installed_shape() {
    static const auto shape = json::record_shape<Installed>(
        "Installed", json::UnknownKeys::skip, json::required("version", &Installed::version),
        json::defaulted("layout", &Installed::layout), json::defaulted("pinned", &Installed::pinned, false));
    return shape;
}

// The two failures stay distinct: a file that can't be read gives the full path and the OS text, a
// file with bad content gives the bare file name and the parser's text.
std::expected<Images, std::string> read_image_list(const std::filesystem::path& root) {
    const auto path = root / image_list_file_name;
    auto bytes = fs::read_file(path, max_release_file_bytes);
    if (!bytes) return std::unexpected("could not read " + path.string() + ": " + bytes.error().message);
    auto images = parse_images(*bytes);
    if (!images) return std::unexpected(std::string(image_list_file_name) + " is not readable: " + images.error());
    return images;
}

// symlink_status does not follow a link, so a link counts as present even when its target is gone.
bool exists_under(const std::filesystem::path& path) {
    std::error_code error;
    // `error` is filled by the left side before `!error` reads it, so this order must stay.
    return std::filesystem::exists(std::filesystem::symlink_status(path, error)) && !error;
}

// ---- image reference grammar ----------------------------------------------------------------------

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_word(char c) { return is_alnum(c) || c == '_'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// alpha-numeric (separator alpha-numeric)*, separator: "." | "_" | "__" | "-"+
bool is_path_component(std::string_view s) {
    // With both ends alphanumeric, each separator run found below lies between two alphanumerics.
    // This is what refuses "a-" and the empty component of "a//b".
    if (s.empty() || !is_lower_alnum(s.front()) || !is_lower_alnum(s.back())) return false;
    std::size_t i = 0;
    while (i < s.size()) {
        if (is_lower_alnum(s[i])) {
            ++i;
            continue;
        }
        // Takes the whole run of other characters at once, so that its length can be judged:
        // "a__b" gives "__" and passes, "a___b" gives "___" and fails.
        std::size_t j = i;
        while (j < s.size() && !is_lower_alnum(s[j])) ++j;
        const auto sep = s.substr(i, j - i);
        // The run holds at least one character, so finding nothing but dashes means one dash or
        // more, as in "e---f".
        const bool dashes = sep.find_first_not_of('-') == std::string_view::npos;
        if (!(sep == "." || sep == "_" || sep == "__" || dashes)) return false;
        i = j;
    }
    return true;
}

// [A-Za-z0-9] | [A-Za-z0-9][A-Za-z0-9-]*[A-Za-z0-9]
bool is_domain_component(std::string_view s) {
    if (s.empty() || !is_alnum(s.front()) || !is_alnum(s.back())) return false;
    for (char c : s) {
        if (!is_alnum(c) && c != '-') return false;
    }
    return true;
}

bool is_domain(std::string_view s) {
    std::string_view host = s;
    if (host.starts_with('[')) {  // [IPv6] with an optional port after it
        const auto close = host.find(']');
        // The shortest bracketed host that passes has two characters inside, as in "[::]", where
        // the closing bracket is at index 3.
        if (close == std::string_view::npos || close < 3) return false;
        for (char c : host.substr(1, close - 1)) {
            if (!is_hex(c) && c != ':' && c != '.') return false;
        }
        // What is left is the text after the bracket: nothing, or ":" and digits. For "[::1]:5000"
        // it is ":5000".
        host.remove_prefix(close + 1);
        if (host.empty()) return true;
        if (host.front() != ':' || host.size() < 2) return false;
        return host.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
    }
    // Outside brackets the first colon starts the port. A second colon would land in the port text
    // and fail the digit test.
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        const auto port = host.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
        host = host.substr(0, colon);
    }
    // Each piece between dots is checked, the last one included, so a leading, trailing or doubled
    // dot yields an empty piece and fails.
    std::size_t start = 0;
    for (;;) {
        const auto dot = host.find('.', start);
        if (!is_domain_component(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
            return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool is_tag(std::string_view s) {
    if (s.empty() || s.size() > 128 || !is_word(s.front())) return false;
    for (char c : s) {
        if (!is_word(c) && c != '.' && c != '-') return false;
    }
    return true;
}

// algorithm ":" hex{32,}; algorithm: [A-Za-z][A-Za-z0-9]* joined by [+._-]
bool is_digest(std::string_view s) {
    const auto colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    const auto algorithm = s.substr(0, colon);
    const auto hex = s.substr(colon + 1);
    // There is a lower bound only, and the digits are counted before they are checked.
    if (hex.size() < 32) return false;
    for (char c : hex) {
        if (!is_hex(c)) return false;
    }
    // True while the next character must open a component of the algorithm name, which has to be a
    // letter.
    bool component_start = true;
    if (algorithm.empty()) return false;
    for (char c : algorithm) {
        if (component_start) {
            if (!is_alpha(c)) return false;
            component_start = false;
        } else if (c == '+' || c == '.' || c == '-' || c == '_') {
            component_start = true;
        } else if (!is_alnum(c)) {
            return false;
        }
    }
    // Still true here means the name ended on a separator, as "sha256+" would.
    return !component_start;
}

bool is_reference(std::string_view reference) {
    std::string_view rest = reference;
    // The digest is cut off first because it holds a colon of its own, which the search for the
    // last ":" below would otherwise take for the start of a tag.
    if (const auto at = rest.find('@'); at != std::string_view::npos) {
        if (!is_digest(rest.substr(at + 1))) return false;
        rest = rest.substr(0, at);
    }
    // A tag follows the last ":" that comes after the last "/" (a domain's port comes before it).
    const auto slash = rest.rfind('/');
    // In "localhost:5000/zephlin/server:0.3.2" the last colon follows the last slash, so "0.3.2"
    // is the tag. In "registry.test:/a" it comes before the slash and stays in the name, where the
    // empty port fails.
    const auto colon = rest.rfind(':');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
        if (!is_tag(rest.substr(colon + 1))) return false;
        rest = rest.substr(0, colon);
    }
    const std::string_view name = rest;
    // The length counts the domain too, but not the tag or the digest, which are already removed.
    if (name.empty() || name.size() > 255) return false;
    std::size_t start = 0;
    // The first component is a domain when more follow and it looks like one (a dot, a port, or
    // "localhost"), as the engines read it; otherwise it is a path component.
    const auto first_slash = name.find('/');
    if (first_slash != std::string_view::npos) {
        const auto first = name.substr(0, first_slash);
        // An upper-case letter also marks a domain, since path components are lower-case.
        // "Registry.Example.com/img" passes this way, while "Busybox" has no slash, is read as a
        // path component and fails.
        const bool domain_like = first.find_first_of(".:[") != std::string_view::npos || first == "localhost" ||
                                 first.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos;
        if (domain_like) {
            if (!is_domain(first)) return false;
            start = first_slash + 1;
        }
    }
    // Checks what follows the domain, or the whole name when there is none. A trailing slash, as
    // in "a/", leaves an empty last component and fails.
    for (;;) {
        const auto next = name.find('/', start);
        const auto component = name.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
        if (!is_path_component(component)) return false;
        if (next == std::string_view::npos) return true;
        start = next + 1;
    }
}

}  // namespace

std::expected<void, std::string> check_image_reference(std::string_view reference) {
    if (is_reference(reference)) return {};
    std::string shown;
    json::append_string(shown, reference);  // quoted and escaped, so control characters stay visible
    return std::unexpected(shown + " is not a valid image reference");
}

std::expected<Images, std::string> parse_images(std::string_view text) {
    auto images = images_shape().read_text(text);
    if (!images) return images;
    // One bad reference refuses the whole list, even when the caller wants another service. The
    // map is sorted, so the first bad service in byte order is the one named.
    for (const auto& [service, image] : images->images) {
        if (auto valid = check_image_reference(image.reference); !valid) {
            return std::unexpected("the image of " + service + ": " + valid.error());
        }
    }
    return images;
}

// Applies the record shape alone; the grammar of the reference is checked afterwards in
// parse_images.
std::expected<Image, std::string> read_json_value(const nlohmann::json& value, std::type_identity<Image>) {
    return image_shape().read(value);
}

std::expected<ImageEnvironment, std::string> image_environment(const Images& images) {
    ImageEnvironment out;
    out.reserve(image_rows.size());
    for (const auto& row : image_rows) {
        // Services in the list that have no row here are passed over; image_for_service can still
        // find them.
        auto found = images.images.find(std::string(row.service));
        if (found == images.images.end()) {
            return std::unexpected(std::string(image_list_file_name) + " for " + images.version + " names no " +
                                   std::string(row.service) + " image.");
        }
        out.emplace_back(std::string(row.variable), found->second.reference);
    }
    return out;
}

std::expected<ImageEnvironment, std::string> read_image_environment(const std::filesystem::path& root) {
    auto images = read_image_list(root);
    if (!images) return std::unexpected(std::move(images.error()));
    return image_environment(*images);
}

std::expected<std::string, std::string> image_for_service(const std::filesystem::path& root, std::string_view service) {
    auto images = read_image_list(root);
    if (!images) return std::unexpected(std::move(images.error()));
    // The map's default comparison takes std::string keys, so the view is copied into one for the
    // lookup.
    auto found = images->images.find(std::string(service));
    if (found == images->images.end()) {
        return std::unexpected("Zephlin " + images->version + " does not include " + std::string(service) + ".");
    }
    return found->second.reference;
}

std::optional<Installed> read_deployment_marker(const std::filesystem::path& root) {
    auto bytes = fs::read_file(root / deployment_marker_file_name, max_release_file_bytes);
    if (!bytes) return std::nullopt;
    auto marker = installed_shape().read_text(*bytes);
    if (!marker) return std::nullopt;
    return std::move(*marker);
}

std::expected<void, std::string> write_deployment_marker(const std::filesystem::path& root, std::string_view tag,
                                                         bool pinned) {
    std::error_code error;
    std::filesystem::create_directories(root, error);
    // The error is tested rather than the return value, because create_directories also returns
    // false when the folder is already there.
    if (error) return std::unexpected(error.message());

    std::string text;
    json::JsonWriter writer(text);
    writer.begin_object();
    // The writer escapes the tag, so a quote in it reads back unchanged.
    writer.field("version", tag);
    const std::vector<std::string> layout = {std::string(compose_file_name)};
    writer.string_list("layout", layout);
    writer.field("pinned", pinned);
    writer.end_object();

    // Replaced whole: a reader finds the old marker or the new one, and a link planted at its name
    // is replaced rather than followed.
    if (auto written = fs::write_file_atomic(root / deployment_marker_file_name, text); !written)
        return std::unexpected(written.error());
    return {};
}

bool layout_covers(std::span<const std::string> layout, std::string_view path) {
    for (const auto& entry : layout) {
        if (entry == path) return true;
        // The length test keeps the index within the path, and the "/" test stops partial names:
        // "config" covers "config/a.yml" but not "configs/a.yml". An entry "config/" does not
        // cover "config/a.yml", since the character after it is "a".
        if (path.size() > entry.size() && path.starts_with(entry) && path[entry.size()] == '/') return true;
    }
    return false;
}

bool layout_includes_compose(std::span<const std::string> layout) { return layout_covers(layout, compose_file_name); }

// Each check can only demand a download; the last one decides when the others pass. The image list
// is tested for presence and not parsed, so bad content there surfaces when the images are read.
bool deployment_needs_download(const std::filesystem::path& root, std::string_view tag) {
    if (!exists_under(root / image_list_file_name)) return true;
    std::error_code error;
    // With the error overload a missing file or a failed lookup gives false instead of throwing,
    // and so leads to a download.
    if (!std::filesystem::is_regular_file(root / compose_file_name, error)) return true;
    const auto marker = read_deployment_marker(root);
    // The missing marker must be ruled out first, as the other two conditions read through it.
    if (!marker || marker->version != tag || !layout_includes_compose(marker->layout)) return true;
    return compose_runs_server_on_host(root);
}

}  // namespace zephlin::installation
