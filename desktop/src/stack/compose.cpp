/*
 * Builds the compose command lines of an installation root and runs those whose answers are needed
 * here. The builders share compose_for_project and differ in what a failed project choice does. A
 * start goes through compose_command_with_overrides, which reads the harness ports from .env, asks
 * compose for its file list if the ports differ, and writes the override file before returning a
 * command that names it. Argument order matters: compose's own options must stand before the
 * subcommand, which callers append last.
 */
#include "stack/compose.h"

#include "engine/command.h"
#include "engine/command_output.h"
#include "platform/fs/fs.h"
#include "platform/fs/paths.h"
#include "platform/text/utf8.h"
#include "stack/engine_in_root.h"
#include "stack/harness_catalog.h"
#include "stack/project.h"

#include <fmt/format.h>

#include <array>

namespace zephlin::stack {
namespace {

constexpr std::uint64_t max_override_bytes = 64 * 1024;

// status follows links, so a link whose target is gone counts as absent, and so does a path that
// cannot be queried. Callers therefore report both alike.
bool can_be_examined(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && status.type() != std::filesystem::file_type::not_found;
}

process::Command compose_for_project(const engine::ContainerRuntime& runtime, const std::filesystem::path& root,
                                     const EnvValues& environment, const std::string& project) {
    auto command = engine::engine_command(runtime, {"compose"});
    command.working_directory = root;
    // Set before the names below, which must win over the caller's entries. When the root assigns
    // no namespace, a COMPUTER_NAMESPACE given by the caller stays in place.
    for (const auto& [key, value] : environment) command.environment.set[key] = value;
    command.environment.set["COMPOSE_PROJECT_NAME"] = project;
    if (auto computer_namespace = assigned_computer_namespace(root, project))
        command.environment.set["COMPUTER_NAMESPACE"] = std::move(*computer_namespace);
    return command;
}

commands::Problem invalid_harness_port() {
    return commands::make_problem("The Bot's local port setting is invalid. Try Start again.");
}

}  // namespace

void append_arguments(process::Command& command, std::initializer_list<std::string_view> arguments) {
    for (auto argument : arguments) command.argv.emplace_back(argument);
}

std::expected<void, std::string> check_deployment_root(const std::filesystem::path& root) {
    if (!can_be_examined(root))
        return std::unexpected(root.string() +
                               " does not exist yet. Zephlin needs a copy of the deployment there before it can start one.");
    if (!can_be_examined(root / compose_file_name))
        return std::unexpected(root.string() + " is not an Zephlin deployment: it has no docker-compose.yml.");
    return {};
}

process::Command compose_command(const engine::ContainerRuntime& runtime, const std::filesystem::path& root,
                                 const EnvValues& environment) {
    auto project = choose_compose_project(runtime, root, compose_project_name(root));
    // The choice's error is dropped here, so a command built this way must not change anything: it
    // may address the default project instead of this root's own.
    return compose_for_project(runtime, root, environment, project ? *project : std::string(default_project_name));
}

std::expected<process::Command, commands::Problem> compose_command_for_change(const engine::ContainerRuntime& runtime,
                                                                              const std::filesystem::path& root,
                                                                              const EnvValues& environment) {
    auto project = choose_compose_project(runtime, root, compose_project_name(root));
    if (!project) return std::unexpected(std::move(project.error()));
    return compose_for_project(runtime, root, environment, *project);
}

std::optional<std::string> first_existing_file(const std::filesystem::path& folder,
                                               std::span<const std::string_view> candidates) {
    // The order of the candidates decides: with compose.yaml and docker-compose.yml both present,
    // the main list gives compose.yaml.
    for (const auto candidate : candidates) {
        if (can_be_examined(folder / std::string(candidate))) return std::string(candidate);
    }
    return std::nullopt;
}

std::expected<std::uint16_t, commands::Problem> parse_harness_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::unexpected(invalid_harness_port());
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(invalid_harness_port());
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value is at most 65535 before the next step, and 65535 * 10
        // + 9 = 655359 fits 32 bits. 65536 is refused at its last digit; leading zeros pass, so
        // 0080 gives 80.
        if (value > 65535) return std::unexpected(invalid_harness_port());
    }
    if (value == 0) return std::unexpected(invalid_harness_port());
    return static_cast<std::uint16_t>(value);
}

std::string harness_port_override_text(std::uint16_t host_port, std::uint16_t container_port) {
    return fmt::format("services:\n  agent-harness:\n    ports: !override\n      - \"127.0.0.1:{0}:{1}\"\n", host_port,
                       container_port) +
           fmt::format("      - \"[::1]:{0}:{1}\"\n", host_port, container_port);
}

std::optional<std::vector<std::string>> compose_files_from_environment(std::string_view output) {
    std::optional<std::string> files;
    std::optional<std::string> separator;
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        auto line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Advanced before the checks below, because the continue would otherwise read the same
        // line forever.
        start = end + 1;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const auto name = line.substr(0, eq);
        if (name == "COMPOSE_FILE" && !files) files = std::string(line.substr(eq + 1));
        if (name == "COMPOSE_PATH_SEPARATOR" && !separator) separator = std::string(line.substr(eq + 1));
    }
    if (!files) return std::nullopt;
    // Must not be empty: find would match an empty separator at the same place each time and the
    // loop below would not end.
    const std::string split_at = separator && !separator->empty() ? *separator : std::string(";");
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (true) {
        const auto next = files->find(split_at, at);
        auto piece = files->substr(at, next == std::string::npos ? std::string::npos : next - at);
        // An empty piece (a trailing separator) would be handed to compose as "-f ''" and fail
        // every start; it names no file, so it is left out.
        if (!piece.empty()) pieces.push_back(std::move(piece));
        // "a.yml;b.yml;" is cut at 5 and 11; the next search starts at 12, the end of the text,
        // and leaves an empty piece, which is dropped. The test stands after the push, so the last
        // piece is not lost.
        if (next == std::string::npos) break;
        at = next + split_at.size();
    }
    return pieces;
}

std::expected<process::Command, commands::Problem> compose_command_with_overrides(
    const engine::ContainerRuntime& runtime, const std::filesystem::path& root, const EnvValues& environment) {
    // Kept for the caller. The settings question below gets a command of its own, because it is
    // moved into the run and carries other arguments.
    auto command = compose_command_for_change(runtime, root, environment);
    if (!command) return std::unexpected(std::move(command.error()));

    static constexpr std::array<std::string_view, 2> keys = {"PICKED_HARNESS_HOST_PORT", "PICKED_HARNESS_PORT"};
    auto settings = read_env_file(root / ".env", keys);
    if (!settings)
        return std::unexpected(commands::make_problem_with_detail("Zephlin could not read the Bot's local port.",
                                                                  settings.error().message));
    const auto host_text = settings->find("PICKED_HARNESS_HOST_PORT");
    if (host_text == settings->end()) return command;
    auto host_port = parse_harness_port(host_text->second);
    if (!host_port) return std::unexpected(std::move(host_port.error()));
    const auto container_text = settings->find("PICKED_HARNESS_PORT");
    // An absent container port counts as 4202, so a host port of 4202 alone needs no override,
    // while 5000 alone gives 5000:4202.
    auto container_port = parse_harness_port(container_text == settings->end() ? "4202" : container_text->second);
    if (!container_port) return std::unexpected(std::move(container_port.error()));
    // An override file from an earlier start may still lie in the root; its name is not one that
    // compose looks for by itself, so it need not be removed here.
    if (*host_port == *container_port) return command;

    const auto override_text = harness_port_override_text(*host_port, *container_port);

    auto config = compose_command_for_change(runtime, root, environment);
    if (!config) return std::unexpected(std::move(config.error()));
    append_arguments(*config, {"config", "--environment"});
    const std::string settings_sentence = "Zephlin could not read the deployment's Compose settings.";
    auto output = engine::run_guarded_command(std::move(*config), runtime);
    if (!output) return std::unexpected(engine_problem(settings_sentence, output.error(), output.error()));
    if (!output->status.success())
        return std::unexpected(
            commands::make_problem_with_detail(settings_sentence, engine::clean_command_output(output->err)));
    if (!is_valid_utf8(output->out))
        return std::unexpected(commands::make_problem("Compose returned unreadable deployment settings."));

    std::vector<std::string> files;
    // Compose's own answer comes first, as COMPOSE_FILE may list files beyond the standard names.
    // The fallback takes one main file and at most one override file.
    if (auto listed = compose_files_from_environment(output->out)) {
        files = std::move(*listed);
    } else {
        auto main_file = first_existing_file(root, main_compose_candidates);
        if (!main_file) return std::unexpected(commands::make_problem("The selected installation has no Compose file."));
        files.push_back(std::move(*main_file));
        if (auto extra = first_existing_file(root, override_compose_candidates)) files.push_back(std::move(*extra));
    }
    // A single -f turns off compose's own lookup, so each file of the project has to be named, and
    // in this order: later files win over earlier ones.
    for (auto& file : files) {
        command->argv.emplace_back("-f");
        command->argv.push_back(std::move(file));
    }

    // Rewritten only when it differs, so an unchanged override keeps its modification time.
    const auto override_path = root / std::string(harness_port_override_file_name);
    // A failed read, as on the first start, counts as different. The write must succeed before the
    // command is returned, since the command names the file.
    auto existing = fs::read_file(override_path, max_override_bytes);
    if (!existing || *existing != override_text) {
        if (auto written = fs::write_file_atomic(override_path, override_text); !written)
            return std::unexpected(
                commands::make_problem_with_detail("Zephlin could not prepare its local port settings.", written.error()));
    }
    // Last, so that its ports win. The bare name is enough because the command runs in the root.
    command->argv.emplace_back("-f");
    command->argv.emplace_back(harness_port_override_file_name);
    return command;
}

std::expected<std::vector<std::string>, commands::Problem> deployment_images(const engine::ContainerRuntime& runtime,
                                                                             const std::filesystem::path& root,
                                                                             const std::filesystem::path& project_folder,
                                                                             bool with_harness,
                                                                             const EnvValues& environment) {
    auto command = compose_command(runtime, root, environment);
    if (!fs::is_same_path(project_folder, root)) {
        // Compose would now look for .env in the project folder, so the root's is named outright,
        // as an absolute path because a relative one would be resolved from the new working
        // folder.
        command.working_directory = project_folder;
        const auto env_file = root / ".env";
        std::error_code ec;
        if (std::filesystem::is_regular_file(env_file, ec)) {
            command.argv.emplace_back("--env-file");
            command.argv.push_back(std::filesystem::absolute(env_file, ec).string());
        }
    }
    // The profile is an option of compose itself and must come before config; the service names
    // after --images limit the answer to those services.
    if (with_harness) append_arguments(command, {"--profile", "harness"});
    append_arguments(command, {"config", "--images", "postgres", "agent-computer", "server", "worker"});
    if (with_harness) command.argv.emplace_back("agent-harness");
    command.argv.emplace_back("migrate");

    const std::string sentence = "Zephlin could not check which software to install.";
    // The preparation asks it under the lifecycle lock.
    auto output = engine::run_guarded_command(std::move(command), runtime);
    if (!output) return std::unexpected(engine_problem(sentence, output.error(), output.error()));
    if (!output->status.success())
        return std::unexpected(commands::make_problem_with_detail(sentence, engine::clean_command_output(output->err)));
    const auto sorted = sorted_unique_names(text::to_valid_utf8(output->out));
    std::vector<std::string> names(sorted.begin(), sorted.end());
    // Success without names is turned into a Problem, so a caller does not take an empty list for
    // a deployment with nothing to install.
    if (names.empty())
        return std::unexpected(
            commands::make_problem("This deployment does not identify the software Zephlin needs to install."));
    return names;
}

}  // namespace zephlin::stack
