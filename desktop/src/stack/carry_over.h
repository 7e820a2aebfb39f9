#pragma once
// The Bots' computers of an earlier run (one person computer each, with a workspace and a profile
// volume of its own) carried over into the shared computer's volumes.
//
// The old person volumes are found by their labels, the person computers that still run are
// stopped (30 s each, one command), and each person's Bot folders are copied by a short-lived copy
// container on the `agent-computer` image: workspace folders merged in place (files already there
// kept), profile folders staged and renamed into place only when complete, an existing profile
// target skipped. Marks named after the old volumes in `.zephlin-carried-over` of each shared
// volume make a later run copy nothing again; the old volumes are never changed or removed.
//
// Failures are plain lower-case texts; the first failing person ends the call (the persons before
// it stay done through their marks). Blocking, one engine command at a time; no lock.

#include "commands/engine_runtime.h"

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::stack {

struct CarryOverOutcome {
    std::string person;
    std::optional<std::string> workspace;  // "done" or "copied" as the copy reported it
    std::optional<std::string> profiles;
    bool operator==(const CarryOverOutcome&) const = default;
};

// The old volumes of one person.
struct PersonVolumes {
    std::optional<std::string> workspace;
    std::optional<std::string> profile;
};

// The copy container's `sh -eu` script.
extern const std::string_view carry_over_script;

// Enters a volume name into the table when it is one of the namespace's person volumes.
void add_person_volume(std::map<std::string, PersonVolumes>& table, std::string_view computer_namespace,
                       const std::string& volume);

// `image` is the `agent-computer` image, which also runs the copy.
std::expected<std::vector<CarryOverOutcome>, std::string> carry_over_bot_computers(const engine::ContainerRuntime& runtime,
                                                                                  const std::filesystem::path& root,
                                                                                  const std::string& image);

}  // namespace zephlin::stack
