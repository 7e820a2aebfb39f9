/*
 * Turns host paths into lists of parts under the rules of a given system, and decides on those
 * parts whether a path is relative, lies inside a folder, or how it reads below one. Most
 * functions come in pairs: one works on text with the system as argument, the other takes real
 * paths and uses the system of the build. Requested paths pass check_relative_path first; then
 * either links are resolved and the result is compared with the folder, or the names are looked up
 * beneath a held folder. The rest builds sandbox paths, quoted text and backup names, checks
 * output and reads clocks.
 */
#include "host/host_paths.h"

#include "host/unicode_lower.h"
#include "platform/text/utf8.h"

#include <fmt/core.h>

#include <system_error>
#include <type_traits>
#include <vector>

namespace zephlin::host {
namespace {

using fs::HostSystem;

HostFailure refused_path(std::string_view text) { return {HostFailureKind::Refused, std::string(text)}; }

// ---- components ------------------------------------------------------------------------------------

enum class PartKind { prefix, root, parent, name };

// Compared by kind and text together, so a folder named like a prefix never equals that prefix.
// rest_below depends on this.
struct Part {
    PartKind kind;
    std::string text;  // the prefix (separators as `\`) or the name; empty for the others

    bool operator==(const Part&) const = default;
};

// A Windows path can have a prefix without a root (`C:a`) or a root without a prefix (`\a`), so
// the two flags are kept apart.
struct Parsed {
    std::vector<Part> parts;  // `.` components are left out
    bool has_prefix = false;
    bool has_root = false;
};

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void split_names(std::string_view rest, bool backslash_only, bool windows, Parsed& out) {
    // Three sets of separators: `/` alone on POSIX, where a backslash is part of a name; both on
    // Windows; and the backslash alone in a Windows path taken as written.
    auto is_sep = [&](char c) { return c == '/' ? (windows ? !backslash_only : true) : (windows && c == '\\'); };
    std::size_t start = 0;
    // Runs one step past the end so that the last name is closed without a separator after it.
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && !is_sep(rest[i])) continue;
        const auto piece = rest.substr(start, i - start);
        start = i + 1;
        // Doubled, leading and trailing separators give empty pieces. With these and "." dropped,
        // "a/./b//" and "a/b" have the same parts.
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            // Kept and not worked out against the name before it: if that name is a link, its
            // parent is somewhere else than the text suggests. Callers decide what ".." means to
            // them.
            out.parts.push_back({PartKind::parent, {}});
        } else {
            out.parts.push_back({PartKind::name, std::string(piece)});
        }
    }
}

Parsed parse_posix(std::string_view path) {
    Parsed out;
    if (!path.empty() && path.front() == '/') {
        out.has_root = true;
        out.parts.push_back({PartKind::root, {}});
    }
    // The leading slash may stay in, as it gives an empty piece that is dropped.
    split_names(path, false, false, out);
    return out;
}

// Finds where the prefix ends (`rest`), then adds at most one root, then the names. `C:\a` gives
// prefix, root and name; `C:a` gives prefix and name. `\\?\C:` and `\\?\C:\` give the same parts
// because the root is implied there.
Parsed parse_windows(std::string_view path) {
    auto is_sep = [](char c) { return c == '\\' || c == '/'; };
    // End of the component starting at `from`.
    auto component_end = [&](std::size_t from, bool backslash_only) {
        std::size_t i = from;
        while (i < path.size() && !(path[i] == '\\' || (!backslash_only && path[i] == '/'))) ++i;
        return i;
    };

    Parsed out;
    std::size_t rest = 0;
    bool verbatim = false;
    bool implicit_root = false;
    if (path.starts_with("\\\\?\\")) {
        // Extended length: taken as written, split only at backslashes.
        verbatim = true;
        implicit_root = true;
        const auto after = path.substr(4);
        if (after.starts_with("UNC\\")) {
            // The server name starts at 8, after `\\?\UNC\`. In `\\?\UNC\server\share\docs` the
            // server ends at 14 and the share at 20, so both belong to the prefix and "docs" is
            // the first name.
            const auto server_end = component_end(8, true);
            rest = server_end < path.size() ? component_end(server_end + 1, true) : server_end;
        } else if (after.size() >= 2 && is_ascii_letter(after[0]) && after[1] == ':' &&
                   (after.size() == 2 || after[2] == '\\')) {
            // The length of `\\?\C:`; the backslash after it is left to count as the root.
            rest = 6;
        } else {
            // Any other first component, whatever it is, belongs to the prefix.
            rest = component_end(4, true);
        }
    } else if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
        if (path.size() >= 4 && path[2] == '.' && is_sep(path[3])) {
            rest = component_end(4, false);  // device: \\.\pipe
            implicit_root = true;
        } else {
            const auto server_end = component_end(2, false);
            // Both names must be there and not empty. `\\server` alone falls through with no
            // prefix, and is read as a root followed by a name.
            if (server_end > 2 && server_end < path.size()) {
                const auto share_end = component_end(server_end + 1, false);
                if (share_end > server_end + 1) {
                    rest = share_end;  // \\server\share
                    implicit_root = true;
                }
            }
        }
    } else if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
        rest = 2;  // a drive, without a root of its own
    }

    if (rest > 0) {
        std::string prefix(path.substr(0, rest));
        // Makes `//server/share` and `\\server\share` compare equal. In a path taken as written a
        // `/` is no separator, so it must stay.
        if (!verbatim) {
            for (char& c : prefix) {
                if (c == '/') c = '\\';
            }
        }
        out.has_prefix = true;
        out.parts.push_back({PartKind::prefix, std::move(prefix)});
    }
    const bool explicit_root = rest < path.size() && (path[rest] == '\\' || (!verbatim && path[rest] == '/'));
    // Implied and written roots are merged, so `\\server\share` and `\\server\share\` do not
    // differ by one part.
    out.has_root = implicit_root || explicit_root;
    if (out.has_root) out.parts.push_back({PartKind::root, {}});
    split_names(path.substr(rest), verbatim, true, out);
    return out;
}

Parsed parse(HostSystem system, std::string_view path) {
    return system == HostSystem::windows ? parse_windows(path) : parse_posix(path);
}

char separator(HostSystem system) { return system == HostSystem::windows ? '\\' : '/'; }

// The names of a relative path as text, prefix, root and `..` skipped.
std::vector<std::string> name_texts(HostSystem system, std::string_view relative) {
    std::vector<std::string> names;
    for (auto& part : parse(system, relative).parts) {
        // Invalid bytes are replaced here, so these names suit display and generated text but may
        // not find the file again. relative_names keeps the bytes for lookups.
        if (part.kind == PartKind::name) names.push_back(text::to_valid_utf8(part.text));
    }
    return names;
}

// Whether `path`'s parts begin with all of `folder`'s; the rest of `path` when they do.
std::optional<std::vector<Part>> rest_below(const Parsed& folder, const Parsed& path) {
    // Whole parts are compared, not characters: "/a/bc" is not below "/a/b" although the text
    // begins with it. Two equal paths give an empty rest, which still counts as below.
    if (folder.parts.size() > path.parts.size()) return std::nullopt;
    for (std::size_t i = 0; i < folder.parts.size(); ++i) {
        if (folder.parts[i] != path.parts[i]) return std::nullopt;
    }
    return std::vector<Part>(path.parts.begin() + static_cast<std::ptrdiff_t>(folder.parts.size()),
                             path.parts.end());
}

// Both sides are lowered before parsing, so drive letters, servers and shares ignore case as well
// as names.
bool folder_contains(HostSystem system, std::string_view folder, std::string_view path, bool ignore_case) {
    const auto folder_parts = ignore_case ? parse(system, unicode_lower(folder)) : parse(system, folder);
    const auto path_parts = ignore_case ? parse(system, unicode_lower(path)) : parse(system, path);
    // A folder without parts would match any path at all.
    if (folder_parts.parts.empty()) return false;
    return rest_below(folder_parts, path_parts).has_value();
}

// Case is compared exactly here on every system, unlike in is_inside_folder: `c:\work\a` is
// refused below `C:\Work`. The folder itself gives an empty text, and "/g/a/b" below "/g" gives
// "a/b".
std::expected<std::string, HostFailure> below(HostSystem system, std::string_view folder, std::string_view path,
                                              std::string_view refusal) {
    const auto folder_parts = parse(system, folder);
    auto rest = rest_below(folder_parts, parse(system, path));
    // An empty folder would "contain" every path, a relative one included: nothing lies below it.
    if (!rest || folder_parts.parts.empty()) return std::unexpected(refused_path(refusal));
    std::string out;
    for (const auto& part : *rest) {
        if (!out.empty()) out.push_back(separator(system));
        out += part.kind == PartKind::parent ? std::string("..") : part.text;
    }
    return out;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point when) {
    const auto since = when.time_since_epoch();
    // A time before 1970 would turn into a huge number in the unsigned cast.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The part of a backup name after its seconds: the names joined with "__", reduced to safe ASCII.
std::string backup_stem(HostSystem system, std::string_view relative) {
    // For "docs/my file.txt" the joined text is "docs__my file.txt" and the stem
    // "docs__my_file.txt". Different paths can share a stem, as "a/b" and "a__b" do, so
    // free_backup_name has to look for names already taken.
    std::string joined;
    for (const auto& name : name_texts(system, relative)) {
        if (!joined.empty()) joined += "__";
        joined += name;
    }
    std::string stem;
    // Goes by code point, so a character of several bytes becomes one "_" and not one for each
    // byte.
    for (std::size_t at = 0; at < joined.size();) {
        const auto decoded = text::decode_at(joined, at);  // valid: the names went through to_valid_utf8
        const char32_t c = decoded.code_point.value_or(0xFFFD);
        const bool keep = (c < 0x80) && (is_ascii_letter(static_cast<char>(c)) || (c >= '0' && c <= '9') ||
                                         c == '-' || c == '.' || c == '_');
        stem.push_back(keep ? static_cast<char>(c) : '_');
        at += decoded.length;
    }
    // The grant's root has no names, which would leave the backup name ending in a dash.
    return stem.empty() ? std::string("file") : stem;
}

constexpr bool native_is_char = std::is_same_v<std::filesystem::path::value_type, char>;

}  // namespace

// ---- paths as text ---------------------------------------------------------------------------------

std::string host_path_text(const std::filesystem::path& path) {
    // On POSIX the bytes pass through untouched, valid UTF-8 or not, so the text leads back to the
    // same file. Where paths are wide, the text is UTF-8.
    if constexpr (native_is_char) {
        return path.native();
    } else {
        const auto u8 = path.u8string();
        return std::string(u8.begin(), u8.end());
    }
}

std::filesystem::path path_from_host_text(std::string_view text) {
    if constexpr (native_is_char) {
        return std::filesystem::path(std::string(text));
    } else {
        // The u8string makes the library read the text as UTF-8; a plain char string would be read
        // in the system's code page on Windows.
        return std::filesystem::path(std::u8string(text.begin(), text.end()));
    }
}

// Invalid bytes are replaced, so this text must not be turned back into a path.
std::string path_display_text(const std::filesystem::path& path) { return text::to_valid_utf8(host_path_text(path)); }

// ---- the path rules --------------------------------------------------------------------------------

namespace {

// Windows opens a device for these stems whatever the extension; COM and LPT also with a
// superscript digit.
bool is_device_stem(std::string_view stem) {
    static constexpr std::string_view devices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    std::string lower;
    // Lowers ASCII letters alone, which leaves the bytes of a superscript digit as they are.
    for (char c : stem) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    for (auto device : devices) {
        if (lower == device) return true;
    }
    if (lower.size() < 4 || !(lower.starts_with("com") || lower.starts_with("lpt"))) return false;
    // Kept as text because a superscript digit takes two bytes in UTF-8. "com1" is a device,
    // "com10" is not since two digits remain, and "com" is already out by its length.
    const std::string_view digit = std::string_view(lower).substr(3);
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00b9" || digit == "\u00b2" ||
           digit == "\u00b3";
}

// A name Windows would not keep as given: it drops a trailing dot or space, reads `name:x` as a
// stream of `name`, and a device stem as the device.
bool is_reserved_on_windows(std::string_view name) {
    if (name.ends_with('.') || name.ends_with(' ')) return true;
    if (name.find(':') != std::string_view::npos) return true;
    // Cut at the first dot, so "nul.tar.gz" has the stem "nul". Spaces before the dot go too: "con
    // .txt" counts as "con".
    auto stem = name.substr(0, name.find('.'));
    while (stem.ends_with(' ')) stem.remove_suffix(1);
    return is_device_stem(stem);
}

}  // namespace

// Checks text only and never touches the disk. An empty path passes and means the folder itself.
// "a/../b" is refused although it would stay inside.
std::expected<void, HostFailure> check_relative_path(HostSystem system, std::string_view relative) {
    const auto parsed = parse(system, relative);
    // On Windows `C:x` and `\x` are each half absolute and pass this test, but the loop below
    // refuses them because a prefix or root is not a name.
    const bool absolute = system == HostSystem::windows ? parsed.has_prefix && parsed.has_root : parsed.has_root;
    if (absolute) return std::unexpected(refused_path(path_must_be_relative_text));
    for (const auto& part : parsed.parts) {
        if (part.kind != PartKind::name) return std::unexpected(refused_path(path_traverses_upward_text));
    }
    for (const auto& part : parsed.parts) {
        // Applied on every system, so "aux.c" is refused on Linux as well.
        if (is_reserved_on_windows(part.text)) return std::unexpected(refused_path(path_name_reserved_text));
    }
    return {};
}

std::expected<std::filesystem::path, HostFailure> canonical_host_path(const std::filesystem::path& path) {
    std::error_code error;
    // Resolves links and needs the whole path to exist. A missing path and one that may not be
    // entered give the same refusal.
    auto canonical = std::filesystem::canonical(path, error);
    if (error || canonical.empty()) return std::unexpected(refused_path(path_unavailable_text));
    return canonical;
}

// Joins by hand because the path operator `/` would drop the left side when the right one is
// absolute. Separators are rewritten as well: `\\?\C:\g` with "a/b" becomes `\\?\C:\g\a\b`, which
// matters since a `/` does not separate names after `\\?\`. A ".." is copied as it is, so the
// relative path has to be checked beforehand.
std::string join_onto_canonical(HostSystem system, std::string_view canonical, std::string_view relative) {
    std::string out(canonical);
    const char sep = separator(system);
    Parsed names;
    split_names(relative, false, system == HostSystem::windows, names);
    for (const auto& part : names.parts) {
        // A canonical root such as "/" or `C:\` already ends in a separator, and a second one is
        // not added.
        if (!out.empty() && out.back() != sep && !(system == HostSystem::windows && out.back() == '/')) {
            out.push_back(sep);
        }
        out += part.kind == PartKind::parent ? std::string("..") : part.text;
    }
    return out;
}

std::filesystem::path join_onto_canonical(const std::filesystem::path& canonical, std::string_view relative) {
    return path_from_host_text(join_onto_canonical(fs::build_host_system(), host_path_text(canonical), relative));
}

// The text is checked before the disk is touched. Folder and target are then both made canonical
// so that they can be compared part by part.
std::expected<std::filesystem::path, HostFailure> resolve_existing_path(const std::filesystem::path& folder,
                                                                        std::string_view relative) {
    if (auto checked = check_relative_path(fs::build_host_system(), relative); !checked) {
        return std::unexpected(checked.error());
    }
    auto root = canonical_host_path(folder);
    if (!root) return std::unexpected(root.error());
    auto resolved = canonical_host_path(join_onto_canonical(*root, relative));
    if (!resolved) return std::unexpected(resolved.error());
    // Still needed after the text check: a name without any ".." may be a link whose real place is
    // outside the folder.
    if (!is_inside_folder(*root, *resolved)) return std::unexpected(refused_path(path_escaped_text));
    return resolved;
}

std::expected<fs::HeldFolder, HostFailure> hold_grant_root(const std::filesystem::path& root) {
    auto held = fs::hold_folder(root);
    // Moved out, so the caller owns the held folder from here on.
    if (held) return std::move(*held);
    return std::unexpected(refused_path(held.error().found == fs::BeneathKind::link ? path_escaped_text
                                                                                : path_unavailable_text));
}

// Keeps the raw bytes for lookups. ".." stays in the list as a name, so "a/../b" gives three
// entries and the lookup does not quietly go to "a/b".
std::vector<std::string> relative_names(HostSystem system, std::string_view relative) {
    std::vector<std::string> names;
    for (auto& part : parse(system, relative).parts) {
        if (part.kind == PartKind::name) names.push_back(std::move(part.text));
        if (part.kind == PartKind::parent) names.emplace_back("..");
    }
    return names;
}

std::expected<fs::BeneathKind, HostFailure> place_below_root(const fs::HeldFolder& root,
                                                             std::span<const std::string> names) {
    // A lookup that fails and a path that is missing get the same text. A link is refused wherever
    // it leads; the kinds that remain go back to the caller, which has to tell a file from a
    // folder.
    auto kind = fs::kind_beneath(root, names);
    if (!kind || *kind == fs::BeneathKind::missing) return std::unexpected(refused_path(path_unavailable_text));
    if (*kind == fs::BeneathKind::link) return std::unexpected(refused_path(path_escaped_text));
    return *kind;
}

// The form for unchecked text. The other form takes names as given, so whoever calls that one
// directly must have checked them.
std::expected<fs::BeneathKind, HostFailure> place_below_root(const fs::HeldFolder& root, std::string_view relative) {
    if (auto checked = check_relative_path(fs::build_host_system(), relative); !checked)
        return std::unexpected(checked.error());
    return place_below_root(root, relative_names(fs::build_host_system(), relative));
}

bool is_inside_folder(HostSystem system, std::string_view folder, std::string_view path) {
    // Case counts on Linux alone; elsewhere "/Users/Me" and "/users/me" are the same folder here.
    const bool ignore_case = system != HostSystem::linux;
    const auto parsed = ignore_case ? parse(system, unicode_lower(path)) : parse(system, path);
    for (const auto& part : parsed.parts) {
        // "/g/../etc" begins with the parts of "/g", so comparing parts alone would accept it.
        if (part.kind == PartKind::parent) return false;  // not canonical: it could climb out again
    }
    return folder_contains(system, folder, path, ignore_case);
}

bool is_inside_folder(const std::filesystem::path& folder, const std::filesystem::path& path) {
    return is_inside_folder(fs::build_host_system(), host_path_text(folder), host_path_text(path));
}

// Ignores case on Linux too, and unlike is_inside_folder does not turn down "..", so it expects
// canonical paths.
bool is_inside_folder_any_case(HostSystem system, std::string_view folder, std::string_view path) {
    return folder_contains(system, folder, path, true);
}

bool is_inside_folder_any_case(const std::filesystem::path& folder, const std::filesystem::path& path) {
    return is_inside_folder_any_case(fs::build_host_system(), host_path_text(folder), host_path_text(path));
}

std::expected<std::string, HostFailure> path_below_root(HostSystem system, std::string_view folder,
                                                        std::string_view path) {
    return below(system, folder, path, path_escaped_text);
}

std::expected<std::string, HostFailure> path_below_root(const std::filesystem::path& folder,
                                                        const std::filesystem::path& path) {
    return path_below_root(fs::build_host_system(), host_path_text(folder), host_path_text(path));
}

// Same split as path_below_root; just the refusal text differs, so that a failed write can be told
// from a failed read.
std::expected<std::string, HostFailure> write_path_below_root(HostSystem system, std::string_view folder,
                                                              std::string_view target) {
    return below(system, folder, target, write_escaped_text);
}

std::expected<std::string, HostFailure> write_path_below_root(const std::filesystem::path& folder,
                                                              const std::filesystem::path& target) {
    return write_path_below_root(fs::build_host_system(), host_path_text(folder), host_path_text(target));
}

// ---- sandbox command texts -------------------------------------------------------------------------

std::string sandbox_path(HostSystem system, std::string_view relative) {
    // Joined with "/" even for a Windows host, so `a\b` and "a/b" end up in the same place.
    // Without names the result is the sandbox root. Any ".." is dropped, not followed.
    std::string out(sandbox_root);
    for (const auto& name : name_texts(system, relative)) {
        out.push_back('/');
        out += name;
    }
    return out;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped within single quotes, so the quote is closed, an escaped one
            // added and a new one opened: it's becomes 'it'\''s'. An empty text gives '', which
            // the shell keeps as an argument.
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

std::string backup_file_name(HostSystem system, std::string_view relative, std::chrono::system_clock::time_point now) {
    // At second 5, "notes/a b.txt" becomes "5-notes__a_b.txt".
    return fmt::format("{}-{}", unix_seconds(now), backup_stem(system, relative));
}

std::expected<std::string, HostFailure> free_backup_name(const fs::HeldFolder& root, std::string_view relative,
                                                         std::chrono::system_clock::time_point now) {
    constexpr unsigned max_names = 10'000;
    const auto seconds = unix_seconds(now);
    const auto stem = backup_stem(fs::build_host_system(), relative);
    for (unsigned counter = 1; counter <= max_names; ++counter) {
        // The first try has no counter; later ones put it between seconds and stem, as in
        // "5-2-notes__a_b.txt". The time is read once, so all tries share their seconds.
        auto name = counter == 1 ? fmt::format("{}-{}", seconds, stem) : fmt::format("{}-{}-{}", seconds, counter, stem);
        // Not following a link: a dangling one takes its name as much as a file does.
        const std::string names[] = {std::string(backup_folder_name), name};
        const auto kind = fs::kind_beneath(root, names);
        if (kind && *kind == fs::BeneathKind::missing) return name;
        // A failed lookup ends the search, since it does not tell whether the name is taken and a
        // backup could be overwritten.
        if (!kind) {
            return std::unexpected(HostFailure{HostFailureKind::File,
                                               "could not look into the backup folder: " + kind.error()});
        }
    }
    return std::unexpected(HostFailure{HostFailureKind::File, "no free backup name is left for this second"});
}

std::expected<std::string, HostFailure> decode_host_output(std::string bytes, std::uint64_t limit) {
    // Exactly `limit` bytes still pass. The size is checked first, so text that is too long is
    // never scanned.
    if (bytes.size() > limit) {
        return std::unexpected(
            HostFailure{HostFailureKind::Sandbox, fmt::format("Host operation output exceeded {} bytes.", limit)});
    }
    // Refused as a whole and not repaired, so the caller never gets text that differs from what
    // was produced.
    if (!text::is_valid_utf8(bytes)) {
        return std::unexpected(HostFailure{HostFailureKind::Sandbox, std::string(output_not_utf8_text)});
    }
    return bytes;
}

// ---- clock and tool output -------------------------------------------------------------------------

std::uint64_t unix_millis(std::chrono::system_clock::time_point when) {
    const auto since = when.time_since_epoch();
    // Same rule as unix_seconds: times before 1970 count as 0.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_millis() { return unix_millis(std::chrono::system_clock::now()); }

std::uint64_t steady_millis() {
    // The starting point of this clock is unspecified, so values are good for differences within
    // one run and must not be compared with now_millis.
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::optional<std::pair<std::string_view, std::string_view>> split_at_colon(std::string_view line) {
    constexpr std::string_view full_width_colon = "\xEF\xBC\x9A";
    // Whichever colon comes first wins, and the rest stays whole: "a:b:c" gives "a" and "b:c".
    // Spaces are not trimmed. Both views point into `line`, so its text must outlive them.
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ':') return std::pair{line.substr(0, i), line.substr(i + 1)};
        // The wide colon takes three bytes, and all of them are matched and skipped together so
        // that no part of it is left in the value.
        if (line.substr(i).starts_with(full_width_colon)) {
            return std::pair{line.substr(0, i), line.substr(i + full_width_colon.size())};
        }
    }
    return std::nullopt;
}

}  // namespace zephlin::host
