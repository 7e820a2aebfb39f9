#pragma once
// The update feed: which endpoints are used, how one feed body is judged, and how the endpoints
// are read in order. Shared by the background check and the application updater, which reads
// the same feed for the installer's address and signature.
//
// Transport rules for the feed and the installer download: a request follows at most
// `max_update_redirects` redirects, and only to https addresses that are not on the loopback
// interface (`is_local_update_host`); a redirect's own body is dropped, at most
// `max_redirect_body_bytes` of it, whatever the request allows its final answer; an http address is used only when the updater settings set
// `dangerousInsecureTransportProtocol` to true (tests on 127.0.0.1).

#include "self_update/semantic_version.h"

#include "platform/fs/host_system.h"
#include "platform/http/client.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::self_update {

inline constexpr std::uint64_t max_feed_bytes = 1'048'576;
inline constexpr std::chrono::seconds feed_timeout{30};
inline constexpr int max_update_redirects = 5;
inline constexpr std::uint64_t max_redirect_body_bytes = 1'048'576;

// Whether a URL's host (IPv6 with or without brackets) reaches this machine: localhost and its
// subdomains, 127.0.0.0/8 and 0.0.0.0/8, ::1 and ::, and those IPv4 addresses in IPv6 forms.
// Expects the host as the URL parser gives it, with IPv4 in four decimals.
bool is_local_update_host(std::string_view host);

// `dangerousInsecureTransportProtocol` is exactly true.
bool insecure_transport(const nlohmann::json& updater);
// The `endpoints` strings that parse as absolute https URLs (or http ones when insecure), in
// order, as the URL parser normalised them; everything else is dropped without a message.
std::vector<std::string> update_endpoints(const nlohmann::json& updater);

// "windows-x86_64", "linux-x86_64", "macos-aarch64": the system and the processor.
std::string update_platform_key(fs::HostSystem system);

struct FeedEntry {
    std::string platform;  // the member name that matched
    std::string url;
    std::string signature;
};

// The member named `key`, or else the first whose name is `key` followed by "-", that has
// non-empty string `url` and `signature`.
std::optional<FeedEntry> find_platform_entry(const nlohmann::json& platforms, std::string_view key);
bool has_platform_entry(const nlohmann::json& platforms, std::string_view key);

struct FeedUpdate {
    SemanticVersion version;
    FeedEntry entry;
};

// One feed body: a failure text, no update (pre-release, not newer by major.minor.patch, no
// usable platform entry), or the newer version with its platform entry.
std::expected<std::optional<FeedUpdate>, std::string> read_update_feed(std::string_view body,
                                                                       const SemanticVersion& running,
                                                                       std::string_view platform_key);
std::expected<std::optional<SemanticVersion>, std::string> check_update_feed(std::string_view body,
                                                                             const SemanticVersion& running,
                                                                             std::string_view platform_key);

// Tries the endpoints in order; the first body that reads well is the answer. The failure is
// "<url>: <cause>" of the last endpoint tried, or "no feed address" without endpoints.
std::expected<std::optional<FeedUpdate>, std::string> fetch_feed_update(const std::vector<std::string>& endpoints,
                                                                        const SemanticVersion& running,
                                                                        std::string_view platform_key,
                                                                        bool insecure);
std::expected<std::optional<SemanticVersion>, std::string> fetch_update_feed(const std::vector<std::string>& endpoints,
                                                                             const SemanticVersion& running,
                                                                             std::string_view platform_key,
                                                                             bool insecure = false);

// Sends `request` (its own redirect settings are ignored) and follows redirects by the rules above.
// Only the final answer's body reaches the request's sink and progress callback; a redirect's body
// is read and dropped. Failures: the client's text, "too many redirects", "redirected to <url>,
// which is not https", "redirected to <url> on the loopback interface".
std::expected<http::Response, std::string> send_following_update_redirects(http::Request request);

// Lets redirects to loopback addresses, http ones too, be followed, so the download behind a
// redirect can be tried against servers on 127.0.0.1. Off unless a test turns it on.
void allow_loopback_redirects_for_testing(bool allowed);

// "answered 404 Not Found"; "answered 599 <unknown status code>".
std::string answered_text(long status);

}  // namespace zephlin::self_update
