#include "stack/probes.h"

#include "engine/command.h"
#include "engine/command_output.h"
#include "platform/http/client.h"
#include "platform/text/utf8.h"
#include "stack/compose.h"
#include "stack/ports.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace zephlin::stack {
namespace {

// The show and already-running paths ask these under the lifecycle lock: guarded, so a frozen
// engine ends them instead of holding every Stop behind them.
std::expected<process::Output, std::string> run_query(process::Command command, const engine::ContainerRuntime& runtime) {
    return engine::run_guarded_command(std::move(command), runtime);
}

// Applies to each address, so a port that answers on neither can cost about 600 ms per pass.
constexpr auto port_connect_limit = std::chrono::milliseconds(300);
constexpr auto port_pass_pause = std::chrono::milliseconds(200);
constexpr std::string_view host_token_variable = "ZEPHLIN_DESKTOP_HOST_TOKEN";

// Calls `visit` with views into `text`, so a visitor must copy whatever it keeps. Empty lines are
// visited too, but a final newline adds no extra line: "a\n\nb\n" gives "a", "" and "b". The
// visitor cannot stop the loop.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        visit(line);
        start = end + 1;
    }
}

// Accepts one leading plus sign and then digits only, so "+4210" gives 4210 while "8000-8001"
// gives none. Zero is accepted here.
std::optional<std::uint16_t> read_u16(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so `value` never exceeds 655359 and cannot overflow its 32
        // bits, however long the text is.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool port_busy(std::uint16_t port) {
    return loopback_connects("127.0.0.1", port, port_connect_limit) || loopback_connects("::1", port, port_connect_limit);
}

}  // namespace

// Splits each line at its commas and takes the number after the last colon on the host side of the
// arrow. The same port published on IPv4 and IPv6 appears once. Pieces that do not fit are skipped
// without an error.
std::set<std::uint16_t> parse_published_ports(std::string_view text) {
    std::set<std::uint16_t> ports;
    for_each_line(text, [&](std::string_view line) {
        std::size_t start = 0;
        while (start <= line.size()) {
            auto comma = line.find(',', start);
            if (comma == std::string_view::npos) comma = line.size();
            const auto piece = line.substr(start, comma - start);
            // Advanced before the checks below, because their `continue` would otherwise repeat
            // the same piece forever.
            start = comma + 1;
            // A piece such as "8000/tcp" has no arrow: the container exposes that port without
            // publishing it on the host.
            const auto arrow = piece.find("->");
            if (arrow == std::string_view::npos) continue;
            const auto host = text::trim_white_space(piece.substr(0, arrow));
            // Searched from the right because an IPv6 host has colons of its own, as in
            // "[::]:3001".
            const auto colon = host.rfind(':');
            if (colon == std::string_view::npos) continue;
            if (auto port = read_u16(host.substr(colon + 1))) ports.insert(*port);
        }
    });
    return ports;
}

// The ports of several `server` lines are joined before the comparison, so the requested ports may
// be spread over more than one container.
bool server_publishes_ports(std::string_view text, std::span<const std::uint16_t> ports) {
    std::set<std::uint16_t> published;
    for_each_line(text, [&](std::string_view line) {
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos) return;
        if (text::trim_white_space(line.substr(0, tab)) != "server") return;
        for (auto port : parse_published_ports(line.substr(tab + 1))) published.insert(port);
    });
    // Without this test an empty request would pass the loop below and count as published.
    if (ports.empty() || published.empty()) return false;
    for (auto port : ports) {
        if (!published.contains(port)) return false;
    }
    return true;
}

// An error means the bytes were not an array of strings; an empty optional means the array was
// readable but held no usable token.
std::expected<std::optional<std::string>, std::string> host_token_from_env_json(std::string_view bytes) {
    const auto unreadable = "the server container's settings could not be read";
    // The `false` turns exceptions off, so bad JSON comes back as a discarded value.
    auto value = nlohmann::json::parse(bytes, nullptr, false);
    if (value.is_discarded() || !value.is_array()) return std::unexpected(unreadable);
    // The whole array is checked before the search, so a wrong entry fails the call even when it
    // follows the token.
    for (const auto& entry : value) {
        if (!entry.is_string()) return std::unexpected(unreadable);
    }
    // The equals sign belongs to the prefix, so a longer variable name that merely starts the same
    // does not match.
    const auto prefix = std::string(host_token_variable) + "=";
    for (const auto& entry : value) {
        const auto& text = entry.get_ref<const std::string&>();
        if (!text.starts_with(prefix)) continue;
        auto token = text.substr(prefix.size());
        // The first matching entry decides: when it is blank, a later one is not considered. A
        // token that is not blank keeps its surrounding spaces.
        if (text::is_blank(token)) return std::optional<std::string>();
        return std::optional<std::string>(std::move(token));
    }
    return std::optional<std::string>();
}

std::set<std::uint16_t> published_ports(const engine::ContainerRuntime& runtime, const std::filesystem::path& root) {
    auto command = compose_command(runtime, root);
    append_arguments(command, {"ps", "--format", "{{.Ports}}"});
    auto output = run_query(std::move(command), runtime);
    // Callers cannot tell this case from a stack that publishes nothing.
    if (!output) return {};
    return parse_published_ports(text::to_valid_utf8(output->out));
}

// False means that compose answered and at least one port is missing, or that `ports` is empty. A
// command that could not run and one that exited with a failure both become a Problem, with
// different details.
std::expected<bool, commands::Problem> service_ports(const engine::ContainerRuntime& runtime,
                                                     const std::filesystem::path& root,
                                                     std::span<const std::uint16_t> ports) {
    const auto label = std::string(engine::engine_name(runtime.engine)) + " compose ps";
    const std::string sentence = "Zephlin could not inspect its Compose services.";
    auto command = compose_command(runtime, root);
    append_arguments(command, {"ps", "--format", "{{.Service}}\t{{.Ports}}"});
    auto output = run_query(std::move(command), runtime);
    if (!output)
        return std::unexpected(commands::make_problem_with_detail(sentence, fmt::format("could not run {}: {}", label, output.error())));
    if (!output->status.success())
        return std::unexpected(commands::make_problem_with_detail(
            sentence, fmt::format("{}: {}", label, engine::clean_command_output(output->err))));
    return server_publishes_ports(text::to_valid_utf8(output->out), ports);
}

// An empty optional covers both a stack without a server container and a server without a token.
// Failed commands and unreadable settings are errors.
std::expected<std::optional<std::string>, std::string> read_server_host_token(const engine::ContainerRuntime& runtime,
                                                                              const std::filesystem::path& root) {
    auto command = compose_command(runtime, root);
    append_arguments(command, {"ps", "--format", "{{.Service}}\t{{.ID}}"});
    auto output = run_query(std::move(command), runtime);
    if (!output) return std::unexpected("could not list the Compose services: " + output.error());
    if (!output->status.success()) return std::unexpected(engine::clean_command_output(output->err));
    std::optional<std::string> id;
    for_each_line(text::to_valid_utf8(output->out), [&](std::string_view line) {
        if (id) return;
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos) return;
        const auto service = text::trim_white_space(line.substr(0, tab));
        const auto identifier = text::trim_white_space(line.substr(tab + 1));
        // A row with a blank id is passed over, so a later `server` row can still supply one. The
        // id is copied because the views end with the converted text.
        if (service == "server" && !identifier.empty()) id = std::string(identifier);
    });
    if (!id) return std::optional<std::string>();

    auto inspect = engine::engine_command(runtime, {"container", "inspect", "--format", "{{json .Config.Env}}", *id});
    inspect.working_directory = root;
    auto inspected = run_query(std::move(inspect), runtime);
    if (!inspected) return std::unexpected("could not read the server container's settings: " + inspected.error());
    if (!inspected->status.success()) return std::unexpected(engine::clean_command_output(inspected->err));
    // The bytes go to the parser unconverted; invalid UTF-8 makes it reject them, which gives the
    // unreadable-settings error.
    return host_token_from_env_json(inspected->out);
}

// Returns nothing, so a caller that must know whether the ports became free has to check again. A
// limit of zero or less returns without probing.
void wait_ports_free(std::span<const std::uint16_t> ports, std::chrono::milliseconds limit) {
    if (ports.empty()) return;
    // The steady clock keeps the wait independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        bool busy = false;
        for (auto port : ports) {
            if (port_busy(port)) {
                busy = true;
                // One busy port settles the pass, which saves the connection attempts for the
                // rest.
                break;
            }
        }
        if (!busy) return;
        std::this_thread::sleep_for(port_pass_pause);
    }
}

// The result is the base address without `path`, ready for other paths to be appended. Each
// address gets the full `timeout`, so a port that stays silent on both can take about twice that.
std::optional<std::string> probe_loopback_url(std::uint16_t port, std::string_view path,
                                              std::chrono::milliseconds timeout) {
    // An IPv6 address needs brackets inside a URL.
    for (std::string_view address : {"127.0.0.1", "[::1]"}) {
        auto base = fmt::format("http://{}:{}", address, port);
        http::Request request;
        request.url = base + std::string(path);
        request.timeout = timeout;
        request.connect_timeout = timeout;
        request.max_response_bytes = std::nullopt;
        // Only the status matters; a large page is read and dropped, never kept.
        request.sink = [](std::string_view) -> std::expected<void, std::string> { return {}; };
        auto response = http::send(request);
        // A failed request or another status moves on to the next address, so a 404 on IPv4 does
        // not hide a 200 on IPv6.
        if (response && response->status >= 200 && response->status <= 299) return base;
    }
    return std::nullopt;
}

std::optional<std::string> probe_loopback_path(std::uint16_t port, std::string_view path) {
    return probe_loopback_url(port, path, probe_request_timeout);
}

std::optional<std::string> find_app_url(std::uint16_t port) { return probe_loopback_url(port, "/", probe_request_timeout); }

// The app is asked only in a pass where the API has answered. With `probe_request_timeout` at 3
// seconds, two addresses and two ports, a slow pass can take about 12 seconds, and that much can
// come on top of `limit`.
HealthOutcome wait_stack_health(std::uint16_t api_port, std::uint16_t app_port, std::chrono::milliseconds limit,
                                const std::atomic<std::uint64_t>& start_generation, std::uint64_t ticket,
                                const std::atomic<bool>* abandoned) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool api_answered = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // Tested before any request, so a stale ticket gives `silent` without contacting either
        // port.
        if (start_generation.load() != ticket || (abandoned && abandoned->load())) break;
        // Overwritten in each pass: an API that answered earlier but has stopped since ends as
        // `silent`.
        api_answered = probe_loopback_path(api_port, "/health").has_value();
        if (api_answered && probe_loopback_path(app_port, "/health")) return HealthOutcome::healthy;
        std::this_thread::sleep_for(health_pass_interval);
    }
    return api_answered ? HealthOutcome::api_only : HealthOutcome::silent;
}

std::expected<void, std::string> probe_stack_health(std::uint16_t api_port, std::uint16_t app_port,
                                                    std::chrono::milliseconds limit,
                                                    const std::atomic<std::uint64_t>& start_generation,
                                                    std::uint64_t ticket) {
    switch (wait_stack_health(api_port, app_port, limit, start_generation, ticket)) {
    case HealthOutcome::healthy: return {};
    case HealthOutcome::api_only:
        return std::unexpected(fmt::format("the API is answering, but the app is not answering on port {}.", app_port));
    // Leaves the switch for the API message below.
    case HealthOutcome::silent: break;
    }
    return std::unexpected(fmt::format("the API is not answering on port {}.", api_port));
}

}  // namespace zephlin::stack
