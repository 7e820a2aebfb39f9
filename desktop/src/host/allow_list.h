#pragma once
// The remembered command approvals: pairs of Bot and folder whose read-only commands the owner chose
// to always allow. The approver decides where the file lies (`host-command-approvals.json` in the
// per-user roaming folder) and when to ask; this is the file and the two questions asked of it.
//
// File: {"folders": [{"botId": text, "root": text}, ...]}, written pretty-printed (one key or entry
// a line, two more spaces per level, a space after each colon, no line break at the end; an empty
// list as `[]` on its key's line). Keys no record declares are ignored when reading and dropped at
// the next save. The root is the folder's path as text (bytes that are not UTF-8 become U+FFFD),
// not canonicalised here; two entries are the same when both texts are equal byte for byte.
//
// Reading never fails: a missing file, one that is not UTF-8 or does not parse, is an empty list,
// so every command is asked about again. Saving writes the target's name with ".tmp" appended,
// flushes it and renames it over the target, so a reader sees the old file or the new one, never a
// mix; a failed save leaves the old file in place. Every save and every load-change-save of this
// process runs under one lock, so two approvals remembered at the same moment both stay and the
// temporary file is never written twice at once. (Other processes are not excluded: the program runs
// once per user.)

#include "host/host_failure.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::host {

struct AllowedFolder {
    std::string bot_id;  // `botId`
    std::string root;

    bool operator==(const AllowedFolder&) const = default;
};

struct AllowListFile {
    std::vector<AllowedFolder> folders;

    bool operator==(const AllowListFile&) const = default;
};

// The list in the file; empty when it is missing or unreadable.
AllowListFile load_allow_list(const std::filesystem::path& file);

// Whether the file holds the pair (byte-for-byte texts; `root` as `path_display_text` spells it).
bool is_folder_allowed(const std::filesystem::path& file, std::string_view bot_id,
                       const std::filesystem::path& root);

// Adds the pair unless it is there already and saves the list (also when nothing was added). A
// failed save is a `File` failure with the cause.
std::expected<void, HostFailure> remember_allowed_folder(const std::filesystem::path& file, std::string_view bot_id,
                                                         const std::filesystem::path& root);

// Creates the file's missing folders and replaces the file with the list. A failure of either step
// is a `File` failure with the system's text.
std::expected<void, HostFailure> save_allow_list(const std::filesystem::path& file, const AllowListFile& list);

// The pretty-printed text `save_allow_list` writes.
std::string allow_list_text(const AllowListFile& list);

}  // namespace zephlin::host
