#include "stack/saved_database.h"

#include "engine/command.h"
#include "platform/text/utf8.h"
#include "stack/compose.h"
#include "stack/project.h"

#include <fmt/format.h>

#include <algorithm>

namespace zephlin::stack {
namespace {

commands::Problem saved_data_problem(std::string_view detail) {
    return commands::make_problem_with_detail(std::string(saved_data_check_sentence), detail);
}

bool is_volume_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A mount target holds the data folder when it is that folder or one of its parents.
bool holds_folder(std::string_view target, std::string_view folder) {
    if (target == folder) return true;
    while (!target.empty() && target.back() == '/') target.remove_suffix(1);
    const std::string prefix = std::string(target) + "/";
    return folder.starts_with(prefix);
}

}  // namespace

std::expected<std::string, commands::Problem> run_compose_config_command(process::Command command) {
    for (const char* argument : {"config", "--format", "json"}) command.argv.emplace_back(argument);
    auto output = engine::run_engine_command(std::move(command));
    if (!output) return std::unexpected(saved_data_problem("Could not run Compose config: " + output.error()));
    if (!output->status.success())
        return std::unexpected(saved_data_problem(
            fmt::format("Compose config exited with {}. Output omitted because it can contain credentials.",
                        process::describe_exit_status(output->status))));
    return std::move(output->out);
}

std::expected<std::string, commands::Problem> run_compose_config(const engine::ContainerRuntime& runtime,
                                                                 const std::filesystem::path& root,
                                                                 const EnvValues& environment) {
    return run_compose_config_command(compose_command(runtime, root, environment));
}

std::expected<nlohmann::json, commands::Problem> parse_compose_config(std::string_view bytes) {
    auto value = nlohmann::json::parse(bytes, nullptr, false);
    if (value.is_discarded()) return std::unexpected(saved_data_problem("Compose config did not return valid JSON."));
    return value;
}

std::expected<nlohmann::json, commands::Problem> read_compose_config(const engine::ContainerRuntime& runtime,
                                                                     const std::filesystem::path& root,
                                                                     const EnvValues& environment) {
    auto bytes = run_compose_config(runtime, root, environment);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return parse_compose_config(*bytes);
}

std::optional<PostgresVolume> find_postgres_volume(const nlohmann::json& config) {
    if (!config.is_object()) return std::nullopt;
    const auto services = config.find("services");
    if (services == config.end() || !services->is_object()) return std::nullopt;
    const auto service = services->find("postgres");
    if (service == services->end() || !service->is_object()) return std::nullopt;

    std::string folder(default_postgres_data_folder);
    if (const auto environment = service->find("environment");
        environment != service->end() && environment->is_object()) {
        if (const auto pgdata = environment->find("PGDATA"); pgdata != environment->end() && pgdata->is_string())
            folder = pgdata->get<std::string>();
    }
    const auto mounts = service->find("volumes");
    if (mounts == service->end() || !mounts->is_array()) return std::nullopt;

    const nlohmann::json* chosen = nullptr;
    std::size_t chosen_length = 0;
    for (const auto& mount : *mounts) {
        if (!mount.is_object()) continue;
        const auto target = mount.find("target");
        if (target == mount.end() || !target->is_string()) continue;
        const auto& text = target->get_ref<const std::string&>();
        if (!holds_folder(text, folder)) continue;
        if (!chosen || text.size() >= chosen_length) {
            chosen = &mount;
            chosen_length = text.size();
        }
    }
    if (!chosen) return std::nullopt;
    const auto type = chosen->find("type");
    const auto source = chosen->find("source");
    if (type == chosen->end() || *type != "volume" || source == chosen->end() || !source->is_string())
        return std::nullopt;
    const auto volumes = config.find("volumes");
    if (volumes == config.end() || !volumes->is_object()) return std::nullopt;
    const auto key = source->get<std::string>();
    const auto entry = volumes->find(key);
    if (entry == volumes->end()) return std::nullopt;
    return PostgresVolume{key, *entry};
}

std::optional<std::string> default_volume_name(std::string_view project, std::string_view key,
                                               const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) return std::nullopt;
    const auto& text = name->get_ref<const std::string&>();
    if (text != std::string(project) + "_" + std::string(key)) return std::nullopt;
    if (text.empty() || !is_ascii_alnum(text.front()) ||
        !std::all_of(text.begin(), text.end(), is_volume_name_character))
        return std::nullopt;
    if (const auto external = entry.find("external"); external != entry.end() && *external != false)
        return std::nullopt;
    if (const auto driver = entry.find("driver");
        driver != entry.end() && driver->is_string() && *driver != "local")
        return std::nullopt;
    if (const auto options = entry.find("driver_opts");
        options != entry.end() && !options->is_null() && !(options->is_object() && options->empty()))
        return std::nullopt;
    return text;
}

std::expected<bool, commands::Problem> has_saved_database(const engine::ContainerRuntime& runtime,
                                                          const std::filesystem::path& root,
                                                          const EnvValues& environment) {
    auto config = read_compose_config(runtime, root, environment);
    if (!config) return std::unexpected(std::move(config.error()));
    const auto volume = find_postgres_volume(*config);
    const nlohmann::json* name = nullptr;
    if (volume && volume->entry.is_object()) {
        if (const auto found = volume->entry.find("name"); found != volume->entry.end() && found->is_string())
            name = &*found;
    }
    if (!name || text::is_blank(name->get_ref<const std::string&>()))
        return std::unexpected(saved_data_problem("Compose did not resolve a named volume for Postgres data."));
    auto names = list_volume_names(runtime, root);
    if (!names) return std::unexpected(std::move(names.error()));
    return std::find(names->begin(), names->end(), name->get<std::string>()) != names->end();
}

}  // namespace zephlin::stack
