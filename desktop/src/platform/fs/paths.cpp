/*
 * Finds per-user folders from environment variables and applies each system's path rules to plain
 * text. The folder functions read a variable through the given `EnvLookup`, fall back to a place
 * under the home folder, and turn the text into a `std::filesystem::path` only at the end.
 * Comparison splits both texts into prefix, root and components and compares those parts, without
 * touching the disk; `is_same_file` is the one function that asks the file system. No state is
 * kept between calls.
 */
#include "platform/fs/paths.h"

#include <cstdlib>

#ifdef _WIN32
#include "platform/text/windows_text.h"

#include <windows.h>
#endif

namespace zephlin::fs {
namespace {

std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// A relative value is treated like an unset one, so the caller goes on to its default under the
// home folder.
std::optional<std::string> absolute_var(HostSystem system, const EnvLookup& env, std::string_view name) {
    auto value = non_empty(env, name);
    if (!value || !is_absolute_path(system, *value)) return std::nullopt;
    return value;
}

std::filesystem::path to_path(const std::string& utf8) {
#ifdef _WIN32
    // A narrow string would be read in the system's code page here; `char8_t` text is taken as
    // UTF-8.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
    return std::filesystem::path(utf8);
#endif
}

// Joins as text with the separator of `system`, not of the build: `D:\home` with `AppData` and
// `Local` gives `D:\home\AppData\Local` on Linux too. With no parts the result is the home folder
// itself.
std::optional<std::filesystem::path> under_home(HostSystem system, const EnvLookup& env,
                                                std::initializer_list<std::string_view> parts) {
    auto home = non_empty(env, "HOME");
    if (!home) home = non_empty(env, "USERPROFILE");
    if (!home) return std::nullopt;
    std::string out = *home;
    for (auto part : parts) out = join_path(system, out, part);
    return to_path(out);
}

bool is_separator(HostSystem system, char c) { return c == '/' || (system == HostSystem::windows && c == '\\'); }

bool is_drive_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// A path taken apart: its Windows prefix (kind and text, drive letters upper-cased), whether a root
// separator follows it, and the components that count.
struct PathParts {
    // The kind is part of the text so that different forms stay apart: `C:\a` has `disk:C` and
    // `\\?\C:\a` has `verbatim-disk:C`, and the two are not equal.
    std::string prefix;
    bool has_root = false;
    // Views into the text that was split, which must outlive this object.
    std::vector<std::string_view> components;
    bool operator==(const PathParts&) const = default;
};

// Splits `rest` at separators into the components that count.
void add_components(PathParts& parts, std::string_view rest, bool verbatim, HostSystem system) {
    auto separates = [&](char c) { return verbatim ? c == '\\' : is_separator(system, c); };
    bool first = true;
    std::size_t i = 0;
    while (i < rest.size()) {
        if (separates(rest[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < rest.size() && !separates(rest[end])) ++end;
        auto part = rest.substr(i, end - i);
        // A leading `.` of a relative path is kept ("./a" is not "a"); every later one is noise.
        bool keep_dot = first && parts.prefix.empty() && !parts.has_root;
        if (part != "." || keep_dot) parts.components.push_back(part);
        first = false;
        i = end;
    }
}

// Reads one `\`-or-`/`-separated field starting at `at`, moving `at` past it.
std::string_view take_field(std::string_view text, std::size_t& at, bool verbatim) {
    // On return `at` rests on the separator, or at the end of the text; callers step over the
    // separator themselves.
    std::size_t start = at;
    while (at < text.size() && !(text[at] == '\\' || (!verbatim && text[at] == '/'))) ++at;
    return text.substr(start, at - start);
}

PathParts split_windows(std::string_view text) {
    PathParts parts;
    auto sep = [](char c) { return c == '\\' || c == '/'; };
    std::size_t at = 0;
    bool verbatim = false;
    // The `\\?\` and `\\.\` forms are tested before the UNC form, which would otherwise take `?`
    // or `.` as a server name.
    if (text.size() >= 4 && text.substr(0, 4) == "\\\\?\\") {
        verbatim = true;
        at = 4;
        if (text.size() >= at + 4 && text.substr(at, 4) == "UNC\\") {
            at += 4;
            auto server = take_field(text, at, true);
            if (at < text.size()) ++at;
            auto share = take_field(text, at, true);
            parts.prefix = "verbatim-unc:" + std::string(server) + "\\" + std::string(share);
        } else if (text.size() >= at + 2 && is_drive_letter(text[at]) && text[at + 1] == ':') {
            parts.prefix = std::string("verbatim-disk:") + upper(text[at]);
            at += 2;
        } else {
            parts.prefix = "verbatim:" + std::string(take_field(text, at, true));
        }
    } else if (text.size() >= 4 && text.substr(0, 4) == "\\\\.\\") {
        at = 4;
        parts.prefix = "device:" + std::string(take_field(text, at, false));
    } else if (text.size() >= 2 && sep(text[0]) && sep(text[1]) && (text.size() == 2 || !sep(text[2]))) {
        at = 2;
        auto server = take_field(text, at, false);
        if (at < text.size()) ++at;
        auto share = take_field(text, at, false);
        parts.prefix = "unc:" + std::string(server) + "\\" + std::string(share);
    } else if (text.size() >= 2 && is_drive_letter(text[0]) && text[1] == ':') {
        parts.prefix = std::string("disk:") + upper(text[0]);
        at = 2;
    }
    auto rest = text.substr(at);
    // Keeps `C:\a` apart from `C:a`, which is relative to the current folder of that drive.
    if (!rest.empty() && (verbatim ? rest[0] == '\\' : sep(rest[0]))) parts.has_root = true;
    // A UNC share is always rooted, whether or not a separator follows the share name.
    if (parts.prefix.starts_with("unc:") || parts.prefix.starts_with("verbatim-unc:")) parts.has_root = true;
    add_components(parts, rest, verbatim, HostSystem::windows);
    return parts;
}

PathParts split_posix(std::string_view text) {
    PathParts parts;
    parts.has_root = !text.empty() && text[0] == '/';
    // The value stands for any non-Windows system here: only `/` separates.
    add_components(parts, text, false, HostSystem::linux);
    return parts;
}

// Decodes the UTF-8 code point at the start of `text`; its length in `size`, 0 when invalid.
char32_t decode_front(std::string_view text, std::size_t& size) {
    size = 0;
    if (text.empty()) return 0;
    auto b0 = static_cast<unsigned char>(text[0]);
    // The high bits of the lead byte give the length; a continuation byte in this place gives 0.
    // The bytes E2 80 89 have length 3, and their payload bits 2, 0 and 9 combine to U+2009, a
    // thin space.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || text.size() < len) return 0;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t i = 1; i < len; ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    size = len;
    return cp;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

std::optional<std::string> read_process_env(std::string_view name) {
#ifdef _WIN32
    // The wide environment, so folder names outside the ANSI code page survive.
    const wchar_t* value = ::_wgetenv(text::widen(name).c_str());
    if (value == nullptr) return std::nullopt;
    return text::narrow(value);
#else
    // A `string_view` need not end in a null character, so the name is copied first.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
#endif
}

std::optional<std::filesystem::path> home_folder(HostSystem system, const EnvLookup& env) {
    return under_home(system, env, {});
}

std::optional<std::filesystem::path> local_app_data_folder(HostSystem system, const EnvLookup& env) {
    switch (system) {
        case HostSystem::windows:
            // Taken as it stands, even when relative, unlike the XDG variables below.
            if (auto value = non_empty(env, "LOCALAPPDATA")) return to_path(*value);
            return under_home(system, env, {"AppData", "Local"});
        case HostSystem::macos:
            return under_home(system, env, {"Library", "Application Support"});
        case HostSystem::linux:
            break;
    }
    if (auto value = absolute_var(system, env, "XDG_DATA_HOME")) return to_path(*value);
    return under_home(system, env, {".local", "share"});
}

std::optional<std::filesystem::path> roaming_app_data_folder(HostSystem system, const EnvLookup& env) {
    switch (system) {
        case HostSystem::windows:
            if (auto value = non_empty(env, "APPDATA")) return to_path(*value);
            return under_home(system, env, {"AppData", "Roaming"});
        case HostSystem::macos:
            return under_home(system, env, {"Library", "Application Support"});
        case HostSystem::linux:
            break;
    }
    if (auto value = absolute_var(system, env, "XDG_CONFIG_HOME")) return to_path(*value);
    return under_home(system, env, {".config"});
}

std::optional<std::filesystem::path> cache_folder(HostSystem system, const EnvLookup& env) {
    switch (system) {
        case HostSystem::windows:
            return local_app_data_folder(system, env);
        case HostSystem::macos:
            return under_home(system, env, {"Library", "Caches"});
        case HostSystem::linux:
            break;
    }
    if (auto value = absolute_var(system, env, "XDG_CACHE_HOME")) return to_path(*value);
    return under_home(system, env, {".cache"});
}

std::optional<std::filesystem::path> temp_folder(HostSystem system, const EnvLookup& env) {
    if (system == HostSystem::windows) {
        if (auto value = non_empty(env, "TMP")) return to_path(*value);
        if (auto value = non_empty(env, "TEMP")) return to_path(*value);
        // Only Windows can end up without a temp folder; the other systems have a fixed fallback.
        return std::nullopt;
    }
    if (auto value = non_empty(env, "TMPDIR")) return to_path(*value);
    return std::filesystem::path("/tmp");
}

std::string join_path(HostSystem system, std::string_view base, std::string_view child) {
    std::string out(base);
    // On Windows a base ending in `/` counts as ended too, so `C:/a/` and `b` give `C:/a/b`.
    if (!out.empty() && !is_separator(system, out.back())) out += system == HostSystem::windows ? '\\' : '/';
    out += child;
    return out;
}

bool is_absolute_path(HostSystem system, std::string_view path) {
    if (system != HostSystem::windows) return !path.empty() && path[0] == '/';
    if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == ':' && is_separator(system, path[2])) return true;
    return path.size() >= 2 && is_separator(system, path[0]) && is_separator(system, path[1]);
}

char search_path_separator(HostSystem system) { return system == HostSystem::windows ? ';' : ':'; }

std::vector<std::string> split_search_path(HostSystem system, std::string_view value) {
    std::vector<std::string> out;
    const char separator = search_path_separator(system);
    const bool quotes = system == HostSystem::windows;
    std::string entry;
    bool quoted = false;
    for (char c : value) {
        if (quotes && c == '"') {
            // A quote flips the state anywhere in an entry and is not copied: `"C:\a;b";C:\c`
            // gives `C:\a;b` and `C:\c`. If the closing quote is absent, the rest of the value
            // becomes one entry.
            quoted = !quoted;
        } else if (c == separator && !quoted) {
            if (!entry.empty()) out.push_back(std::move(entry));
            // A moved-from string has unspecified content, so it is emptied before the next entry
            // is built.
            entry.clear();
        } else {
            entry += c;
        }
    }
    // The last entry has no separator after it to push it.
    if (!entry.empty()) out.push_back(std::move(entry));
    return out;
}

std::expected<std::string, std::string> join_search_path(HostSystem system, std::span<const std::string> entries) {
    const char separator = search_path_separator(system);
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        // Quotes are refused on Windows because `split_search_path` would strip them and return a
        // different folder name.
        if (entry.find(separator) != std::string::npos ||
            (system == HostSystem::windows && entry.find('"') != std::string::npos)) {
            return std::unexpected("folder contains the search path separator");
        }
        if (i > 0) out += separator;
        out += entry;
    }
    return out;
}

bool is_same_path(HostSystem system, std::string_view a, std::string_view b) {
    if (a == b) return true;
    // `C:\a\` and `c:/a` both split into `disk:C`, rooted, with component `a`, so they match;
    // `C:\A` does not, as components keep their case.
    if (system == HostSystem::windows) return split_windows(a) == split_windows(b);
    return split_posix(a) == split_posix(b);
}

bool is_same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
#ifdef _WIN32
    auto as_text = [](const std::filesystem::path& p) {
        // Paths are wide text on Windows, so they are converted to UTF-8 for the text comparison.
        auto u8 = p.u8string();
        return std::string(u8.begin(), u8.end());
    };
    return is_same_path(HostSystem::windows, as_text(a), as_text(b));
#else
    return is_same_path(build_host_system(), a.native(), b.native());
#endif
}

bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    bool same = std::filesystem::equivalent(a, b, ec);
    // An error, as when neither path exists, counts as not the same; the `error_code` form reports
    // it without throwing.
    return !ec && same;
}

std::string_view trim_folder_text(std::string_view text) {
    for (;;) {
        std::size_t size = 0;
        char32_t cp = decode_front(text, size);
        // A size of 0 means empty or malformed text; trimming stops there and leaves those bytes
        // alone.
        if (size == 0 || !is_white_space(cp)) break;
        text.remove_prefix(size);
    }
    for (;;) {
        // Step back over continuation bytes to the start of the last code point.
        std::size_t start = text.size();
        // A code point has at most three continuation bytes, which bounds the walk back.
        while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80 && text.size() - start < 3) {
            --start;
        }
        // Nothing is left, or only continuation bytes with no lead byte before them.
        if (start == 0) break;
        --start;
        std::size_t size = 0;
        char32_t cp = decode_front(text.substr(start), size);
        // The decoded code point must end exactly at the end of the text, or stray bytes follow
        // it. For `a` plus E2 80 89, `start` goes from 4 back to 1, the size is 3, and the cut
        // leaves `a`.
        if (size == 0 || start + size != text.size() || !is_white_space(cp)) break;
        text.remove_suffix(size);
    }
    // Still a view into the caller's text, so it is valid only as long as that text is.
    return text;
}

}  // namespace zephlin::fs
