#pragma once
// The xAI model sign-in: the OAuth device authorization grant.
//
// The begin step asks for a device code and returns the verification address (only https on the
// provider's accounts host, port 443, no user information) with the user code. The wait step, run
// by the finish of the attempt, polls the token endpoint one interval apart until the user
// approved or refused, the code expired or the attempt was canceled. "slow_down" adds 5 s to the
// interval for the rest of the wait. A poll that cannot be sent ends the sign-in (no retry).
//
// The wait is bounded by the code's lifetime (the provider's, at most 1800 s; 600 s when it names
// none). Time comes from `sign_in_clock()`, so tests walk through the waits on a fake clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "providers/sign_in_attempt.h"

namespace zephlin::providers {

inline constexpr std::string_view xai_requested_scope =
    "openid profile email offline_access grok-cli:access api:access";

// The provider's endpoints and the one host a verification address may name. Built from the build
// settings ZEPHLIN_XAI_MODEL_OAUTH_AUTH_HOST (device and token endpoints, https) and
// ZEPHLIN_XAI_MODEL_OAUTH_ACCOUNTS_HOST; empty when the build has none.
struct XaiEndpoints {
    std::string device_code_url;  // https://AUTH/oauth2/device/code
    std::string token_url;        // https://AUTH/oauth2/token
    std::string accounts_host;
};
XaiEndpoints built_in_xai_endpoints();
XaiEndpoints xai_endpoints();
// None puts the build's back.
void set_xai_endpoints_for_testing(std::optional<XaiEndpoints> endpoints);

struct DevicePending {
    std::string client_id;
    std::string device_code;
    std::uint64_t interval_seconds = 5;  // at least 1
    std::chrono::steady_clock::time_point expiry;
    std::string token_url;
};

struct XaiBegin {
    std::string url;
    std::string user_code;
    DevicePending pending;
};

// Failures: "xAI sign-in needs this Zephlin build's registered OAuth client. Use an API key until
// it is configured." (no client id, or a build without endpoints), the texts of
// `read_oauth_answer` and `required_answer_text`, "xAI returned an unsupported sign-in URL.",
// "Sign-in was canceled." and the HTTP client's texts.
std::expected<XaiBegin, std::string> begin_xai_sign_in(const std::atomic<bool>& cancel);

// Returns the token answer (provider "xai") or "xAI sign-in expired. Try signing in again.",
// "xAI sign-in was not approved.", "xAI returned an unreadable sign-in response.",
// "xAI sign-in failed (STATUS). Try signing in again.", "Sign-in was canceled." or the HTTP
// client's text.
std::expected<TokenAnswer, std::string> wait_xai_sign_in(const DevicePending& pending,
                                                         const std::atomic<bool>& cancel);

}  // namespace zephlin::providers
