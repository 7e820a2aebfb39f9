/*
 * Turns the output and exit code of the back-end tool into typed results, or into one
 * LocalEvalError when an answer does not fit. The list, status, connect and stack sign-in readers
 * first pass through a shared envelope check, which ties the exit code to the reported status, and
 * then read their own members. Terms, account sign-in and provisioning answers have other shapes
 * and check them on their own. Optional members may be missing or null, but one of the wrong type
 * usually refuses the answer. Release comparison at the end decides whether an update is pending.
 */
#include "intelligence/tool_answers.h"

#include "intelligence/local_eval_record.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "platform/app/url.h"
#include "platform/json/reader.h"
#include "platform/text/utf8.h"

namespace zephlin::intelligence {
namespace {

using Json = nlohmann::json;
using E = LocalEvalError;

// Plain ranges instead of the C library's classification functions, so the locale has no influence
// and bytes above 127 simply do not match.
bool is_latin_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_latin_alnum(char c) { return is_latin_letter(c) || is_ascii_digit(c); }
bool is_release_char(char c) { return is_latin_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; }

// Installed releases, steps, service names and phases.
bool is_release_text(std::string_view text) {
    // The limit is 128 bytes, which equals 128 characters because only ASCII passes. Spaces,
    // slashes, quotes and control characters are all refused.
    return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), is_release_char);
}

// Returns a pointer into `object`, not a copy, so it is valid only while that value lives and is
// not changed. Null means the key is missing; a JSON null gives a pointer to a null value.
const Json* member(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Treats a missing key and a JSON null alike. A value of the wrong type is not absent, so callers
// can still refuse it.
bool is_absent(const Json* value) { return value == nullptr || value->is_null(); }

// Missing, null and non-string all give nullptr. Where these cases need different errors, the
// callers use `member` and test the type themselves.
const std::string* string_member(const Json& object, std::string_view key) {
    const auto* value = member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// UTF-8 and one strict JSON value, white space around it allowed.
std::expected<Json, LocalEvalError> parse_answer(std::string_view output) {
    if (!text::is_valid_utf8(output)) return std::unexpected(E::invalid_json);
    auto parsed = json::parse_strict(text::trim_white_space(output));
    if (!parsed) return std::unexpected(E::invalid_json);
    return std::move(*parsed);
}

// The envelope of the list, status, connect and stack sign-in answers.
struct Envelope {
    Json body;
    LocalEvalOutcome outcome = LocalEvalOutcome::completed;
};

// Checks run from the cheapest to the most specific: exit code, size, JSON, version, command,
// status. The first failure decides the error, and the size limit is applied before anything is
// parsed.
std::expected<Envelope, LocalEvalError> read_envelope(const CliOutput& answer, std::string_view command) {
    // The lookup in `demanded` below uses the exit code as an index into three entries and relies
    // on this upper bound.
    if (answer.exit_code > 2) return std::unexpected(E::unexpected_exit);
    if (answer.output.size() > max_answer_bytes) return std::unexpected(E::output_limit);
    auto body = parse_answer(answer.output);
    if (!body) return std::unexpected(body.error());
    if (!body->is_object()) return std::unexpected(E::invalid_status);
    // Only the integer 1: a tool writing 1.0 speaks some other format.
    const auto* version = member(*body, "version");
    if (version == nullptr || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1) {
        return std::unexpected(E::unsupported_version);
    }
    // The answer must name the command that was run, so the output of one command cannot be read
    // as that of another.
    const auto* named = string_member(*body, "command");
    if (named == nullptr || *named != command) return std::unexpected(E::unexpected_command);
    const auto* status = string_member(*body, "status");
    LocalEvalOutcome outcome;
    if (status != nullptr && *status == "completed") {
        outcome = LocalEvalOutcome::completed;
    } else if (status != nullptr && *status == "blocked") {
        outcome = LocalEvalOutcome::blocked;
    } else if (status != nullptr && *status == "failed") {
        outcome = LocalEvalOutcome::failed;
    } else {
        return std::unexpected(E::invalid_status);
    }
    // Indexed by exit code: 0 completed, 1 failed, 2 blocked. Exit code 1 with the status
    // "blocked" is therefore a contract mismatch, even though both are valid alone. A reordering
    // here changes which pairs are accepted.
    constexpr std::array<LocalEvalOutcome, 3> demanded = {LocalEvalOutcome::completed, LocalEvalOutcome::failed,
                                                          LocalEvalOutcome::blocked};
    if (demanded[answer.exit_code] != outcome) return std::unexpected(E::contract_mismatch);
    return Envelope{std::move(*body), outcome};
}

// A completed answer has no reason, and its `nextAction` is not looked at. For the other outcomes
// a missing action or reason gives none, a wrong type is an error, and an unknown text becomes
// `unrecognized`.
std::expected<std::optional<BlockedReason>, LocalEvalError> read_reason(const Envelope& envelope) {
    if (envelope.outcome == LocalEvalOutcome::completed) return std::nullopt;
    const auto* next = member(envelope.body, "nextAction");
    if (is_absent(next)) return std::nullopt;
    if (!next->is_object()) return std::unexpected(E::invalid_status);
    const auto* reason = member(*next, "reason");
    if (is_absent(reason)) return std::nullopt;
    if (!reason->is_string()) return std::unexpected(E::invalid_status);
    return blocked_reason_from_tool(reason->get_ref<const std::string&>());
}

// `stack` of the status and connect answers: required for a completed outcome.
std::expected<std::optional<LocalStack>, LocalEvalError> read_answer_stack(const Envelope& envelope) {
    const auto* stack = member(envelope.body, "stack");
    if (is_absent(stack)) {
        if (envelope.outcome == LocalEvalOutcome::completed) return std::unexpected(E::missing_stack);
        return std::nullopt;
    }
    // A stack that is present is checked in full for every outcome, so a malformed one refuses
    // even a blocked or failed answer.
    auto parsed = parse_local_stack(*stack);
    if (!parsed) return std::unexpected(parsed.error());
    return std::move(*parsed);
}

// Has no error result: anything missing, malformed or unknown gives `unknown`, so a doubtful
// readiness does not refuse the whole answer.
StackReadiness read_readiness(const Envelope& envelope) {
    if (envelope.outcome != LocalEvalOutcome::completed) return StackReadiness::unknown;
    const auto* readiness = member(envelope.body, "readiness");
    if (readiness == nullptr || !readiness->is_object()) return StackReadiness::unknown;
    const auto* checked = string_member(*readiness, "checkedAt");
    const auto* state = string_member(*readiness, "state");
    // A state counts only together with a valid time of the check. "ready" without a usable
    // `checkedAt` is reported as unknown.
    if (checked == nullptr || !is_rfc3339_timestamp(*checked) || state == nullptr) return StackReadiness::unknown;
    if (*state == "ready") return StackReadiness::ready;
    if (*state == "starting") return StackReadiness::starting;
    if (*state == "stopped") return StackReadiness::stopped;
    if (*state == "degraded") return StackReadiness::degraded;
    return StackReadiness::unknown;
}

// An unsigned decimal of exactly `digits` digits at `at`.
std::optional<unsigned> fixed_digits(std::string_view text, std::size_t at, std::size_t digits) {
    // Keeps the loop inside the text. Callers ask for two or four digits, so the value cannot
    // overflow.
    if (at + digits > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
        if (!is_ascii_digit(text[i])) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

// Accepts four decimal parts starting with 127, such as 127.0.0.1. The short form 127.1 passes
// each part check but ends with two parts, so the final count refuses it.
bool is_ipv4_loopback(std::string_view host) {
    int parts = 0;
    while (true) {
        const auto dot = host.find('.');
        const auto part = host.substr(0, dot);
        // At most three digits means at most 999, so the conversion below cannot fail and its
        // result needs no check.
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_ascii_digit)) return false;
        // A leading zero is refused because some address parsers read such a part as octal, where
        // 010 means 8.
        if (part.size() > 1 && part[0] == '0') return false;
        unsigned value = 0;
        std::from_chars(part.data(), part.data() + part.size(), value);
        if (value > 255) return false;
        if (parts == 0 && part != "127") return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// Tests a single label: a dot is not an allowed character, so nested names fail. Upper case fails
// too, and a hyphen may stand inside the label but not at either end.
bool is_localhost_label(std::string_view label) {
    auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-'; };
    auto edge = [](char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c); };
    return !label.empty() && label.size() <= 63 && std::all_of(label.begin(), label.end(), allowed) &&
           edge(label.front()) && edge(label.back());
}

// ---- semantic versions ----------------------------------------------------------------------------

struct SemVer {
    // Major, minor and patch number, in that order. The two lists below hold the identifiers
    // between dots and are empty when the version has no such part.
    std::array<std::uint64_t, 3> core{};
    std::vector<std::string> pre;
    std::vector<std::string> build;
};

bool is_numeric(std::string_view id) { return !id.empty() && std::all_of(id.begin(), id.end(), is_ascii_digit); }

// Splits at dots and refuses an empty identifier anywhere, so "a..b", "a." and an empty text all
// fail. With the flag set, "01" is refused while "0" and "0a" pass. Pre-release parts set the
// flag; build parts do not.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numeric_without_leading_zero) {
    std::vector<std::string> out;
    while (true) {
        const auto dot = text.find('.');
        const auto id = text.substr(0, dot);
        if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return is_latin_alnum(c) || c == '-'; })) {
            return std::nullopt;
        }
        if (numeric_without_leading_zero && is_numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos) return out;
        text.remove_prefix(dot + 1);
    }
}

std::optional<SemVer> parse_semver(std::string_view text) {
    // White space around the version and any number of leading "v" letters are dropped, so
    // "v1.2.3" reads the same as "1.2.3".
    text = text::trim_white_space(text);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    SemVer version;
    // The build part must be cut off before the search for a dash, because it may contain dashes
    // itself. In "1.2.3+a-b" the dash would otherwise be taken for the start of a pre-release.
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // The first dash splits here, so "1.0.0-rc-1" has the single pre-release identifier "rc-1".
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        version.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        const auto part = text.substr(0, dot);
        if (!is_numeric(part) || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        // A number too large for 64 bits makes `from_chars` report an error, and the version is
        // refused instead of being cut to fit.
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), version.core[i]);
        if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    }
    return version;
}

// Numeric identifiers compare by value, others by their characters, and a numeric one ranks below
// any other, so "9" comes before "10" and "10" before "rc".
int compare_identifier(const std::string& a, const std::string& b) {
    const bool a_num = is_numeric(a);
    const bool b_num = is_numeric(b);
    if (a_num && b_num) {
        // Leading zeros (possible in build parts) do not change the number.
        auto strip = [](std::string_view s) {
            while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
            return s;
        };
        const auto x = strip(a);
        const auto y = strip(b);
        // Without leading zeros the longer number is the larger one, and numbers of equal length
        // compare correctly as text. No conversion is done, so identifiers of any length work: "9"
        // against "10" is settled by length, "007" and "7" are equal.
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
    }
    if (a_num != b_num) return a_num ? -1 : 1;
    return a < b ? -1 : (a == b ? 0 : 1);
}

// The first differing pair decides. When all shared positions are equal, the longer list ranks
// higher, so "rc" comes before "rc.1".
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (int c = compare_identifier(a[i], b[i]); c != 0) return c;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (a.core[i] != b.core[i]) return a.core[i] < b.core[i] ? -1 : 1;
    }
    // A release ranks above its pre-releases.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (int c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    // The reverse of the pre-release rule above: a version with a build part ranks higher, so
    // 1.0.0+1 comes after 1.0.0. Build parts are reached only when numbers and pre-release are
    // equal.
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    return compare_identifiers(a.build, b.build);
}

}  // namespace

std::expected<std::string, LocalEvalError> check_stack_id(std::string_view id) {
    if (!is_valid_stack_id(id)) return std::unexpected(E::invalid_stack);
    return std::string(id);
}

std::expected<std::string, LocalEvalError> check_eula_version(std::string_view version) {
    // `front` may be called because the check before it has already refused empty text. A leading
    // hyphen passes that character check, so it has to be refused separately, which keeps the
    // version from looking like a command option.
    if (!is_release_text(version) || version.front() == '-') return std::unexpected(E::invalid_acceptance);
    return std::string(version);
}

std::expected<std::string, LocalEvalError> check_stack_url(const Json& value, StackUrlKind kind) {
    const std::string_view prefix = kind == StackUrlKind::gateway ? "ws://" : "http://";
    if (!value.is_string()) return std::unexpected(E::unsafe_endpoint);
    const auto& written = value.get_ref<const std::string&>();
    std::string_view rest(written);
    if (!rest.starts_with(prefix)) return std::unexpected(E::unsafe_endpoint);
    rest.remove_prefix(prefix.size());
    if (rest.ends_with('/')) rest.remove_suffix(1);
    // Searches from the end because the host "[::1]" contains colons itself. A URL without a port
    // is refused.
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(E::unsafe_endpoint);
    const auto host = rest.substr(0, colon);
    const auto port = rest.substr(colon + 1);
    // Five digits give at most 99999, which fits the number below; the range check then refuses 0
    // and everything above 65535.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_ascii_digit)) {
        return std::unexpected(E::unsafe_endpoint);
    }
    unsigned number = 0;
    std::from_chars(port.data(), port.data() + port.size(), number);
    if (number < 1 || number > 65535) return std::unexpected(E::unsafe_endpoint);
    bool host_ok = host == "localhost" || host == "[::1]" || is_ipv4_loopback(host);
    // Only the dashboard may use a name below localhost, and just one label of it: "a1.localhost"
    // passes, "a.b.localhost" does not.
    if (!host_ok && kind == StackUrlKind::dashboard && host.ends_with(".localhost")) {
        host_ok = is_localhost_label(host.substr(0, host.size() - std::string_view(".localhost").size()));
    }
    if (!host_ok) return std::unexpected(E::unsafe_endpoint);
    // Returns the text as the tool wrote it, so a closing slash that was set aside for the checks
    // is still there.
    return written;
}

// Checks the fixed positions first, then the ranges, then an optional fraction, and last the zone,
// which is required. The letters T and Z must be upper case.
bool is_rfc3339_timestamp(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':') {
        return false;
    }
    // The shortest accepted form has 20 characters: 19 for date and time plus "Z". The length
    // check above makes these fixed positions, and index 19 below, valid to read.
    const auto year = fixed_digits(text, 0, 4);
    const auto month = fixed_digits(text, 5, 2);
    const auto day = fixed_digits(text, 8, 2);
    const auto hour = fixed_digits(text, 11, 2);
    const auto minute = fixed_digits(text, 14, 2);
    const auto second = fixed_digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return false;
    // The month must be checked before it indexes `days`. Second 60 is refused, so a leap second
    // does not pass.
    if (*month < 1 || *month > 12 || *hour > 23 || *minute > 59 || *second > 59) return false;
    // Every fourth year except full centuries, unless they divide by 400: 29 February is valid in
    // 2000 but not in 1900.
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    constexpr std::array<unsigned, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const unsigned month_days = *month == 2 && leap ? 29 : days[*month - 1];
    if (*day < 1 || *day > month_days) return false;
    std::size_t at = 19;
    if (text[at] == '.') {
        std::size_t digits = 0;
        while (at + 1 + digits < text.size() && is_ascii_digit(text[at + 1 + digits])) ++digits;
        // A dot needs one to nine digits after it, so neither "12:00:00.Z" nor a fraction of ten
        // digits passes.
        if (digits < 1 || digits > 9) return false;
        at += 1 + digits;
    }
    // The fraction may have used up the text, which means that the zone is missing. This must come
    // before the next character is read.
    if (at >= text.size()) return false;
    if (text[at] == 'Z') return at + 1 == text.size();
    if (text[at] != '+' && text[at] != '-') return false;
    // An offset such as "+02:00" takes exactly six characters, so anything after it is refused,
    // and the index of its colon is known to exist.
    if (text.size() != at + 6 || text[at + 3] != ':') return false;
    const auto offset_hours = fixed_digits(text, at + 1, 2);
    const auto offset_minutes = fixed_digits(text, at + 4, 2);
    return offset_hours && offset_minutes && *offset_hours < 24 && *offset_minutes < 60;
}

// Matches the whole name, case included. An unknown name is not an error, so a reason this list
// lacks still leaves the rest of the answer usable.
BlockedReason blocked_reason_from_tool(std::string_view text) {
    // The size has to change together with the entries: too small does not compile, and too large
    // leaves an extra pair with an empty name at the end.
    static constexpr std::array<std::pair<std::string_view, BlockedReason>, 17> names = {{
        {"authentication_required", BlockedReason::authentication_required},
        {"eula_acceptance_required", BlockedReason::eula_acceptance_required},
        {"eula_unavailable", BlockedReason::eula_unavailable},
        {"eula_declined", BlockedReason::eula_declined},
        {"release_unavailable", BlockedReason::release_unavailable},
        {"feature_disabled", BlockedReason::feature_disabled},
        {"unsupported_platform", BlockedReason::unsupported_platform},
        {"unsupported_engine", BlockedReason::unsupported_engine},
        {"port_unavailable", BlockedReason::port_unavailable},
        {"docker_unavailable", BlockedReason::docker_unavailable},
        {"update_recovery_required", BlockedReason::update_recovery_required},
        {"incompatible_release", BlockedReason::incompatible_release},
        {"local_command_busy", BlockedReason::local_command_busy},
        {"local_command_failed", BlockedReason::local_command_failed},
        {"confirmation_required", BlockedReason::confirmation_required},
        {"dashboard_unavailable", BlockedReason::dashboard_unavailable},
        {"browser_open_failed", BlockedReason::browser_open_failed},
    }};
    for (const auto& [name, reason] : names) {
        if (name == text) return reason;
    }
    return BlockedReason::unrecognized;
}

// Takes a stack whole or not at all: the first member that does not fit ends the reading with its
// error. The id comes first, so a bad id is reported as such even when the addresses are also
// wrong.
std::expected<LocalStack, LocalEvalError> parse_local_stack(const Json& value) {
    if (!value.is_object()) return std::unexpected(E::invalid_status);
    LocalStack stack;
    const auto* id = string_member(value, "id");
    if (id == nullptr) return std::unexpected(E::invalid_stack);
    auto checked_id = check_stack_id(*id);
    if (!checked_id) return std::unexpected(checked_id.error());
    stack.id = std::move(*checked_id);

    const auto* urls = member(value, "urls");
    if (urls == nullptr || !urls->is_object()) return std::unexpected(E::invalid_status);

    const auto* failed_step = member(value, "failedStep");
    if (!is_absent(failed_step)) {
        if (!failed_step->is_string()) return std::unexpected(E::invalid_status);
        // An empty step name counts as no failure. Only whether a step failed is kept, not which
        // one.
        stack.has_failed_step = !failed_step->get_ref<const std::string&>().empty();
    }
    const auto* update = member(value, "update");
    if (!is_absent(update)) {
        if (!update->is_object()) return std::unexpected(E::invalid_status);
        // The presence of an object is enough; its content is not read. Missing or null means that
        // no update is under way.
        stack.update_in_progress = true;
    }
    const auto* release = string_member(value, "installedRelease");
    if (release == nullptr || !is_release_text(*release)) return std::unexpected(E::invalid_status);
    stack.installed_release = *release;
    const auto* step = string_member(value, "step");
    if (step == nullptr || !is_release_text(*step)) return std::unexpected(E::invalid_status);
    stack.step = *step;

    const std::array<std::pair<std::string_view, StackUrlKind>, 3> url_keys = {
        {{"api", StackUrlKind::api}, {"dashboard", StackUrlKind::dashboard}, {"gateway", StackUrlKind::gateway}}};
    // Runs parallel to `url_keys` by index, so a change in the order of one must be made in the
    // other, or addresses land in the wrong fields.
    std::array<std::string*, 3> targets = {&stack.urls.api, &stack.urls.dashboard, &stack.urls.gateway};
    for (std::size_t i = 0; i < url_keys.size(); ++i) {
        const auto* url = member(*urls, url_keys[i].first);
        // All three addresses are required, and a missing one gives the same error as one that
        // fails the check.
        if (url == nullptr) return std::unexpected(E::unsafe_endpoint);
        auto checked = check_stack_url(*url, url_keys[i].second);
        if (!checked) return std::unexpected(checked.error());
        *targets[i] = std::move(*checked);
    }

    // Optional: without it `observed` stays empty, which differs from an observation with no
    // services. Once present, it needs both `running` and `services`.
    const auto* observed = member(value, "observed");
    if (!is_absent(observed)) {
        if (!observed->is_object()) return std::unexpected(E::invalid_status);
        const auto* running = member(*observed, "running");
        const auto* services = member(*observed, "services");
        if (running == nullptr || !running->is_boolean() || services == nullptr || !services->is_array() ||
            services->size() > 256) {
            return std::unexpected(E::invalid_status);
        }
        // Collected in a local value and moved into the stack only after every service has passed.
        ObservedStack seen{running->get<bool>(), {}};
        for (const auto& service : *services) {
            if (!service.is_object()) return std::unexpected(E::invalid_status);
            const auto* ready = member(service, "ready");
            const auto* name = string_member(service, "name");
            const auto* phase = string_member(service, "phase");
            // One malformed service refuses the whole stack. Name and phase follow the same
            // character rule as releases.
            if (ready == nullptr || !ready->is_boolean() || name == nullptr || !is_release_text(*name) ||
                phase == nullptr || !is_release_text(*phase)) {
                return std::unexpected(E::invalid_status);
            }
            seen.services.push_back(StackService{*name, *phase, ready->get<bool>()});
        }
        stack.observed = std::move(seen);
    }
    return stack;
}

// The caller names the command it ran, because the envelope check compares that name with the
// answer. A completed result has a stack and no reason; otherwise the stack may be missing.
std::expected<LocalEvalResult, LocalEvalError> read_status_answer(const CliOutput& answer, std::string_view command) {
    auto envelope = read_envelope(answer, command);
    if (!envelope) return std::unexpected(envelope.error());
    LocalEvalResult result;
    result.outcome = envelope->outcome;
    result.readiness = read_readiness(*envelope);
    auto stack = read_answer_stack(*envelope);
    if (!stack) return std::unexpected(stack.error());
    result.stack = std::move(*stack);
    auto reason = read_reason(*envelope);
    if (!reason) return std::unexpected(reason.error());
    // Takes off only the outer layer: what is stored is itself optional and may be none.
    result.reason = *reason;
    return result;
}

std::expected<LocalStackList, LocalEvalError> read_list_answer(const CliOutput& answer) {
    auto envelope = read_envelope(answer, "local list");
    if (!envelope) return std::unexpected(envelope.error());
    LocalStackList list;
    list.outcome = envelope->outcome;
    // Only a completed answer is asked for `stacks`; for the others the list stays empty and the
    // reason tells more.
    if (envelope->outcome == LocalEvalOutcome::completed) {
        const auto* stacks = member(envelope->body, "stacks");
        // A completed answer must have the array, though it may be empty. More than 64 entries
        // refuse the answer, and so does a single bad entry in the loop, so no partial list is
        // returned.
        if (stacks == nullptr || !stacks->is_array() || stacks->size() > 64) return std::unexpected(E::invalid_status);
        for (const auto& element : *stacks) {
            auto stack = parse_local_stack(element);
            if (!stack) return std::unexpected(stack.error());
            list.stacks.push_back(std::move(*stack));
        }
    }
    auto reason = read_reason(*envelope);
    if (!reason) return std::unexpected(reason.error());
    list.reason = *reason;
    return list;
}

std::expected<LocalConnectResult, LocalEvalError> read_connect_answer(const CliOutput& answer) {
    auto envelope = read_envelope(answer, "local connect");
    if (!envelope) return std::unexpected(envelope.error());
    LocalConnectResult result;
    result.outcome = envelope->outcome;
    const auto* conflicts = member(envelope->body, "conflicts");
    // Read for every outcome. Only whether there are conflicts is kept; an empty array counts as
    // none, and the entries are not checked.
    if (!is_absent(conflicts)) {
        if (!conflicts->is_array()) return std::unexpected(E::invalid_status);
        result.conflicted = !conflicts->empty();
    }
    auto stack = read_answer_stack(*envelope);
    if (!stack) return std::unexpected(stack.error());
    result.stack = std::move(*stack);
    auto reason = read_reason(*envelope);
    if (!reason) return std::unexpected(reason.error());
    result.reason = *reason;
    return result;
}

std::expected<StackSignIn, LocalEvalError> read_stack_login_answer(const CliOutput& answer,
                                                                   std::string_view stack_id) {
    auto envelope = read_envelope(answer, "local login");
    if (!envelope) return std::unexpected(envelope.error());
    // Success is believed only if the tool says that it opened the browser and names the stack
    // that was asked for. Blocked and failed answers skip this check and give their reason.
    if (envelope->outcome == LocalEvalOutcome::completed) {
        const auto* opened = member(envelope->body, "browserOpened");
        const auto* stack = string_member(envelope->body, "stackId");
        if (opened == nullptr || !opened->is_boolean() || !opened->get<bool>() || stack == nullptr || *stack != stack_id) {
            return std::unexpected(E::invalid_status);
        }
    }
    auto reason = read_reason(*envelope);
    if (!reason) return std::unexpected(reason.error());
    return StackSignIn{envelope->outcome, *reason};
}

// Does not use the shared envelope: only exit code 0 is accepted, so even a blocked answer must
// come with it, and `version` here is the version of the terms, a text.
std::expected<LocalEvalTerms, LocalEvalError> read_terms_answer(const CliOutput& answer) {
    if (answer.exit_code != 0) return std::unexpected(E::unexpected_exit);
    if (answer.output.size() > max_answer_bytes) return std::unexpected(E::output_limit);
    auto body = parse_answer(answer.output);
    if (!body) return std::unexpected(body.error());
    if (!body->is_object()) return std::unexpected(E::invalid_status);
    const auto* command = string_member(*body, "command");
    if (command == nullptr || *command != "onboard local-terms") return std::unexpected(E::unexpected_command);
    const auto* status = string_member(*body, "status");
    if (status == nullptr) return std::unexpected(E::invalid_status);
    if (*status == "not-required") return LocalEvalTerms{LocalEvalTermsStatus::not_required, std::nullopt};
    if (*status == "unavailable") return LocalEvalTerms{LocalEvalTermsStatus::unavailable, std::nullopt};
    if (*status == "signed-out") return LocalEvalTerms{LocalEvalTermsStatus::signed_out, std::nullopt};
    if (*status == "blocked") {
        // A blocked answer is understood only when its `preflight` object has the status "fail";
        // it then means that the engine is not ready. Any other blocked answer is refused.
        const auto* preflight = member(*body, "preflight");
        const std::string* preflight_status =
            preflight != nullptr && preflight->is_object() ? string_member(*preflight, "status") : nullptr;
        if (preflight_status == nullptr || *preflight_status != "fail") return std::unexpected(E::invalid_status);
        return LocalEvalTerms{LocalEvalTermsStatus::engine_not_ready, std::nullopt};
    }
    // From here on every member is required, because the terms are to be shown and accepted.
    if (*status != "required") return std::unexpected(E::invalid_status);

    RequiredTerms terms;
    const auto* url = string_member(*body, "url");
    if (url == nullptr || url->size() > 2048) return std::unexpected(E::invalid_status);
    // Parsed only to require https and a host. The stored address is the tool's own text, not a
    // form rebuilt by the parser.
    auto parsed_url = app::Url::parse(*url);
    if (!parsed_url || parsed_url->scheme() != "https" || !parsed_url->has_host()) {
        return std::unexpected(E::invalid_status);
    }
    terms.url = *url;
    const auto* organization = string_member(*body, "organizationName");
    if (organization == nullptr) return std::unexpected(E::invalid_status);
    // Counts code points, not bytes, so a name of 200 two-byte letters, 400 bytes long, is still
    // within the limit.
    std::size_t characters = 0;
    for (std::size_t at = 0; at < organization->size();) {
        const auto decoded = text::decode_at(*organization, at);
        if (!decoded.code_point) return std::unexpected(E::invalid_status);
        const char32_t c = *decoded.code_point;
        // Refuses control characters: those below 32, and 127 to 159, which covers delete and the
        // second control block.
        if (c < 32 || (c >= 127 && c <= 159)) return std::unexpected(E::invalid_status);
        ++characters;
        at += decoded.length;
    }
    if (characters < 1 || characters > 200) return std::unexpected(E::invalid_status);
    terms.organization_name = *organization;
    const auto* accepted = member(*body, "accepted");
    if (accepted == nullptr || !accepted->is_boolean()) return std::unexpected(E::invalid_status);
    terms.accepted = accepted->get<bool>();
    const auto* version = string_member(*body, "version");
    // Uses the same check as for a version to be accepted, so terms whose version could not be
    // passed on later are not offered. Its error is replaced by `invalid_status`.
    if (version == nullptr || !check_eula_version(*version)) return std::unexpected(E::invalid_status);
    terms.version = *version;
    return LocalEvalTerms{LocalEvalTermsStatus::required, std::move(terms)};
}

// Reads one JSON value per line and lets the last "completed" or "failed" event decide. A failed
// sign-in is the value false; an error means that the output could not be trusted to say either.
std::expected<bool, LocalEvalError> read_sign_in_answer(const CliOutput& answer) {
    if (answer.output.size() > max_answer_bytes) return std::unexpected(E::output_limit);
    if (!text::is_valid_utf8(answer.output)) return std::unexpected(E::invalid_json);
    std::vector<Json> events;
    std::string_view rest(answer.output);
    while (!rest.empty()) {
        const auto feed = rest.find('\n');
        auto line = rest.substr(0, feed);
        // The last line needs no line feed: without one, the rest becomes empty and the loop ends
        // after this line.
        rest = feed == std::string_view::npos ? std::string_view{} : rest.substr(feed + 1);
        // Allows for Windows line ends, where the split at the line feed leaves a carriage return
        // behind.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (text::is_blank(line)) continue;
        auto value = json::parse_strict(text::trim_white_space(line));
        // Each line that is not blank must be valid JSON; a single broken one refuses the output
        // even if a "completed" event follows.
        if (!value) return std::unexpected(E::invalid_json);
        events.push_back(std::move(*value));
    }
    // Goes backwards, so later events win over earlier ones. Values that are not objects and
    // events of other types are passed over.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (!it->is_object()) continue;
        const auto* type = string_member(*it, "type");
        if (type == nullptr || (*type != "completed" && *type != "failed")) continue;
        const bool completed = *type == "completed";
        // Exit code 0 must go with "completed" and any other code with "failed"; a mixed pair is
        // refused instead of believing one side.
        if (completed != (answer.exit_code == 0)) return std::unexpected(E::contract_mismatch);
        return completed;
    }
    return std::unexpected(E::invalid_status);
}

// The id in the answer must equal the one asked for, so a result for another installation is not
// taken over.
std::expected<AppConnectorProvision, LocalEvalError> read_provision_answer(const CliOutput& answer,
                                                                           std::string_view installation_id) {
    if (answer.exit_code != 0) return std::unexpected(E::unexpected_exit);
    if (answer.output.size() > max_answer_bytes) return std::unexpected(E::output_limit);
    auto body = parse_answer(answer.output);
    if (!body) return std::unexpected(body.error());
    if (!body->is_object()) return std::unexpected(E::invalid_status);
    const auto* type = string_member(*body, "type");
    const auto* id = string_member(*body, "installation_id");
    const auto* written = member(*body, "environment_file_written");
    const auto* project = string_member(*body, "project_id");
    const auto* reused = member(*body, "reused");
    // All these faults share one error. The project id may be up to 256 bytes and must hold more
    // than white space; `reused` must be present but may be either value.
    if (type == nullptr || *type != "completed" || id == nullptr || *id != installation_id || written == nullptr ||
        !written->is_boolean() || !written->get<bool>() || project == nullptr || project->size() > 256 ||
        text::is_blank(*project) || reused == nullptr || !reused->is_boolean()) {
        return std::unexpected(E::contract_mismatch);
    }
    return AppConnectorProvision{*id, *project, reused->get<bool>()};
}

// Must stay in a form that parse_semver accepts if it is to be compared. By those rules
// 0.16.0-rc.10 and 0.16.0 both rank above it.
std::string_view expected_back_end_release() { return "0.16.0-rc.9"; }

// Gives -1, 0 or 1 for `a` below, equal to or above `b`. None means that one of them is not a
// version, which callers must keep apart from 0.
std::optional<int> compare_release_versions(std::string_view a, std::string_view b) {
    const auto x = parse_semver(a);
    const auto y = parse_semver(b);
    if (!x || !y) return std::nullopt;
    return compare_semver(*x, *y);
}

// Returns the target only for a completed answer with a stack that is not already updating. With
// 0.16.0-rc.9 installed, the target 0.16.0 is returned, while an equal or older target gives none.
std::optional<std::string> pending_update_target(const LocalEvalResult& result, std::optional<std::string_view> target) {
    if (!target || !result.stack || result.outcome != LocalEvalOutcome::completed || result.stack->update_in_progress) {
        return std::nullopt;
    }
    const auto order = compare_release_versions(*target, result.stack->installed_release);
    // The installed release was checked only for its characters and may not be a version at all.
    // No order can be told then, and no update is offered.
    if (!order || *order <= 0) return std::nullopt;
    return std::string(*target);
}

}  // namespace zephlin::intelligence
