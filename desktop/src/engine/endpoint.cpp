/*
 * Settles which endpoint a runtime means by trying its sources in turn and stopping at the first
 * that speaks. Environment variables come first and cost nothing; only when none counts is the
 * engine's client run, through read_engine_selector. Addresses pass check_endpoint_url before they
 * are stored, and Docker context names pass docker_context_selector, which may run the client a
 * second time. A source that counts but proves unusable ends the search with its error; the next
 * source is not tried.
 */
#include "engine/endpoint.h"

#include <fmt/core.h>

#include "platform/app/url.h"
#include "platform/text/utf8.h"

namespace zephlin::engine {
namespace {

constexpr std::string_view not_a_url_text = "Use a named container context or connection for this endpoint.";
constexpr std::string_view credentials_text =
    "Use a named container context or connection; credentials cannot be retained in an endpoint selector.";
constexpr std::string_view not_one_text =
    "The container runtime did not identify one connection. Choose an explicit context or connection and try "
    "again.";

// A variable counts when it is set, valid UTF-8 and not empty; its value is used as it stands.
std::optional<std::string> counting_variable(const EngineHost& host, std::string_view name) {
    // A host with its own lookup replaces the process environment entirely; a name it does not
    // know is not looked up there again.
    auto value = host.env ? host.env(name) : fs::read_process_env(name);
    if (!value || value->empty() || text::to_valid_utf8(*value) != *value) return std::nullopt;
    return value;
}

// Whether the authority of an absolute URL carries a password ("user:secret@host"). The parser
// keeps the password to itself, so the userinfo is looked at here the same way it splits it.
bool has_password(std::string_view text) {
    auto trimmed = text::trim_white_space(text);
    const auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return false;
    auto rest = trimmed.substr(colon + 1);
    // Query and fragment go first, so that an @ or a colon inside them is not taken for userinfo.
    rest = rest.substr(0, rest.find_first_of("#?"));
    std::size_t start = 0;
    while (start < rest.size() && (rest[start] == '/' || rest[start] == '\\')) ++start;
    auto authority = rest.substr(start);
    authority = authority.substr(0, authority.find_first_of("/\\"));
    // The last @ is the divider, so an @ within the password stays part of the userinfo.
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return false;
    const auto userinfo = authority.substr(0, at);
    const auto split = userinfo.find(':');
    return split != std::string_view::npos && split + 1 < userinfo.size();
}

// Rounds the limit up to whole seconds, so 2500 ms reads as 3 s and a limit under one second never
// reads as 0 s.
std::string probe_status_text(const process::Output& output) {
    if (output.timed_out)
        return fmt::format("no answer within {} s", (probe_time_limit().count() + 999) / 1000);
    return process::describe_exit_status(output.status);
}

}  // namespace

std::expected<std::string, std::string> check_endpoint_url(std::string_view text) {
    auto parsed = app::Url::parse(text);
    if (!parsed) return std::unexpected(std::string(not_a_url_text));
    // Both error texts are fixed and repeat nothing of the address, so a password in it does not
    // reach the message.
    if (parsed->query() || parsed->fragment() || has_password(text)) return std::unexpected(std::string(credentials_text));
    return std::string(text);
}

std::expected<std::string, std::string> read_engine_selector(const ContainerRuntime& runtime,
                                                             std::vector<std::string> arguments,
                                                             const EngineHost& host) {
    auto command = engine_command(runtime, std::move(arguments), host);
    // Bounds what is held in memory from a client that prints without end; the answer wanted is a
    // single line.
    command.out_cap = 256 * 1024;
    command.err_cap = 256 * 1024;
    auto output = run_engine_command(std::move(command), probe_time_limit());
    if (!output) return std::unexpected("Could not identify the container runtime: " + output.error());
    // Timing out is tested first, and probe_status_text keeps that order, since the exit status
    // says nothing useful about a command that ran out of time.
    if (output->timed_out || !output->status.success()) {
        return std::unexpected(fmt::format(
            "Could not identify the {} runtime selector ({}). Choose an explicit context or connection and try again.",
            engine_name(runtime.engine), probe_status_text(*output)));
    }
    if (text::to_valid_utf8(output->out) != output->out)
        return std::unexpected(std::string("The container runtime returned an invalid selector."));

    std::vector<std::string> lines;
    std::string_view rest = output->out;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = text::trim_white_space(line);
        if (!line.empty()) lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // None and several are refused alike: choosing the first of several could send later commands
    // to the wrong engine. Blank lines were dropped before counting, so "\nwork\n\n" still yields
    // "work".
    if (lines.size() != 1) return std::unexpected(std::string(not_one_text));
    return std::move(lines.front());
}

std::expected<EndpointSelector, std::string> docker_context_selector(const ContainerRuntime& runtime,
                                                                     const std::string& name,
                                                                     const EngineHost& host) {
    // The comparison is exact and case-sensitive. Other names are not checked for existence here,
    // so a mistyped context shows up only when a later command uses it.
    if (name != "default") return EndpointSelector{EndpointSelector::Kind::docker_context, name};
    auto line = read_engine_selector(runtime, {"context", "inspect", "default", "--format", "{{.Endpoints.docker.Host}}"},
                                     host);
    if (!line) return std::unexpected(std::move(line.error()));
    // The address comes from the client's own settings, yet it is held to the same rules as one
    // from a variable, because it is kept as a selector too.
    auto checked = check_endpoint_url(*line);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return EndpointSelector{EndpointSelector::Kind::docker_host, std::move(*checked)};
}

std::expected<ContainerRuntime, std::string> resolve_engine_endpoint(const ContainerRuntime& runtime,
                                                                     const EngineHost& host) {
    if (runtime.selector) return runtime;
    if (runtime.engine == Engine::podman) {
        if (runtime.connection) return runtime;
        if (auto connection = counting_variable(host, "CONTAINER_CONNECTION"))
            return ContainerRuntime{.engine = Engine::podman, .connection = std::move(*connection)};
        if (auto url = counting_variable(host, "CONTAINER_HOST")) {
            auto checked = check_endpoint_url(*url);
            if (!checked) return std::unexpected(std::move(checked.error()));
            return ContainerRuntime{.engine = Engine::podman,
                                    .selector = EndpointSelector{EndpointSelector::Kind::podman_url, std::move(*checked)}};
        }
        // The template prints a name for the default connection and an empty line for each other
        // one, which the reader drops. With no default set nothing is left, and the result is the
        // error about not identifying one connection.
        auto line = read_engine_selector(runtime,
                                         {"system", "connection", "list", "--format", "{{if .Default}}{{.Name}}{{end}}"}, host);
        if (!line) return std::unexpected(std::move(line.error()));
        return ContainerRuntime{.engine = Engine::podman, .connection = std::move(*line)};
    }

    // Works on a copy so that the other fields survive, while the queries below still use the
    // runtime as it was given, without a selector.
    ContainerRuntime resolved = runtime;
    if (auto context = counting_variable(host, "DOCKER_CONTEXT")) {
        auto selector = docker_context_selector(runtime, *context, host);
        if (!selector) return std::unexpected(std::move(selector.error()));
        resolved.selector = std::move(*selector);
        return resolved;
    }
    if (auto address = counting_variable(host, "DOCKER_HOST")) {
        auto checked = check_endpoint_url(*address);
        if (!checked) return std::unexpected(std::move(checked.error()));
        resolved.selector = EndpointSelector{EndpointSelector::Kind::docker_host, std::move(*checked)};
        return resolved;
    }
    // The name shown goes through the same step as one from DOCKER_CONTEXT, so "default" ends as
    // an address either way.
    auto line = read_engine_selector(runtime, {"context", "show"}, host);
    if (!line) return std::unexpected(std::move(line.error()));
    auto selector = docker_context_selector(runtime, *line, host);
    if (!selector) return std::unexpected(std::move(selector.error()));
    resolved.selector = std::move(*selector);
    return resolved;
}

}  // namespace zephlin::engine
