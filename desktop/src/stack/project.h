#pragma once
// The compose project of an installation root, and what the engine knows about it.
//
// An installation runs as one compose project. Its name is settled once per root and kept in the
// root as `.zephlin-project.json` (`{"project":"<name>"}`, compact, no line feed); every later
// compose command of the root uses the recorded name. The name is `zephlin-desktop` unless the
// root's stack already ran under the name derived from the folder (`compose_project_name`):
// containers of that project whose working-folder label names this root, or, beside an
// installation record, that project's database volume `<name>_postgres-data`.
//
// Two roots never share a project: they would share one database (under two encryption keys) and
// take each other down. A project that another root which still exists records (any known root,
// stack/known_roots.h, or the last launched one) is not taken even while that root's stack is down
// and only its volumes are left: this root gets its own project instead, the folder's candidate
// when nothing of it exists, else the first free `zephlin-desktop-<n>` (free: no volume or
// container of it, and its Bots' namespace neither another known root's nor on a Bot volume). A
// root that never ran (no launched record) never takes its folder's candidate while that project's
// database volume exists: the volume can only be another root's, known or not, so it gets its own.
//
// The Bots' computer namespace: the default project's Bots run as `zephlin-desktop`, a project this
// root got for its own as that project's name (kept in the record as `namespace`), and any other
// project under what its compose file and `.env` give (`zephlin` unless set), as they always have,
// so existing Bots keep their names.
//
// Refusals (nothing is written then, so the next call chooses again):
// - containers of the chosen project that ran from another folder while this root's launched
//   record and the project's database volume exist: the "another copy" Problem naming that folder;
// - the same for the default project whenever its containers ran from another root that still
//   exists;
//   for a root that never ran (no launched record) the sentence is "Another copy of Zephlin on this
//   computer is running from <folder>. ..." rather than the one about the earlier installation's data;
// - engine failures while choosing: Problem `project_lookup_sentence` with the cause as detail.
// A root whose record names a project is listed among the known roots (by a choice that writes the
// record, and by `resolve_compose_project`, so installations from before the list join it at their
// next start); a failed listing is Problem `project_record_sentence`. The first listing, when no
// list exists yet, seeds it with the roots known without one (stack/known_roots.h) and the folders
// holding an installation that the engine's compose containers ran from (each command within the
// engine probe's limit); while the engine cannot tell them, no list is written and the root joins
// at its next start.
//
// Engine commands run in the root folder through the engine command builder, one after another,
// blocking; no lock is taken.

#include "commands/engine_runtime.h"
#include "commands/problem.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/writer.h"

namespace zephlin::stack {

inline constexpr std::string_view default_project_name = "zephlin-desktop";
inline constexpr std::string_view project_record_file_name = ".zephlin-project.json";

// S1: the listing or inspection of the installation's containers failed.
inline constexpr std::string_view project_lookup_sentence =
    "Zephlin could not tell which containers belong to this installation. Nothing was changed. Check the "
    "selected container engine, then try again.";
// S3: the volume inventory failed.
inline constexpr std::string_view saved_data_check_sentence =
    "Zephlin could not verify whether this installation has saved database data. No encryption key was "
    "created. Check the selected container engine and Compose configuration, then try again.";
inline constexpr std::string_view project_record_sentence =
    "Zephlin could not record which containers belong to this installation.";

// The folder-derived candidate: the last component lower-cased, only `a-z 0-9 _ -` kept, leading
// `_` and `-` removed; may be empty (a drive root, `..`, a name without such characters).
std::string compose_project_name(const std::filesystem::path& root);

// Not empty, first character a lower-case ASCII letter or digit, then only those, `_` and `-`.
bool is_valid_project_name(std::string_view name);

// The project record.
struct SavedProject {
    std::string project;
    std::optional<std::string> computer_namespace;  // "namespace", only for a project of the root's own
};
void write_json(json::JsonWriter& writer, const SavedProject& record);

// The record, or none for a missing, unreadable or invalid one; a `namespace` that is not a valid
// computer namespace is left out.
std::optional<SavedProject> read_saved_project(const std::filesystem::path& root);
// The recorded name, or none for a missing, unreadable or invalid record.
std::optional<std::string> read_saved_project_name(const std::filesystem::path& root);

// The namespace the root's compose commands give the Bots of `project`: the recorded one, else
// `zephlin-desktop` for the default project, else none (the compose file's own default applies).
std::optional<std::string> assigned_computer_namespace(const std::filesystem::path& root, std::string_view project);
// The namespace the Bots of a root running `project` carry: the assigned one, else the root's
// `.env` COMPUTER_NAMESPACE as the compose file reads it (empty meaning `zephlin`); none when that
// is no valid namespace.
std::optional<std::string> root_computer_namespace(const std::filesystem::path& root, std::string_view project);
// Whether another known root that still exists runs its Bots under `computer_namespace`.
bool computer_namespace_used_elsewhere(const std::filesystem::path& root, std::string_view computer_namespace);
// Whether another known root that still exists records `project`.
bool project_recorded_elsewhere(const std::filesystem::path& root, std::string_view project);

// The refusal for data of `project` that containers from `folder`, another root, are using. A root
// that has run (`earlier_installation`) hears of its earlier installation's data, a new one that
// another copy runs.
commands::Problem another_copy_problem(std::string_view project, const std::filesystem::path& folder,
                                       bool earlier_installation);

// The names of all of the engine's volumes, or Problem S3.
std::expected<std::vector<std::string>, commands::Problem> list_volume_names(const engine::ContainerRuntime& runtime,
                                                                             const std::filesystem::path& root);

// Whether one element of a volume inspection is the compose volume `postgres-data` of `project`.
bool is_project_postgres_volume(std::string_view project, const nlohmann::json& volume);
commands::Problem volume_json_problem(std::string_view volume_name);

// Whether `<project>_postgres-data` exists and carries that project's compose labels.
std::expected<bool, commands::Problem> project_has_database_volume(const engine::ContainerRuntime& runtime,
                                                                   const std::filesystem::path& root,
                                                                   std::string_view project);

std::expected<std::string, commands::Problem> choose_compose_project(const engine::ContainerRuntime& runtime,
                                                                     const std::filesystem::path& root,
                                                                     std::string_view candidate);
// `choose_compose_project` with the root's own candidate.
std::expected<std::string, commands::Problem> resolve_compose_project(const engine::ContainerRuntime& runtime,
                                                                      const std::filesystem::path& root);

// The names (no leading "/") of the installation's running containers, in the order met; every
// engine failure gives a shorter or empty list. Every engine command runs within the engine probe's
// limit (a hung client's tree is killed there, and gives an empty list). Chooses and writes nothing.
std::vector<std::string> list_zephlin_containers(const engine::ContainerRuntime& runtime,
                                                 const std::filesystem::path& root);

// Writes compact JSON text to `<folder>/<file_name>` through `<file_name>.tmp`, renamed over the
// target (never deleted first). Failures are the system's text alone.
std::expected<void, std::string> write_json_text_file(const std::filesystem::path& folder, std::string_view file_name,
                                                      std::string_view json_text);
// Runs in every record write once the temporary file is complete and before it is renamed into
// place, so a test can end a writer exactly there; an empty function removes it. Not thread-safe:
// set it before any write runs.
void set_before_record_rename_for_testing(std::function<void(const std::filesystem::path& temp)> hook);
template <class Record>
std::expected<void, std::string> write_json_file(const std::filesystem::path& folder, std::string_view file_name,
                                                 const Record& record) {
    return write_json_text_file(folder, file_name, json::to_json_text(record));
}

// Command output split into trimmed non-empty lines, or into words at white space.
std::vector<std::string> collect_lines(std::string_view text);
std::vector<std::string> collect_words(std::string_view text);

}  // namespace zephlin::stack
