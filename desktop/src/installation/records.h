#pragma once
// The installation records of a root, and the record of the last root used:
//
//   .zephlin-prepared.json  `Prepared`     {"fingerprint":hex64,"harness":HarnessChoice|null,"images":[...]}
//   .zephlin-engine.json    `SavedEngine`  {"engine":"docker"|"podman"}  (engine/saved_engine.h)
//   .zephlin-launched.json  `Launched`     {"preparation":hex64,"launch":{"harness":HarnessChoice|null}}
//   last-launched-root.json (per-user application-data folder): one JSON string, the canonical root
//
// Written compact, keys in the order above. Readers accept any key order, skip unknown keys and
// treat a missing required key, a wrong type, a duplicate key or trailing text as unreadable.
// Writes go to the record's name with `.tmp` appended and are renamed over the record: the old
// record is never deleted first, so a reader sees the old or the new one, never none. A failed
// write may leave the `.tmp` file behind; the next write replaces it.
//
// The preparation fingerprint binds a prepared record to one folder and one set of release files:
// SHA-256 (64 lower-case hex digits) of "zephlin-preparation-v1" and a zero byte, the canonical
// root path as UTF-8 (invalid parts as U+FFFD), then for `.zephlin-deployment`,
// `container-images.json` and `docker-compose.yml` in that order: the name, the length as a 64-bit
// little-endian number and the bytes. Moving or renaming the root, or changing one byte of those
// files, changes it; nothing else does.
//
// Failures are `Problem`s whose `said` is `installation_record_sentence` and whose detail names the
// cause, except where a function says otherwise; a record that cannot be written is named in the
// detail ("<path>: <cause>"), and a folder standing in its place is named with what to remove. No function takes a lock: the writers run under the
// start ticket of an installation or a start. All of them block (files, engine commands).

#include "commands/arguments.h"
#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "commands/records.h"
#include "stack/root_records.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::installation {

inline constexpr std::string_view installation_record_sentence =
    "Finish installing Zephlin's local software before signing in or starting. Return to Install and try again.";
inline constexpr std::string_view remember_root_sentence = "Zephlin could not remember this installation for next time.";
inline constexpr std::string_view changed_after_installation_detail =
    "The deployment folder or Bot selection changed after installation.";

// The detail for a folder standing where a record goes: its path and what to remove.
std::string record_folder_detail(const std::filesystem::path& path);

struct Prepared {
    std::string fingerprint;
    std::optional<commands::HarnessChoice> harness;  // null when none was chosen
    std::vector<std::string> images;                 // ascending byte order, no duplicates
    bool operator==(const Prepared&) const = default;
};

struct Launched {
    std::string preparation;  // SHA-256 hex of the prepared record's bytes at the start
    commands::Launch launch;
};

// The harness a prepared installation is checked against: no comparison at all, none (it must have
// been prepared without one), or one choice (equal `id`, and `agentUrl` both absent or both equal).
struct ExpectedHarness {
    enum class Kind { no_comparison, none, choice };
    Kind kind = Kind::no_comparison;
    std::optional<commands::HarnessChoice> choice;

    static ExpectedHarness no_comparison() { return {}; }
    static ExpectedHarness none() { return {Kind::none, std::nullopt}; }
    // A missing choice means none.
    static ExpectedHarness of(std::optional<commands::HarnessChoice> choice) {
        if (!choice) return none();
        return {Kind::choice, std::move(choice)};
    }
};

// ---- preparation -------------------------------------------------------------------------------

// Failures: the root cannot be made canonical (OS text); a release file cannot be read (its name +
// ": " + OS text), the files being read in their fixed order.
std::expected<std::string, commands::Problem> fingerprint_deployment(const std::filesystem::path& root);

// Whether the root is still the installation that was prepared, in this order: the prepared record
// reads and parses; its fingerprint is the root's; the harness matches; the root holds
// docker-compose.yml; the compose file runs the server in a container; a readable marker's own
// release needs no download; every recorded image is present in the engine (`all_images_present`,
// and `require_images_present` when that says no).
std::expected<void, commands::Problem> verify_prepared_installation(const std::filesystem::path& root,
                                                                    const ExpectedHarness& expected,
                                                                    const engine::ContainerRuntime& runtime);

// `require_images_present`, then `save_prepared_record`.
std::expected<void, commands::Problem> record_prepared_installation(const std::filesystem::path& root,
                                                                    const std::optional<commands::HarnessChoice>& harness,
                                                                    const std::vector<std::string>& images,
                                                                    const engine::ContainerRuntime& runtime);

// Writes `Prepared` with a freshly computed fingerprint; images unchanged.
std::expected<void, commands::Problem> save_prepared_record(const std::filesystem::path& root,
                                                            const std::optional<commands::HarnessChoice>& harness,
                                                            const std::vector<std::string>& images);

// The prepared record's harness (as a `Launch`, whose `harness` is none when the installation was
// prepared without one); none when the file is missing or unreadable.
std::optional<commands::Launch> read_prepared_record(const std::filesystem::path& root);

// Deletes the prepared record; its absence is success.
std::expected<void, commands::Problem> remove_prepared_record(const std::filesystem::path& root);

// SHA-256 hex of the prepared record's bytes as they are on disk; none when it cannot be read.
std::optional<std::string> digest_prepared_record(const std::filesystem::path& root);

// ---- images ------------------------------------------------------------------------------------

// Every image the installation needs: what compose reports for the stack (with the harness profile
// for a resolved harness with an image), plus the agent-claude-sdk and agent-langgraph-agui images of
// the image list, sorted in byte order without duplicates. Failures of the harness and of the image
// list are a `Problem` with that text as `said` and no detail; compose's `Problem` is passed on; a
// reference compose reports that is not a valid image reference gives "Zephlin could not check
// which software to install." with the check's text as detail.
std::expected<std::vector<std::string>, commands::Problem> list_installation_images(
    const engine::ContainerRuntime& runtime, const std::filesystem::path& root,
    const std::optional<commands::HarnessChoice>& harness);

// Checks in list order, stopping at the first absent image: "The selected container engine does not
// have " + reference + "."; an empty list passes.
std::expected<void, commands::Problem> require_images_present(const engine::ContainerRuntime& runtime,
                                                              std::span<const std::string> images);

// One `image inspect` of every reference: true only when each is a valid reference and the engine
// answered 0 (it answers otherwise when any is absent). The usual case, all present, takes one
// client run; `require_images_present` then names what is missing.
bool all_images_present(const engine::ContainerRuntime& runtime, std::span<const std::string> images);

// `image inspect` of one reference: exit code 0 is present. An engine that cannot be started:
// "Could not check an installed image: " + OS text; one that stopped answering (the command is
// guarded, `run_guarded_command`): `engine_stopped_answering_sentence`. A reference that is not
// valid is never handed to the engine: the detail is the reference check's text.
std::expected<bool, commands::Problem> image_is_present(const engine::ContainerRuntime& runtime,
                                                        std::string_view image);

// ---- launched record ---------------------------------------------------------------------------

// Failure without a readable prepared record: "The completed installation record is unavailable."
std::expected<void, commands::Problem> save_launched_record(const std::filesystem::path& root,
                                                            const std::optional<commands::HarnessChoice>& harness);
// The last start's `Launch`, only while the prepared record has exactly the bytes it had then.
std::optional<commands::Launch> read_launch_record(const std::filesystem::path& root);

// ---- last launched root ------------------------------------------------------------------------

// Makes the root canonical, creates `folder` with its parents and writes the canonical path as a JSON
// string to `last-launched-root.json` there. Every failure carries `remember_root_sentence`: nothing
// is wrong with the installation itself (a path that is not UTF-8: "path contains invalid UTF-8
// characters"). (`read_last_launched_root` is in stack/root_records.h.)
std::expected<void, commands::Problem> save_last_launched_root(const std::filesystem::path& folder,
                                                               const std::filesystem::path& root);

}  // namespace zephlin::installation
