#pragma once
// What an earlier installation of the same compose project left in the engine, and the removal of
// exactly what the user confirmed.
//
// Only what carries this project's or this installation's Bots' marks is reported: compose volumes
// under the names and labels compose gives this project's volumes (the Postgres data volume only
// when no other service mounts it), Bot volumes whose labels name this namespace and the Bot, and
// containers labelled with the project or being a Bot computer of the namespace. Containers are
// looked at only when leftover volumes exist. A container of the project that ran from another
// folder that still exists belongs to another installation, which is using the project's data:
// then nothing at all is offered or removed, and the answer is the another-copy Problem
// (stack/project.h) naming that folder. A namespace that another known root's Bots run under
// (stack/known_roots.h) is not this root's: no Bot volume or computer of it is reported; nor is any
// volume or container of a project another known root records. A root the program cannot know
// (deleted, or never listed, launched last or left with containers) is taken for gone: what it
// left is offered.
//
// Every engine failure ends the search with a Problem (S3 for the configuration and volumes, S2
// for containers); engine output is never shown. `remove_leftovers` finds again through the compose
// command that never falls back to the default project, refuses unless the findings equal the
// confirmed lists, then removes containers and then volumes, without force, stopping at the first
// failure (what was removed before stays removed and is named). Blocking; no lock (the caller holds
// a start ticket).

#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "stack/env_file.h"
#include "stack/saved_database.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zephlin::stack {

// S2: the listing or inspection of leftover containers failed.
inline constexpr std::string_view leftover_containers_sentence =
    "Zephlin could not verify which containers a previous installation left. Nothing was changed. Check the "
    "selected container engine, then try again.";
inline constexpr std::string_view leftovers_changed_sentence =
    "The leftover data no longer matches the containers and volumes you confirmed, or Zephlin could not verify "
    "that it owns them. Nothing was removed. Try Start again.";

struct LeftoverContainer {
    std::string name;  // without the leading "/"
    std::string id;    // the full identifier
    bool operator==(const LeftoverContainer&) const = default;
};

struct LeftoverFindings {
    std::vector<std::string> volumes;         // byte order, no duplicates
    std::vector<LeftoverContainer> stopped;   // by name
    std::vector<std::string> running;         // sorted
    std::optional<std::string> database_volume;
    bool database_volume_exists = false;
};

// `environment` is the start's compose environment.
std::expected<LeftoverFindings, commands::Problem> find_previous_leftovers(const engine::ContainerRuntime& runtime,
                                                                           const std::filesystem::path& root,
                                                                           const EnvValues& environment);
// The same from the resolved configuration and the volume names already read (the start's
// previous-data check reads them once for both of its questions).
std::expected<LeftoverFindings, commands::Problem> find_previous_leftovers(const engine::ContainerRuntime& runtime,
                                                                           const std::filesystem::path& root,
                                                                           const nlohmann::json& config,
                                                                           const std::vector<std::string>& volume_names);

// The project's Postgres data volume when it exists, carries the project's labels and no other
// service mounts it.
std::expected<std::optional<std::string>, commands::Problem> confirm_postgres_volume(
    const engine::ContainerRuntime& runtime, const std::filesystem::path& root, const nlohmann::json& config,
    const std::optional<PostgresVolume>& pg, const std::optional<std::string>& project,
    const std::vector<std::string>& volume_names);
std::expected<std::optional<std::string>, commands::Problem> confirm_project_volume(
    const engine::ContainerRuntime& runtime, const std::filesystem::path& root, std::string_view project,
    std::string_view key, const std::string& name, const std::vector<std::string>& volume_names);
// The `Labels` of a plain local volume of that name; none for anything else.
std::expected<std::optional<nlohmann::json>, commands::Problem> inspect_volume_labels(
    const engine::ContainerRuntime& runtime, const std::filesystem::path& root, const std::string& name);
// Full identifiers of the containers (any state) carrying every label pair.
std::expected<std::vector<std::string>, commands::Problem> list_labelled_containers(
    const engine::ContainerRuntime& runtime, const std::filesystem::path& root,
    const std::vector<std::pair<std::string, std::string>>& labels);

bool is_bot_computer(const nlohmann::json& labels, std::string_view name, std::string_view computer_namespace);
// "exited", "configured", "created" or "stopped".
bool is_stopped_state(std::string_view status);

// "A container from the previous installation is still running: <names>. Stop it in Docker or
// Podman, then try Start again."; none without running containers.
std::optional<std::string> running_leftovers_message(const LeftoverFindings& findings);
// The names of the stopped leftover containers, in their order.
std::vector<std::string> collect_texts(const LeftoverFindings& findings);
// The offer's lists; empty when the Problem offers no reset.
std::vector<std::string> leftover_volumes_of(const commands::Problem& problem);
std::vector<std::string> leftover_containers_of(const commands::Problem& problem);

std::expected<void, commands::Problem> remove_leftovers(const engine::ContainerRuntime& runtime,
                                                        const std::filesystem::path& root,
                                                        const EnvValues& environment,
                                                        const std::vector<std::string>& confirmed_volumes,
                                                        const std::vector<std::string>& confirmed_containers);

}  // namespace zephlin::stack
