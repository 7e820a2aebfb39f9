#include "stack/project.h"

#include "engine/command.h"
#include "platform/fs/fs.h"
#include "platform/fs/paths.h"
#include "platform/json/reader.h"
#include "platform/process/process.h"
#include "platform/text/utf8.h"
#include "stack/engine_in_root.h"
#include "stack/env_file.h"
#include "stack/known_roots.h"
#include "stack/lifecycle.h"
#include "stack/root_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace zephlin::stack {
namespace {

constexpr std::uint64_t max_project_record_bytes = 64 * 1024;
constexpr std::string_view compose_project_label = "com.docker.compose.project";
constexpr std::string_view compose_working_dir_label = "com.docker.compose.project.working_dir";

// The status view's listing, which no lock holds: the probe's limit, its tree killed there.
std::expected<process::Output, std::string> run_in_root_within(const engine::ContainerRuntime& runtime,
                                                               const std::filesystem::path& root,
                                                               std::vector<std::string> arguments,
                                                               std::chrono::milliseconds time_limit) {
    auto command = engine::engine_command(runtime, std::move(arguments));
    command.working_directory = root;
    return engine::run_engine_command(std::move(command), time_limit);
}

std::string project_exit_text(const process::Output& output) { return process::describe_exit_status(output.status); }

std::optional<nlohmann::json> parse_json(std::string_view text) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

const nlohmann::json* label_of(const nlohmann::json& element, std::string_view section, std::string_view label) {
    if (!element.is_object()) return nullptr;
    const nlohmann::json* labels = &element;
    if (!section.empty()) {
        const auto it = element.find(section);
        if (it == element.end() || !it->is_object()) return nullptr;
        labels = &*it;
    }
    const auto found = labels->find("Labels");
    if (found == labels->end() || !found->is_object()) return nullptr;
    const auto value = found->find(label);
    return value == found->end() ? nullptr : &*value;
}

// A folder in the form it is compared in: canonical when it can be resolved, else as written.
std::filesystem::path comparable_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(folder, ec);
    return ec ? folder : canonical;
}

struct ProjectContainers {
    bool ours = false;
    std::vector<std::filesystem::path> other_folders;  // discovery order, no duplicates
};

// The containers of `project` and the folders they ran from, compared with the root.
std::expected<ProjectContainers, commands::Problem> find_project_containers(const engine::ContainerRuntime& runtime,
                                                                            const std::filesystem::path& root,
                                                                            std::string_view project) {
    auto listing = run_engine_in_root(runtime, root,
                                      {"ps", "--all", "--quiet", "--no-trunc", "--filter",
                                       fmt::format("label={}={}", compose_project_label, project)});
    if (!listing)
        return std::unexpected(engine_problem(std::string(project_lookup_sentence),
                                              "Could not list containers: " + listing.error(), listing.error()));
    if (!listing->status.success())
        return std::unexpected(commands::make_problem_with_detail(
            std::string(project_lookup_sentence), fmt::format("Container listing exited with {}.", project_exit_text(*listing))));

    const auto root_form = comparable_folder(root);
    ProjectContainers found;
    for (const auto& id : collect_words(text::to_valid_utf8(listing->out))) {
        auto inspection = run_engine_in_root(runtime, root, {"container", "inspect", id});
        if (!inspection)
            return std::unexpected(engine_problem(std::string(project_lookup_sentence),
                                                  fmt::format("Could not inspect container {}: {}", id, inspection.error()),
                                                  inspection.error()));
        // Gone since the listing: nothing to compare.
        if (!inspection->status.success()) continue;
        auto parsed = parse_json(inspection->out);
        if (!parsed)
            return std::unexpected(commands::make_problem_with_detail(
                std::string(project_lookup_sentence), fmt::format("Inspection of container {} did not return valid JSON.", id)));
        if (!parsed->is_array()) continue;
        for (const auto& element : *parsed) {
            const auto* name = label_of(element, "Config", compose_project_label);
            const auto* folder = label_of(element, "Config", compose_working_dir_label);
            if (!name || !name->is_string() || name->get<std::string>() != project) continue;
            if (!folder || !folder->is_string()) continue;
            const auto other = comparable_folder(std::filesystem::path(folder->get<std::string>()));
            if (fs::is_same_path(other, root_form)) {
                found.ours = true;
            } else if (std::none_of(found.other_folders.begin(), found.other_folders.end(),
                                    [&](const auto& seen) { return fs::is_same_path(seen, other); })) {
                found.other_folders.push_back(other);
            }
        }
    }
    return found;
}

// A root that has run before (its launched record) may have data of its own in the project;
// a new one has none, and its refusal says so.
bool has_earlier_installation(const std::filesystem::path& root) {
    std::error_code error;
    return std::filesystem::is_regular_file(root / launched_record_file_name, error);
}

bool folder_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// Another installation root that still exists and records `project`: any known root, whichever was
// launched last; its stack may be down, with its volumes kept.
bool recorded_elsewhere(const std::vector<KnownRoot>& others, std::string_view project) {
    return std::any_of(others.begin(), others.end(), [&](const KnownRoot& other) { return other.project == project; });
}
bool recorded_elsewhere(const std::filesystem::path& root, std::string_view project) {
    return recorded_elsewhere(other_known_roots(root), project);
}

// The Bots' namespace of a project a root gets for its own: the project's name, cut to the 64
// characters a namespace may have (every character of a project name is allowed in one).
std::string own_computer_namespace(std::string_view project) { return std::string(project.substr(0, 64)); }

bool has_bot_volume_of(const std::vector<std::string>& volumes, std::string_view computer_namespace) {
    const auto profile = std::string(computer_namespace) + "-profile-";
    const auto workspace = std::string(computer_namespace) + "-workspace-";
    return std::any_of(volumes.begin(), volumes.end(), [&](const std::string& volume) {
        return volume.starts_with(profile) || volume.starts_with(workspace);
    });
}

// The folders the engine's compose containers ran from that hold an installation, each with the
// project its containers carry; none when the engine cannot list them. Every command is guarded:
// an engine that stopped answering ends the start with its sentence, since the start's next
// command would only wait as long again.
std::expected<std::optional<std::vector<KnownRoot>>, commands::Problem> roots_of_engine_containers(
    const engine::ContainerRuntime& runtime, const std::filesystem::path& root) {
    const auto silent = [](const std::string& error) {
        return std::unexpected(engine_problem(std::string(project_record_sentence), error, error));
    };
    auto listing = run_engine_in_root(runtime, root,
                                      {"ps", "--all", "--quiet", "--no-trunc", "--filter", fmt::format("label={}", compose_project_label)});
    if (!listing && engine::is_engine_silence(listing.error())) return silent(listing.error());
    if (!listing || !listing->status.success()) return std::nullopt;
    std::vector<KnownRoot> roots;
    for (const auto& id : collect_words(text::to_valid_utf8(listing->out))) {
        auto inspection = run_engine_in_root(runtime, root, {"container", "inspect", id});
        if (!inspection && engine::is_engine_silence(inspection.error())) return silent(inspection.error());
        if (!inspection) return std::nullopt;
        // Gone since the listing, or not JSON: no folder to learn.
        if (!inspection->status.success()) continue;
        auto parsed = parse_json(inspection->out);
        if (!parsed || !parsed->is_array()) continue;
        for (const auto& element : *parsed) {
            const auto* name = label_of(element, "Config", compose_project_label);
            const auto* folder = label_of(element, "Config", compose_working_dir_label);
            if (!name || !name->is_string() || !folder || !folder->is_string()) continue;
            const auto& project = name->get_ref<const std::string&>();
            const std::filesystem::path other(folder->get<std::string>());
            // Another program's compose project is no installation root.
            if (!is_valid_project_name(project) || !other.is_absolute()) continue;
            if (!has_installation_record(other) && !read_saved_project_name(other)) continue;
            roots.push_back({other, project});
        }
    }
    return roots;
}

// The first list of known roots starts with every root the program knows without one, so the
// installations of an earlier build keep their claims although none of them has started since.
// False when the engine could not tell its containers' folders: then no list is written yet (a
// list without them would lose their roots for good), and this root joins at its next start.
std::expected<bool, commands::Problem> seed_known_roots_once(const engine::ContainerRuntime& runtime,
                                                             const std::filesystem::path& folder,
                                                             const std::filesystem::path& root) {
    if (has_known_roots_record(folder)) return true;
    auto found = roots_of_engine_containers(runtime, root);
    if (!found) return std::unexpected(std::move(found.error()));
    auto& seeds = *found;
    if (!seeds) return false;
    for (auto& known : roots_known_without_list(folder)) seeds->push_back(std::move(known));
    if (auto seeded = seed_known_roots(folder, *seeds); !seeded)
        return std::unexpected(commands::make_problem_with_detail(std::string(project_record_sentence), seeded.error()));
    return true;
}

std::expected<void, commands::Problem> list_as_known_root(const engine::ContainerRuntime& runtime,
                                                          const std::filesystem::path& root, std::string_view project) {
    const auto folder = program_data_folder();
    if (!folder) return {};
    auto seeded = seed_known_roots_once(runtime, *folder, root);
    if (!seeded) return std::unexpected(std::move(seeded.error()));
    if (!*seeded) return {};
    if (auto listed = remember_known_root(*folder, root, project); !listed)
        return std::unexpected(commands::make_problem_with_detail(std::string(project_record_sentence), listed.error()));
    return {};
}

// A project of this root's own, for when the one it would take belongs to another root: the
// folder's candidate when nothing of it exists, else the first free `zephlin-desktop-<n>`. Free:
// no volume or container of that project, no other known root recording it, and its namespace
// neither another known root's nor that of any Bot volume, so no other root's Bots could ever be
// taken for this root's.
std::expected<SavedProject, commands::Problem> own_project(const engine::ContainerRuntime& runtime,
                                                           const std::filesystem::path& root, std::string_view candidate) {
    auto volumes = list_volume_names(runtime, root);
    if (!volumes) return std::unexpected(rephrased(std::string(project_lookup_sentence), std::move(volumes.error())));
    std::vector<std::string> names;
    if (is_valid_project_name(candidate) && candidate != default_project_name) names.emplace_back(candidate);
    for (int n = 2; n < 100; ++n) names.push_back(fmt::format("{}-{}", default_project_name, n));
    const auto others = other_known_roots(root);
    std::vector<std::string> other_namespaces;
    for (const auto& other : others) {
        if (auto taken = root_computer_namespace(other.root, other.project)) other_namespaces.push_back(std::move(*taken));
    }
    for (const auto& name : names) {
        if (recorded_elsewhere(others, name)) continue;
        const auto prefix = name + "_";
        if (std::any_of(volumes->begin(), volumes->end(), [&](const std::string& volume) { return volume.starts_with(prefix); }))
            continue;
        const auto computer_namespace = own_computer_namespace(name);
        if (std::find(other_namespaces.begin(), other_namespaces.end(), computer_namespace) != other_namespaces.end() ||
            has_bot_volume_of(*volumes, computer_namespace))
            continue;
        auto containers = find_project_containers(runtime, root, name);
        if (!containers) return std::unexpected(std::move(containers.error()));
        if (containers->ours || containers->other_folders.empty()) return SavedProject{name, computer_namespace};
    }
    return std::unexpected(commands::make_problem_with_detail(std::string(project_lookup_sentence),
                                                              "Every Compose project name Zephlin tried is in use."));
}

// The default project is shared by every root whose folder derives no name of its own, so it is
// ours only while no other root that still exists runs containers under it or records it. Running
// containers of another root refuse; a recording root whose stack is down keeps its project and
// its data, and this root gets its own.
std::expected<SavedProject, commands::Problem> settle_default(const engine::ContainerRuntime& runtime,
                                                              const std::filesystem::path& root,
                                                              std::string_view candidate) {
    const SavedProject default_project{std::string(default_project_name), std::nullopt};
    auto containers = find_project_containers(runtime, root, default_project_name);
    if (!containers) return std::unexpected(std::move(containers.error()));
    if (containers->ours) return default_project;
    for (const auto& folder : containers->other_folders) {
        if (folder_exists(folder))
            return std::unexpected(another_copy_problem(default_project_name, folder, has_earlier_installation(root)));
    }
    if (recorded_elsewhere(root, default_project_name)) return own_project(runtime, root, candidate);
    return default_project;
}

// The last name of a path, as the project derivation reads it: trailing separators and `.` steps
// do not count; a root, or `..` as the last step, has none.
std::string last_component(const std::filesystem::path& root) {
    std::string last;
    for (const auto& part : root.relative_path()) {
        const auto text = part.string();
        if (text.empty() || text == ".") continue;
        last = text;
    }
    return last == ".." ? std::string() : last;
}

}  // namespace

std::string compose_project_name(const std::filesystem::path& root) {
    const auto name = text::to_valid_utf8(last_component(root));
    std::string out;
    for (std::size_t at = 0; at < name.size();) {
        const auto decoded = text::decode_at(name, at);
        at += decoded.length;
        if (!decoded.code_point) continue;
        char32_t c = *decoded.code_point;
        // Full lower-casing reaches ASCII from two characters only: KELVIN SIGN gives `k`, and
        // CAPITAL I WITH DOT ABOVE gives `i` with a combining dot (which is dropped below).
        if (c == U'\u212A') c = U'k';
        if (c == U'\u0130') c = U'i';
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_' || c == U'-')
            out.push_back(static_cast<char>(c));
    }
    const auto first = out.find_first_not_of("_-");
    return first == std::string::npos ? std::string() : out.substr(first);
}

bool is_valid_project_name(std::string_view name) {
    if (name.empty()) return false;
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

std::optional<SavedProject> read_saved_project(const std::filesystem::path& root) {
    auto bytes = fs::read_file(root / project_record_file_name, max_project_record_bytes);
    if (!bytes) return std::nullopt;
    auto value = json::parse_strict(*bytes);
    if (!value) return std::nullopt;
    const nlohmann::json* name = nullptr;
    const nlohmann::json* computer_namespace = nullptr;
    if (value->is_object()) {
        if (auto it = value->find("project"); it != value->end()) name = &*it;
        if (auto it = value->find("namespace"); it != value->end()) computer_namespace = &*it;
    } else if (value->is_array() && value->size() == 1) {
        name = &(*value)[0];
    }
    if (!name || !name->is_string()) return std::nullopt;
    SavedProject record{name->get<std::string>(), std::nullopt};
    if (!is_valid_project_name(record.project)) return std::nullopt;
    // An empty text would stand for the compose file's default, which is not a namespace of its own.
    if (computer_namespace && computer_namespace->is_string() &&
        !text::trim_white_space(computer_namespace->get_ref<const std::string&>()).empty())
        record.computer_namespace = valid_computer_namespace(computer_namespace->get_ref<const std::string&>());
    return record;
}

std::optional<std::string> read_saved_project_name(const std::filesystem::path& root) {
    auto record = read_saved_project(root);
    if (!record) return std::nullopt;
    return std::move(record->project);
}

std::optional<std::string> assigned_computer_namespace(const std::filesystem::path& root, std::string_view project) {
    if (auto record = read_saved_project(root); record && record->project == project && record->computer_namespace)
        return record->computer_namespace;
    if (project == default_project_name) return std::string(default_project_name);
    return std::nullopt;
}

std::optional<std::string> root_computer_namespace(const std::filesystem::path& root, std::string_view project) {
    if (auto assigned = assigned_computer_namespace(root, project)) return assigned;
    static constexpr std::array<std::string_view, 1> keys = {"COMPUTER_NAMESPACE"};
    const auto settings = try_read_env_file(root / ".env", keys);
    const auto value = settings.find("COMPUTER_NAMESPACE");
    return valid_computer_namespace(value == settings.end() ? std::string_view() : std::string_view(value->second));
}

bool computer_namespace_used_elsewhere(const std::filesystem::path& root, std::string_view computer_namespace) {
    const auto others = other_known_roots(root);
    return std::any_of(others.begin(), others.end(), [&](const KnownRoot& other) {
        return root_computer_namespace(other.root, other.project) == computer_namespace;
    });
}

bool project_recorded_elsewhere(const std::filesystem::path& root, std::string_view project) {
    return recorded_elsewhere(root, project);
}

commands::Problem another_copy_problem(std::string_view project, const std::filesystem::path& folder,
                                       bool earlier_installation) {
    const auto shown = folder.string();
    auto said = earlier_installation
                    ? fmt::format("Zephlin found the data of your earlier installation, but another copy of Zephlin on this "
                                  "computer is using it right now, from {}. Stop that copy, then try again. Nothing was "
                                  "changed or deleted.",
                                  shown)
                    : fmt::format("Another copy of Zephlin on this computer is running from {}. Stop that copy, then try "
                                  "again. Nothing was changed or deleted.",
                                  shown);
    return commands::make_problem_with_detail(
        std::move(said),
        fmt::format("Compose project `{0}` and its volume `{0}_postgres-data` are in use by containers that ran from {1}.",
                    project, shown));
}

std::expected<std::vector<std::string>, commands::Problem> list_volume_names(const engine::ContainerRuntime& runtime,
                                                                             const std::filesystem::path& root) {
    auto output = run_engine_in_root(runtime, root, {"volume", "ls", "--format", "{{.Name}}"});
    const std::string sentence(saved_data_check_sentence);
    if (!output) return std::unexpected(engine_problem(sentence, "Could not list volumes: " + output.error(), output.error()));
    if (!output->status.success())
        return std::unexpected(
            commands::make_problem_with_detail(sentence, fmt::format("Volume inventory exited with {}.", project_exit_text(*output))));
    if (text::to_valid_utf8(output->out) != output->out)
        return std::unexpected(commands::make_problem_with_detail(sentence, "Volume inventory was not valid UTF-8."));
    return collect_lines(output->out);
}

bool is_project_postgres_volume(std::string_view project, const nlohmann::json& volume) {
    const auto* name = label_of(volume, "", compose_project_label);
    const auto* key = label_of(volume, "", "com.docker.compose.volume");
    return name && key && name->is_string() && key->is_string() && name->get<std::string>() == project &&
           key->get<std::string>() == "postgres-data";
}

commands::Problem volume_json_problem(std::string_view volume_name) {
    return commands::make_problem_with_detail(std::string(project_lookup_sentence),
                                              fmt::format("Inspection of volume {} did not return valid JSON.", volume_name));
}

std::expected<bool, commands::Problem> project_has_database_volume(const engine::ContainerRuntime& runtime,
                                                                   const std::filesystem::path& root,
                                                                   std::string_view project) {
    const auto volume = std::string(project) + "_postgres-data";
    auto names = list_volume_names(runtime, root);
    if (!names) return std::unexpected(rephrased(std::string(project_lookup_sentence), std::move(names.error())));
    if (std::find(names->begin(), names->end(), volume) == names->end()) return false;
    auto inspection = run_engine_in_root(runtime, root, {"volume", "inspect", volume});
    if (!inspection)
        return std::unexpected(engine_problem(std::string(project_lookup_sentence),
                                              fmt::format("Could not inspect volume {}: {}", volume, inspection.error()),
                                              inspection.error()));
    if (!inspection->status.success()) return false;
    auto parsed = parse_json(inspection->out);
    if (!parsed) return std::unexpected(volume_json_problem(volume));
    if (!parsed->is_array()) return false;
    return std::any_of(parsed->begin(), parsed->end(),
                       [&](const nlohmann::json& element) { return is_project_postgres_volume(project, element); });
}

std::expected<std::string, commands::Problem> choose_compose_project(const engine::ContainerRuntime& runtime,
                                                                     const std::filesystem::path& root,
                                                                     std::string_view candidate) {
    if (auto saved = read_saved_project_name(root)) return std::move(*saved);
    if (!folder_exists(root)) return std::string(default_project_name);

    SavedProject answer;
    if (!is_valid_project_name(candidate) || candidate == default_project_name) {
        auto settled = settle_default(runtime, root, candidate);
        if (!settled) return std::unexpected(std::move(settled.error()));
        answer = std::move(*settled);
    } else {
        auto containers = find_project_containers(runtime, root, candidate);
        if (!containers) return std::unexpected(std::move(containers.error()));
        if (containers->ours) {
            answer.project = std::string(candidate);
        } else {
            bool keep_candidate = false;
            bool another_roots = false;
            if (has_installation_record(root)) {
                auto has_volume = project_has_database_volume(runtime, root, candidate);
                if (!has_volume) return std::unexpected(std::move(has_volume.error()));
                if (*has_volume && !has_earlier_installation(root)) {
                    // A root that never ran has no data of its own: the volume is another root's,
                    // even one the program cannot know, and this root goes on to a name of its own.
                    another_roots = true;
                } else if (*has_volume) {
                    if (!containers->other_folders.empty())
                        return std::unexpected(another_copy_problem(candidate, containers->other_folders.front(), true));
                    // The volume is another root's when one records the project, kept while its
                    // stack is down.
                    another_roots = recorded_elsewhere(root, candidate);
                    keep_candidate = !another_roots;
                }
            }
            std::expected<SavedProject, commands::Problem> settled;
            if (another_roots) {
                settled = own_project(runtime, root, candidate);
            } else if (!keep_candidate) {
                settled = settle_default(runtime, root, candidate);
            } else {
                // This root's earlier data: its Bots keep the namespace they have.
                settled = SavedProject{std::string(candidate), std::nullopt};
            }
            if (!settled) return std::unexpected(std::move(settled.error()));
            answer = std::move(*settled);
        }
    }

    // Listed before the record is written, so no moment exists in which this root records a project
    // that a new root could not see.
    if (auto listed = list_as_known_root(runtime, root, answer.project); !listed) return std::unexpected(std::move(listed.error()));
    if (auto written = write_json_file(root, project_record_file_name, answer); !written)
        return std::unexpected(commands::make_problem_with_detail(std::string(project_record_sentence), written.error()));
    return std::move(answer.project);
}

std::expected<std::string, commands::Problem> resolve_compose_project(const engine::ContainerRuntime& runtime,
                                                                      const std::filesystem::path& root) {
    auto project = choose_compose_project(runtime, root, compose_project_name(root));
    if (!project) return project;
    // A record older than the list of known roots joins it here, at its root's next start.
    if (read_saved_project_name(root) == *project) {
        if (auto listed = list_as_known_root(runtime, root, *project); !listed) return std::unexpected(std::move(listed.error()));
    }
    return project;
}

std::vector<std::string> list_zephlin_containers(const engine::ContainerRuntime& runtime,
                                                 const std::filesystem::path& root) {
    const auto project = read_saved_project_name(root).value_or(compose_project_name(root));
    std::vector<std::string> names;
    // The status view and the tray wait on this listing: a hung engine client gets the probe's
    // limit, and its whole tree is killed there.
    const auto limit = engine::probe_time_limit();
    auto listing = run_in_root_within(runtime, root,
                                      {"ps", "--all", "--quiet", "--no-trunc", "--filter",
                                       fmt::format("label={}={}", compose_project_label, project)},
                                      limit);
    if (!listing || listing->timed_out) return names;
    for (const auto& id : collect_words(text::to_valid_utf8(listing->out))) {
        auto inspection = run_in_root_within(runtime, root, {"container", "inspect", id}, limit);
        if (!inspection || inspection->timed_out) continue;
        auto parsed = parse_json(inspection->out);
        if (!parsed || !parsed->is_array()) continue;
        for (const auto& element : *parsed) {
            if (!element.is_object()) continue;
            const auto state = element.find("State");
            const bool running = state != element.end() && state->is_object() && state->contains("Running") &&
                                 (*state)["Running"].is_boolean() && (*state)["Running"].get<bool>();
            const auto* label = label_of(element, "Config", compose_project_label);
            if (!running || !label || !label->is_string() || label->get<std::string>() != project) continue;
            std::string name;
            if (auto it = element.find("Name"); it != element.end() && it->is_string()) name = it->get<std::string>();
            const auto first = name.find_first_not_of('/');
            names.push_back(first == std::string::npos ? std::string() : name.substr(first));
        }
    }
    return names;
}

namespace {
std::function<void(const std::filesystem::path&)> before_record_rename;
}  // namespace

void set_before_record_rename_for_testing(std::function<void(const std::filesystem::path& temp)> hook) {
    before_record_rename = std::move(hook);
}

std::expected<void, std::string> write_json_text_file(const std::filesystem::path& folder, std::string_view file_name,
                                                      std::string_view json_text) {
    fs::WriteOptions options;
    options.before_rename_for_testing = before_record_rename;
    return fs::write_file_via_sibling(folder / std::filesystem::path(std::string(file_name)), json_text, ".tmp",
                                      options);
}

std::vector<std::string> collect_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const auto line = text::trim_white_space(text.substr(start, end - start));
        if (!line.empty()) lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> collect_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = text::skip_white_space(text, 0);
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size()) {
            const auto decoded = text::decode_at(text, end);
            if (decoded.code_point && text::is_white_space(*decoded.code_point)) break;
            end += decoded.length;
        }
        words.emplace_back(text.substr(at, end - at));
        at = text::skip_white_space(text, end);
    }
    return words;
}

void write_json(json::JsonWriter& writer, const SavedProject& record) {
    writer.begin_object();
    writer.field("project", record.project);
    writer.field_if("namespace", record.computer_namespace);
    writer.end_object();
}

}  // namespace zephlin::stack
