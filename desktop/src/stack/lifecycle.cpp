/*
 * Builds compose and engine command lines for one installation root, runs them one after another
 * and turns their exit status and output into values or error texts. A start passes through
 * `start_stack_services`; `unusable_services` then reads the process list and fetches a log line
 * for what has exited, and `start_failure_problem` masks secrets in the report. A stop runs the
 * other way: `compose_down` calls `stop_supervisor`, which calls `resolve_computer_namespace`, and
 * the first failure ends the chain before the down. No state is kept between calls, so root,
 * runtime and environment are handed in each time.
 */
#include "stack/lifecycle.h"

#include "engine/command.h"
#include "engine/command_output.h"
#include "platform/text/utf8.h"
#include "stack/compose.h"
#include "stack/engine_in_root.h"
#include "stack/project.h"
#include "stack/secrets.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace zephlin::stack {
namespace {

std::string engine_label(const engine::ContainerRuntime& runtime) { return std::string(engine::engine_name(runtime.engine)); }

std::string exit_status_text(const process::Output& output) { return process::describe_exit_status(output.status); }

// The lines of leniently decoded output, a carriage return before each feed removed.
std::vector<std::string> output_lines(std::string_view bytes) {
    // Decoding comes before splitting, so the lines handed out are valid UTF-8 whatever the
    // command wrote.
    const auto text = text::to_valid_utf8(bytes);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A feed at the end opens no extra line, while a blank line in the middle is kept as an empty
    // string: "a\r\n\nb\n" gives "a", "" and "b". Callers have to skip blanks themselves.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a feed ends at the text's end; `start` then becomes size + 1, which
        // ends the loop.
        if (end == std::string::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

commands::Problem services_problem(std::string detail) {
    return commands::make_problem_with_detail(std::string(compose_services_sentence), detail);
}

// Gives one line to show beside a dead service: the last non-blank of its last three log lines. A
// failure to run compose is not passed on, since a missing reason must not hide the finding that
// the service exited. The exit status is not looked at either; whatever reached standard output is
// used.
std::string reason_from_log(const engine::ContainerRuntime& runtime, const std::filesystem::path& root,
                            const std::string& service) {
    auto command = compose_command(runtime, root);
    append_arguments(command, {"logs", "--tail", "3"});
    command.argv.push_back(service);
    auto output = engine::run_guarded_command(std::move(command), runtime);
    if (output) {
        auto lines = output_lines(text::trim_white_space(text::to_valid_utf8(output->out)));
        // Walks backwards because the newest line is the likeliest to name the cause: "starting",
        // "fatal: no database" gives the second.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            const auto line = text::trim_white_space(*it);
            if (!line.empty()) return std::string(line);
        }
    }
    return "no reason in its log";
}

// Replaces in place from left to right. `value` must not be empty, as an empty one is found at
// every position and the search would not end.
void replace_all(std::string& text, std::string_view value, std::string_view replacement) {
    std::size_t at = 0;
    while ((at = text.find(value, at)) != std::string::npos) {
        text.replace(at, value.size(), replacement);
        // Steps over the inserted text, so a replacement that itself contains `value` is not
        // replaced again.
        at += replacement.size();
    }
}

// The detail of a watched compose command that the engine's silence ended.
std::string silence_detail(std::string_view what, const process::Output& output) {
    // The limit is read from the watcher's own setting, so the seconds told to the user match the
    // wait that was applied.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(engine::compose_silence_limit()).count();
    auto detail = fmt::format("{} wrote nothing for {} s and the engine did not answer either", what, seconds);
    const auto err = engine::clean_command_output(output.err);
    if (!err.empty()) detail += "\n" + err;
    return detail;
}

// A stop's compose or engine command, ended when compose and the engine both fall silent.
std::expected<process::Output, std::string> run_stop_command(process::Command command,
                                                             const engine::ContainerRuntime& runtime) {
    // A timed-out run still comes back as an output, so it is turned into an error here. The
    // callers then need only two checks, no output and a bad exit status, and a silent engine is
    // reported as such instead of as a failed command.
    auto output = engine::run_watched_compose(std::move(command), runtime);
    if (output && output->timed_out) return std::unexpected(std::string(engine::engine_stopped_answering_sentence));
    return output;
}

bool is_namespace_character(char c) {
    // Plain ASCII ranges, independent of the locale; a byte of a multi-byte UTF-8 character
    // matches none of them.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::vector<std::string> stack_services(bool with_harness) {
    // The list is both the tail of the up command and the answer of `start_stack_services`, so a
    // name added here is started and reported alike.
    std::vector<std::string> services = {"postgres", "agent-computer", "server", "worker"};
    if (with_harness) services.emplace_back("agent-harness");
    return services;
}

std::expected<std::vector<std::string>, commands::Problem> start_stack_services(const engine::ContainerRuntime& runtime,
                                                                               const std::filesystem::path& root,
                                                                               bool with_harness,
                                                                               const EnvValues& environment,
                                                                               const std::function<bool()>& cancelled,
                                                                               const std::function<void(std::chrono::seconds)>& on_silent) {
    auto services = stack_services(with_harness);
    auto command = compose_command_with_overrides(runtime, root, environment);
    if (!command) return std::unexpected(std::move(command.error()));
    // Profiles are options of compose itself and have to stand before the subcommand. Without the
    // profile only the four base services are named.
    if (with_harness) append_arguments(*command, {"--profile", "harness"});
    // With no build and no pull, up works only with images the engine already holds; a missing one
    // fails the start instead of beginning a download.
    append_arguments(*command, {"up", "-d", "--no-build", "--pull", "never"});
    for (const auto& service : services) command->argv.push_back(service);
    auto output = engine::run_watched_compose(std::move(*command), runtime, cancelled, on_silent);
    if (!output)
        return std::unexpected(
            commands::make_problem(fmt::format("could not run {} compose: {}", engine_label(runtime), output.error())));
    // Cancellation and silence are tested before the exit status: a run that was ended early has
    // no successful status either and would otherwise be classified as a setup failure.
    if (output->cancelled) return std::unexpected(commands::make_problem(std::string(compose_up_cancelled_text)));
    if (output->timed_out)
        return std::unexpected(commands::make_problem_with_detail(std::string(engine::engine_stopped_answering_sentence),
                                                                  silence_detail("compose up", *output)));
    if (!output->status.success()) {
        // The cleaned error text serves twice, to pick the sentence for the user and as the detail
        // below it. A port that is already allocated, for example, becomes the sentence about
        // another program using the port.
        const auto cleaned = engine::clean_command_output(output->err);
        return std::unexpected(
            commands::make_problem_with_detail(std::string(engine::classify_setup_failure(cleaned)), cleaned));
    }
    return services;
}

// Runs one listing, then one more compose command for each service it reports. Any listing it
// cannot read in full is a Problem, never a shorter list, because a skipped row could be the
// service that died.
std::expected<std::vector<UnusableService>, commands::Problem> unusable_services(
    const engine::ContainerRuntime& runtime, const std::filesystem::path& root,
    const std::optional<std::set<std::string>>& only) {
    const auto label = engine_label(runtime) + " compose ps -a";
    auto command = compose_command(runtime, root);
    // The tab separates the two fields and is what the row parser below splits on; both have to
    // change together.
    append_arguments(command, {"ps", "-a", "--format", "{{.Service}}\t{{.State}}"});
    // Asked under the start's lifecycle lock.
    auto output = engine::run_guarded_command(std::move(command), runtime);
    if (!output)
        return std::unexpected(engine_problem(std::string(compose_services_sentence),
                                              fmt::format("could not run {}: {}", label, output.error()), output.error()));
    if (!output->status.success()) {
        auto detail = fmt::format("{} exited with status {}", label, exit_status_text(*output));
        const auto err = engine::clean_command_output(output->err);
        // Each stream gets its heading only when it has text, standard error first, so a detail
        // does not end in an empty section.
        if (!err.empty()) detail += "\nstderr:\n" + err;
        // The decoded text is kept in its own variable: the trimmed view points into it.
        const auto decoded = text::to_valid_utf8(output->out);
        const auto out = text::trim_white_space(decoded);
        if (!out.empty()) detail += "\nstdout:\n" + std::string(out);
        return std::unexpected(services_problem(std::move(detail)));
    }

    std::vector<UnusableService> unusable;
    for (const auto& line : output_lines(output->out)) {
        if (text::is_blank(line)) continue;
        const auto tab = line.find('\t');
        const auto service = tab == std::string::npos ? std::string_view() : text::trim_white_space(std::string_view(line).substr(0, tab));
        const auto state = tab == std::string::npos ? std::string_view() : text::trim_white_space(std::string_view(line).substr(tab + 1));
        // A row without a tab leaves both views empty and ends up here too, so "postgres running"
        // with a space is refused and quoted in the detail.
        if (service.empty() || state.empty())
            return std::unexpected(services_problem(fmt::format("unusable {} row: {}", label, line)));
        // Only the state is lowered, and only its ASCII letters, so "EXITED" and "Exited" both
        // match. The service name keeps its case for the comparison with `only` and for the logs
        // command.
        std::string lowered(state);
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        const std::string name(service);
        // The filter stands before the log lookup, which costs a further child process for each
        // service that passes it. Without `only`, every exited service except `migrate` passes.
        if (lowered != "exited" || name == "migrate" || (only && !only->contains(name))) continue;
        unusable.push_back({name, reason_from_log(runtime, root, name)});
    }
    return unusable;
}

std::string compose_logs(const engine::ContainerRuntime& runtime, const std::filesystem::path& root,
                         std::string_view service, std::uint16_t lines) {
    // The exit status is ignored on purpose of display: a logs command that fails still returns
    // what it wrote, including its error text.
    auto command = compose_command(runtime, root);
    append_arguments(command, {"logs", "--tail"});
    command.argv.push_back(std::to_string(lines));
    command.argv.emplace_back(service);
    auto output = engine::run_engine_command(std::move(command));
    if (!output) return {};
    // The log is shown to the user: the engine's banner about its compose provider is no part of it.
    return engine::clean_command_output(text::to_valid_utf8(output->out) + text::to_valid_utf8(output->err));
}

commands::Problem start_failure_problem(const commands::Problem& cause, const EnvValues& environment) {
    // Sentence and detail are joined before masking, so a secret in either of them is replaced.
    // The joined text becomes the detail of the new Problem, under the general start sentence.
    std::string text = cause.said;
    if (cause.detail) text += "\n" + *cause.detail;
    auto secrets = secret_entries(environment);
    // Longest first, so a secret that contains another is replaced whole.
    std::stable_sort(secrets.begin(), secrets.end(),
                     [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    for (const auto& [name, value] : secrets) replace_all(text, value, "<" + name + ">");
    auto problem = commands::make_problem_with_detail(std::string(start_failure_sentence), text);
    // The Problem is built anew, so the reset offer has to be carried over by hand or the user
    // would lose it.
    problem.database_reset = cause.database_reset;
    return problem;
}

std::expected<void, std::string> restart_server_and_worker(const engine::ContainerRuntime& runtime,
                                                           const std::filesystem::path& root) {
    // Uses the command builder for changes, which can refuse; its Problem is flattened to text
    // because this function answers with a plain string.
    auto command = compose_command_for_change(runtime, root);
    if (!command) return std::unexpected(commands::describe_problem(command.error()));
    append_arguments(*command, {"--profile", "zephlin", "restart", "server", "worker"});
    auto output = engine::run_engine_command(std::move(*command));
    if (!output) return std::unexpected("could not restart Zephlin: " + output.error());
    if (!output->status.success()) return std::unexpected(engine::clean_command_output(output->err));
    return {};
}

std::expected<void, std::string> compose_down(const engine::ContainerRuntime& runtime, const std::filesystem::path& root,
                                              const EnvValues& environment) {
    // The supervisor and the Bots' computers go first. An error here leaves the stack up, and a
    // false answer means there is no deployment, so the down is skipped and the stop counts as
    // done.
    auto installed = stop_supervisor(runtime, root, environment);
    if (!installed) return std::unexpected(std::move(installed.error()));
    if (!*installed) return {};
    auto command = compose_command_for_change(runtime, root, environment);
    if (!command) return std::unexpected(commands::describe_problem(command.error()));
    // Compose leaves services of inactive profiles out, so both profiles are named whether or not
    // the harness was started.
    append_arguments(*command, {"-f", compose_file_name, "--profile", "harness", "--profile", "zephlin", "down"});
    auto output = run_stop_command(std::move(*command), runtime);
    if (!output) return std::unexpected("could not stop the stack: " + output.error());
    if (!output->status.success()) return std::unexpected(engine::clean_command_output(output->err));
    return {};
}

// Works in a fixed order: settle the namespace, stop the supervisor, list the running Bots'
// computers, stop them. The supervisor starts those computers, so listing them while it still ran
// could miss one started a moment later.
std::expected<bool, std::string> stop_supervisor(const engine::ContainerRuntime& runtime,
                                                 const std::filesystem::path& root, const EnvValues& environment) {
    // Resolved before anything is stopped: without a namespace the computers could not be found
    // afterwards, and the supervisor would be down with its computers still running.
    auto computer_namespace = resolve_computer_namespace(runtime, root, environment);
    if (!computer_namespace) return std::unexpected(std::move(computer_namespace.error()));
    if (!*computer_namespace) return false;

    auto command = compose_command_for_change(runtime, root, environment);
    if (!command) return std::unexpected(commands::describe_problem(command.error()));
    append_arguments(*command, {"-f", compose_file_name, "stop", "supervisor"});
    auto stopped = run_stop_command(std::move(*command), runtime);
    if (!stopped) return std::unexpected("could not stop the supervisor: " + stopped.error());
    if (!stopped->status.success())
        return std::unexpected(fmt::format("could not stop the supervisor ({}): {}", exit_status_text(*stopped),
                                           engine::clean_command_output(stopped->err)));

    // The computers are found by label through the engine itself. Both labels must match, which
    // keeps the computers of another namespace running; without "-a" the engine lists running
    // containers only.
    auto listing = engine::engine_command(runtime, {"ps", "--quiet", "--filter", "label=zephlin.supervisor=true",
                                                    "--filter", "label=zephlin.namespace=" + **computer_namespace});
    // Bare engine commands get their working directory here, so they run in the root like the
    // compose commands.
    listing.working_directory = root;
    auto listed = run_stop_command(std::move(listing), runtime);
    if (!listed) return std::unexpected("could not list the Bots' computers: " + listed.error());
    if (!listed->status.success()) return std::unexpected(engine::clean_command_output(listed->err));
    const auto ids = collect_words(text::to_valid_utf8(listed->out));
    // A stop without container names is an error for the engine, so an empty list ends the work
    // successfully here.
    if (ids.empty()) return true;

    std::vector<std::string> arguments = {"stop"};
    arguments.insert(arguments.end(), ids.begin(), ids.end());
    auto stop = engine::engine_command(runtime, std::move(arguments));
    stop.working_directory = root;
    auto computers = run_stop_command(std::move(stop), runtime);
    if (!computers) return std::unexpected("could not stop the Bots' computers: " + computers.error());
    if (!computers->status.success()) return std::unexpected(engine::clean_command_output(computers->err));
    return true;
}

std::expected<std::optional<std::string>, std::string> resolve_computer_namespace(
    const engine::ContainerRuntime& runtime, const std::filesystem::path& root, const EnvValues& environment) {
    const std::string prefix = "could not resolve computer namespace: ";
    std::error_code ec;
    // The link itself is examined, not its target, so a compose file that is a symbolic link is no
    // regular file and is refused below.
    const auto status = std::filesystem::symlink_status(root / compose_file_name, ec);
    // Absence is tested before `ec`, since a missing file may set the error code as well and would
    // then read as an unreadable configuration.
    if (status.type() == std::filesystem::file_type::not_found) {
        std::error_code marker_ec;
        // The marker tells a root that never had a deployment from one that lost its compose file.
        // The first is nothing to stop; the second must fail, because its containers may still
        // run.
        const bool marker = std::filesystem::exists(root / ".zephlin-deployment", marker_ec);
        if (marker_ec) return std::unexpected("could not verify computer namespace ownership: " + marker_ec.message());
        if (marker) return std::unexpected(prefix + "installed deployment is missing docker-compose.yml");
        return std::optional<std::string>();
    }
    if (ec || status.type() != std::filesystem::file_type::regular)
        return std::unexpected(prefix + "selected deployment configuration is not readable");

    // The namespace is read from the configuration as compose resolves it, with variables filled
    // in from `environment`, rather than from the file's raw text.
    auto command = compose_command(runtime, root, environment);
    append_arguments(command, {"-f", compose_file_name, "config", "--format", "json"});
    auto output = run_stop_command(std::move(command), runtime);
    if (!output) return std::unexpected(prefix + output.error());
    if (!output->status.success())
        return std::unexpected(fmt::format("{}Compose configuration failed ({})", prefix, exit_status_text(*output)));
    nlohmann::json config;
    try {
        config = nlohmann::json::parse(output->out);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(fmt::format("{}unreadable Compose response ({})", prefix, error.what()));
    }
    const nlohmann::json::json_pointer pointer("/services/supervisor/environment/COMPUTER_NAMESPACE");
    // The lookup by pointer answers false when any step of the path is missing, so `at` is reached
    // only for an existing value. A number such as 5 is refused too, not converted.
    if (!config.contains(pointer) || !config.at(pointer).is_string())
        return std::unexpected(prefix + "supervisor configuration has no namespace");
    auto valid = valid_computer_namespace(config.at(pointer).get<std::string>());
    if (!valid) return std::unexpected(prefix + "supervisor namespace is invalid");
    return valid;
}

std::optional<std::string> valid_computer_namespace(std::string_view text) {
    std::string name(text::trim_white_space(text));
    // The default is put in before the checks, which also guarantees that `front` below has a
    // character to read.
    if (name.empty()) name = "zephlin";
    // The length is counted after trimming: 64 characters pass, 65 do not.
    if (name.size() > 64) return std::nullopt;
    const char first = name.front();
    if (first == '-' || first == '_') return std::nullopt;
    if (!std::all_of(name.begin(), name.end(), is_namespace_character)) return std::nullopt;
    return name;
}

}  // namespace zephlin::stack
