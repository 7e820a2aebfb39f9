/*
 * Runs the browser sign-in for a model provider, one attempt at a time in the whole process. Begin
 * puts a new attempt in the single slot, cancels the one it replaces, starts the Google or xAI
 * flow and stores what that flow still waits for. Finish takes this out, waits for the tokens,
 * turns them into a credentials record and saves it; then the slot is emptied. Cancelling raises a
 * flag on the attempt, which waits and requests look at as they go. The form posts, answer checks
 * and replaceable clock are kept here too.
 */
#include "providers/sign_in_attempt.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "commands/build_settings.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/paths.h"
#include "platform/http/url.h"
#include "platform/json/reader.h"
#include "platform/text/utf8.h"
#include "providers/google_sign_in.h"
#include "providers/xai_sign_in.h"

// The registered clients' values; a build without them has none, and the sign-ins say so.

namespace zephlin::providers {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view user_agent = "Zephlin/desktop-provider-oauth";
// Serves as both the connect limit and the limit of the request.
constexpr auto request_time_limit = 25s;
// Token and device answers are a few hundred bytes; anything near this is not one.
constexpr std::uint64_t max_answer_bytes = 1024 * 1024;

// An unknown name gives an empty text, which `resolve_oauth_client_setting` treats like a setting
// the build does not have.
std::string_view built_in_client_setting(std::string_view variable) {
    const auto& settings = commands::build_settings();
    if (variable == "ZEPHLIN_GOOGLE_MODEL_OAUTH_CLIENT_ID") return settings.google_client_id;
    if (variable == "ZEPHLIN_GOOGLE_MODEL_OAUTH_CLIENT_SECRET") return settings.google_client_secret;
    if (variable == "ZEPHLIN_GOOGLE_MODEL_OAUTH_QUOTA_PROJECT") return settings.google_quota_project;
    if (variable == "ZEPHLIN_XAI_MODEL_OAUTH_CLIENT_ID") return settings.xai_client_id;
    return {};
}

bool is_loopback_host(std::string_view host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// ---- the clock ---------------------------------------------------------------------------------

SignInClock real_clock() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); },
            [] { return std::chrono::system_clock::now(); }};
}

std::mutex& clock_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Guarded by `clock_mutex`. Empty means the real clock.
std::optional<SignInClock>& clock_override() {
    static std::optional<SignInClock> clock;
    return clock;
}

// ---- the attempt slot --------------------------------------------------------------------------

using PendingFlow = std::variant<std::monostate, LoopbackPending, DevicePending>;

// Shared by the slot and by whichever begin or finish is working on it, so it outlives its removal
// from the slot. An empty `pending` means that begin has not stored its flow yet or that a finish
// has already taken it. `cancel` is only ever raised, never lowered, so a cancelled attempt cannot
// come back to life.
struct ModelOAuthAttempt {
    ModelOAuthAttempt(std::string attempt_id, std::filesystem::path installation_root)
        : id(std::move(attempt_id)), root(std::move(installation_root)) {}

    const std::string id;
    const std::filesystem::path root;
    std::mutex mutex;
    PendingFlow pending;  // guarded by `mutex`
    std::atomic<bool> cancel{false};
};

// The slot lock and an attempt's own lock are never held together, and neither across network
// traffic, sleeps or the save.
std::mutex& slot_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Guarded by `slot_mutex`; null while no sign-in is active.
std::shared_ptr<ModelOAuthAttempt>& slot() {
    static std::shared_ptr<ModelOAuthAttempt> current;
    return current;
}

// The flow must not be empty, since `std::get` would throw; `finish_model_oauth_attempt` checks
// this first.
std::expected<TokenAnswer, std::string> run_wait_step(PendingFlow flow, const std::atomic<bool>& cancel) {
    if (auto* loopback = std::get_if<LoopbackPending>(&flow)) return wait_google_sign_in(std::move(*loopback), cancel);
    return wait_xai_sign_in(std::get<DevicePending>(flow), cancel);
}

// The flag is looked at again between the wait and the save, so tokens that arrive after a cancel
// are dropped. The save gets the flag too, for a cancel that comes later still.
std::expected<void, std::string> complete(ModelOAuthAttempt& attempt, PendingFlow flow) {
    auto answer = run_wait_step(std::move(flow), attempt.cancel);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (auto live = check_not_canceled(attempt.cancel); !live) return live;
    auto record = credentials_from_token_answer(*answer);
    if (!record) return std::unexpected(std::move(record.error()));
    return save_model_oauth(attempt.root, *record, attempt.cancel);
}

// The reason of a refusal: a text under `key`, "request refused" for any other value.
std::string refusal_reason(const nlohmann::json& answer, std::string_view key) {
    // `at` throws for a missing key, so callers check `contains` first.
    const auto& value = answer.at(std::string(key));
    return value.is_string() ? value.get<std::string>() : std::string("request refused");
}

}  // namespace

// ---- client settings ---------------------------------------------------------------------------

std::optional<std::string> resolve_oauth_client_setting(std::optional<std::string_view> variable_value,
                                                        std::string_view built_in) {
    // A variable that is set wins even when it is blank: "  " with a built-in "abc" ends as no
    // setting at all, not as "abc". Only an unset variable or one with invalid UTF-8 falls back to
    // the built-in value.
    std::string_view chosen =
        variable_value && text::is_valid_utf8(*variable_value) ? *variable_value : built_in;
    auto trimmed = text::trim_white_space(chosen);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> oauth_client_setting(std::string_view variable) {
    auto value = fs::read_process_env(variable);
    std::optional<std::string_view> view;
    // The view points into `value`, which has to stay alive until the call below returns.
    if (value) view = *value;
    return resolve_oauth_client_setting(view, built_in_client_setting(variable));
}

// ---- requests and answers ----------------------------------------------------------------------

std::expected<http::Response, std::string> oauth_post(std::string_view url, const FormFields& fields,
                                                      const std::atomic<bool>* cancel) {
    // The endpoints carry client secrets and codes: never in clear over the network.
    auto parts = http::parse_url(url);
    if (!parts || !(parts->scheme == "https" || (parts->scheme == "http" && is_loopback_host(parts->host)))) {
        return std::unexpected(std::string("Provider sign-in addresses must use https."));
    }
    http::Request request;
    request.method = "POST";
    request.url = std::string(url);
    request.user_agent = std::string(user_agent);
    request.headers.add("Content-Type", "application/x-www-form-urlencoded");
    request.headers.add("Accept", "application/json");
    request.body = form_encode(fields);
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(request_time_limit);
    request.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(request_time_limit);
    // A followed redirect could send the form, with its codes and secrets, to an address that the
    // check above has not seen.
    request.follow_redirects = false;
    request.max_response_bytes = max_answer_bytes;
    if (cancel) request.on_progress = [cancel](std::uint64_t, std::optional<std::uint64_t>) { return !cancel->load(); };
    auto response = http::send(request);
    if (!response) {
        // A transfer stopped by the flag comes back as an error like any other, so the flag
        // decides which text the user gets.
        if (cancel && cancel->load()) return std::unexpected(std::string(sign_in_canceled_text));
        return std::unexpected(std::move(response.error()));
    }
    return response;
}

std::expected<nlohmann::json, std::string> read_oauth_answer(const http::Response& response) {
    // The body is parsed before the status is looked at, so a 502 with an HTML page counts as
    // unreadable and its status is not reported.
    auto answer = json::parse_strict(response.body);
    if (!answer) return std::unexpected(std::string("The provider returned an unreadable sign-in response."));
    if (response.status >= 200 && response.status <= 299) return std::move(*answer);
    std::string reason = "request refused";
    if (answer->is_object()) {
        // `error_description` wins as soon as it is present, even if it is not text. Status 400
        // with {"error":"invalid_grant","error_description":5} gives "Provider sign-in failed
        // (400): request refused".
        if (answer->contains("error_description")) {
            reason = refusal_reason(*answer, "error_description");
        } else if (answer->contains("error")) {
            reason = refusal_reason(*answer, "error");
        }
    }
    return std::unexpected("Provider sign-in failed (" + std::to_string(response.status) + "): " + reason);
}

std::expected<std::string, std::string> required_answer_text(const nlohmann::json& answer, std::string_view key) {
    if (answer.is_object()) {
        auto it = answer.find(std::string(key));
        // Missing, not a string and empty are all treated alike, so callers never get an empty
        // token.
        if (it != answer.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            return it->get<std::string>();
        }
    }
    return std::unexpected("The provider omitted " + std::string(key) + " from its sign-in response.");
}

std::expected<std::string, std::string> random_url_token() {
    // 32 random bytes make 43 base64url characters, not counting any padding. Attempt ids, session
    // ids and proxy tokens all come from here.
    auto bytes = crypto::random_bytes(32);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return crypto::base64url_encode(crypto::ByteView(*bytes));
}

std::expected<Credentials, std::string> credentials_from_token_answer(const TokenAnswer& answer) {
    const auto& value = answer.value;
    std::uint64_t expires_in = 0;
    if (value.is_object()) {
        auto it = value.find("expires_in");
        // A negative, fractional or text value leaves the zero, which below means the same as no
        // expiry.
        if (it != value.end() && it->is_number_unsigned()) expires_in = it->get<std::uint64_t>();
    }
    if (expires_in == 0) {
        // Only xAI may leave the expiry out and then gets one hour; for another provider the
        // sign-in fails.
        if (answer.provider != "xai") return std::unexpected(std::string("The provider did not return a token expiry."));
        expires_in = 3600;
    }

    // Uses wall time, because the expiry is kept as milliseconds since 1970 and a steady clock has
    // no fixed starting point.
    auto since_epoch = sign_in_clock().wall_now().time_since_epoch();
    // A negative time cast to unsigned would become a huge number and put the expiry far in the
    // future.
    if (since_epoch < std::chrono::system_clock::duration::zero()) {
        return std::unexpected(std::string("the system clock is set before 1970"));
    }
    auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());

    Credentials record;
    auto session_id = random_url_token();
    if (!session_id) return std::unexpected(std::move(session_id.error()));
    record.session_id = std::move(*session_id);
    auto access_token = required_answer_text(value, "access_token");
    if (!access_token) return std::unexpected(std::move(access_token.error()));
    auto refresh_token = required_answer_text(value, "refresh_token");
    if (!refresh_token) return std::unexpected(std::move(refresh_token.error()));
    record.access_token = std::move(*access_token);
    record.refresh_token = std::move(*refresh_token);

    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    // Seconds become milliseconds, and both steps stop at the largest value instead of wrapping
    // round to an early expiry. With `expires_in` 3600 and `now_ms` 1000000 the record expires at
    // 4600000.
    std::uint64_t lifetime_ms = expires_in > most / 1000 ? most : expires_in * 1000;
    record.expires_at = lifetime_ms > most - now_ms ? most : now_ms + lifetime_ms;

    auto scope = value.is_object() ? value.find("scope") : value.end();
    // OAuth lets a provider leave the scope out when it granted what was asked for, so the
    // requested scope stands in.
    record.scope = scope != value.end() && scope->is_string() ? scope->get<std::string>() : answer.requested_scope;

    auto proxy_token = random_url_token();
    if (!proxy_token) return std::unexpected(std::move(proxy_token.error()));
    record.proxy_token = std::move(*proxy_token);

    record.version = 1;
    record.provider = answer.provider;
    record.client_id = answer.client_id;
    record.client_secret = answer.client_secret;
    record.quota_project = answer.quota_project;
    return record;
}

// ---- time and cancellation ---------------------------------------------------------------------

SignInClock sign_in_clock() {
    // Returns a copy, so the lock is not held while a caller sleeps on the clock.
    std::lock_guard lock(clock_mutex());
    if (clock_override()) return *clock_override();
    return real_clock();
}

void set_sign_in_clock_for_testing(std::optional<SignInClock> clock) {
    std::lock_guard lock(clock_mutex());
    clock_override() = std::move(clock);
}

std::expected<void, std::string> check_not_canceled(const std::atomic<bool>& cancel) {
    if (cancel.load()) return std::unexpected(std::string(sign_in_canceled_text));
    return {};
}

std::expected<void, std::string> wait_unless_canceled(const std::atomic<bool>& cancel,
                                                      std::chrono::steady_clock::duration duration) {
    using time_point = std::chrono::steady_clock::time_point;
    // One copy serves the whole wait, so start, deadline and sleeps belong to the same clock even
    // if a test replaces it meanwhile.
    auto clock = sign_in_clock();
    auto start = clock.now();
    // A provider may name any interval; one beyond the clock's range must not wrap around.
    time_point deadline = duration > time_point::max() - start ? time_point::max() : start + duration;
    for (;;) {
        auto now = clock.now();
        // Also the way out for a zero or negative duration, which does not sleep but still reports
        // a cancel.
        if (now >= deadline) return check_not_canceled(cancel);
        if (auto live = check_not_canceled(cancel); !live) return live;
        // Short naps let a cancel be noticed within about 100 ms. A wait of 250 ms sleeps 100, 100
        // and then 50.
        clock.sleep(std::min<std::chrono::steady_clock::duration>(deadline - now, 100ms));
    }
}

// ---- begin, finish, cancel ---------------------------------------------------------------------

std::expected<OAuthStart, std::string> begin_model_oauth_attempt(const std::filesystem::path& root,
                                                                 std::string_view provider) {
    auto id = random_url_token();
    if (!id) return std::unexpected(std::move(id.error()));
    auto attempt = std::make_shared<ModelOAuthAttempt>(*id, root);
    std::shared_ptr<ModelOAuthAttempt> previous;
    {
        std::lock_guard lock(slot_mutex());
        // The new attempt enters the slot before any provider is contacted, so a later begin can
        // already cancel it while this one is still waiting for an answer.
        previous = std::exchange(slot(), attempt);
        if (previous) previous->cancel.exchange(true);
    }
    // The replaced attempt's listener closes here, outside the lock, unless a finish still holds it.
    previous.reset();

    std::string url;
    std::optional<std::string> user_code;
    PendingFlow flow;
    // Google's flow gives only an address to open. xAI's also gives a code for the user, and its
    // begin takes the cancel flag.
    if (provider == "google") {
        auto begun = begin_google_sign_in();
        if (!begun) return std::unexpected(std::move(begun.error()));
        url = std::move(begun->url);
        flow = std::move(begun->pending);
    } else if (provider == "xai") {
        auto begun = begin_xai_sign_in(attempt->cancel);
        if (!begun) return std::unexpected(std::move(begun.error()));
        url = std::move(begun->url);
        user_code = std::move(begun->user_code);
        flow = std::move(begun->pending);
    } else {
        return std::unexpected(std::string("That provider does not support this sign-in flow."));
    }

    // Another begin may have replaced this attempt in the meantime; its flow is then dropped here
    // and not handed out as usable.
    if (auto live = check_not_canceled(attempt->cancel); !live) return std::unexpected(std::move(live.error()));
    {
        std::lock_guard lock(attempt->mutex);
        attempt->pending = std::move(flow);
    }
    return OAuthStart{attempt->id, std::move(url), std::move(user_code)};
}

std::expected<void, std::string> finish_model_oauth_attempt(std::string_view attempt_id) {
    std::shared_ptr<ModelOAuthAttempt> attempt;
    {
        std::lock_guard lock(slot_mutex());
        // The copied pointer keeps the attempt alive through the long wait, even if a cancel or a
        // new begin takes it out of the slot.
        if (slot() && slot()->id == attempt_id) attempt = slot();
    }
    if (!attempt) return std::unexpected(std::string("That sign-in is no longer active."));

    PendingFlow flow;
    {
        std::lock_guard lock(attempt->mutex);
        // Taking the flow out under the lock lets just one finish have it; a second call with the
        // same id finds it empty and is turned away below.
        flow = std::exchange(attempt->pending, PendingFlow{});
    }
    if (std::holds_alternative<std::monostate>(flow)) {
        return std::unexpected(std::string("That sign-in is already being completed."));
    }

    auto result = complete(*attempt, std::move(flow));

    // Declared outside the block so that, if this is the last reference, the attempt is destroyed
    // after the lock is released.
    std::shared_ptr<ModelOAuthAttempt> ended;
    {
        std::lock_guard lock(slot_mutex());
        // The id is compared again because a new begin may have filled the slot during the wait,
        // and that attempt must stay. The slot is emptied after a failure too, so trying again
        // needs a new begin.
        if (slot() && slot()->id == attempt_id) ended = std::exchange(slot(), nullptr);
    }
    return result;
}

// An id that is not in the slot changes nothing, so a late cancel cannot hit a newer attempt. A
// finish still running holds its own reference and sees the flag at its next check.
void cancel_model_oauth_attempt(std::string_view attempt_id) {
    std::shared_ptr<ModelOAuthAttempt> ended;
    {
        std::lock_guard lock(slot_mutex());
        if (!slot() || slot()->id != attempt_id) return;
        ended = std::exchange(slot(), nullptr);
        ended->cancel.exchange(true);
    }
}

}  // namespace zephlin::providers
