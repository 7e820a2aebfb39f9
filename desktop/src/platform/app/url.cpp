/*
 * Parses absolute URLs into normalized parts, writes them back, and offers two small matchers
 * beside that. Url::parse cleans the input, then cuts it from the outside in: scheme, fragment,
 * query, authority, path. The host goes through parse_host, which hands numeric hosts to the IPv4
 * parser and bracketed ones to the IPv6 parser, and the path goes through normalize_path when
 * there is an authority. Failures travel up as std::unexpected with a short message. Because
 * different spellings of a host, port or path end in one form, origin() and the comparison
 * operator can work on plain text, and loopback_http_origin relies on that.
 */
#include "platform/app/url.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace zephlin::app {
namespace {

// Compares exact lower-case text, so the scheme must be lower-cased first, as Url::parse does.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// The cast matters: std::tolower is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// The browser drops leading and trailing C0 controls and spaces, and every tab and line break.
std::string clean_input(std::string_view text) {
    // Compared as unsigned, or the bytes of non-ASCII text would be negative where char is signed
    // and get trimmed as controls.
    auto is_trim = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_trim(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_trim(text.back())) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        out.push_back(c);
    }
    return out;
}

// One IPv4 part: decimal, 0x hex or 0-led octal. None when it is not a number at all.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    // A lone "0" has one character and stays decimal. "010" is octal and gives 8, while "08" is
    // refused because 8 is no octal digit.
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    // A bare "0x" has no digits left and counts as zero.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        if (digit >= base) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        // Stopping at the first value past 32 bits also keeps the 64-bit product from overflowing,
        // however many digits follow.
        if (value > 0xFFFFFFFFull) return 0x1'0000'0000ull;  // too large, refused by the caller
    }
    return value;
}

// Whether the host's last label is numeric, which makes the browser read the host as IPv4.
bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // One trailing dot is allowed: "127.0.0.1." splits into five parts, the last of them empty.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    const std::string_view last = parts.back();
    // Digits alone are enough, even when they are no valid number. "a.09" therefore goes to
    // parse_ipv4 and fails there instead of passing as a name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::unexpected("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
    // The last part fills all bytes the earlier ones leave. With two parts it has three bytes, so
    // it must be below 2^24; with four parts it has one and must be below 256.
    const std::size_t rest = 5 - numbers.size();
    if (numbers.back() >= (1ull << (8 * rest))) return std::unexpected("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                       address & 255);
}

// Takes the text between the brackets and returns it with brackets again, in its shortest form.
// index counts the pieces read so far, and compress remembers how many stood before the "::".
std::expected<std::string, std::string> parse_ipv6(std::string_view text) {
    std::array<std::uint16_t, 8> pieces{};
    int index = 0;
    std::optional<int> compress;
    std::size_t i = 0;
    if (text.substr(0, 2) == "::") {
        i = 2;
        compress = 0;
    } else if (!text.empty() && text[0] == ':') {
        return std::unexpected("invalid IPv6 address");
    }
    while (i < text.size()) {
        if (index == 8) return std::unexpected("invalid IPv6 address");
        // The colon after a piece was consumed with that piece, so one met here is the second of a
        // "::". A second "::" would be ambiguous and is refused.
        if (text[i] == ':') {
            if (compress) return std::unexpected("invalid IPv6 address");
            ++i;
            compress = index;
            continue;
        }
        std::uint32_t value = 0;
        std::size_t length = 0;
        while (length < 4 && i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) {
            const char c = lower(text[i]);
            value = value * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
            ++i;
            ++length;
        }
        if (i < text.size() && text[i] == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0 || index > 6) return std::unexpected("invalid IPv6 address");
            // The digits before the dot were read as hex, so the parse steps back over them and
            // reads the rest as IPv4. parse_ipv4 accepts short forms such as 1.2, which the dot
            // count turns away.
            auto v4 = parse_ipv4(text.substr(i - length));
            if (!v4 || std::count(text.begin() + static_cast<long>(i - length), text.end(), '.') != 3)
                return std::unexpected("invalid IPv6 address");
            unsigned a, b, c, d;
            if (std::sscanf(v4->c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return std::unexpected("invalid IPv6 address");
            pieces[static_cast<std::size_t>(index++)] = static_cast<std::uint16_t>(a * 256 + b);
            pieces[static_cast<std::size_t>(index++)] = static_cast<std::uint16_t>(c * 256 + d);
            i = text.size();
            break;
        }
        if (length == 0) return std::unexpected("invalid IPv6 address");
        if (i < text.size()) {
            if (text[i] != ':') return std::unexpected("invalid IPv6 address");
            ++i;
            // A single colon at the end promises a piece that is not there, so "1:" fails. In
            // "1::" another colon follows and the loop goes on.
            if (i == text.size()) return std::unexpected("invalid IPv6 address");
        }
        pieces[static_cast<std::size_t>(index++)] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces read after the "::" to the end and leaves zeros in the gap. For "1::2",
        // index is 2 and compress 1, so one swap exchanges pieces 1 and 7 and the 2 ends up last.
        int swaps = index - *compress;
        index = 7;
        while (index != 0 && swaps > 0) {
            std::swap(pieces[static_cast<std::size_t>(index)],
                      pieces[static_cast<std::size_t>(*compress + swaps - 1)]);
            --index;
            --swaps;
        }
    } else if (index != 8) {
        return std::unexpected("invalid IPv6 address");
    }
    // Shortest form: the first longest run of two or more zero pieces becomes "::".
    int best_start = -1, best_len = 1;
    for (int s = 0; s < 8;) {
        if (pieces[static_cast<std::size_t>(s)] != 0) {
            ++s;
            continue;
        }
        int e = s;
        while (e < 8 && pieces[static_cast<std::size_t>(e)] == 0) ++e;
        if (e - s > best_len) {
            best_start = s;
            best_len = e - s;
        }
        s = e;
    }
    std::string out = "[";
    for (int p = 0; p < 8; ++p) {
        if (p == best_start) {
            // After an earlier piece one colon is already written, so a second completes the "::";
            // at the very start both are needed.
            out += p == 0 ? "::" : ":";
            p += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[static_cast<std::size_t>(p)]);
        if (p != 7) out += ":";
    }
    out += "]";
    return out;
}

std::expected<std::string, std::string> parse_host(std::string_view host, bool special) {
    if (host.empty()) return std::unexpected("empty host");
    if (!host.empty() && host.front() == '[') {
        // Also refuses a lone "[", so the substr below has at least two characters to strip.
        if (host.back() != ']') return std::unexpected("invalid IPv6 address");
        return parse_ipv6(host.substr(1, host.size() - 2));
    }
    static constexpr std::string_view forbidden = std::string_view(" #/:<>?@[\\]^|\0", 15);
    for (char c : host) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || forbidden.find(c) != std::string_view::npos)
            return std::unexpected("invalid host character");
        // Nothing is percent-decoded here, so an escaped host is refused instead of being kept in
        // a second spelling.
        if (special && c == '%') return std::unexpected("invalid host character");
    }
    if (!special) return std::string(host);
    std::string lowered = to_lower(host);
    // Decides between address and name before either is accepted: "1.2.3.4.5" ends in a number,
    // has too many parts and is an error, not a host name.
    if (ends_in_number(lowered)) return parse_ipv4(lowered);
    return lowered;
}

// Resolves "." and ".." segments (also their %2e forms) of an absolute path.
std::string normalize_path(std::string_view path, bool special) {
    // Works as a stack of segments: "/a/./b/../c" pushes a and b, pops b, then pushes c, giving
    // "/a/c". Empty segments are kept, so "/a//b" stays as it is.
    std::vector<std::string> segments;
    std::size_t start = path.empty() ? 0 : 1;  // path begins with "/"
    if (path.empty()) return special ? "/" : "";
    auto is_dot = [](std::string_view s) { return s == "." || to_lower(s) == "%2e"; };
    auto is_dotdot = [](std::string_view s) {
        std::string l = to_lower(s);
        return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
    };
    while (true) {
        auto slash = path.find('/', start);
        std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        const bool last = slash == std::string_view::npos;
        if (is_dotdot(segment)) {
            // A ".." with nothing left to pop is dropped, so "/../x" becomes "/x" and the path
            // cannot climb above its root.
            if (!segments.empty()) segments.pop_back();
            // A final dot segment names a directory, and the empty segment keeps its trailing
            // slash: "/a/b/.." becomes "/a/".
            if (last) segments.emplace_back();
        } else if (is_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.emplace_back(segment);
        }
        if (last) break;
        start = slash + 1;
    }
    std::string out;
    for (const auto& s : segments) {
        out += '/';
        out += s;
    }
    if (out.empty()) out = "/";
    return out;
}

}  // namespace

// Url::parse uses this table to drop a default port and port_or_known_default() to put it back, so
// both follow any change made here.
std::optional<std::uint16_t> known_default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::expected<Url, std::string> Url::parse(std::string_view input) {
    const std::string text = clean_input(input);
    std::string_view rest = text;

    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected("relative URL without a base");
    const std::string_view scheme_text = rest.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme_text[0]))) return std::unexpected("invalid scheme");
    for (char c : scheme_text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::unexpected("invalid scheme");
    Url url;
    url.scheme_ = to_lower(scheme_text);
    rest.remove_prefix(colon + 1);
    const bool special = is_special(url.scheme_);

    // Declared outside the block because rest goes on viewing it for the remainder of the parse.
    std::string normalized;
    if (special) {
        normalized.assign(rest);
        std::replace(normalized.begin(), normalized.end(), '\\', '/');
        rest = normalized;
    }

    // Fragment and query first: they may hold "/" and "@".
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment_ = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        url.query_ = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    if (special && url.scheme_ != "file") {
        // The browser also takes "http:host" and "http:/host"; the host starts after the slashes.
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        url.has_authority_ = true;
    } else if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        url.has_authority_ = true;
    }

    if (url.has_authority_) {
        const auto path_start = rest.find('/');
        std::string_view authority = rest.substr(0, path_start);
        std::string_view path = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
        // The last "@" ends the user information, so in "a@b@c" the host is c and the user name
        // "a@b". The first colon splits off the password, which may hold further colons.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            auto colon2 = userinfo.find(':');
            url.username_ = std::string(userinfo.substr(0, colon2));
            if (colon2 != std::string_view::npos) url.password_ = std::string(userinfo.substr(colon2 + 1));
        }
        std::string_view host = authority;
        std::string_view port_text;
        bool has_port = false;
        // An IPv6 host has colons of its own, so a port is looked for after the closing bracket;
        // other hosts are cut at their last colon.
        if (auto close = authority.rfind(']'); !authority.empty() && authority.front() == '[') {
            if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
            host = authority.substr(0, close + 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::unexpected("invalid host");
                has_port = true;
                port_text = after.substr(1);
            }
        } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
            host = authority.substr(0, c);
            has_port = true;
            port_text = authority.substr(c + 1);
        }
        if (host.empty()) {
            if (special && url.scheme_ != "file") return std::unexpected("empty host");
        } else {
            // Hosts of the embedded scheme are standard hosts too (the engine registers it so).
            auto parsed_host = parse_host(host, true);
            if (!parsed_host) return std::unexpected(parsed_host.error());
            url.host_ = std::move(*parsed_host);
        }
        if (has_port && !port_text.empty()) {
            std::uint32_t port = 0;
            for (char c : port_text) {
                if (c < '0' || c > '9') return std::unexpected("invalid port number");
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                // Checked per digit, so a long run of digits is refused before it can overflow.
                if (port > 65535) return std::unexpected("invalid port number");
            }
            if (known_default_port(url.scheme_) != port) url.port_ = static_cast<std::uint16_t>(port);
        }
        url.path_ = normalize_path(path, special);
        if (url.path_.empty()) url.path_ = "/";
    } else {
        url.path_ = std::string(rest);
        if (url.scheme_ == "file") url.path_ = normalize_path(url.path_.empty() ? "/" : url.path_, true);
    }
    return url;
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
    if (port_) return port_;
    return known_default_port(scheme_);
}

std::string Url::origin() const {
    // A file URL with an empty host has an authority but no host, and gives "null" as well.
    if (!has_authority_ || host_.empty()) return "null";
    std::string out = scheme_ + "://" + host_;
    if (port_) out += fmt::format(":{}", *port_);
    return out;
}

std::string Url::serialize() const {
    std::string out = scheme_ + ":";
    if (has_authority_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out += "@";
        }
        out += host_;
        if (port_) out += fmt::format(":{}", *port_);
    }
    out += path_;
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

void Url::set_path(std::string_view path) {
    if (!has_authority_) {
        // Without an authority the path is opaque, so no slash is added and dot segments stay.
        path_ = std::string(path);
        return;
    }
    std::string p(path);
    if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
    path_ = normalize_path(p, is_special(scheme_));
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one backtrack point: linear enough for the short patterns here.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // Tested before the literal comparison, so a "*" in the pattern is a wildcard even where
        // the text holds a "*" too.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star takes one more character and matching resumes right
            // after it. For "*ab" on "aab", the b fails at the second a, the star takes the first
            // a, and "ab" then matches. Earlier stars need no retry, since the latest one can
            // absorb whatever they could.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The whole pattern must be used up: "ab*" matches "ab", but "abc" does not.
    return p == pattern.size();
}

namespace {

// Dotted decimal with four parts of at most 255 (the parser has already normalized short forms).
std::optional<int> ipv4_first_octet(std::string_view host) {
    int parts = 0;
    int first = -1;
    std::size_t start = 0;
    while (true) {
        const auto dot = host.find('.', start);
        const auto part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The limit of three characters also keeps the int below from overflowing.
        if (part.empty() || part.size() > 3) return std::nullopt;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return std::nullopt;
        if (parts == 0) first = value;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts != 4) return std::nullopt;
    return first;
}

}  // namespace

std::optional<std::string> loopback_http_origin(std::string_view address) {
    auto url = Url::parse(address);
    if (!url) return std::nullopt;
    std::string_view host = url->host();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // Plain text comparison is enough, because longer spellings such as [0:0:0:0:0:0:0:1] have
        // already been shortened to [::1].
        if (host.substr(1, host.size() - 2) != "::1") return std::nullopt;
    } else {
        auto first = ipv4_first_octet(host);
        if (!first || *first != 127) return std::nullopt;
    }
    if (url->scheme() != "http" || !url->port()) return std::nullopt;
    return url->origin();
}

}  // namespace zephlin::app
