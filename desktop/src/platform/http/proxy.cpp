/*
 * Decides which proxy, if there is one, a request to a URL goes through. `choose_proxy` parses the
 * URL with libcurl and then works in a fixed order: loopback hosts and `no_proxy` matches get
 * none, then the environment variables are asked, then the system settings handed in by the
 * caller, which have a bypass list of their own. `parse_url` lower-cases the host and strips its
 * brackets, and the matchers rely on that form. `native_system_proxy_source` reads the settings
 * from the registry on Windows and reports nothing elsewhere. Matching works on the text of the
 * host; no name is looked up.
 */
#include "platform/http/proxy.h"

#include "platform/http/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace zephlin::http {
namespace {

// Folds ASCII letters by hand, so the result does not depend on the locale and other bytes pass
// through unchanged.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return out;
}

std::string_view trim(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// The pieces are views into `text`, which must outlive them. Blank pieces are dropped: "a, ,b"
// split at commas gives "a" and "b".
std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The last piece has no separator after it: `end` becomes the size, `start` moves one past it,
    // and the loop stops.
    while (start <= text.size()) {
        auto end = text.find_first_of(separators, start);
        if (end == std::string_view::npos) end = text.size();
        auto piece = trim(text.substr(start, end - start));
        if (!piece.empty()) out.push_back(piece);
        start = end + 1;
    }
    return out;
}

// Strict dotted quad: four decimal numbers of 0..255.
std::optional<std::array<unsigned, 4>> parse_ipv4(std::string_view text) {
    std::array<unsigned, 4> parts{};
    for (std::size_t i = 0; i < 4; ++i) {
        auto dot = i < 3 ? text.find('.') : text.size();
        // One to three characters per part: this refuses "1..2.3" and keeps the number too short
        // to overflow.
        if (dot == std::string_view::npos || dot == 0 || dot > 3) return std::nullopt;
        unsigned value = 0;
        auto piece = text.substr(0, dot);
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // The number must use up its whole piece. In "1.2.3.4.5" the last piece is "4.5", where
        // parsing stops at the dot, so the text is refused.
        if (ec != std::errc() || end != piece.data() + piece.size() || value > 255) return std::nullopt;
        parts[i] = value;
        text.remove_prefix(i < 3 ? dot + 1 : dot);
    }
    if (!text.empty()) return std::nullopt;
    return parts;
}

std::optional<std::array<unsigned char, 16>> parse_ipv6(std::string_view text) {
    // `inet_pton` takes no zone, so "fe80::1%eth0" is parsed as "fe80::1". The copy also supplies
    // the terminating NUL it needs.
    auto zone = text.find('%');
    std::string plain(text.substr(0, zone));
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, plain.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

std::uint32_t ipv4_value(const std::array<unsigned, 4>& parts) {
    return (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
}

std::string_view strip_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// A colon is enough to recognise IPv6, since the port has already been split off the host.
bool is_ip_literal(std::string_view host) { return parse_ipv4(host) || host.find(':') != std::string_view::npos; }

// One `no_proxy` entry against a lower-case host (no brackets) and port.
bool no_proxy_entry_matches(std::string_view entry, std::string_view host, unsigned port) {
    if (entry == "*") return true;
    std::optional<unsigned> entry_port;
    std::string_view name = entry;
    if (name.starts_with('[')) {
        auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        auto rest = name.substr(close + 1);
        name = name.substr(1, close - 1);
        if (rest.starts_with(':')) {
            unsigned value = 0;
            auto digits = rest.substr(1);
            if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc()) return false;
            entry_port = value;
        }
    } else if (std::count(name.begin(), name.end(), ':') == 1) {
        // Exactly one colon means name and port. A bare IPv6 address such as "::1" has at least
        // two and skips this branch, so it needs brackets to carry a port.
        auto colon = name.find(':');
        unsigned value = 0;
        auto digits = name.substr(colon + 1);
        if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc()) return false;
        entry_port = value;
        name = name.substr(0, colon);
    }
    // An entry without a port applies whatever the request's port is.
    if (entry_port && *entry_port != port) return false;

    if (auto slash = name.find('/'); slash != std::string_view::npos) {
        // Network entries work for IPv4 alone; a host that is a name or an IPv6 address fails to
        // parse here and does not match.
        auto network = parse_ipv4(name.substr(0, slash));
        auto address = parse_ipv4(host);
        unsigned bits = 0;
        auto digits = name.substr(slash + 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        if (!network || !address || ec != std::errc() || end != digits.data() + digits.size() || bits > 32) {
            return false;
        }
        std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (ipv4_value(*network) & mask) == (ipv4_value(*address) & mask);
    }

    while (name.starts_with('.')) name.remove_prefix(1);
    while (name.ends_with('.')) name.remove_suffix(1);
    // An entry made of dots alone would otherwise be an empty suffix.
    if (name.empty()) return false;
    if (host == name) return true;
    // Addresses match only exactly; names also by domain suffix.
    if (is_ip_literal(host)) return false;
    // The dot before the suffix keeps matches on label borders: for "example.com", "a.example.com"
    // has a dot at index 13 - 11 - 1 = 1 and matches, while "badexample.com" has a "d" at index 2
    // and does not.
    return host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.';
}

bool matches_no_proxy(std::string_view list, std::string_view host, unsigned port) {
    for (auto entry : split_any(list, ", \t")) {
        if (no_proxy_entry_matches(lower(entry), host, port)) return true;
    }
    return false;
}

// '*' matches any run of characters; both sides already lower case.
bool glob_matches(std::string_view pattern, std::string_view text) {
    // `star` is the latest "*" seen and `resume` the text position up to which it has swallowed
    // characters. On a mismatch the star takes one more character and matching restarts behind it.
    // "?" stands for one character.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == text[t] || pattern[p] == '?')) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            // With "*.corp" and "a.corp", "." fails against "a", so the star takes the "a" and
            // matching goes on from index 1.
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool matches_system_bypass(std::string_view list, std::string_view host) {
    for (auto entry : split_any(list, ";, \t")) {
        auto pattern = lower(entry);
        // "<local>" stands for hosts without a dot; the colon test keeps IPv6 addresses from
        // counting as such.
        if (pattern == "<local>") {
            if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) return true;
            continue;
        }
        // An entry may carry a scheme, which is dropped: the rest is compared with the host
        // whatever the request's scheme is.
        if (auto scheme_end = pattern.find("://"); scheme_end != std::string::npos) pattern.erase(0, scheme_end + 3);
        if (glob_matches(strip_brackets(pattern), host)) return true;
    }
    return false;
}

// `server` comes in two forms: one proxy for everything, or a list by scheme such as
// "http=a:1;https=b:2", told apart by the "=". `scheme` must be lower case, as the keys are
// lower-cased before the comparison.
std::optional<std::string> system_proxy_for(const SystemProxySettings& settings, std::string_view scheme) {
    if (!settings.enabled) return std::nullopt;
    std::string value;
    if (settings.server.find('=') == std::string::npos) {
        value = std::string(trim(settings.server));
        while (!value.empty() && value.back() == ';') value.pop_back();
    } else {
        std::string socks;
        for (auto entry : split_any(settings.server, ";")) {
            auto equals = entry.find('=');
            if (equals == std::string_view::npos) continue;
            auto key = lower(trim(entry.substr(0, equals)));
            auto proxy = std::string(trim(entry.substr(equals + 1)));
            if (key == scheme) value = proxy;
            if (key == "socks") socks = proxy;
        }
        // The socks entry is a fallback for a scheme without its own entry. It needs its prefix
        // here, or the step below would label it an http proxy.
        if (value.empty() && !socks.empty()) {
            value = socks.find("://") == std::string::npos ? "socks4://" + socks : socks;
        }
    }
    if (value.empty()) return std::nullopt;
    if (value.find("://") == std::string::npos) value = "http://" + value;
    return value;
}

std::optional<std::string> env_value(const fs::EnvLookup& env, std::string_view lower_name) {
    std::string upper(lower_name);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
    // The lower-case name wins over the upper-case one. A blank value counts as unset, so the
    // search moves on.
    for (const std::string& name : {std::string(lower_name), upper}) {
        auto value = env(name);
        if (value && !trim(*value).empty()) return std::string(trim(*value));
    }
    return std::nullopt;
}

class NoSystemProxy final : public SystemProxySource {
public:
    std::optional<SystemProxySettings> read() const override { return std::nullopt; }
};

#ifdef _WIN32
std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    // The first call measures, the second fills. The length is passed explicitly, so no terminator
    // is counted in the size.
    int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out;
}

class RegistryProxySource final : public SystemProxySource {
public:
    std::optional<SystemProxySettings> read() const override {
        static constexpr const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
        DWORD enabled = 0;
        DWORD size = sizeof enabled;
        // Without a readable ProxyEnable there are no settings at all, whereas a missing server or
        // bypass text merely leaves that field empty.
        if (::RegGetValueW(HKEY_CURRENT_USER, key, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enabled, &size) !=
            ERROR_SUCCESS) {
            return std::nullopt;
        }
        SystemProxySettings settings;
        settings.enabled = enabled != 0;
        settings.server = read_text(key, L"ProxyServer");
        settings.bypass = read_text(key, L"ProxyOverride");
        return settings;
    }

private:
    static std::string read_text(const wchar_t* key, const wchar_t* name) {
        DWORD bytes = 0;
        if (::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS ||
            bytes == 0) {
            return {};
        }
        // The size is reported in bytes, and the buffer is counted in wide characters.
        std::wstring value(bytes / sizeof(wchar_t), L'\0');
        if (::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) !=
            ERROR_SUCCESS) {
            return {};
        }
        // The reported size covers the terminating NUL, so the text is cut at the first one before
        // conversion.
        value.resize(wcsnlen(value.c_str(), value.size()));
        return narrow(value);
    }
};
#endif

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle) return std::nullopt;
    std::string text(url);
    // The flag lets schemes through that this libcurl does not support, so parsing a URL does not
    // depend on how the library was built. A text without a scheme is still refused.
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
        std::string out(value);
        // libcurl allocates the part, so it is copied and then released with `curl_free`.
        curl_free(value);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    if (!scheme || !host || host->empty()) return std::nullopt;
    UrlParts parts;
    parts.scheme = lower(*scheme);
    parts.host = lower(strip_brackets(*host));
    if (auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
        std::from_chars(port->data(), port->data() + port->size(), parts.port);
    }
    return parts;
}

std::optional<std::array<unsigned char, 16>> ip_literal_bytes(std::string_view host) {
    host = strip_brackets(host);
    if (auto v4 = parse_ipv4(host)) {
        std::array<unsigned char, 16> bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        for (std::size_t i = 0; i < 4; ++i) bytes[12 + i] = static_cast<unsigned char>((*v4)[i]);
        return bytes;
    }
    if (host.find(':') == std::string_view::npos) return std::nullopt;
    return parse_ipv6(host);
}

bool is_loopback_host(std::string_view raw_host) {
    auto host = lower(strip_brackets(raw_host));
    while (!host.empty() && host.back() == '.') host.pop_back();
    // The loop above removed trailing dots, so "localhost." is recognised too.
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    if (auto v4 = parse_ipv4(host)) return (*v4)[0] == 127;
    if (auto v6 = parse_ipv6(host)) {
        static constexpr std::array<unsigned char, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static constexpr std::array<unsigned char, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (*v6 == loopback) return true;
        return std::equal(mapped.begin(), mapped.end(), v6->begin()) && (*v6)[12] == 127;
    }
    return false;
}

const SystemProxySource& native_system_proxy_source() {
#ifdef _WIN32
    // Created on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const RegistryProxySource source;
#else
    static const NoSystemProxy source;
#endif
    return source;
}

std::optional<std::string> choose_proxy(std::string_view url, const fs::EnvLookup& env,
                                        const std::optional<SystemProxySettings>& system) {
    auto parts = parse_url(url);
    if (!parts || is_loopback_host(parts->host)) return std::nullopt;
    // A match here ends the choice for good: neither the proxy variables nor the system settings
    // are consulted afterwards.
    if (auto no_proxy = env_value(env, "no_proxy"); no_proxy && matches_no_proxy(*no_proxy, parts->host, parts->port)) {
        return std::nullopt;
    }
    std::optional<std::string> chosen;
    if (parts->scheme == "http") chosen = env_value(env, "http_proxy");
    if (parts->scheme == "https") chosen = env_value(env, "https_proxy");
    // Used when the scheme's own variable is unset or blank, and for schemes that have none.
    if (!chosen) chosen = env_value(env, "all_proxy");
    if (chosen) return chosen;
    // The bypass list belongs to the system settings, so it has no effect on a proxy taken from
    // the environment above.
    if (system && !matches_system_bypass(system->bypass, parts->host)) return system_proxy_for(*system, parts->scheme);
    return std::nullopt;
}

}  // namespace zephlin::http
