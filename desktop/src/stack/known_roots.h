#pragma once
// The installation roots that have recorded a compose project, kept in the program's per-user data
// folder (the roaming application-data folder, `ai.quorvantis.zephlin.desktop`) as
// `known-roots.json`:
//
//   [{"root":"<canonical folder>","project":"<name>"},...]     compact, in the order first recorded
//
// A new root consults every root listed here, not only the last launched one, before it takes a
// project or offers a Bot's data as leftovers: a root whose stack is down still owns its volumes.
// The default root folder (`state::default_root_folder`) holding an installation is one of them
// whether or not it is listed, with its recorded project, else the default project.
//
// An installation from before the list: the first write of the list seeds it with every root known
// without one (the default root folder, the last launched root, and the folders the engine's
// compose containers ran from, stack/project.h gathers them). A root that is none of these cannot
// be told from a deleted one.
//
// Reading is strict: one JSON array of objects, each with `root` (an absolute path of the system)
// and `project` (a valid project name), other keys skipped; a duplicate key, trailing text, a wrong
// type, a relative path or an invalid name makes the whole record unreadable, which reads as no
// roots; the next write sets such a file aside as `known-roots.json.unreadable` (or `.unreadable-N`, the first
// free name) before the new list takes its place. A root whose folder no longer exists drops out when
// read (and out of the next write).
// Writes go through `known-roots.json.tmp`, renamed over the record: the old record is never
// deleted first, so a reader sees the old list or the new one. Updates within the process are
// serialised; the program runs once per user. Blocking (files only); no engine command.

#include "platform/fs/host_system.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::stack {

inline constexpr std::string_view known_roots_file_name = "known-roots.json";

struct KnownRoot {
    std::filesystem::path root;
    std::string project;
    bool operator==(const KnownRoot&) const = default;
};

// The program's own folder in the roaming application data; none when the environment names no
// such folder.
std::optional<std::filesystem::path> program_data_folder();

// The roots listed in `folder`'s record whose folders still exist, in their order; empty for a
// missing or unreadable record.
std::vector<KnownRoot> read_known_roots(const std::filesystem::path& folder,
                                        fs::HostSystem system = fs::build_host_system());

// Lists `root` (in its canonical form) with `project`, replacing an earlier entry of the same
// folder; roots that no longer exist are left out. Nothing is written when the entry is already
// there as it stands. Failures are the system's text alone.
std::expected<void, std::string> remember_known_root(const std::filesystem::path& folder,
                                                     const std::filesystem::path& root, std::string_view project);

// Whether anything is at the record's name (a list, an unreadable one, something in its way).
bool has_known_roots_record(const std::filesystem::path& folder);

// The roots known without the list: the default root folder when it holds an installation (with
// its recorded project, else the default one) and the last launched root with its recorded project
// (none for an empty `folder`).
std::vector<KnownRoot> roots_known_without_list(const std::filesystem::path& folder);

// Writes `roots` (those that exist, in their canonical form, without repeats) as the list when
// nothing is at its name yet; an existing record is left as it is. Failures are the system's text.
std::expected<void, std::string> seed_known_roots(const std::filesystem::path& folder, const std::vector<KnownRoot>& roots);

// The other roots that still exist and the project each records: the known roots and the roots
// known without the list, without `root` itself and without repeats. Reads the program data
// folder; nothing there gives an empty list (but for the default root folder).
std::vector<KnownRoot> other_known_roots(const std::filesystem::path& root);

}  // namespace zephlin::stack
