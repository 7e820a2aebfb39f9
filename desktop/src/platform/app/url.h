#pragma once
// URLs as the shell and its pages see them: parse, read the parts, change a few, serialize.
//
// Parsing follows the browser's rules where this program meets them: the scheme is lower-cased;
// for http, https, ws, wss and ftp the host is lower-cased, IPv4 hosts are normalized (127.1 is
// 127.0.0.1), IPv6 hosts are written in their shortest form in brackets, the scheme's default port
// is dropped, an empty path is "/", "\" counts as "/" and "." / ".." path segments are resolved.
// Leading and trailing spaces and control characters are trimmed; tab and line breaks inside are
// removed. Other schemes with "//" (the embedded pages' `zephlin://localhost/...`) get the same
// host and path handling but no default port; schemes without "//" (mailto:, about:blank) keep
// their opaque path as written.
//
// Limits: no percent-decoding or encoding (text is kept as given, spaces and non-ASCII included),
// no internationalized host names, no relative references: only absolute URLs parse.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::app {

class Url {
public:
    static std::expected<Url, std::string> parse(std::string_view text);

    const std::string& scheme() const { return scheme_; }
    bool has_host() const { return has_authority_; }
    // As serialized: "localhost", "127.0.0.1", "[::1]". Empty without a host.
    const std::string& host() const { return host_; }
    // The explicit port; none when absent or equal to the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    // The explicit port, else the scheme's default (http 80, https 443, ws 80, wss 443, ftp 21).
    std::optional<std::uint16_t> port_or_known_default() const;
    const std::string& username() const { return username_; }
    const std::string& path() const { return path_; }
    // Without "?" / "#"; none when the URL has no query / fragment at all.
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    // "scheme://host[:port]" for a URL with a host (the embedded pages' origin included);
    // "null" for one without.
    std::string origin() const;
    std::string serialize() const;

    void set_fragment(std::optional<std::string> fragment) { fragment_ = std::move(fragment); }
    void set_query(std::optional<std::string> query) { query_ = std::move(query); }
    // For a URL with a host: the path, "/" added in front when missing.
    void set_path(std::string_view path);

    bool operator==(const Url& other) const = default;

private:
    std::string scheme_;
    bool has_authority_ = false;
    std::string username_;
    std::string password_;
    std::string host_;
    std::optional<std::uint16_t> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// The scheme's default port, none for other schemes.
std::optional<std::uint16_t> known_default_port(std::string_view scheme);

// The origin text of an http URL on a loopback IP literal (127.x.y.z or ::1) with an explicit
// port; none otherwise (a host name such as localhost included).
std::optional<std::string> loopback_http_origin(std::string_view address);

// Glob match: `*` matches any run of characters (also none, also "/"); everything else literally.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace zephlin::app
