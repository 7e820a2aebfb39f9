#pragma once
// The stack's saved database: the Postgres data volume found through the resolved compose
// configuration, whether an installation already has saved data, the database service started by
// itself, and a backup written to a file and put back.
//
// The configuration is compose's "config --format json"; its failures, the volume inventory's and
// a missing named volume give the Problem `saved_data_check_sentence`. Backup and restore fail with
// plain texts (built from a command's cleaned standard error, never from its standard output).
// A backup is a custom-format archive of the container's POSTGRES_DB dumped as POSTGRES_USER. The
// restore goes through a scratch database, so the live one stays as it was until the new copy is
// complete.
//
// Every engine command runs in the root folder, blocking, one after another; no lock is taken (the
// release upgrade holds the lifecycle lock around a backup and a restore, so each engine command is
// guarded, `run_guarded_command`: a frozen engine ends it with `engine_stopped_answering_sentence`
// in its failure text, while a long dump on an engine that answers goes on).

#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "platform/process/process.h"
#include "stack/env_file.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zephlin::stack {

inline constexpr std::string_view default_postgres_data_folder = "/var/lib/postgresql/data";

// The top-level volume key the Postgres data folder is mounted from, and its entry.
struct PostgresVolume {
    std::string key;
    nlohmann::json entry;
};

// The bytes of "config --format json" through `command` (a compose command of the root), guarded
// against `runtime`'s engine: a start's and a reset's checks ask it under the lifecycle lock.
std::expected<std::string, commands::Problem> run_compose_config_command(process::Command command,
                                                                         const engine::ContainerRuntime& runtime);
std::expected<std::string, commands::Problem> run_compose_config(const engine::ContainerRuntime& runtime,
                                                                 const std::filesystem::path& root,
                                                                 const EnvValues& environment);
std::expected<nlohmann::json, commands::Problem> parse_compose_config(std::string_view bytes);
std::expected<nlohmann::json, commands::Problem> read_compose_config(const engine::ContainerRuntime& runtime,
                                                                     const std::filesystem::path& root,
                                                                     const EnvValues& environment);

// The mount of the `postgres` service holding its data folder (longest target, the last of equally
// long ones), when it is a named volume of the top-level `volumes`.
std::optional<PostgresVolume> find_postgres_volume(const nlohmann::json& config);

// "<project>_<key>" when the entry is a plain local volume of the project under that name.
std::optional<std::string> default_volume_name(std::string_view project, std::string_view key,
                                               const nlohmann::json& entry);

std::expected<bool, commands::Problem> has_saved_database(const engine::ContainerRuntime& runtime,
                                                          const std::filesystem::path& root,
                                                          const EnvValues& environment);
// The name compose resolved for the Postgres data volume, or Problem S3 when it resolved none.
std::expected<std::string, commands::Problem> saved_database_volume_name(const nlohmann::json& config);

// The database service alone (no dependencies, no build or pull), waited for up to 60 s.
std::expected<void, std::string> start_postgres_alone(const engine::ContainerRuntime& runtime,
                                                      const std::filesystem::path& root, const EnvValues& environment);

// Writes a new file (an existing one is refused untouched), syncs it and checks the archive with
// `pg_restore --list`. A failed backup leaves what was written in place. The archive goes from the
// engine client into the file and from the file into the check (and into a restore) without
// passing through this program, so its memory stays the same whatever the database's size.
std::expected<void, std::string> backup_database(const engine::ContainerRuntime& runtime,
                                                 const std::filesystem::path& root, const EnvValues& environment,
                                                 const std::filesystem::path& backup_file);

// The script the restore runs in the database container, sent byte for byte.
extern const std::string_view restore_script;

// Restores into a scratch database and swaps it in only once complete; every other container of
// the project is stopped first and stays stopped.
std::expected<void, std::string> restore_database(const engine::ContainerRuntime& runtime,
                                                  const std::filesystem::path& root, const EnvValues& environment,
                                                  const std::filesystem::path& backup_file);

std::expected<void, std::string> stop_project_except_postgres(const engine::ContainerRuntime& runtime,
                                                              const std::filesystem::path& root);
// Short identifiers of the running containers matching every filter.
std::expected<std::vector<std::string>, std::string> list_running_container_ids(const engine::ContainerRuntime& runtime,
                                                                                const std::vector<std::string>& filters);

}  // namespace zephlin::stack
