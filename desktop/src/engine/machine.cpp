/*
 * Drives the podman command line to create, start and inspect the engine's virtual machine, and to
 * pick the connection that reaches it. The podman management calls share one runner, which turns a
 * failed start, a timeout or a bad exit status into an error string; separate readers then take
 * the output apart. Step functions pass such errors through machine_step_failure to get an outcome
 * for display, while connection choice falls back to a default. The machine has to exist before it
 * is started, and to run before the host alias is pinned, since pinning goes through ssh into it.
 */
#include "engine/machine.h"

#include <fmt/core.h>

#include <cctype>
#include <charconv>

#include "engine/command.h"
#include "engine/command_output.h"
#include "platform/json/reader.h"
#include "platform/text/utf8.h"

namespace zephlin::engine {
namespace {

constexpr std::string_view compose_releases_page = "github.com/docker/compose/releases";
// Marks the Compose volume whose presence decides between a machine's two connections in
// choose_machine_connection.
constexpr std::string_view volume_filter = "label=com.docker.compose.volume=postgres-data";

std::string trimmed_text(std::string_view bytes) {
    return std::string(text::trim_white_space(text::to_valid_utf8(bytes)));
}

// For messages only: arguments are not quoted, so one that contains spaces can't be told from
// several.
std::string joined(std::string_view program, const std::vector<std::string>& arguments) {
    std::string line(program);
    for (const auto& argument : arguments) line += " " + argument;
    return line;
}

// Maps a connection name to its machine name: "m-root" and "m" both give "m". The result is a view
// into the argument, so it must not outlive that text.
std::string_view without_root_suffix(std::string_view connection) {
    constexpr std::string_view suffix = "-root";
    if (connection.ends_with(suffix)) connection.remove_suffix(suffix.size());
    return connection;
}

// Checks run from the outside in: whether podman could be started, whether it finished in time,
// then whether it succeeded. Only a run that passes all three yields its standard output, trimmed
// and made valid UTF-8.
std::expected<std::string, std::string> run_podman_within(const std::vector<std::string>& arguments,
                                                          std::optional<std::chrono::milliseconds> limit) {
    auto output = run_engine_command(engine_tool_command(Engine::podman, arguments), limit);
    if (!output) return std::unexpected("could not run podman: " + output.error());
    // Milliseconds are rounded up to whole seconds, so 1500 gives (1500 + 999) / 1000 = 2, and a
    // limit under a second never reads as 0 s.
    if (output->timed_out)
        return std::unexpected(fmt::format("{} did not answer within {} s", joined("podman", arguments),
                                           (limit.value_or(probe_time_limit()).count() + 999) / 1000));
    if (!output->status.success()) return std::unexpected(describe_failed_command("podman", arguments, *output));
    return trimmed_text(output->out);
}

// Listing and inspection are probes: they must answer quickly or not at all.
std::expected<std::string, std::string> query_podman(const std::vector<std::string>& arguments) {
    return run_podman_within(arguments, probe_time_limit());
}

std::expected<std::string, std::string> inspect_machine(std::string_view name) {
    return query_podman({"machine", "inspect", std::string(name)});
}

// Entries that are not objects or have no text Name are skipped, and the first match wins. The
// pointer leads into the given array, so the parsed document must stay alive while it is used.
const nlohmann::json* find_named(const nlohmann::json& array, std::string_view name) {
    for (const auto& element : array) {
        if (!element.is_object()) continue;
        const auto it = element.find("Name");
        if (it != element.end() && it->is_string() && it->get_ref<const std::string&>() == name) return &element;
    }
    return nullptr;
}

// A missing path, a value that is not text and an empty string all give none, so callers have a
// single case to handle.
std::optional<std::string> text_at(const nlohmann::json& value, const char* pointer) {
    const nlohmann::json::json_pointer at(pointer);
    if (!value.contains(at)) return std::nullopt;
    const auto& found = value.at(at);
    if (!found.is_string() || found.get_ref<const std::string&>().empty()) return std::nullopt;
    return found.get<std::string>();
}

// A failed or timed-out query counts as "not listed". A connection that can't be reached is
// therefore never picked on the strength of its volume.
bool volume_listed_under(const std::string& connection) {
    auto listed = query_podman({"--connection", connection, "volume", "ls", "--quiet", "--filter", std::string(volume_filter)});
    return listed && !listed->empty();
}

bool reads_as_ipv4(std::string_view piece) {
    int parts = 0;
    while (true) {
        const auto dot = piece.find('.');
        const auto part = piece.substr(0, dot);
        if (part.empty() || part.size() > 3) return false;
        unsigned value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // Requiring the parse to end at the end of the part rejects trailing characters, as in
        // "1a". Signs fail as well, since the target is unsigned.
        if (error != std::errc() || end != part.data() + part.size() || value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        piece.remove_prefix(dot + 1);
    }
    return parts == 4;
}

}  // namespace

std::string describe_failed_command(std::string_view program, const std::vector<std::string>& arguments,
                                    const process::Output& output) {
    // The cast shows large unsigned codes as signed ones, so 4294967295 prints as -1. Without an
    // exit code, the status is described in words.
    const std::string status = output.status.code
                                   ? std::to_string(static_cast<std::int32_t>(*output.status.code))
                                   : process::describe_exit_status(output.status);
    std::string text = fmt::format("{} exited with status {}", joined(program, arguments), status);
    const auto out = engine::clean_command_output(output.out);
    const auto err = engine::clean_command_output(output.err);
    // Blank streams are left out, so the message doesn't end in empty labels.
    if (!commands::is_blank(out)) text += "; stdout: " + out;
    if (!commands::is_blank(err)) text += "; stderr: " + err;
    return text;
}

// Passes no probe limit, unlike query_podman. It serves the steps that change the machine or go
// through ssh, which can take far longer than a listing.
std::expected<std::string, std::string> run_podman(const std::vector<std::string>& arguments) {
    return run_podman_within(arguments, std::nullopt);
}

// One malformed entry refuses the whole listing, so a caller never works from a partial list.
std::expected<std::vector<MachineListing>, std::string> read_machine_listing(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_array()) return std::unexpected(std::string("the machine listing is not an array"));
    std::vector<MachineListing> machines;
    for (const auto& element : *parsed) {
        if (!element.is_object()) return std::unexpected(std::string("a machine listing entry is not an object"));
        const auto name = element.find("Name");
        const auto running = element.find("Running");
        if (name == element.end() || !name->is_string()) return std::unexpected(std::string("missing field `Name`"));
        if (running == element.end() || !running->is_boolean())
            return std::unexpected(std::string("missing field `Running`"));
        machines.push_back({name->get<std::string>(), running->get<bool>()});
    }
    return machines;
}

// Tells "no such machine" apart from "could not find out". False is returned only after the
// complete listing was read, because create_podman_machine acts on that answer.
std::expected<bool, std::string> podman_machine_exists() {
    auto listed = query_podman({"machine", "list", "--format", "json"});
    if (!listed) return std::unexpected(std::move(listed.error()));
    auto parsed = json::parse_strict(*listed);
    std::string refusal;
    if (!parsed) {
        refusal = parsed.error();
    } else if (!parsed->is_array()) {
        refusal = "expected a sequence";
    } else {
        bool found = false;
        for (const auto& element : *parsed) {
            // For an entry that is not an object the iterator is only a placeholder; the next test
            // looks at is_object first, so it is never dereferenced.
            const auto name = element.is_object() ? element.find("Name") : element.end();
            if (!element.is_object() || name == element.end() || !name->is_string()) {
                refusal = "missing field `Name`";
                break;
            }
            // The loop goes on after a match, so a malformed later entry still turns the answer
            // into an error.
            if (name->get_ref<const std::string&>() == machine_name) found = true;
        }
        if (refusal.empty()) return found;
    }
    return std::unexpected(fmt::format("could not read podman machine list JSON: {}; stdout: {}", refusal, *listed));
}

// Can be repeated: an existing machine counts as success and is left as it is, even if its
// processors, memory or disk differ from the values asked for. If the listing fails, the step ends
// before init is tried.
EngineStepOutcome create_podman_machine(std::uint32_t cpus, std::uint32_t memory_mib, std::uint32_t disk_gib) {
    auto exists = podman_machine_exists();
    if (!exists) return machine_step_failure(exists.error());
    if (*exists) return {fmt::format("{} already exists.", machine_name), std::nullopt, true};
    // User-mode networking is switched on at creation because start_podman_machine and
    // ensure_podman_host_alias both look for it.
    auto created = run_podman({"machine", "init", std::string(machine_name), "--cpus", std::to_string(cpus), "--memory",
                               std::to_string(memory_mib), "--disk-size", std::to_string(disk_gib), "--rootful",
                               "--user-mode-networking=true"});
    if (!created) return machine_step_failure(created.error());
    return {fmt::format("{} created.", machine_name), std::nullopt, true};
}

// Inspects first, then adjusts networking, starts the machine and pins the host alias. The alias
// comes last because its commands run inside the VM. Failure at any stage ends the step with that
// stage's error.
EngineStepOutcome start_podman_machine() {
    auto inspected = inspect_machine(machine_name);
    if (!inspected) return machine_step_failure(inspected.error());
    auto state = read_machine_state(*inspected);
    if (!state) return machine_step_failure(state.error());

    // Compared in lower case, so "Running" and "running" are treated alike.
    std::string word = state->state;
    for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!state->user_mode_networking) {
        // The networking setting is changed only on a stopped machine. A running one is refused
        // with instructions, not stopped from here.
        if (word == "running") {
            return machine_step_failure(fmt::format(
                "{} is already running without Podman user-mode networking. Stop the Zephlin engine machine and "
                "start Zephlin again so host callbacks can be configured.",
                machine_name));
        }
        if (word == "stopped") {
            auto set = run_podman({"machine", "set", "--user-mode-networking=true", std::string(machine_name)});
            if (!set) return machine_step_failure(set.error());
        }
    }

    std::string message;
    // Start is issued even if the inspection said the machine was running. Podman's "already
    // running" reply, which arrives inside the error text, is then taken as success; this also
    // covers a machine that came up after the inspection. The match depends on that wording.
    auto started = run_podman({"machine", "start", std::string(machine_name)});
    if (started) {
        message = fmt::format("{} started.", machine_name);
    } else if (started.error().find("already running") != std::string::npos) {
        message = fmt::format("{} was already running.", machine_name);
    } else {
        return machine_step_failure(started.error());
    }
    // Done on both paths, since a machine that was already running may lack the alias or hold an
    // outdated address.
    if (auto pinned = pin_host_alias(state->rootful); !pinned) return machine_step_failure(pinned.error());
    return {std::move(message), std::nullopt, true};
}

// State and UserModeNetworking are required, and their absence is an error, because
// start_podman_machine makes decisions on both. Rootful is optional and counts as false when it is
// missing or not a boolean.
std::expected<MachineState, std::string> read_machine_state(std::string_view inspect_output) {
    auto parsed = json::parse_strict(inspect_output);
    if (!parsed || !parsed->is_array()) {
        return std::unexpected(fmt::format("could not inspect {} networking: {}", machine_name,
                                           parsed ? std::string("expected a sequence") : parsed.error()));
    }
    const auto* machine = find_named(*parsed, machine_name);
    if (machine == nullptr) return std::unexpected(fmt::format("podman machine inspect did not return {}", machine_name));
    const auto state = machine->find("State");
    if (state == machine->end() || !state->is_string())
        return std::unexpected(fmt::format("podman machine inspect did not include {} state", machine_name));
    const auto networking = machine->find("UserModeNetworking");
    if (networking == machine->end() || !networking->is_boolean())
        return std::unexpected(fmt::format("podman machine inspect did not include {} user-mode networking", machine_name));
    const auto rootful = machine->find("Rootful");
    return MachineState{state->get<std::string>(), networking->get<bool>(),
                        rootful != machine->end() && rootful->is_boolean() && rootful->get<bool>()};
}

std::optional<std::string> first_ipv4(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        at = text::skip_white_space(text, at);
        if (at >= text.size()) break;
        std::size_t end = at;
        while (end < text.size()) {
            // Steps by code point, so white space outside ASCII ends a word too. Bytes that don't
            // decode stay part of the word and are stepped over by the decoded length.
            const auto decoded = text::decode_at(text, end);
            if (decoded.code_point && text::is_white_space(*decoded.code_point)) break;
            end += decoded.length;
        }
        const auto piece = text.substr(at, end - at);
        if (reads_as_ipv4(piece)) return std::string(piece);
        at = end;
    }
    return std::nullopt;
}

// Builds a shell script that writes the address to a temporary file, compares that with the
// installed file and replaces it only if they differ. An unchanged address therefore causes no
// restart of the podman service.
std::string host_alias_script(bool rootful, std::string_view ipv4) {
    // The content goes through a quoted here-document, so nothing in it is expanded by the shell.
    const std::string content = fmt::format(
        "cat > \"$tmp\" <<'ZEPHLIN_HOST_ALIAS'\n[containers]\nhost_containers_internal_ip=\"{}\"\nZEPHLIN_HOST_ALIAS\n", ipv4);
    // The rootless file belongs to the user and needs no sudo. The temporary file sits beside the
    // target, so mv is a rename within one folder and a reader never sees half a file.
    if (!rootful) {
        return "set -e; dir=\"$HOME/.config/containers/containers.conf.d\"; mkdir -p \"$dir\"; "
               "target=\"$dir/90-zephlin-host.conf\"; tmp=\"$target.tmp\"\n" +
               content +
               "if [ -f \"$target\" ] && cmp -s \"$tmp\" \"$target\"; then rm -f \"$tmp\"; "
               "else mv \"$tmp\" \"$target\"; systemctl --user try-restart podman.service; fi\n";
    }
    // The rootful file is under /etc, so reading, comparing and installing go through sudo. mktemp
    // creates a file only its owner can read; install sets mode 0644 so that other accounts can
    // read the result.
    return "set -e; target=/etc/containers/containers.conf.d/90-zephlin-host.conf; tmp=\"$(mktemp)\"\n" + content +
           "if sudo test -f \"$target\" && sudo cmp -s \"$tmp\" \"$target\"; then rm -f \"$tmp\"; "
           "else sudo mkdir -p \"$(dirname \"$target\")\"; sudo install -m 0644 \"$tmp\" \"$target\"; rm -f \"$tmp\"; "
           "sudo systemctl try-restart podman.service; fi\n";
}

// Looks up host.containers.internal inside the VM, then stores the answer in the containers
// configuration there. The machine must be running, and rootful has to match it, since that
// selects which configuration file and service are used.
std::expected<void, std::string> pin_host_alias(bool rootful) {
    auto resolved = run_podman({"machine", "ssh", std::string(machine_name), "getent", "ahostsv4", "host.containers.internal"});
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    const auto address = first_ipv4(*resolved);
    if (!address)
        return std::unexpected(fmt::format("could not resolve host.containers.internal in the {} VM as IPv4", machine_name));
    if (*address == "0.0.0.0" || address->starts_with("127.")) {
        return std::unexpected(fmt::format("resolved host.containers.internal in the {} VM to unusable address {}",
                                           machine_name, *address));
    }
    // The whole script travels as a single argument to podman machine ssh.
    auto written = run_podman({"machine", "ssh", std::string(machine_name), host_alias_script(rootful, *address)});
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

// Succeeds without doing anything unless the runtime is Podman on this program's own machine,
// through either its plain or its "-root" connection. Other engines and machines are left
// untouched.
std::expected<void, std::string> ensure_podman_host_alias(const ContainerRuntime& runtime) {
    if (runtime.engine != Engine::podman || !runtime.connection) return {};
    if (without_root_suffix(*runtime.connection) != machine_name) return {};
    auto inspected = inspect_machine(machine_name);
    if (!inspected) return std::unexpected(std::move(inspected.error()));
    auto state = read_machine_state(*inspected);
    if (!state) return std::unexpected(std::move(state.error()));
    // Only reports the problem, whereas start_podman_machine can still change the setting on a
    // stopped machine.
    if (!state->user_mode_networking) {
        return std::unexpected(fmt::format(
            "{} is running without Podman user-mode networking. Stop the Zephlin engine machine and start Zephlin "
            "again so host callbacks can be configured.",
            machine_name));
    }
    return pin_host_alias(state->rootful);
}

// Reads the address and the rootful flag of the named machine. Either may stay unset without an
// error; an unset rootful means "not stated", and callers choose their own default for it.
std::expected<MachineConnectionInfo, std::string> read_machine_connection(std::string_view inspect_output,
                                                                          std::string_view name) {
    auto parsed = json::parse_strict(inspect_output);
    if (!parsed || !parsed->is_array()) {
        return std::unexpected(fmt::format("could not read podman machine inspect JSON: {}",
                                           parsed ? std::string("expected a sequence") : parsed.error()));
    }
    const auto* machine = find_named(*parsed, name);
    if (machine == nullptr) return std::unexpected(fmt::format("podman machine inspect did not return {}", name));
    MachineConnectionInfo info;
    if (auto pipe = text_at(*machine, "/ConnectionInfo/PodmanPipe/Path")) {
        for (auto& c : *pipe)
            if (c == '\\') c = '/';
        info.address = "npipe://" + *pipe;
    } else if (auto socket = text_at(*machine, "/ConnectionInfo/PodmanSocket/Path")) {
        info.address = "unix://" + *socket;
    }
    const auto rootful = machine->find("Rootful");
    if (rootful != machine->end() && rootful->is_boolean()) info.rootful = rootful->get<bool>();
    return info;
}

// Takes a connection name, not a machine name, so a "-root" ending is removed before podman is
// asked.
std::expected<MachineConnectionInfo, std::string> inspect_podman_machine(std::string_view connection) {
    const auto name = without_root_suffix(connection);
    auto inspected = inspect_machine(name);
    if (!inspected) return std::unexpected(std::move(inspected.error()));
    return read_machine_connection(*inspected, name);
}

// A machine that is not rootful has just its plain connection to offer. For a rootful one, the
// connection that already lists the database volume wins, because rootful and rootless Podman keep
// separate volumes and the wrong choice would show an empty database. The "-root" connection is
// asked first, so it wins if both list the volume, and it is also the answer if neither does.
std::string choose_machine_connection(std::string_view name, bool rootful) {
    if (!rootful) return std::string(name);
    const std::string rootful_connection = std::string(name) + "-root";
    if (volume_listed_under(rootful_connection)) return rootful_connection;
    if (volume_listed_under(std::string(name))) return std::string(name);
    return rootful_connection;
}

std::string podman_connection_for_machine(std::string_view name) {
    // For a machine of any name, only an explicit true counts as rootful. A failed inspection or a
    // missing flag gives the plain connection.
    bool rootful = false;
    if (auto inspected = inspect_machine(name))
        if (auto info = read_machine_connection(*inspected, name)) rootful = info->rootful == true;
    return choose_machine_connection(name, rootful);
}

ContainerRuntime podman_machine_runtime() {
    // This program creates its machine rootful, so only an explicit `false` says otherwise.
    bool rootful = true;
    if (auto inspected = inspect_machine(machine_name))
        if (auto info = read_machine_connection(*inspected, machine_name)) rootful = info->rootful != false;
    return ContainerRuntime{.engine = Engine::podman, .connection = choose_machine_connection(machine_name, rootful)};
}

// Checks in order that the engine's server answers, that the host alias is in place and that
// Compose v2 is available, stopping at the first failure. The alias check applies to Podman
// machines and can write to the VM, so this gate is not purely a reading one.
EngineStepOutcome engine_health_gate(const ContainerRuntime& runtime) {
    const std::string name(engine_name(runtime.engine));
    const std::vector<std::string> arguments = {"version", "--format", "{{.Server.APIVersion}}"};
    auto command = engine_command(runtime, arguments);
    auto output = run_engine_command(std::move(command), probe_time_limit());
    if (!output) return machine_step_failure(fmt::format("{} could not be run: {}", name, output.error()));
    if (output->timed_out) {
        return machine_step_failure(fmt::format("{} did not answer within {} s", joined(name, arguments),
                                                (probe_time_limit().count() + 999) / 1000));
    }
    // An exit status of success with no output also fails, since no API version was reported.
    if (!output->status.success() || output->out.empty())
        return machine_step_failure(describe_failed_command(name, arguments, *output));
    if (auto alias = ensure_podman_host_alias(runtime); !alias) return machine_step_failure(alias.error());
    // The engine itself works here, so the outcome carries advice on Compose and no failure
    // detail.
    if (!has_compose_v2(runtime)) return {compose_v2_hint(name), std::nullopt, false};
    return {"engine API " + trimmed_text(output->out), std::nullopt, true};
}

std::string compose_v2_hint(std::string_view engine) {
    const std::string hint = fmt::format(
        "Install Compose v2: either install Docker Desktop, or download `docker-compose` from {} and put it beside "
        "the engine on PATH.",
        compose_releases_page);
    return fmt::format(
        "{} is answering, but it has no Compose to run the stack with, and Zephlin's own copy of one is not being "
        "found. Restart Zephlin and try again. If this comes back: {}",
        engine, hint);
}

// Replaces a few recognised failures with a plain sentence and shows anything else as it came. The
// raw text is handed on as the detail in both cases. Matching is case-sensitive and the first hit
// decides, so a text with both a WSL code and a disk-space message gets the WSL sentence.
EngineStepOutcome machine_step_failure(std::string_view failure) {
    std::string sentence;
    if (failure.find("WSL_E_LOCAL_SYSTEM_NOT_SUPPORTED") != std::string_view::npos) {
        sentence = "WSL will not run as the system account, so this step has to run as you. Restart Zephlin without elevation.";
    } else if (failure.find("WSL_E_WSL_OPTIONAL_COMPONENT_REQUIRED") != std::string_view::npos) {
        sentence = "Windows Subsystem for Linux is installed but not active yet. Windows needs restarting before a "
                   "machine can be created.";
    } else if (failure.find("not enough space") != std::string_view::npos ||
               failure.find("no space left") != std::string_view::npos) {
        sentence = "There is not enough disk space to create the engine's virtual machine.";
    } else {
        sentence = std::string(failure);
    }
    auto problem = problem_with_raw_detail(std::move(sentence), failure);
    return {std::move(problem.said), std::move(problem.detail), false};
}

commands::Problem problem_with_raw_detail(std::string said, std::string_view raw) {
    return commands::make_problem_with_detail(std::move(said), raw);
}

}  // namespace zephlin::engine
