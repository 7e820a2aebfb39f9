/*
 * Runs subcommands of a command-line tool and turns their output into typed results or a
 * LocalEvalFailure. A verb wraps its own step in a VerbBody and hands it to run_verb, which
 * registers the attempt, waits for the shared tool lock, locates the bundle and calls the body
 * with the time still left. The body starts the tool through run_local_cli and passes what came
 * back to the matching read function. Arguments that need checking are checked before run_verb, so
 * a bad one fails without registering an attempt or touching the lock. The only state kept here
 * between calls is the login probe cache, which has its own mutex.
 */
#include "intelligence/tool_verbs.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/text/utf8.h"

namespace zephlin::intelligence {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t answer_limit = 1'048'576;
constexpr std::uint64_t probe_output_limit = 65'536;
constexpr auto probe_time_limit = 30s;
// Pause between tries for the tool lock, and so roughly the longest a cancel goes unnoticed while
// a verb is waiting.
constexpr auto lock_retry = 20ms;

// Whether a tool's "login" takes "--mode zephlin", per runtime path and digest, for the process's life.
struct ProbeCache {
    // Guards entries. It is held only for a lookup, an append or a clear, not while the probe
    // itself runs.
    std::mutex mutex;
    // Entries are appended and not updated in place. A tool replaced at the same path has another
    // digest, so it misses the old entry and gets one of its own.
    std::vector<std::pair<CliBundle, bool>> entries;
};

ProbeCache& probe_cache() {
    static ProbeCache cache;
    return cache;
}

// An empty result means this tool has no recorded answer yet, which differs from a stored false.
// Path and digest must both match.
std::optional<bool> cached_probe(const CliBundle& bundle) {
    auto& cache = probe_cache();
    std::lock_guard lock(cache.mutex);
    for (const auto& [tool, accepts] : cache.entries) {
        if (tool.runtime == bundle.runtime && tool.runtime_sha256 == bundle.runtime_sha256) return accepts;
    }
    return std::nullopt;
}

void remember_probe(const CliBundle& bundle, bool accepts) {
    auto& cache = probe_cache();
    std::lock_guard lock(cache.mutex);
    // The middle member stays empty because cached_probe compares only the runtime path and its
    // digest.
    cache.entries.emplace_back(CliBundle{bundle.runtime, {}, bundle.runtime_sha256}, accepts);
}

// What a verb does once it holds the tool lock: run the verified tool with the time left.
template <class T>
using VerbBody = std::function<std::expected<T, LocalEvalFailure>(const CliBundle&, const CancelFlag&,
                                                                   std::chrono::nanoseconds left)>;

// Blocks the calling thread until the body has run or the attempt ends early by cancel, timeout or
// a bundle that can't be located. The body runs at most once, with the tool lock held throughout,
// so bodies may capture the caller's locals by reference.
template <class T>
std::expected<T, LocalEvalFailure> run_verb(std::string_view attempt, bool cancel_on_stop,
                                            std::chrono::nanoseconds time_limit, const VerbBody<T>& body) {
    // Registered before the wait for the lock, so that an attempt still queuing can be cancelled
    // too.
    const CancelFlag flag = register_local_eval_attempt(attempt, cancel_on_stop);
    // Releases the attempt on every way out, including an exception from the body. The lock lives
    // in the inner scope, so it is dropped before the attempt is released.
    struct Release {
        const CancelFlag& flag;
        ~Release() { release_local_eval_attempt(flag); }
    } release{flag};
    // One budget covers both the wait and the run: with a limit of 120s and 50s spent waiting for
    // the lock, the body gets about 70s.
    const auto deadline = Clock::now() + time_limit;
    for (;;) {
        if (flag->load()) return std::unexpected(LocalEvalError::cancelled);
        // Tries instead of blocking, because a blocked thread could not look at the cancel flag or
        // the deadline.
        std::unique_lock lock(local_cli_lock(), std::try_to_lock);
        if (lock.owns_lock()) {
            // The flag may have been set between the check above and gaining the lock. Looking
            // again keeps a cancelled attempt from starting the tool.
            if (flag->load()) return std::unexpected(LocalEvalError::cancelled);
            const auto left = deadline - Clock::now();
            // The last sleep can overshoot the deadline and the next try still gain the lock, so
            // the time left may be zero or negative here.
            if (left <= std::chrono::nanoseconds::zero()) return std::unexpected(LocalEvalError::timeout);
            auto bundle = locate_cli_bundle();
            if (!bundle) return std::unexpected(bundle.error());
            return body(*bundle, flag, left);
        }
        if (Clock::now() >= deadline) return std::unexpected(LocalEvalError::timeout);
        std::this_thread::sleep_for(lock_retry);
    }
}

// Rewraps a parser's plain LocalEvalError as the LocalEvalFailure the verbs return, and moves a
// good value through.
template <class T>
std::expected<T, LocalEvalFailure> lift(std::expected<T, LocalEvalError> read) {
    if (!read) return std::unexpected(LocalEvalFailure(read.error()));
    return std::move(*read);
}

// Goes through u8string so the text is UTF-8 whatever the platform's narrow encoding. The
// characters are copied one by one because u8string holds char8_t, not char.
std::string verb_path_text(const std::filesystem::path& path) {
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// Accepts only the 36-character form with hyphens at offsets 8, 13, 18 and 23 and lowercase hex
// elsewhere. Uppercase digits and surrounding braces are refused, and version bits are not looked
// at.
bool is_lower_uuid(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Shared path of run_stack_action and stop_local_stack, which differ in their limits and in
// cancel_on_stop. The strings are taken by value, so they outlive the body that captures them by
// reference.
std::expected<LocalEvalResult, LocalEvalFailure> run_status_verb(std::string_view attempt, bool cancel_on_stop,
                                                                 std::chrono::nanoseconds time_limit,
                                                                 std::uint64_t output_limit, std::string verb,
                                                                 std::string stack_id) {
    auto checked = check_stack_id(stack_id);
    if (!checked) return std::unexpected(LocalEvalFailure(checked.error()));
    const VerbBody<LocalEvalResult> body = [&](const CliBundle& bundle, const CancelFlag& flag,
                                               std::chrono::nanoseconds left)
        -> std::expected<LocalEvalResult, LocalEvalFailure> {
        auto ran = run_local_cli(bundle, {"local", verb, "--stack", stack_id, "--json"}, std::nullopt,
                                 CliLimits{output_limit, left}, flag);
        if (!ran) return std::unexpected(ran.error());
        // The parser is told which command ran, for example "local stop" when verb is "stop".
        return lift(read_status_answer(*ran, "local " + verb));
    };
    return run_verb(attempt, cancel_on_stop, time_limit, body);
}

}  // namespace

std::string_view action_verb(commands::Action action) {
    switch (action) {
        case commands::Action::status: return "status";
        case commands::Action::start: return "start";
        case commands::Action::stop: return "stop";
        case commands::Action::update: return "update";
    }
    // Reached only by a value outside the four enumerators. Having no default case lets compilers
    // warn when a new enumerator is left out of the switch.
    return "status";
}

// These limits include the wait for the tool lock, since run_verb starts its clock before the
// first try.
std::chrono::seconds action_time_limit(commands::Action action) {
    switch (action) {
        case commands::Action::status: return 120s;
        case commands::Action::start: return 900s;
        case commands::Action::stop: return 600s;
        case commands::Action::update: return 3600s;
    }
    return 120s;
}

std::expected<LocalStackList, LocalEvalFailure> list_local_stacks(std::string_view attempt) {
    const VerbBody<LocalStackList> body = [](const CliBundle& bundle, const CancelFlag& flag,
                                             std::chrono::nanoseconds left)
        -> std::expected<LocalStackList, LocalEvalFailure> {
        auto ran = run_local_cli(bundle, {"local", "list", "--json"}, std::nullopt, CliLimits{answer_limit, left}, flag);
        if (!ran) return std::unexpected(ran.error());
        return lift(read_list_answer(*ran));
    };
    return run_verb(attempt, true, 120s, body);
}

std::expected<LocalEvalResult, LocalEvalFailure> run_stack_action(std::string_view attempt, commands::Action action,
                                                                  std::string_view stack_id) {
    return run_status_verb(attempt, true, action_time_limit(action), answer_limit, std::string(action_verb(action)),
                           std::string(stack_id));
}

// Runs the same "stop" command as Action::stop, but with the caller's limits instead of 600s and
// answer_limit, and registered with cancel_on_stop false.
std::expected<LocalEvalResult, LocalEvalFailure> stop_local_stack(std::string_view attempt, std::string_view stack_id,
                                                                  const CliLimits& limits) {
    return run_status_verb(attempt, false, limits.time_limit, limits.output_limit, "stop", std::string(stack_id));
}

std::expected<LocalSetup, LocalEvalFailure> run_local_setup(std::string_view attempt, const std::filesystem::path& root,
                                                            std::optional<std::string_view> accepted_eula_version) {
    std::vector<std::string> arguments = {"local", "setup", "--defer-model"};
    // Without an accepted version the flag is left out altogether, not passed with an empty value.
    if (accepted_eula_version) {
        auto checked = check_eula_version(*accepted_eula_version);
        if (!checked) return std::unexpected(LocalEvalFailure(checked.error()));
        arguments.push_back("--accept-eula-version");
        arguments.push_back(std::move(*checked));
    }
    arguments.push_back("--json");
    const VerbBody<LocalSetup> body = [&](const CliBundle& bundle, const CancelFlag& flag,
                                          std::chrono::nanoseconds left) -> std::expected<LocalSetup, LocalEvalFailure> {
        auto ran = run_local_cli(bundle, arguments, root, CliLimits{answer_limit, left}, flag);
        if (!ran) return std::unexpected(ran.error());
        auto result = read_status_answer(*ran, "local setup");
        if (!result) return std::unexpected(LocalEvalFailure(result.error()));
        // Pairs the answer with the digest of the runtime that produced it. Only the body sees the
        // bundle, so the pairing has to happen here.
        return LocalSetup{std::move(*result), bundle.runtime_sha256};
    };
    return run_verb(attempt, true, 3600s, body);
}

std::expected<LocalConnectResult, LocalEvalFailure> run_local_connect(std::string_view attempt,
                                                                      const std::filesystem::path& root) {
    const VerbBody<LocalConnectResult> body = [&](const CliBundle& bundle, const CancelFlag& flag,
                                                  std::chrono::nanoseconds left)
        -> std::expected<LocalConnectResult, LocalEvalFailure> {
        auto ran = run_local_cli(bundle, {"local", "connect", "--approve-connection", "--json"}, root,
                                 CliLimits{answer_limit, left}, flag);
        if (!ran) return std::unexpected(ran.error());
        return lift(read_connect_answer(*ran));
    };
    return run_verb(attempt, true, 120s, body);
}

std::expected<StackSignIn, LocalEvalFailure> run_local_stack_login(std::string_view attempt, std::string_view stack_id) {
    auto checked = check_stack_id(stack_id);
    if (!checked) return std::unexpected(LocalEvalFailure(checked.error()));
    // The checked id goes both to the tool and to the parser of its answer.
    const std::string id = std::move(*checked);
    const VerbBody<StackSignIn> body = [&](const CliBundle& bundle, const CancelFlag& flag,
                                           std::chrono::nanoseconds left) -> std::expected<StackSignIn, LocalEvalFailure> {
        auto ran = run_local_cli(bundle, {"local", "login", "--stack", id, "--json"}, std::nullopt,
                                 CliLimits{answer_limit, left}, flag);
        if (!ran) return std::unexpected(ran.error());
        return lift(read_stack_login_answer(*ran, id));
    };
    return run_verb(attempt, true, 120s, body);
}

std::expected<LocalEvalTerms, LocalEvalFailure> read_local_eval_terms(std::string_view attempt) {
    const VerbBody<LocalEvalTerms> body = [](const CliBundle& bundle, const CancelFlag& flag,
                                             std::chrono::nanoseconds left)
        -> std::expected<LocalEvalTerms, LocalEvalFailure> {
        auto ran = run_local_cli(bundle, {"onboard", "local-terms", "--json"}, std::nullopt,
                                 CliLimits{answer_limit, left}, flag);
        if (!ran) return std::unexpected(ran.error());
        return lift(read_terms_answer(*ran));
    };
    return run_verb(attempt, true, 120s, body);
}

// May run the tool twice under one hold of the lock: first "login --help", to learn whether the
// mode is supported, then the login itself.
std::expected<bool, LocalEvalFailure> sign_in_account(std::string_view attempt) {
    const std::string owner(attempt);
    const VerbBody<bool> body = [&](const CliBundle& bundle, const CancelFlag& flag,
                                    std::chrono::nanoseconds left) -> std::expected<bool, LocalEvalFailure> {
        // Both runs share the budget, so the deadline is fixed before the probe. A probe that
        // takes its full 30s out of 900s leaves the login about 870s.
        const auto deadline = Clock::now() + left;
        auto accepts_mode = cached_probe(bundle);
        if (!accepts_mode) {
            // The probe gets the smaller of 30s and the time left, so with 10s remaining it is
            // given 10s.
            auto probe = run_local_cli(bundle, {"login", "--help"}, std::nullopt,
                                       CliLimits{probe_output_limit, std::min<std::chrono::nanoseconds>(probe_time_limit, left)}, flag);
            // Only a cancel ends the sign-in here. After any other probe failure the login goes
            // ahead without the mode and nothing is cached, so the next sign-in probes again.
            if (!probe && probe.error() == LocalEvalError::cancelled) return std::unexpected(probe.error());
            if (probe) {
                // Older tools have no zephlin mode; anything but a clean help text means the same.
                accepts_mode = probe->exit_code == 0 && text::is_valid_utf8(probe->output) &&
                               probe->output.find("--mode zephlin") != std::string::npos;
                // A false is remembered as well, which spares an older tool a repeated probe.
                remember_probe(bundle, *accepts_mode);
            }
        }
        std::vector<std::string> arguments = {"login", "--json"};
        if (accepts_mode.value_or(false)) {
            arguments.push_back("--mode");
            arguments.push_back("zephlin");
        }
        const auto remaining = deadline - Clock::now();
        if (remaining <= std::chrono::nanoseconds::zero()) return std::unexpected(LocalEvalError::timeout);
        PageSink sink{owner, std::nullopt};
        auto ran = run_local_cli(bundle, arguments, std::nullopt, CliLimits{answer_limit, remaining}, flag, &sink);
        if (!ran) return std::unexpected(ran.error());
        return lift(read_sign_in_answer(*ran));
    };
    auto result = run_verb(attempt, true, 900s, body);
    // Runs after success and failure alike, which is why the result is held in a variable first.
    // By now run_verb has released both the lock and the attempt.
    forget_sign_in_page(owner);
    return result;
}

std::expected<AppConnectorProvision, LocalEvalFailure> provision_app_connectors(std::string_view attempt,
                                                                                std::string_view installation_id,
                                                                                const std::filesystem::path& settings_file) {
    const std::string path = verb_path_text(settings_file);
    // A relative path, a path that isn't valid UTF-8 or a malformed id is reported as a spawn
    // error, with no process started. On POSIX a file name can hold arbitrary bytes, hence the
    // encoding check.
    if (!is_lower_uuid(installation_id) || !settings_file.is_absolute() || !text::is_valid_utf8(path)) {
        return std::unexpected(LocalEvalError::spawn);
    }
    const std::string id(installation_id);
    const VerbBody<AppConnectorProvision> body = [&](const CliBundle& bundle, const CancelFlag& flag,
                                                     std::chrono::nanoseconds left)
        -> std::expected<AppConnectorProvision, LocalEvalFailure> {
        auto ran = run_local_cli(bundle,
                                 {"integrations", "composio", "provision", "--installation-id", id, "--env-path", path,
                                  "--json"},
                                 std::nullopt, CliLimits{answer_limit, left}, flag);
        if (!ran) return std::unexpected(ran.error());
        // The parser also receives the installation id that was sent to the tool.
        return lift(read_provision_answer(*ran, id));
    };
    return run_verb(attempt, true, 60s, body);
}

// Empties the cache, so the next sign_in_account call probes its tool afresh.
void forget_login_probes_for_testing() {
    auto& cache = probe_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
}

}  // namespace zephlin::intelligence
