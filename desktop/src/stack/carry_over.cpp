/*
 * Copies each old person's Bot folders into the two shared volumes by driving the container
 * engine. The namespace leads to the old volumes, whose names become a table keyed by person; the
 * shared computer's mounts give the targets; then one container per person runs the script, whose
 * output lines become the outcomes. Lookups come before the first change, so a failed lookup
 * leaves the old computers running. The stop comes before the copies, so that files are not
 * written while they are read.
 */
#include "stack/carry_over.h"

#include "engine/command.h"
#include "engine/command_output.h"
#include "platform/text/utf8.h"
#include "stack/compose.h"
#include "stack/engine_in_root.h"
#include "stack/lifecycle.h"
#include "stack/project.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace zephlin::stack {

// plain refuses a tilde, so a target such as ann~bot1 splits in one way only. An unmatched glob
// stays a literal * and fails the folder test. An existing workspace folder gets just the files it
// lacks. A profile is built under a staging name, cleared first of an interrupted run's remains,
// and then renamed. Each mark is written after its loop, so a run that stops midway goes through
// the folders again.
const std::string_view carry_over_script = R"(set -eu
plain() {
  case "$1" in
    ''|.*|*[!A-Za-z0-9_-]*) return 1 ;;
  esac
  return 0
}
copy() {
  if [ -e "$2" ]; then
    tar -C "$1" -cpf - . | tar -C "$2" -xpf - --skip-old-files
  else
    mkdir -p "$2"
    tar -C "$1" -cpf - . | tar -C "$2" -xpf -
  fi
}
folder_entry() {
  [ -d "$1" ] && [ ! -L "$1" ] && plain "${1##*/}"
}
if [ -n "${FROM_WORKSPACE:-}" ]; then
  mark="/workspace/.zephlin-carried-over/$FROM_WORKSPACE"
  if [ -e "$mark" ]; then
    echo workspace=done
  else
    if [ -d /from-workspace/computers ]; then
      for entry in /from-workspace/computers/*; do
        folder_entry "$entry" || continue
        copy "$entry" "/workspace/computers/$PERSON~${entry##*/}"
      done
    fi
    mkdir -p /workspace/.zephlin-carried-over
    : > "$mark"
    echo workspace=copied
  fi
fi
if [ -n "${FROM_PROFILES:-}" ]; then
  mark="/profiles/.zephlin-carried-over/$FROM_PROFILES"
  if [ -e "$mark" ]; then
    echo profiles=done
  else
    for entry in /from-profiles/*; do
      folder_entry "$entry" || continue
      target="/profiles/$PERSON~${entry##*/}"
      [ ! -e "$target" ] || continue
      staging="/profiles/.zephlin-carrying-$PERSON~${entry##*/}"
      rm -rf "$staging"
      copy "$entry" "$staging"
      mv "$staging" "$target"
    done
    mkdir -p /profiles/.zephlin-carried-over
    : > "$mark"
    echo profiles=copied
  fi
fi
)";

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The first character is held to letters and digits, which refuses -x although a dash is allowed
// later. A length of 64 passes, 65 does not.
bool is_person_id(std::string_view text) {
    return !text.empty() && text.size() <= 64 && is_ascii_alnum(text.front()) &&
           std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

std::string person_filter(const std::string& computer_namespace) { return "label=zephlin.namespace=" + computer_namespace; }

// A bind mount at the path is passed over, since the copy container mounts its targets by volume
// name. A volume there without a text name ends the search with the same error as no mount at all.
std::expected<std::string, std::string> shared_volume(const nlohmann::json& mounts, std::string_view path) {
    for (const auto& mount : mounts) {
        if (!mount.is_object()) continue;
        const auto destination = mount.find("Destination");
        const auto type = mount.find("Type");
        if (destination == mount.end() || *destination != path || type == mount.end() || *type != "volume") continue;
        const auto name = mount.find("Name");
        if (name == mount.end() || !name->is_string()) break;
        return name->get<std::string>();
    }
    return std::unexpected("the shared computer keeps " + std::string(path) + " on no volume");
}

// Returns the rest of the first line that starts with the key. For
// "workspace=copied\nprofiles=done" and the key profiles= the second line starts at offset 17 and
// gives done. Without such a line the result is nullopt, as for a person who had no old volume of
// that kind.
std::optional<std::string> reported(std::string_view output, std::string_view key) {
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        auto line = output.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(key)) return std::string(line.substr(key.size()));
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

void add_person_volume(std::map<std::string, PersonVolumes>& table, std::string_view computer_namespace,
                       const std::string& volume) {
    // With the namespace ns, ns-workspace-person-a yields person a, while other-workspace-person-a
    // matches neither prefix. table[person] creates the entry on the first volume and lets the
    // other kind join it, so a person may end up with one kind only.
    const auto workspace_prefix = std::string(computer_namespace) + "-workspace-person-";
    const auto profile_prefix = std::string(computer_namespace) + "-profile-person-";
    if (volume.starts_with(workspace_prefix)) {
        const auto person = volume.substr(workspace_prefix.size());
        if (is_person_id(person)) table[person].workspace = volume;
    } else if (volume.starts_with(profile_prefix)) {
        const auto person = volume.substr(profile_prefix.size());
        if (is_person_id(person)) table[person].profile = volume;
    }
}

std::expected<std::vector<CarryOverOutcome>, std::string> carry_over_bot_computers(const engine::ContainerRuntime& runtime,
                                                                                  const std::filesystem::path& root,
                                                                                  const std::string& image) {
    auto resolved = resolve_computer_namespace(runtime, root);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // Having no namespace is not a failure: there is nothing to carry over, so the result is an
    // empty list.
    if (!*resolved) return std::vector<CarryOverOutcome>{};
    const auto& computer_namespace = **resolved;

    auto listed = run_engine_in_root(runtime, root,
                             {"volume", "ls", "--quiet", "--filter", "label=zephlin.supervisor=true", "--filter",
                              person_filter(computer_namespace), "--filter", "label=zephlin.computer-kind=person"});
    if (!listed) return std::unexpected("could not list the computers from before: " + listed.error());
    if (!listed->status.success()) return std::unexpected(engine::clean_command_output(listed->err));
    std::map<std::string, PersonVolumes> table;
    for (const auto& volume : collect_words(text::to_valid_utf8(listed->out)))
        add_person_volume(table, computer_namespace, volume);
    if (table.empty()) return std::vector<CarryOverOutcome>{};

    auto lookup = compose_command(runtime, root);
    // --all finds the shared computer even when it is stopped; its mounts can be read either way.
    append_arguments(lookup, {"ps", "--all", "--quiet", "agent-computer"});
    auto found = engine::run_guarded_command(std::move(lookup), runtime);
    if (!found) return std::unexpected("could not find the shared computer: " + found.error());
    if (!found->status.success()) return std::unexpected(engine::clean_command_output(found->err));
    const auto ids = collect_words(text::to_valid_utf8(found->out));
    if (ids.empty()) return std::unexpected("the shared computer has not been created");

    auto inspected = run_engine_in_root(runtime, root, {"inspect", "--format", "{{json .Mounts}}", ids.front()});
    if (!inspected) return std::unexpected("could not read the shared computer's volumes: " + inspected.error());
    if (!inspected->status.success()) return std::unexpected(engine::clean_command_output(inspected->err));
    nlohmann::json mounts;
    try {
        mounts = nlohmann::json::parse(inspected->out);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    if (!mounts.is_array()) return std::unexpected(std::string("expected a JSON array of mounts"));
    auto workspace = shared_volume(mounts, "/workspace");
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    auto profiles = shared_volume(mounts, "/profiles");
    if (!profiles) return std::unexpected(std::move(profiles.error()));

    // Without --all this lists running containers only. An empty list skips the stop, which the
    // engine refuses when no container is named.
    auto running = run_engine_in_root(runtime, root,
                              {"ps", "--quiet", "--filter", "label=zephlin.supervisor=true", "--filter",
                               person_filter(computer_namespace), "--filter", "label=zephlin.computer-kind=person"});
    if (!running) return std::unexpected("could not list the computers from before: " + running.error());
    if (const auto old = collect_words(text::to_valid_utf8(running->out)); !old.empty()) {
        std::vector<std::string> arguments = {"stop", "--time", "30"};
        arguments.insert(arguments.end(), old.begin(), old.end());
        auto stopped = run_engine_in_root(runtime, root, std::move(arguments));
        if (!stopped) return std::unexpected("could not stop the computers from before: " + stopped.error());
        if (!stopped->status.success())
            return std::unexpected("could not stop the computers from before: " + engine::clean_command_output(stopped->err));
    }

    std::vector<CarryOverOutcome> outcomes;
    // The map gives the persons in id order, so after a failure those sorted before the failing
    // one have been copied.
    for (const auto& [person, volumes] : table) {
        // tar restores owners and modes, hence the three capabilities given back after ALL is
        // dropped. The person id travels as an environment value, so the script text is the same
        // for each person.
        std::vector<std::string> arguments = {
            "run", "--rm", "--network", "none", "--security-opt", "no-new-privileges:true", "--cap-drop", "ALL",
            "--cap-add", "CHOWN", "--cap-add", "DAC_OVERRIDE", "--cap-add", "FOWNER", "--label",
            "zephlin.carry-over=person", "--entrypoint", "sh", "--env", "PERSON=" + person, "--volume",
            *workspace + ":/workspace", "--volume", *profiles + ":/profiles"};
        // The volume name goes in twice: as the read-only mount and as the value that names the
        // mark. Without the variable the script leaves this half out and prints no line for it.
        if (volumes.workspace) {
            for (auto argument : {std::string("--volume"), *volumes.workspace + ":/from-workspace:ro", std::string("--env"),
                                  "FROM_WORKSPACE=" + *volumes.workspace})
                arguments.push_back(std::move(argument));
        }
        if (volumes.profile) {
            for (auto argument : {std::string("--volume"), *volumes.profile + ":/from-profiles:ro", std::string("--env"),
                                  "FROM_PROFILES=" + *volumes.profile})
                arguments.push_back(std::move(argument));
        }
        // Order matters: what precedes the image is read as options of run, what follows it goes
        // to the sh entry point.
        arguments.push_back(image);
        arguments.emplace_back("-c");
        arguments.emplace_back(carry_over_script);
        auto copied = run_engine_in_root(runtime, root, std::move(arguments));
        if (!copied) return std::unexpected("could not run the copy for " + person + ": " + copied.error());
        if (!copied->status.success())
            return std::unexpected("copying " + person + "'s computer from before failed: " +
                                   engine::clean_command_output(copied->err));
        const auto output = text::to_valid_utf8(copied->out);
        outcomes.push_back({person, reported(output, "workspace="), reported(output, "profiles=")});
    }
    return outcomes;
}

}  // namespace zephlin::stack
