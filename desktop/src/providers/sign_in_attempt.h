#pragma once
// Browser sign-ins to the model providers that have one (Google, xAI), as attempts in two halves.
//
// `begin_model_oauth_attempt` prepares the flow and returns the address the setup window opens in
// the browser (and xAI's user code); `finish_model_oauth_attempt` waits until the user approved,
// exchanges the grant for tokens and saves them as the installation's `Credentials`
// (`model_oauth.h`); `cancel_model_oauth_attempt` abandons one.
//
// Contract:
// - One attempt per process. A begin puts its attempt in the slot before it looks at the provider,
//   and cancels the attempt that was there, so starting a sign-in for either provider ends any
//   other one. Only the attempt in the slot can be finished, and only once: one finish takes the
//   pending flow out, a second one is refused.
// - A cancel is noticed within about 100 ms while the sign-in waits (for the browser, between
//   polls) and within about a second during a request to the provider, which is then abandoned.
//   Nothing is saved after a cancel: the save checks the flag once more under the credential lock.
// - Provider requests: POST with form fields in the order each flow lists them, user agent
//   "Zephlin/desktop-provider-oauth", 25 s per request, no redirects followed. Only https, or plain
//   http to a loopback address (test servers); anything else is refused before a byte is sent.
// - The client settings come from the environment at each begin and fall back to build settings
//   (ZEPHLIN_GOOGLE_MODEL_OAUTH_CLIENT_ID, ..._CLIENT_SECRET, ..._QUOTA_PROJECT,
//   ZEPHLIN_XAI_MODEL_OAUTH_CLIENT_ID). Tokens, codes and client secrets are never logged and never
//   put in a failure text; they reach the disk only through the private credential file.
// - Failures are the plain texts the sign-in commands show.
//
// Begin and finish block (network, sleeps, the save); run them on the blocking pool. Cancel only
// takes a lock and answers at once.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/records.h"
#include "platform/http/client.h"
#include "platform/http/form.h"
#include "platform/json/writer.h"
#include "providers/model_oauth.h"

namespace zephlin::providers {

inline constexpr std::string_view sign_in_canceled_text = "Sign-in was canceled.";

// ---- the attempt -------------------------------------------------------------------------------

// What a begin gives the setup window, the shared command record (`userCode` null for Google).
using commands::OAuthStart;

// Failures: "That provider does not support this sign-in flow." and the flows' own texts.
std::expected<OAuthStart, std::string> begin_model_oauth_attempt(const std::filesystem::path& root,
                                                                 std::string_view provider);
// Failures: "That sign-in is no longer active.", "That sign-in is already being completed.",
// "Sign-in was canceled.", the flow's and the save's texts. A failed finish saves nothing.
std::expected<void, std::string> finish_model_oauth_attempt(std::string_view attempt_id);
// Any id that is not the current attempt's changes nothing.
void cancel_model_oauth_attempt(std::string_view attempt_id);

// ---- what the two flows share ------------------------------------------------------------------

// A provider's successful token answer and what the flow knows about it.
struct TokenAnswer {
    nlohmann::json value;
    std::string provider;  // "google" or "xai"
    std::string client_id;
    std::optional<std::string> client_secret;
    std::optional<std::string> quota_project;
    std::string requested_scope;
};

// The setting's value: the variable when it is set and valid UTF-8, else the build setting of that
// name (Google's three), trimmed; blank means none. A variable set to blanks is none, even where a
// build setting exists.
std::optional<std::string> oauth_client_setting(std::string_view variable);
// The same rule with the variable's value (none: unset) and the built-in value given.
std::optional<std::string> resolve_oauth_client_setting(std::optional<std::string_view> variable_value,
                                                        std::string_view built_in);

// One provider request: a POST of `fields` form-encoded in the order given. A set `cancel` flag
// abandons it ("Sign-in was canceled."); transport failures are the HTTP client's texts.
using http::FormFields;
std::expected<http::Response, std::string> oauth_post(std::string_view url, const FormFields& fields,
                                                      const std::atomic<bool>* cancel);

using http::form_decode;
using http::form_encode;

// The answer's JSON whatever the status; 2xx gives it back, any other status fails with
// "Provider sign-in failed (STATUS): REASON" (error_description, else error, else
// "request refused"; a reason that is not a string is "request refused"). A body that is not JSON:
// "The provider returned an unreadable sign-in response."
std::expected<nlohmann::json, std::string> read_oauth_answer(const http::Response& response);
// A non-empty string under `key`, else "The provider omitted KEY from its sign-in response."
std::expected<std::string, std::string> required_answer_text(const nlohmann::json& answer, std::string_view key);

// 32 random bytes as unpadded URL-safe base64: always 43 characters.
std::expected<std::string, std::string> random_url_token();

// Builds the record from a token answer. `expires_in` must be a positive JSON integer; without
// one an xAI answer counts 3600 s and a Google one fails with "The provider did not return a token
// expiry.". `expiresAt` saturates; a `scope` string (also empty) is kept, else the requested scope.
std::expected<Credentials, std::string> credentials_from_token_answer(const TokenAnswer& answer);

// ---- time and cancellation ---------------------------------------------------------------------

// Where the sign-ins read time and sleep. The real clocks unless a test replaced them, so the
// waits of minutes can be walked through in milliseconds.
struct SignInClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::duration)> sleep;
    std::function<std::chrono::system_clock::time_point()> wall_now;
};
SignInClock sign_in_clock();
// None puts the real clocks back.
void set_sign_in_clock_for_testing(std::optional<SignInClock> clock);

// Waits `duration` in steps of at most 100 ms; "Sign-in was canceled." as soon as the flag is set
// (also when it is found set at the deadline). A duration too long for the clock waits until
// canceled.
std::expected<void, std::string> wait_unless_canceled(const std::atomic<bool>& cancel,
                                                      std::chrono::steady_clock::duration duration);
std::expected<void, std::string> check_not_canceled(const std::atomic<bool>& cancel);

}  // namespace zephlin::providers
