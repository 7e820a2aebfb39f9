#pragma once
// The parts of an http or https URL that decide where a request goes.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::http {

struct UrlParts {
    std::string scheme;  // lower case: "http" or "https" (other schemes parse too)
    std::string host;    // lower case; IPv6 without brackets
    unsigned port = 0;   // the explicit port, else the scheme's default
    bool operator==(const UrlParts&) const = default;
};

// None when the text is not an absolute URL with a host.
std::optional<UrlParts> parse_url(std::string_view url);

// The address an IP literal host names (IPv6 with or without brackets, a zone dropped; IPv4 in four
// decimals as its IPv6-mapped form ::ffff:a.b.c.d); none for a name.
std::optional<std::array<unsigned char, 16>> ip_literal_bytes(std::string_view host);

}  // namespace zephlin::http
