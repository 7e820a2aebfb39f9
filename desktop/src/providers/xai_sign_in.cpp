/*
 * Runs the xAI device-code sign-in in two steps that share no stored attempt. The begin step posts
 * to the device code endpoint, checks the answer and packs the codes, the interval, the deadline
 * and the token URL into a `DevicePending`. The wait step takes that value and polls until an
 * answer, the deadline, a cancel or a transport error ends it. The one piece of shared state is
 * the endpoint override, read and written under its mutex.
 */
#include "providers/xai_sign_in.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "commands/build_settings.h"
#include "platform/app/url.h"
#include "platform/json/reader.h"
#include "platform/text/utf8.h"

// The registered client and the provider's hosts; a build without them cannot offer this sign-in.

namespace zephlin::providers {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view missing_xai_client_text =
    "xAI sign-in needs this Zephlin build's registered OAuth client. Use an API key until it is configured.";
constexpr std::string_view expired_text = "xAI sign-in expired. Try signing in again.";
constexpr std::string_view device_grant_type = "urn:ietf:params:oauth:grant-type:device_code";

// Used when the answer gives no usable interval: absent, text, negative or fractional.
constexpr std::uint64_t default_interval_seconds = 5;
constexpr std::uint64_t slow_down_seconds = 5;
constexpr std::uint64_t default_lifetime_seconds = 600;
constexpr std::uint64_t max_lifetime_seconds = 1800;

// Built on first use, so a caller that runs during static initialization still finds a constructed
// mutex.
std::mutex& xai_endpoints_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<XaiEndpoints>& xai_endpoints_override() {
    static std::optional<XaiEndpoints> endpoints;
    return endpoints;
}

// A non-negative JSON integer under `key`.
std::optional<std::uint64_t> answer_count(const nlohmann::json& answer, std::string_view key) {
    if (!answer.is_object()) return std::nullopt;
    auto it = answer.find(std::string(key));
    // The parser marks only non-negative whole numbers as unsigned, so -1, 2.5 and "7" all count
    // as absent and the caller's default applies.
    if (it == answer.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

std::chrono::steady_clock::duration seconds_as_duration(std::uint64_t seconds) {
    using duration = std::chrono::steady_clock::duration;
    // Rounded down to whole seconds, so a count below it converts without overflow. With 64-bit
    // nanosecond ticks it is 9223372036; larger counts become the longest duration.
    constexpr auto most = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(duration::max()).count());
    if (seconds >= most) return duration::max();
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

// Only the provider's own sign-in page may be opened from its answer.
bool is_supported_verification_url(const app::Url& url, std::string_view accounts_host) {
    // The host must match in full, so a longer name that merely starts with the accounts host
    // fails. An absent port and an explicit 443 both pass.
    return url.scheme() == "https" && !accounts_host.empty() && url.host() == accounts_host &&
           url.port_or_known_default() == 443 && url.username().empty() &&
           // A password without a user name shows only in the written-back form.
           url.serialize().starts_with("https://" + std::string(accounts_host) + "/");
}

}  // namespace

XaiEndpoints built_in_xai_endpoints() {
    const auto& settings = commands::build_settings();
    std::string_view auth = settings.xai_auth_host;
    std::string_view accounts = settings.xai_accounts_host;
    // Both hosts or nothing: the empty fields are what the begin step tests to refuse.
    if (auth.empty() || accounts.empty()) return {};
    return {"https://" + std::string(auth) + "/oauth2/device/code", "https://" + std::string(auth) + "/oauth2/token",
            std::string(accounts)};
}

XaiEndpoints xai_endpoints() {
    std::lock_guard lock(xai_endpoints_mutex());
    // Returns a copy made under the lock, so a later change of the override does not reach a
    // sign-in already begun.
    if (xai_endpoints_override()) return *xai_endpoints_override();
    return built_in_xai_endpoints();
}

void set_xai_endpoints_for_testing(std::optional<XaiEndpoints> endpoints) {
    std::lock_guard lock(xai_endpoints_mutex());
    xai_endpoints_override() = std::move(endpoints);
}

std::expected<XaiBegin, std::string> begin_xai_sign_in(const std::atomic<bool>& cancel) {
    auto client_id = oauth_client_setting("ZEPHLIN_XAI_MODEL_OAUTH_CLIENT_ID");
    auto endpoints = xai_endpoints();
    // Refuses before a request goes out; past this point `client_id` may be dereferenced.
    if (!client_id || endpoints.device_code_url.empty() || endpoints.token_url.empty() ||
        endpoints.accounts_host.empty()) {
        return std::unexpected(std::string(missing_xai_client_text));
    }

    auto response = oauth_post(endpoints.device_code_url,
                               {{"client_id", *client_id}, {"scope", std::string(xai_requested_scope)}, {"referrer", "zephlin"}},
                               &cancel);
    if (!response) return std::unexpected(std::move(response.error()));
    auto answer = read_oauth_answer(*response);
    if (!answer) return std::unexpected(std::move(answer.error()));

    std::string address;
    // A text value wins even when empty: "" is then refused as an unsupported URL. Absent or not a
    // text, such as 5, falls back to `verification_uri`. An answer that is not an object takes the
    // fallback too.
    if (auto complete = answer->is_object() ? answer->find("verification_uri_complete") : answer->end();
        complete != answer->end() && complete->is_string()) {
        address = complete->get<std::string>();
    } else {
        auto plain = required_answer_text(*answer, "verification_uri");
        if (!plain) return std::unexpected(std::move(plain.error()));
        address = std::move(*plain);
    }
    auto url = app::Url::parse(address);
    if (!url || !is_supported_verification_url(*url, endpoints.accounts_host)) {
        return std::unexpected(std::string("xAI returned an unsupported sign-in URL."));
    }

    auto user_code = required_answer_text(*answer, "user_code");
    if (!user_code) return std::unexpected(std::move(user_code.error()));
    auto device_code = required_answer_text(*answer, "device_code");
    if (!device_code) return std::unexpected(std::move(device_code.error()));

    auto interval = answer_count(*answer, "interval").value_or(default_interval_seconds);
    // 7200 is cut to 1800 and -5 becomes 600. The cap also keeps the deadline sum below far from
    // overflow.
    auto lifetime = std::min(answer_count(*answer, "expires_in").value_or(default_lifetime_seconds), max_lifetime_seconds);

    XaiBegin begun;
    begun.url = url->serialize();
    begun.user_code = std::move(*user_code);
    begun.pending.client_id = std::move(*client_id);
    begun.pending.device_code = std::move(*device_code);
    // An interval of 0 would make the wait step poll without a pause.
    begun.pending.interval_seconds = std::max<std::uint64_t>(interval, 1);
    begun.pending.expiry = sign_in_clock().now() + std::chrono::seconds(lifetime);
    begun.pending.token_url = std::move(endpoints.token_url);
    return begun;
}

std::expected<TokenAnswer, std::string> wait_xai_sign_in(const DevicePending& pending, const std::atomic<bool>& cancel) {
    auto clock = sign_in_clock();
    std::uint64_t interval = pending.interval_seconds;
    for (;;) {
        // Checked before each wait, not after it, so the last poll can fall past the deadline.
        // With a lifetime of 12 s and an interval of 5 s, polls go out at 5, 10 and 15 s, and the
        // check at 15 s ends the wait.
        if (clock.now() >= pending.expiry) return std::unexpected(std::string(expired_text));
        if (auto waited = wait_unless_canceled(cancel, seconds_as_duration(interval)); !waited) {
            return std::unexpected(std::move(waited.error()));
        }
        auto response = oauth_post(pending.token_url,
                                   {{"grant_type", std::string(device_grant_type)},
                                    {"client_id", pending.client_id},
                                    {"device_code", pending.device_code}},
                                   &cancel);
        if (!response) return std::unexpected(std::move(response.error()));
        // Parsed before the status is looked at, because the pending and slow-down answers arrive
        // as error statuses with a JSON body.
        auto answer = json::parse_strict(response->body);
        if (!answer) return std::unexpected(std::string("xAI returned an unreadable sign-in response."));
        // The status alone decides success here; the token fields are not examined before the
        // answer is handed on.
        if (response->status >= 200 && response->status <= 299) {
            return TokenAnswer{std::move(*answer), "xai", pending.client_id, std::nullopt, std::nullopt,
                               std::string(xai_requested_scope)};
        }
        // Stays empty when the body has no error text, which leads to the general failure with the
        // status at the end.
        std::string error;
        if (answer->is_object()) {
            if (auto it = answer->find("error"); it != answer->end() && it->is_string()) error = it->get<std::string>();
        }
        if (error == "authorization_pending") continue;
        if (error == "slow_down") {
            // Stops at the largest value, since wrapping around would turn a very long interval
            // into a very short one.
            interval = interval > std::numeric_limits<std::uint64_t>::max() - slow_down_seconds
                           ? std::numeric_limits<std::uint64_t>::max()
                           : interval + slow_down_seconds;
            continue;
        }
        if (error == "access_denied") return std::unexpected(std::string("xAI sign-in was not approved."));
        if (error == "expired_token") return std::unexpected(std::string(expired_text));
        return std::unexpected("xAI sign-in failed (" + std::to_string(response->status) + "). Try signing in again.");
    }
}

}  // namespace zephlin::providers
