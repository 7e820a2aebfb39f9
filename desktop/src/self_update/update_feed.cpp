/*
 * Decides which feed addresses may be used, fetches them in order and judges the answer.
 * `fetch_feed_update` sends each request through `send_following_update_redirects`, then hands the
 * body to `read_update_feed`, which parses the version, compares it with the running one and picks
 * the platform entry. Results have two layers: an error means the feed could not be used and the
 * next address is tried, while an empty optional is a valid "nothing to install" that ends the
 * search. The one piece of shared state is the test switch for loopback redirects.
 */
#include "self_update/update_feed.h"

#include "platform/app/url.h"
#include "platform/http/download.h"
#include "platform/http/url.h"
#include "platform/process/process.h"

#include <fmt/core.h>

#include <atomic>
#include <cctype>

namespace zephlin::self_update {
namespace {

// Process-wide and read at every redirect check, so a change also affects requests already under
// way; atomic because those may run on other threads.
std::atomic<bool> loopback_redirects_for_testing{false};

// 127.0.0.0/8 reaches this machine, and so does 0.0.0.0/8 ("this host") when connected to.
bool is_local_ipv4(unsigned char first) { return first == 127 || first == 0; }

}  // namespace

// Reduces the host to one spelling (lower case, no brackets, no trailing dots), so "LOCALHOST."
// matches like "localhost", then judges it by name and, for an IP literal, by its 16 bytes.
bool is_local_update_host(std::string_view raw_host) {
    std::string host;
    // The cast to unsigned char matters: `tolower` is undefined for negative values, which a
    // non-ASCII char can have.
    for (char c : raw_host) host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    // The URL parser has already written every IPv4 spelling (127.1, 2130706433, 0x7f.1) as four
    // decimals, which come back here in their IPv6-mapped form.
    const auto bytes = http::ip_literal_bytes(host);
    // Not an IP literal, so the name tests above were the whole judgement.
    if (!bytes) return false;
    const auto& v6 = *bytes;
    // Tests bytes `from` up to but not including `to`: `zeros(0, 15)` leaves out the last byte.
    const auto zeros = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (v6[i] != 0) return false;
        return true;
    };
    // ::1, :: itself, and an IPv4 address carried in IPv6: mapped (::ffff:a.b.c.d), translated
    // (::ffff:0:a.b.c.d) or the old compatible form (::a.b.c.d).
    if (zeros(0, 15) && v6[15] <= 1) return true;
    const bool mapped = zeros(0, 10) && v6[10] == 0xff && v6[11] == 0xff;
    const bool translated = zeros(0, 8) && v6[8] == 0xff && v6[9] == 0xff && v6[10] == 0 && v6[11] == 0;
    // The compatible form's 0.x addresses are ordinary IPv6 ones (::2), so only its 127.x counts.
    const bool compatible = zeros(0, 12) && v6[12] == 127;
    return (mapped || translated || compatible) && is_local_ipv4(v6[12]);
}

namespace {

// Puts the text in quotes and escapes quotes and backslashes inside it, so the end of the feed's
// own text stays visible in a message.
std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

bool insecure_transport(const nlohmann::json& updater) {
    if (!updater.is_object()) return false;
    const auto it = updater.find("dangerousInsecureTransportProtocol");
    // The type is tested first because `get<bool>` throws on a string or number; the text "true"
    // therefore leaves http off.
    return it != updater.end() && it->is_boolean() && it->get<bool>();
}

// A bad entry is skipped without affecting its neighbours. If none remain, the empty list becomes
// "no feed address" in `fetch_feed_update`.
std::vector<std::string> update_endpoints(const nlohmann::json& updater) {
    std::vector<std::string> out;
    if (!updater.is_object()) return out;
    const auto it = updater.find("endpoints");
    if (it == updater.end() || !it->is_array()) return out;
    const bool insecure = insecure_transport(updater);
    for (const auto& entry : *it) {
        if (!entry.is_string()) continue;
        auto url = app::Url::parse(entry.get<std::string>());
        if (!url || !url->has_host()) continue;
        if (url->scheme() == "https" || (insecure && url->scheme() == "http")) out.push_back(url->serialize());
    }
    return out;
}

// Any processor other than arm64 is named x86_64. The result must match the member names in the
// feed's `platforms` exactly, or as a prefix before "-".
std::string update_platform_key(fs::HostSystem system) {
    const std::string_view cpu = process::native_machine() == process::Machine::arm64 ? "aarch64" : "x86_64";
    return fmt::format("{}-{}", fs::host_system_name(system), cpu);
}

std::optional<FeedEntry> find_platform_entry(const nlohmann::json& platforms, std::string_view key) {
    if (!platforms.is_object()) return std::nullopt;
    // Types are tested before `get_ref`, which throws on a mismatch. An empty address or signature
    // counts as missing, so a returned entry has both.
    auto usable = [](const std::string& name, const nlohmann::json& value) -> std::optional<FeedEntry> {
        if (!value.is_object()) return std::nullopt;
        const auto url = value.find("url");
        const auto signature = value.find("signature");
        if (url == value.end() || !url->is_string() || url->get_ref<const std::string&>().empty()) return std::nullopt;
        if (signature == value.end() || !signature->is_string() || signature->get_ref<const std::string&>().empty())
            return std::nullopt;
        return FeedEntry{name, url->get<std::string>(), signature->get<std::string>()};
    };
    // The plain name first, so a feed that lists both picks the same entry every time.
    if (const auto exact = platforms.find(std::string(key)); exact != platforms.end()) {
        // An exact name with an unusable value does not end the search; the longer names are still
        // tried.
        if (auto entry = usable(exact.key(), *exact)) return entry;
    }
    // The added "-" keeps the key a whole name: "linux-x86_64" accepts "linux-x86_64-deb" but not
    // "linux-x86_64v3".
    const std::string prefix = std::string(key) + "-";
    // The JSON object iterates sorted by name, so the first usable match is first alphabetically,
    // whatever order the feed was written in.
    for (const auto& [name, value] : platforms.items()) {
        if (!name.starts_with(prefix)) continue;
        if (auto entry = usable(name, value)) return entry;
    }
    return std::nullopt;
}

bool has_platform_entry(const nlohmann::json& platforms, std::string_view key) {
    return find_platform_entry(platforms, key).has_value();
}

// A missing version or `platforms` is an error even when nothing newer is offered, so a malformed
// feed leads to the next endpoint instead of passing for "no update".
std::expected<std::optional<FeedUpdate>, std::string> read_update_feed(std::string_view body,
                                                                       const SemanticVersion& running,
                                                                       std::string_view platform_key) {
    nlohmann::json feed;
    try {
        feed = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(fmt::format("the feed is not JSON: {}", error.what()));
    }
    // `contains` comes before `[]`, which on this non-const object would insert a null member for
    // a missing name.
    if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string())
        return std::unexpected("the feed names no version");
    // `named` and `text` point into `feed`, which must outlive them. One leading "v" is dropped
    // for parsing ("v1.4.0" reads as 1.4.0), while the error quotes the feed's own spelling.
    const std::string& named = feed["version"].get_ref<const std::string&>();
    std::string_view text = named;
    if (text.starts_with('v')) text.remove_prefix(1);
    auto version = parse_semantic_version(text);
    if (!version)
        return std::unexpected(fmt::format("the feed's version {} is not a version: {}", quoted_text(named), version.error()));
    if (!feed.contains("platforms") || !feed["platforms"].is_object()) return std::unexpected("the feed lists no platforms");
    // Both tests are needed: with 1.9.0 running, 2.0.0-rc.1 is newer by its numbers and only the
    // pre-release test turns it away.
    if (version->is_pre_release() || !is_newer_release(*version, running)) return std::optional<FeedUpdate>();
    auto entry = find_platform_entry(feed["platforms"], platform_key);
    if (!entry) return std::optional<FeedUpdate>();
    return std::optional<FeedUpdate>(FeedUpdate{std::move(*version), std::move(*entry)});
}

// The same judgement as `read_update_feed`, with the platform entry dropped.
std::expected<std::optional<SemanticVersion>, std::string> check_update_feed(std::string_view body,
                                                                             const SemanticVersion& running,
                                                                             std::string_view platform_key) {
    auto read = read_update_feed(body, running, platform_key);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::optional<SemanticVersion>();
    return std::optional<SemanticVersion>((*read)->version);
}

std::string answered_text(long status) {
    const auto with_reason = http::status_with_reason(status);
    // A bare number back from the lookup means that it knows no reason text for this status.
    if (with_reason == std::to_string(status)) return fmt::format("answered {} <unknown status code>", status);
    return "answered " + with_reason;
}

void allow_loopback_redirects_for_testing(bool allowed) { loopback_redirects_for_testing.store(allowed); }

// Takes the request by value, so the settings forced here do not change the caller's copy.
std::expected<http::Response, std::string> send_following_update_redirects(http::Request request) {
    // The client follows the hops itself, so only the final answer's body reaches the caller's sink.
    request.follow_redirects = true;
    request.max_redirects = max_update_redirects;
    // A redirect's body is dropped unread; the final answer's limit (the installer's cap) is no
    // measure for it.
    request.max_redirect_body_bytes = max_redirect_body_bytes;
    request.check_redirect = [](std::string_view next) -> std::expected<void, std::string> {
        auto parts = http::parse_url(next);
        // The test exception must come first, since an http loopback address would fail the https
        // rule below. With the switch off, the same address goes through both rules.
        if (parts && is_local_update_host(parts->host) && loopback_redirects_for_testing.load()) return {};
        // An address that does not parse is refused here too, which makes `parts` valid for the
        // host test that follows.
        if (!parts || parts->scheme != "https")
            return std::unexpected(fmt::format("redirected to {}, which is not https", next));
        if (is_local_update_host(parts->host))
            return std::unexpected(fmt::format("redirected to {} on the loopback interface", next));
        return {};
    };
    return http::send(request);
}

// The first readable feed wins even when it offers nothing: if the first address answers with the
// running version, the second is never asked.
std::expected<std::optional<FeedUpdate>, std::string> fetch_feed_update(const std::vector<std::string>& endpoints,
                                                                        const SemanticVersion& running,
                                                                        std::string_view platform_key,
                                                                        bool insecure) {
    // Stays only when the list is empty; otherwise each failed endpoint overwrites it, so the last
    // one is reported.
    std::string failure = "no feed address";
    for (const auto& url : endpoints) {
        auto parts = http::parse_url(url);
        // The scheme is checked again here, so the rule also holds for a list that did not come
        // from `update_endpoints`.
        if (!parts || (parts->scheme != "https" && !(insecure && parts->scheme == "http"))) {
            failure = fmt::format("{}: the address is not https", url);
            continue;
        }
        http::Request request;
        request.url = url;
        request.headers.add("Accept", "application/json");
        request.timeout = feed_timeout;
        // One byte more than any feed, so an oversize body is told apart from one at the limit.
        request.max_response_bytes = max_feed_bytes + 1;
        std::string cause;
        auto response = send_following_update_redirects(request);
        if (!response) {
            // The client's size failure is recognised by the start of its text, so this prefix
            // must stay in step with the client's wording. It gets the same message as a body one
            // byte over the limit, which arrives whole.
            cause = response.error().starts_with("response larger than") ? "the feed is larger than any feed"
                                                                          : response.error();
        } else if (response->status < 200 || response->status > 299) {
            cause = answered_text(response->status);
        } else if (response->body.size() > max_feed_bytes) {
            cause = "the feed is larger than any feed";
        } else {
            auto read = read_update_feed(response->body, running, platform_key);
            // Returns the empty optional as well; only an error goes on to the next endpoint.
            if (read) return read;
            cause = read.error();
        }
        failure = fmt::format("{}: {}", url, cause);
    }
    return std::unexpected(failure);
}

std::expected<std::optional<SemanticVersion>, std::string> fetch_update_feed(const std::vector<std::string>& endpoints,
                                                                             const SemanticVersion& running,
                                                                             std::string_view platform_key,
                                                                             bool insecure) {
    auto found = fetch_feed_update(endpoints, running, platform_key, insecure);
    if (!found) return std::unexpected(found.error());
    // `!found` above was a failure; `!*found` is a good feed without an update.
    if (!*found) return std::optional<SemanticVersion>();
    return std::optional<SemanticVersion>((*found)->version);
}

}  // namespace zephlin::self_update
