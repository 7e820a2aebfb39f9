/*
 * Works out which engine volume holds the Postgres data, and backs up and restores that database
 * through commands run inside the `postgres` container. The lookup goes from Compose's resolved
 * configuration to the mount covering the data folder, then to that volume's name, which is
 * compared with the volumes the engine lists. A backup starts Postgres by itself, streams a dump
 * into a new file and reads the archive's contents list back. A restore stops the project's other
 * containers and swaps in a database loaded beside the old one; it does not start Postgres, which
 * must already be running. Lookup failures are returned as problems, backup and restore failures
 * as plain text.
 */
#include "stack/saved_database.h"

#include "engine/command.h"
#include "engine/command_output.h"
#include "platform/text/utf8.h"
#include "stack/compose.h"
#include "stack/engine_in_root.h"
#include "stack/project.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace zephlin::stack {
namespace {

// Gives configuration failures one common sentence; only the detail tells them apart.
commands::Problem saved_data_problem(std::string_view detail) {
    return commands::make_problem_with_detail(std::string(saved_data_check_sentence), detail);
}

// Explicit ASCII ranges keep the answer independent of the locale and of negative char values.
bool is_volume_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// Stricter than the set above, for the first character: `_data` and `-data` are refused, `0data`
// passes.
bool is_alnum_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A mount target holds the data folder when it is that folder or one of its parents.
bool holds_folder(std::string_view target, std::string_view folder) {
    if (target == folder) return true;
    while (!target.empty() && target.back() == '/') target.remove_suffix(1);
    // The closing slash makes the match stop at a folder boundary: `/var/lib/post` does not hold
    // `/var/lib/postgresql/data`, while `/var/lib` and `/var/lib/` both do. A target of `/` is
    // stripped to nothing and becomes `/` again, so it holds any absolute folder.
    const std::string prefix = std::string(target) + "/";
    return folder.starts_with(prefix);
}

// The variables are expanded by the container's shell, not by this program. With `exec`, pg_dump
// replaces that shell, so its exit status is the command's own. The custom format is one
// pg_restore can read.
constexpr std::string_view dump_script =
    "exec pg_dump --format=custom --username=\"$POSTGRES_USER\" \"$POSTGRES_DB\"";

// The status is saved at once because `cat` would replace `$?` with its own, and a broken archive
// would then pass.
constexpr std::string_view list_script = "pg_restore --list >/dev/null; listed=$?; cat >/dev/null; exit $listed";

}  // namespace

// Loads the archive into a scratch database, `app_restore` for `app`, and touches the live one
// only after pg_restore has succeeded; `set -e` ends the script at an earlier failure. A scratch
// left by an interrupted run is dropped first. The statements connect to `postgres` because a
// database cannot be dropped or renamed from a session inside it, and they use `-c` so that psql
// leaves standard input to pg_restore. New connections are forbidden before the existing ones are
// ended, otherwise a client could reconnect ahead of the drop.
const std::string_view restore_script =
    "set -e\n"
    "db=\"$POSTGRES_DB\"\n"
    "scratch=\"${POSTGRES_DB}_restore\"\n"
    "sql() { psql --no-psqlrc --quiet -v ON_ERROR_STOP=1 --username=\"$POSTGRES_USER\" --dbname=postgres -c \"$1\"; }\n"
    "sql \"DROP DATABASE IF EXISTS \\\"$scratch\\\" WITH (FORCE)\"\n"
    "sql \"CREATE DATABASE \\\"$scratch\\\" TEMPLATE template0 OWNER \\\"$POSTGRES_USER\\\"\"\n"
    "pg_restore --exit-on-error --single-transaction --username=\"$POSTGRES_USER\" --dbname=\"$scratch\"\n"
    "if [ \"$(psql --no-psqlrc -tA --username=\"$POSTGRES_USER\" --dbname=postgres -c \"SELECT 1 FROM pg_database WHERE "
    "datname = '$db'\")\" = 1 ]; then\n"
    "  sql \"ALTER DATABASE \\\"$db\\\" ALLOW_CONNECTIONS false\"\n"
    "  sql \"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '$db' AND pid <> pg_backend_pid()\"\n"
    "  sql \"DROP DATABASE \\\"$db\\\" WITH (FORCE)\"\n"
    "fi\n"
    "sql \"ALTER DATABASE \\\"$scratch\\\" RENAME TO \\\"$db\\\"\"\n";

// Takes a Compose command without a subcommand and returns the raw JSON it prints.
std::expected<std::string, commands::Problem> run_compose_config_command(process::Command command,
                                                                         const engine::ContainerRuntime& runtime) {
    // `config` prints the project after files are merged and variables filled in, so the volume
    // names in it are the final ones.
    append_arguments(command, {"config", "--format", "json"});
    auto output = engine::run_guarded_command(std::move(command), runtime);
    if (!output)
        return std::unexpected(engine_problem(std::string(saved_data_check_sentence),
                                              "Could not run Compose config: " + output.error(), output.error()));
    // Standard error is left out of the message too, unlike in the backup and restore failures
    // below.
    if (!output->status.success())
        return std::unexpected(saved_data_problem(
            fmt::format("Compose config exited with {}. Output omitted because it can contain credentials.",
                        process::describe_exit_status(output->status))));
    return std::move(output->out);
}

std::expected<std::string, commands::Problem> run_compose_config(const engine::ContainerRuntime& runtime,
                                                                 const std::filesystem::path& root,
                                                                 const EnvValues& environment) {
    return run_compose_config_command(compose_command(runtime, root, environment), runtime);
}

std::expected<nlohmann::json, commands::Problem> parse_compose_config(std::string_view bytes) {
    // The false argument turns parse exceptions off, so bad input arrives as a discarded value.
    // Any valid JSON passes here, even an array; the shape is checked by find_postgres_volume.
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

// Finds the top-level volume entry behind the mount that covers the Postgres data folder. A
// configuration of another shape gives none rather than an error; saved_database_volume_name turns
// that into a problem.
std::optional<PostgresVolume> find_postgres_volume(const nlohmann::json& config) {
    if (!config.is_object()) return std::nullopt;
    const auto services = config.find("services");
    if (services == config.end() || !services->is_object()) return std::nullopt;
    const auto service = services->find("postgres");
    if (service == services->end() || !service->is_object()) return std::nullopt;

    std::string folder(default_postgres_data_folder);
    // PGDATA moves the data folder, so it decides which mount matters. The default stays when it
    // is absent or not a string.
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
        // With nested mounts the deepest one really stores the folder. For data in
        // `/var/lib/postgresql/data/pg`, a mount at `/var/lib/postgresql/data` (24 characters)
        // wins over one at `/var/lib/postgresql` (19). Between equal lengths the later mount wins.
        if (!chosen || text.size() >= chosen_length) {
            chosen = &mount;
            chosen_length = text.size();
        }
    }
    if (!chosen) return std::nullopt;
    const auto type = chosen->find("type");
    const auto source = chosen->find("source");
    // Checked only after the choice is made: if the deepest mount is a bind mount, a shallower
    // volume does not hold the data and must not be returned instead. A volume mount without a
    // source has no key to look up.
    if (type == chosen->end() || *type != "volume" || source == chosen->end() || !source->is_string())
        return std::nullopt;
    const auto volumes = config.find("volumes");
    if (volumes == config.end() || !volumes->is_object()) return std::nullopt;
    // The source is the key under the top-level `volumes`, not the engine's name for the volume;
    // that name is inside the entry.
    const auto key = source->get<std::string>();
    const auto entry = volumes->find(key);
    if (entry == volumes->end()) return std::nullopt;
    return PostgresVolume{key, *entry};
}

// Returns the volume's name only when it is the one Compose forms by default, `shop_pgdata` for
// project `shop` and key `pgdata`, and the entry describes an ordinary local volume. Anything
// customised gives none.
std::optional<std::string> default_volume_name(std::string_view project, std::string_view key,
                                               const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) return std::nullopt;
    const auto& text = name->get_ref<const std::string&>();
    if (text != std::string(project) + "_" + std::string(key)) return std::nullopt;
    // Matching the default form is not enough, since the project or key could itself bring in a
    // character outside the permitted set.
    if (text.empty() || !is_alnum_char(text.front()) ||
        !std::all_of(text.begin(), text.end(), is_volume_name_character))
        return std::nullopt;
    // Absent and false both pass; any other value, null included, is refused.
    if (const auto external = entry.find("external"); external != entry.end() && *external != false)
        return std::nullopt;
    if (const auto driver = entry.find("driver");
        driver != entry.end() && driver->is_string() && *driver != "local")
        return std::nullopt;
    // Options can make a local volume point at storage elsewhere, such as a network share. Null
    // and an empty object count as no options.
    if (const auto options = entry.find("driver_opts");
        options != entry.end() && !options->is_null() && !(options->is_object() && options->empty()))
        return std::nullopt;
    return text;
}

// Tells whether the resolved volume exists in the engine, without looking at what is in it. False
// means the name is not listed; a configuration that names no volume is an error, so callers can
// tell the two apart.
std::expected<bool, commands::Problem> has_saved_database(const engine::ContainerRuntime& runtime,
                                                          const std::filesystem::path& root,
                                                          const EnvValues& environment) {
    auto config = read_compose_config(runtime, root, environment);
    if (!config) return std::unexpected(std::move(config.error()));
    auto name = saved_database_volume_name(*config);
    if (!name) return std::unexpected(std::move(name.error()));
    auto names = list_volume_names(runtime, root);
    if (!names) return std::unexpected(std::move(names.error()));
    return std::find(names->begin(), names->end(), *name) != names->end();
}

// Accepts any non-blank resolved name, including external or customised volumes that
// default_volume_name turns down.
std::expected<std::string, commands::Problem> saved_database_volume_name(const nlohmann::json& config) {
    const auto volume = find_postgres_volume(config);
    const nlohmann::json* name = nullptr;
    if (volume && volume->entry.is_object()) {
        // The pointer refers into `volume`, which therefore has to stay alive until the name is
        // copied out at the end.
        if (const auto found = volume->entry.find("name"); found != volume->entry.end() && found->is_string())
            name = &*found;
    }
    if (!name || text::is_blank(name->get_ref<const std::string&>()))
        return std::unexpected(saved_data_problem("Compose did not resolve a named volume for Postgres data."));
    return name->get<std::string>();
}

std::expected<void, std::string> start_postgres_alone(const engine::ContainerRuntime& runtime,
                                                      const std::filesystem::path& root, const EnvValues& environment) {
    auto command = compose_command_with_overrides(runtime, root, environment);
    if (!command) return std::unexpected(std::move(command.error().said));
    // Brings up this one service without its dependencies and waits up to 60 seconds for it to be
    // ready. With building and pulling both off, the image must already be on the machine.
    append_arguments(*command, {"up", "-d", "--no-deps", "--no-build", "--pull", "never", "--wait", "--wait-timeout", "60", "postgres"});
    auto output = engine::run_guarded_command(std::move(*command), runtime);
    if (!output) return std::unexpected(std::move(output.error()));
    if (!output->status.success())
        return std::unexpected("Postgres did not start on its own: " + engine::clean_command_output(output->err));
    return {};
}

// The file counts as a backup only when this returns success. A failure after the file is created
// leaves it in place, so the caller has to deal with it before using the same path again.
std::expected<void, std::string> backup_database(const engine::ContainerRuntime& runtime,
                                                 const std::filesystem::path& root, const EnvValues& environment,
                                                 const std::filesystem::path& backup_file) {
    // Comes before the file is created, so a database that cannot start leaves no empty backup
    // behind.
    if (auto started = start_postgres_alone(runtime, root, environment); !started) return started;
    // Created before the dump runs, never over an existing file, so an existing backup stays untouched.
    auto created = process::StreamFile::create_new(backup_file);
    if (!created) return std::unexpected(std::move(created.error()));
    auto file = std::make_shared<const process::StreamFile>(std::move(*created));

    // The archive goes from the engine client straight into the file; this program never holds it.
    auto dump = compose_command(runtime, root, environment);
    append_arguments(dump, {"exec", "-T", "postgres", "sh", "-c"});
    // The whole script is one argument after `-c`; split into words, the shell would run only the
    // first as its script.
    dump.argv.emplace_back(dump_script);
    dump.stdout_file = file;
    auto dumped = engine::run_guarded_command(std::move(dump), runtime);
    if (!dumped) return std::unexpected(std::move(dumped.error()));
    // The dump is flushed to disk and this handle given up before the file is reopened for
    // reading. A failed flush is reported ahead of pg_dump's own exit status.
    auto synced = file->sync();
    file.reset();
    if (!synced) return synced;
    if (!dumped->status.success()) return std::unexpected("pg_dump failed: " + engine::clean_command_output(dumped->err));

    auto opened = process::StreamFile::open_to_read(backup_file);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto archive = std::make_shared<const process::StreamFile>(std::move(*opened));
    auto size = archive->size();
    if (!size) return std::unexpected(std::move(size.error()));
    // A file of 0 to 4 bytes is refused here, before a second command is run in the container.
    if (*size < 5) return std::unexpected(std::string("database backup is empty"));

    auto check = compose_command(runtime, root, environment);
    // pg_restore stops reading once it has the table of contents; the rest is drained so that the
    // engine client never fails writing a large archive into a closed input.
    append_arguments(check, {"exec", "-T", "postgres", "sh", "-c"});
    check.argv.emplace_back(list_script);
    check.stdin_file = archive;
    check.out_cap = 0;
    auto checked = engine::run_guarded_command(std::move(check), runtime);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // Success shows that pg_restore can read the archive's table of contents; the table data
    // itself is not restored as a trial.
    if (!checked->status.success())
        return std::unexpected("database archive validation failed: " + engine::clean_command_output(checked->err));
    return {};
}

std::expected<void, std::string> restore_database(const engine::ContainerRuntime& runtime,
                                                  const std::filesystem::path& root, const EnvValues& environment,
                                                  const std::filesystem::path& backup_file) {
    // Opened before anything is stopped, so a missing or unreadable backup leaves the installation
    // running.
    auto opened = process::StreamFile::open_to_read(backup_file);
    if (!opened)
        return std::unexpected("the database backup " + backup_file.string() + " cannot be read: " + opened.error());
    auto archive = std::make_shared<const process::StreamFile>(std::move(*opened));
    // The other containers must not use the database while it is replaced, and Postgres is spared
    // because `exec` needs its container running. Nothing here starts the others again, on success
    // or failure.
    if (auto stopped = stop_project_except_postgres(runtime, root); !stopped) return stopped;

    // The script is the shell's argument and the archive its standard input, read from the file
    // by the engine client as pg_restore takes it.
    auto command = compose_command(runtime, root, environment);
    append_arguments(command, {"exec", "-T", "postgres", "sh", "-c"});
    command.argv.emplace_back(restore_script);
    command.stdin_file = std::move(archive);
    command.out_cap = 0;
    auto restored = engine::run_guarded_command(std::move(command), runtime);
    if (!restored) return std::unexpected(std::move(restored.error()));
    if (!restored->status.success())
        return std::unexpected("the database backup could not be restored: " + engine::clean_command_output(restored->err));
    return {};
}

// Selects containers by the labels Compose puts on them and stops them through the engine
// directly. Running ids `a1 b2 c3` with `b2` as Postgres give `stop a1 c3`.
std::expected<void, std::string> stop_project_except_postgres(const engine::ContainerRuntime& runtime,
                                                              const std::filesystem::path& root) {
    auto project = resolve_compose_project(runtime, root);
    if (!project) return std::unexpected(std::move(project.error().said));
    const auto project_filter = "label=com.docker.compose.project=" + *project;
    auto database = list_running_container_ids(runtime, {project_filter, "label=com.docker.compose.service=postgres"});
    if (!database) return std::unexpected(std::move(database.error()));
    auto all = list_running_container_ids(runtime, {project_filter});
    if (!all) return std::unexpected(std::move(all.error()));

    std::vector<std::string> arguments = {"stop"};
    for (const auto& id : *all)
        if (std::find(database->begin(), database->end(), id) == database->end()) arguments.push_back(id);
    // Only the word `stop` is in the list, so nothing else is running; the engine rejects `stop`
    // without a container.
    if (arguments.size() == 1) return {};
    auto stopped = engine::run_guarded_command(engine::engine_command(runtime, std::move(arguments)), runtime);
    const std::string prefix = "could not stop this installation's containers: ";
    if (!stopped) return std::unexpected(prefix + stopped.error());
    if (!stopped->status.success()) return std::unexpected(prefix + engine::clean_command_output(stopped->err));
    return {};
}

// Filters on different labels narrow each other, so project plus service yields just that
// service's containers. Without `--all`, `ps` leaves out stopped ones. Both callers' lists use the
// same id form, which lets them be compared as text.
std::expected<std::vector<std::string>, std::string> list_running_container_ids(const engine::ContainerRuntime& runtime,
                                                                                const std::vector<std::string>& filters) {
    std::vector<std::string> arguments = {"ps", "--quiet"};
    for (const auto& filter : filters) {
        arguments.emplace_back("--filter");
        arguments.push_back(filter);
    }
    auto listed = engine::run_guarded_command(engine::engine_command(runtime, std::move(arguments)), runtime);
    if (!listed) return std::unexpected("could not list this installation's containers: " + listed.error());
    if (!listed->status.success()) return std::unexpected(engine::clean_command_output(listed->err));
    return collect_words(text::to_valid_utf8(listed->out));
}

}  // namespace zephlin::stack
