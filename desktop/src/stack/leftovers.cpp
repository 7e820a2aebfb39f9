/*
 * Finds the volumes and containers that an earlier installation left in the container engine, and
 * removes them once the caller has confirmed the exact set. A search reads the compose
 * configuration and the volume names, confirms each volume by its labels, and then looks for
 * containers carrying the same project or namespace labels. Data that another existing root may
 * own is left out or turns the search into a problem. `remove_leftovers` repeats the whole search
 * and compares it with the confirmed names before it removes anything, containers first and
 * volumes after. Engine failures travel back as a `Problem`, and partial findings are not returned
 * with it.
 */
#include "stack/leftovers.h"

#include "engine/command.h"
#include "platform/fs/paths.h"
#include "platform/text/utf8.h"
#include "stack/compose.h"
#include "stack/engine_in_root.h"
#include "stack/lifecycle.h"
#include "stack/project.h"

#include <fmt/format.h>

#include <algorithm>

namespace zephlin::stack {
namespace {

using commands::make_problem;
using commands::make_problem_with_detail;
using commands::Problem;

// Compose puts these labels on what it creates. Ownership is decided by comparing them, because a
// matching name alone could belong to something made by hand.
constexpr std::string_view project_label = "com.docker.compose.project";
constexpr std::string_view volume_label = "com.docker.compose.volume";
constexpr std::string_view working_dir_label = "com.docker.compose.project.working_dir";
// It starts with a full stop because it is appended directly to the exit status. The engine's own
// output stays out of the message.
constexpr std::string_view omitted = ". Output omitted because it can contain credentials.";

std::string exit_text(const process::Output& output) { return process::describe_exit_status(output.status); }

// `error`: what the engine command gave, which may say that the engine stopped answering.
Problem containers_problem(std::string detail, std::string_view error = {}) {
    return engine_problem(std::string(leftover_containers_sentence), std::move(detail), error);
}

Problem volumes_problem(std::string detail, std::string_view error = {}) {
    // The volume counterpart of `containers_problem`. `error` stays empty where the command did
    // run but its exit status or output was unusable.
    return engine_problem(std::string(saved_data_check_sentence), std::move(detail), error);
}

// The ranges are compared directly, so the locale has no influence and bytes outside ASCII give
// false.
bool is_ascii_alnum_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// 1 to 64 ASCII letters, digits, "-" and "_", beginning with a letter or digit.
bool is_bot_id(std::string_view text) {
    // The emptiness test has to come first, since `front()` on empty text is undefined.
    return !text.empty() && text.size() <= 64 && is_ascii_alnum_char(text.front()) &&
           std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum_char(c) || c == '-' || c == '_'; });
}

// Gives null for a missing key and also when the value is not an object, so lookups can be chained
// without type checks. The pointer refers into `object` and is valid only while that JSON lives
// unchanged.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Null and values that are not text count as unequal, so the result of `member` can be passed in
// directly.
bool text_equals(const nlohmann::json* value, std::string_view text) {
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool label_is(const nlohmann::json& labels, std::string_view key, std::string_view value) {
    return text_equals(member(labels, key), value);
}

// Reads the namespace from the supervisor service's environment. Without such a service, or with a
// value that is not text, there is no namespace and the search skips Bot volumes and computers.
std::optional<std::string> computer_namespace_of(const nlohmann::json& config) {
    const auto* services = member(config, "services");
    const auto* supervisor = services ? member(*services, "supervisor") : nullptr;
    if (!supervisor || !supervisor->is_object()) return std::nullopt;
    const auto* environment = member(*supervisor, "environment");
    const auto* value = environment ? member(*environment, "COMPUTER_NAMESPACE") : nullptr;
    // An unset or null variable is handled as empty text and goes through the same validation as a
    // written value, which is different from having no supervisor at all.
    if (!value || value->is_null()) return valid_computer_namespace("");
    if (!value->is_string()) return std::nullopt;
    return valid_computer_namespace(value->get_ref<const std::string&>());
}

// Whether another service than `postgres` mounts the volume of `key`, named `name`.
bool mounted_elsewhere(const nlohmann::json& config, std::string_view key, std::string_view name) {
    const auto* services = member(config, "services");
    if (!services || !services->is_object()) return false;
    const auto* volumes = member(config, "volumes");
    for (const auto& [service, definition] : services->items()) {
        if (service == "postgres") continue;
        const auto* mounts = member(definition, "volumes");
        if (!mounts || !mounts->is_array()) continue;
        for (const auto& mount : *mounts) {
            // A source may be the volume's key or another key whose entry carries the same real
            // name. With key "pgdata" and name "app_pgdata", a mount of "copy" also counts when
            // the entry "copy" is named "app_pgdata".
            const auto* source = member(mount, "source");
            if (!source || !source->is_string()) continue;
            const auto& text = source->get_ref<const std::string&>();
            if (text == key) return true;
            const auto* entry = volumes ? member(*volumes, text) : nullptr;
            if (entry && text_equals(member(*entry, "name"), name)) return true;
        }
    }
    return false;
}

// The folder, in its canonical form, that a container of the project ran from when that is another
// folder which still exists: another installation's.
std::optional<std::filesystem::path> other_folder_of(const nlohmann::json& labels, const std::filesystem::path& root) {
    // A missing label, a value that is not text and a folder that no longer exists all give
    // nothing, so such a container is not held to be another installation's.
    const auto* folder = member(labels, working_dir_label);
    if (!folder || !folder->is_string()) return std::nullopt;
    const std::filesystem::path other(folder->get<std::string>());
    std::error_code ec;
    if (!std::filesystem::is_directory(other, ec)) return std::nullopt;
    const auto canonical_root = std::filesystem::weakly_canonical(root, ec);
    auto canonical_other = std::filesystem::weakly_canonical(other, ec);
    // The paths are compared in canonical form and as written, and either match makes it the same
    // folder. A symbolic link to the root is therefore not taken for another installation.
    if (fs::is_same_path(canonical_other, canonical_root) || fs::is_same_path(other, root)) return std::nullopt;
    // `ec` now holds the outcome of resolving `other`, because the second call overwrote the
    // first. If that failed, the folder is returned as the label wrote it.
    return ec ? other : canonical_other;
}

// Gets the configuration by one of two routes: the plain read for a search, or the command built
// for a change when removal follows. Both end in parsed JSON or a `Problem`.
std::expected<nlohmann::json, Problem> config_for(const engine::ContainerRuntime& runtime,
                                                  const std::filesystem::path& root, const EnvValues& environment,
                                                  bool for_change) {
    if (!for_change) return read_compose_config(runtime, root, environment);
    auto command = compose_command_for_change(runtime, root, environment);
    if (!command) return std::unexpected(std::move(command.error()));
    auto bytes = run_compose_config_command(std::move(*command), runtime);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return parse_compose_config(*bytes);
}

// At most one field is set. All three empty means that the container is not a leftover of this
// root and can be ignored.
struct Inspected {
    std::optional<LeftoverContainer> stopped;
    std::optional<std::string> running;
    std::optional<std::filesystem::path> other_folder;  // a project container of another installation
};

// Sorts one listed container into stopped, running, another installation's or unrelated. Failure
// to run the command, a failing exit status and invalid JSON end the search, while a well-formed
// answer that does not describe this container gives an empty result.
std::expected<Inspected, Problem> inspect_candidate(const engine::ContainerRuntime& runtime,
                                                    const std::filesystem::path& root, const std::string& id,
                                                    const std::optional<std::string>& project,
                                                    const std::optional<std::string>& computer_namespace) {
    auto output = run_engine_in_root(runtime, root, {"container", "inspect", id});
    if (!output)
        return std::unexpected(
            containers_problem(fmt::format("Could not inspect container {}: {}", id, output.error()), output.error()));
    if (!output->status.success())
        return std::unexpected(
            containers_problem(fmt::format("Inspection of container {} exited with {}{}", id, exit_text(*output), omitted)));
    const auto parsed = nlohmann::json::parse(output->out, nullptr, false);
    if (parsed.is_discarded())
        return std::unexpected(containers_problem(fmt::format("Inspection of container {} did not return valid JSON.", id)));
    if (!parsed.is_array() || parsed.size() != 1) return Inspected{};
    const auto& element = parsed.front();
    // The comparison needs the full id, which the listing supplies through "--no-trunc"; a
    // shortened id would not match.
    if (!text_equals(member(element, "Id"), id)) return Inspected{};
    const auto* name_value = member(element, "Name");
    if (!name_value || !name_value->is_string()) return Inspected{};
    std::string name = name_value->get<std::string>();
    // The engine may report "/app-db-1" where messages and the Bot name check use "app-db-1". One
    // leading slash is removed, and a name that is then empty is ignored.
    if (name.starts_with('/')) name.erase(0, 1);
    if (name.empty()) return Inspected{};

    // `labels` below is a reference to either the parsed labels or this object, so the fallback
    // must outlive the expression. Being static, it does.
    static const nlohmann::json no_labels = nlohmann::json::object();
    const auto* config = member(element, "Config");
    const auto* labels_value = config ? member(*config, "Labels") : nullptr;
    const auto& labels = labels_value && labels_value->is_object() ? *labels_value : no_labels;
    const bool of_project = project && label_is(labels, project_label, *project);
    if (of_project) {
        // This comes before the state is looked at, so a stopped container of another installation
        // is reported too and cannot end up among those to remove.
        if (auto other = other_folder_of(labels, root)) return Inspected{.other_folder = std::move(*other)};
    }
    // A container without the project label still qualifies as a Bot computer of this namespace.
    // One that is neither is passed over.
    if (!of_project && !(computer_namespace && is_bot_computer(labels, name, *computer_namespace))) return Inspected{};

    const auto* state = member(element, "State");
    const auto* running = state ? member(*state, "Running") : nullptr;
    const auto* status = state ? member(*state, "Status") : nullptr;
    // Both fields must agree before a container counts as stopped. A missing state, or "Running"
    // false beside an unlisted status such as "dead", puts it among the running ones, which blocks
    // removal.
    const bool stopped = running && *running == false && status && status->is_string() &&
                         is_stopped_state(status->get_ref<const std::string&>());
    if (stopped) return Inspected{.stopped = LeftoverContainer{name, id}};
    return Inspected{.running = name};
}

// Works in a fixed order: project, database volume, other project volumes, Bot volumes, and
// containers last. `names` is the engine's volume listing; a volume absent from it is not offered.
std::expected<LeftoverFindings, Problem> find_leftovers_in(const engine::ContainerRuntime& runtime,
                                                           const std::filesystem::path& root,
                                                           const nlohmann::json& config,
                                                           const std::vector<std::string>& names) {
    const auto listed = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };

    LeftoverFindings findings;
    const auto pg = find_postgres_volume(config);
    if (pg) {
        const auto* name = member(pg->entry, "name");
        // This looks at the configured name and the listing alone, without labels or ownership. It
        // can therefore be true while `database_volume` stays empty, a combination on which
        // `remove_leftovers` refuses to act.
        findings.database_volume_exists = name && name->is_string() && listed(name->get_ref<const std::string&>());
    }
    std::optional<std::string> project;
    // An empty or missing name leaves `project` unset, which skips the project's volumes and
    // containers but not the Bot ones.
    if (const auto* name = member(config, "name"); name && name->is_string() && !name->get_ref<const std::string&>().empty())
        project = name->get<std::string>();
    // A project another root that still exists records (the default root folder's installation
    // among them, listed or not) holds that root's data, kept while its stack is down: nothing of
    // it is this root's to offer.
    if (project && project_recorded_elsewhere(root, *project)) project.reset();

    // With `project` unset this gives nothing, so a project given up above also loses its database
    // volume here.
    auto database = confirm_postgres_volume(runtime, root, config, pg, project, names);
    if (!database) return std::unexpected(std::move(database.error()));
    findings.database_volume = *database;
    // The first dereference opens the expected value and the second the optional name inside it.
    if (*database) findings.volumes.push_back(**database);

    auto computer_namespace = computer_namespace_of(config);
    // Bot volumes and computers carry no folder label, only the namespace: one that another root's
    // Bots run under may hold that root's Bots, so none of it is offered here.
    if (computer_namespace && computer_namespace_used_elsewhere(root, *computer_namespace)) computer_namespace.reset();

    if (const auto* volumes = member(config, "volumes"); project && volumes && volumes->is_object()) {
        for (const auto& [key, entry] : volumes->items()) {
            // The database volume was decided above with the extra check for other services
            // mounting it. Taking it up here would get round that check.
            if (pg && key == pg->key) continue;
            const auto name = default_volume_name(*project, key, entry);
            if (!name) continue;
            auto confirmed = confirm_project_volume(runtime, root, *project, key, *name, names);
            if (!confirmed) return std::unexpected(std::move(confirmed.error()));
            if (*confirmed) findings.volumes.push_back(**confirmed);
        }
    }

    if (computer_namespace) {
        // With the namespace "app", the volume "app-profile-bot1" leaves "bot1" as the Bot's id,
        // and so does "app-workspace-bot1". Other names are skipped without asking the engine.
        const auto profile_prefix = *computer_namespace + "-profile-";
        const auto workspace_prefix = *computer_namespace + "-workspace-";
        for (const auto& name : names) {
            std::string_view bot;
            if (name.starts_with(profile_prefix)) bot = std::string_view(name).substr(profile_prefix.size());
            else if (name.starts_with(workspace_prefix)) bot = std::string_view(name).substr(workspace_prefix.size());
            else continue;
            if (!is_bot_id(bot)) continue;
            auto labels = inspect_volume_labels(runtime, root, name);
            if (!labels) return std::unexpected(std::move(labels.error()));
            // The name only nominates the volume. Its labels must repeat the Bot id and the
            // namespace, so a volume that merely has a fitting name is not offered.
            if (*labels && label_is(**labels, "zephlin.supervisor", "true") && label_is(**labels, "zephlin.bot-id", bot) &&
                label_is(**labels, "zephlin.namespace", *computer_namespace))
                findings.volumes.push_back(name);
        }
    }

    std::sort(findings.volumes.begin(), findings.volumes.end());
    // `unique` drops only neighbouring repeats and so needs the sort. `remove_leftovers` also
    // relies on this order when it compares the lists.
    findings.volumes.erase(std::unique(findings.volumes.begin(), findings.volumes.end()), findings.volumes.end());
    // Without a volume to offer, containers are not searched, and both container lists are empty
    // in the result.
    if (findings.volumes.empty()) return findings;

    std::vector<std::string> candidates;
    if (project) {
        auto ids = list_labelled_containers(runtime, root, {{std::string(project_label), *project}});
        if (!ids) return std::unexpected(std::move(ids.error()));
        candidates.insert(candidates.end(), ids->begin(), ids->end());
    }
    if (computer_namespace) {
        auto ids = list_labelled_containers(runtime, root,
                                            {{"zephlin.supervisor", "true"}, {"zephlin.namespace", *computer_namespace}});
        if (!ids) return std::unexpected(std::move(ids.error()));
        candidates.insert(candidates.end(), ids->begin(), ids->end());
    }
    // A container can carry the project label and the Bot labels at once and then appears in both
    // listings. Dropping the repeat keeps it from being inspected and reported twice.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    // One container of another installation ends the search with a problem, whatever was found
    // before it. `project` is set in that case, because `inspect_candidate` reports another folder
    // only after matching the project label.
    for (const auto& id : candidates) {
        auto inspected = inspect_candidate(runtime, root, id, project, computer_namespace);
        if (!inspected) return std::unexpected(std::move(inspected.error()));
        // The project's data is in use by another copy: nothing of it is this root's to offer.
        if (inspected->other_folder) return std::unexpected(another_copy_problem(*project, *inspected->other_folder, true));
        if (inspected->stopped) findings.stopped.push_back(std::move(*inspected->stopped));
        if (inspected->running) findings.running.push_back(std::move(*inspected->running));
    }
    // Sorted by name because `collect_texts` keeps this order and the confirmed names are sorted
    // before they are compared with it.
    std::stable_sort(findings.stopped.begin(), findings.stopped.end(),
                     [](const LeftoverContainer& a, const LeftoverContainer& b) { return a.name < b.name; });
    std::sort(findings.running.begin(), findings.running.end());
    return findings;
}

// Fetches what `find_leftovers_in` needs. The configuration is read first, so when that fails the
// engine is not asked for its volumes.
std::expected<LeftoverFindings, Problem> find_leftovers(const engine::ContainerRuntime& runtime,
                                                        const std::filesystem::path& root,
                                                        const EnvValues& environment, bool for_change) {
    auto config = config_for(runtime, root, environment, for_change);
    if (!config) return std::unexpected(std::move(config.error()));
    auto names = list_volume_names(runtime, root);
    if (!names) return std::unexpected(std::move(names.error()));
    return find_leftovers_in(runtime, root, *config, *names);
}

// Two names "a" and "b" give "a, b", and an empty list gives empty text.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::string removed_text(const std::vector<std::string>& removed) {
    return removed.empty() ? "Nothing was removed." : "Already removed: " + joined(removed) + ".";
}

// One removal; a failure is the Problem naming the item and what was removed before it.
std::expected<void, Problem> remove_one(const engine::ContainerRuntime& runtime, const std::filesystem::path& root,
                                        std::string_view kind, const std::string& target, const std::string& name,
                                        const std::vector<std::string>& removed) {
    // `target` is what the engine gets and `name` is what the user reads; for a container these
    // are its id and its name. No force option is passed, so the engine refuses a running
    // container or a volume in use.
    auto output = run_engine_in_root(runtime, root, {std::string(kind), "rm", target});
    if (!output)
        return std::unexpected(engine_problem(fmt::format("Zephlin could not remove {}. {}", name, removed_text(removed)),
                                              fmt::format("Could not run {} removal: {}", kind, output.error()),
                                              output.error()));
    if (!output->status.success()) {
        // The hint follows from that refusal: a container may have started since it was inspected,
        // and a volume may still be held by a container.
        const std::string_view hint =
            kind == "container" ? "It may have started again." : "It may still be attached to a container.";
        return std::unexpected(make_problem_with_detail(
            fmt::format("Zephlin could not remove {}. {} {} Stop the installation using it, then try Start again.", name,
                        hint, removed_text(removed)),
            fmt::format("{} removal exited with {}{}", kind, exit_text(*output), omitted)));
    }
    return {};
}

}  // namespace

// Runs the full search for display, with the plain configuration read and no removal.
std::expected<LeftoverFindings, Problem> find_previous_leftovers(const engine::ContainerRuntime& runtime,
                                                                 const std::filesystem::path& root,
                                                                 const EnvValues& environment) {
    return find_leftovers(runtime, root, environment, false);
}

// For a caller that already holds the configuration and volume names; neither is fetched again, so
// the findings are as current as those arguments.
std::expected<LeftoverFindings, Problem> find_previous_leftovers(const engine::ContainerRuntime& runtime,
                                                                 const std::filesystem::path& root,
                                                                 const nlohmann::json& config,
                                                                 const std::vector<std::string>& volume_names) {
    return find_leftovers_in(runtime, root, config, volume_names);
}

std::expected<std::optional<std::string>, Problem> confirm_postgres_volume(
    const engine::ContainerRuntime& runtime, const std::filesystem::path& root, const nlohmann::json& config,
    const std::optional<PostgresVolume>& pg, const std::optional<std::string>& project,
    const std::vector<std::string>& volume_names) {
    // Having no database volume or no project is an ordinary empty result, not a problem.
    if (!pg || !project) return std::nullopt;
    const auto name = default_volume_name(*project, pg->key, pg->entry);
    // A volume that another service mounts too is not treated as the database's own, even when its
    // labels would match.
    if (!name || mounted_elsewhere(config, pg->key, *name)) return std::nullopt;
    return confirm_project_volume(runtime, root, *project, pg->key, *name, volume_names);
}

std::expected<std::optional<std::string>, Problem> confirm_project_volume(const engine::ContainerRuntime& runtime,
                                                                          const std::filesystem::path& root,
                                                                          std::string_view project, std::string_view key,
                                                                          const std::string& name,
                                                                          const std::vector<std::string>& volume_names) {
    // The listing is checked first, so a volume that does not exist gives an empty result instead
    // of a failed inspection.
    if (std::find(volume_names.begin(), volume_names.end(), name) == volume_names.end()) return std::nullopt;
    auto labels = inspect_volume_labels(runtime, root, name);
    if (!labels) return std::unexpected(std::move(labels.error()));
    // Both labels must match: for project "app" and key "pgdata", the volume label holds the key
    // "pgdata", not the full name "app_pgdata". Labels that are JSON null fail the comparison as
    // well.
    if (!*labels || !label_is(**labels, project_label, project) || !label_is(**labels, volume_label, key))
        return std::nullopt;
    return name;
}

// Separates three outcomes: a problem when the engine fails or its output is not JSON, nothing
// when the volume is not a plain local one, and otherwise its labels.
std::expected<std::optional<nlohmann::json>, Problem> inspect_volume_labels(const engine::ContainerRuntime& runtime,
                                                                           const std::filesystem::path& root,
                                                                           const std::string& name) {
    auto output = run_engine_in_root(runtime, root, {"volume", "inspect", name});
    if (!output)
        return std::unexpected(volumes_problem(fmt::format("Could not inspect volume {}: {}", name, output.error()), output.error()));
    if (!output->status.success())
        return std::unexpected(
            volumes_problem(fmt::format("Inspection of volume {} exited with {}{}", name, exit_text(*output), omitted)));
    const auto parsed = nlohmann::json::parse(output->out, nullptr, false);
    if (parsed.is_discarded())
        return std::unexpected(volumes_problem(fmt::format("Inspection of volume {} did not return valid JSON.", name)));
    if (!parsed.is_array() || parsed.size() != 1) return std::nullopt;
    const auto& element = parsed.front();
    if (!text_equals(member(element, "Name"), name) || !text_equals(member(element, "Driver"), "local"))
        return std::nullopt;
    const auto* options = member(element, "Options");
    // The local driver can use options to place a volume on a device or an existing folder. Such a
    // volume is not accepted; null and an empty object both count as having no options.
    if (options && !options->is_null() && !(options->is_object() && options->empty())) return std::nullopt;
    const auto* labels = member(element, "Labels");
    // Missing labels become JSON null inside a filled optional, so the volume is still known as a
    // plain local one although no label comparison on it can succeed.
    return labels ? std::optional<nlohmann::json>(*labels) : std::optional<nlohmann::json>(nlohmann::json());
}

std::expected<std::vector<std::string>, Problem> list_labelled_containers(
    const engine::ContainerRuntime& runtime, const std::filesystem::path& root,
    const std::vector<std::pair<std::string, std::string>>& labels) {
    // "--all" brings in stopped containers, which are the ones that can be removed, and
    // "--no-trunc" gives the full ids that `inspect_candidate` compares.
    std::vector<std::string> arguments = {"ps", "--all", "--quiet", "--no-trunc"};
    // Each pair adds its own filter, for example "--filter" and "label=key=value", and the engine
    // lists containers that match all the labels given.
    for (const auto& [key, value] : labels) {
        arguments.emplace_back("--filter");
        arguments.push_back("label=" + key + "=" + value);
    }
    auto output = run_engine_in_root(runtime, root, std::move(arguments));
    if (!output) return std::unexpected(containers_problem("Could not list containers: " + output.error(), output.error()));
    if (!output->status.success())
        return std::unexpected(containers_problem(fmt::format("Container listing exited with {}{}", exit_text(*output), omitted)));
    if (!text::is_valid_utf8(output->out)) return std::unexpected(containers_problem("Container listing was not valid UTF-8."));
    return collect_words(output->out);
}

bool is_bot_computer(const nlohmann::json& labels, std::string_view name, std::string_view computer_namespace) {
    // The labels and the name must tell the same story. For namespace "app" and Bot id "bot1", the
    // container has to be named "app-computer-bot1"; with another name it is not accepted.
    if (!label_is(labels, "zephlin.supervisor", "true") || !label_is(labels, "zephlin.namespace", computer_namespace))
        return false;
    const auto* bot = member(labels, "zephlin.bot-id");
    if (!bot || !bot->is_string() || !is_bot_id(bot->get_ref<const std::string&>())) return false;
    return name == std::string(computer_namespace) + "-computer-" + bot->get<std::string>();
}

bool is_stopped_state(std::string_view status) {
    // A closed list: a status not named here, such as "paused" or "restarting", does not count as
    // stopped.
    return status == "exited" || status == "configured" || status == "created" || status == "stopped";
}

std::optional<std::string> running_leftovers_message(const LeftoverFindings& findings) {
    // No running container means no message, which callers can test directly as a condition.
    if (findings.running.empty()) return std::nullopt;
    return "A container from the previous installation is still running: " + joined(findings.running) +
           ". Stop it in Docker or Podman, then try Start again.";
}

std::vector<std::string> collect_texts(const LeftoverFindings& findings) {
    // Gives the names of the stopped containers in the order of the findings; the running ones are
    // left out.
    std::vector<std::string> names;
    for (const auto& container : findings.stopped) names.push_back(container.name);
    return names;
}

std::vector<std::string> leftover_volumes_of(const Problem& problem) {
    // A problem without leftover details gives an empty list, so callers need no check of their
    // own.
    return problem.leftover ? problem.leftover->volumes : std::vector<std::string>{};
}

std::vector<std::string> leftover_containers_of(const Problem& problem) {
    return problem.leftover ? problem.leftover->containers : std::vector<std::string>{};
}

std::expected<void, Problem> remove_leftovers(const engine::ContainerRuntime& runtime, const std::filesystem::path& root,
                                              const EnvValues& environment,
                                              const std::vector<std::string>& confirmed_volumes,
                                              const std::vector<std::string>& confirmed_containers) {
    // The engine's state may have changed since the user confirmed, so the search runs anew, this
    // time with the configuration command meant for changes.
    auto findings = find_leftovers(runtime, root, environment, true);
    if (!findings) return std::unexpected(std::move(findings.error()));
    // A single running container stops the removal before its first step, so the added sentence
    // about nothing being removed holds.
    if (auto running = running_leftovers_message(*findings)) return std::unexpected(make_problem(*running + " Nothing was removed."));

    // The caller's lists may come in any order and are sorted as copies. Repeats are not dropped,
    // so a volume named twice no longer equals the findings and is refused.
    auto volumes = confirmed_volumes;
    auto containers = confirmed_containers;
    std::sort(volumes.begin(), volumes.end());
    std::sort(containers.begin(), containers.end());
    // Both lists must match exactly. If a, b was confirmed and the search now finds a, b, c,
    // nothing is removed. An existing database volume that could not be confirmed as this root's
    // also stops here.
    if (findings->volumes.empty() || (findings->database_volume_exists && !findings->database_volume) ||
        volumes != findings->volumes || containers != collect_texts(*findings))
        return std::unexpected(make_problem(std::string(leftovers_changed_sentence)));

    // Grows with each success, so a later failure can tell the user what is already gone. Nothing
    // is rolled back.
    std::vector<std::string> removed;
    // Containers go before volumes because the engine will not remove a volume that even a stopped
    // container still uses. Removal is by id, so a new container that took over the name is not
    // hit.
    for (const auto& container : findings->stopped) {
        if (auto done = remove_one(runtime, root, "container", container.id, container.name, removed); !done)
            return std::unexpected(std::move(done.error()));
        removed.push_back(container.name);
    }
    // Reached only when every stopped container has been removed. A volume has no separate id
    // here, so its name serves as both target and text.
    for (const auto& volume : findings->volumes) {
        if (auto done = remove_one(runtime, root, "volume", volume, volume, removed); !done)
            return std::unexpected(std::move(done.error()));
        removed.push_back(volume);
    }
    return {};
}

}  // namespace zephlin::stack
