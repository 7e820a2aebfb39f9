#pragma once
// Where a Bot's relative path may lead on this computer, and how the same place is spelled inside
// the sandbox container, where the granted folder is mounted at "/approved". Beside the path rules:
// quoting for the sandbox shell, write-backup names, the sandbox's output as text, the clock in
// milliseconds, and a label/value splitter for the output of Windows tools.
//
// Paths are read by the rules of a `HostSystem`, as text (UTF-8 on Windows, the raw bytes on POSIX),
// so the Windows forms are checked on every build:
// - Windows: `\` and `/` both separate; a path may begin with a drive (`C:`), a UNC share
//   (`\\server\share`), a device (`\\.\pipe`) or the extended-length form (`\\?\C:`,
//   `\\?\UNC\server\share`, `\\?\name`), after which only `\` separates. A path is absolute only
//   with a prefix and a root; every prefix but a bare drive carries its root with it.
// - POSIX: `/` separates; a leading `/` is the root and makes the path absolute.
// `.` components are dropped wherever paths are compared or joined; `..` is a component like a name
// in comparisons (callers compare canonical paths, which hold none).
//
// Letter case. `is_inside_folder`, the containment test that lets a path through, compares names
// exactly where the file system tells case apart (Linux), so a sibling `data` is never taken for
// the granted `Data`; on Windows and macOS, whose file systems ignore case, it compares Unicode lower
// case. `is_inside_folder_any_case` ignores case on every system: it is for checks that only refuse
// (folders that may never be granted), where matching more means refusing more, never less. The
// removal of a folder from the front of a path (`path_below_root`) is exact on every system.
//
// The file-system functions (`canonical_host_path`, `resolve_existing_path`, `free_backup_name`)
// use this build's own system and ask the operating system; everything else is pure. Nothing here
// takes a lock. Refusals are `HostFailure`s of kind `Refused` with the texts below;
// `decode_host_output` fails with kind `Sandbox`, `free_backup_name` with kind `File`.

#include "host/host_failure.h"
#include "platform/fs/held_folder.h"
#include "platform/fs/host_system.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephlin::host {

inline constexpr std::string_view sandbox_root = "/approved";
// The folder at the top of a granted folder that collects the old contents of overwritten files.
inline constexpr std::string_view backup_folder_name = ".zephlin-backups";

inline constexpr std::string_view path_must_be_relative_text = "Host path must be relative.";
inline constexpr std::string_view path_traverses_upward_text = "Host path cannot traverse upward.";
inline constexpr std::string_view path_name_reserved_text = "Host path uses a name that Windows reserves.";
inline constexpr std::string_view path_unavailable_text = "Host path is unavailable.";
inline constexpr std::string_view path_escaped_text = "Host path escaped the approved folder.";
inline constexpr std::string_view write_escaped_text = "Host write escaped the approved folder.";
inline constexpr std::string_view output_not_utf8_text = "Host operation returned non-UTF-8 output.";

// ---- paths as text ---------------------------------------------------------------------------------

// A path of this build's system as text: its bytes on POSIX, UTF-8 on Windows; and back.
std::string host_path_text(const std::filesystem::path& path);
std::filesystem::path path_from_host_text(std::string_view text);
// The same text with every byte sequence that is not UTF-8 replaced by U+FFFD: the form a path takes
// in records (the allow list) and messages.
std::string path_display_text(const std::filesystem::path& path);

// ---- the path rules --------------------------------------------------------------------------------

// Refuses an absolute path ("Host path must be relative.") and any path with a drive or share
// prefix, a root, or a `..` component ("Host path cannot traverse upward."), then, on every system
// (the granted folder may lie on a Windows disk), a name that Windows would turn into something
// else ("Host path uses a name that Windows reserves."): a device name (CON, PRN, AUX, NUL, COM0-9,
// LPT0-9, CONIN$, CONOUT$, in any case, with or without an extension), a name ending in a dot or a
// space, or one holding `:` (a stream). Other names and `.` pass; so does the empty path (the
// granted folder itself).
std::expected<void, HostFailure> check_relative_path(fs::HostSystem system, std::string_view relative);

// The operating system's final form of an existing path: links resolved, `.` and `..` removed.
// Any failure (missing, no access, a dangling link) is "Host path is unavailable."; the system's own
// text is dropped, so a Bot learns nothing about what lies outside its folder.
std::expected<std::filesystem::path, HostFailure> canonical_host_path(const std::filesystem::path& path);

// A checked relative path (see `check_relative_path`) appended to a canonical folder: its names split
// at the system's separators (both kinds on Windows), `.` dropped, joined with the system's own
// separator, so the result stays comparable with canonical paths. Pure; nothing is resolved.
std::string join_onto_canonical(fs::HostSystem system, std::string_view canonical, std::string_view relative);
std::filesystem::path join_onto_canonical(const std::filesystem::path& canonical, std::string_view relative);

// The canonical path of an existing place inside the folder: the relative path checked, joined
// onto the canonical folder and made canonical; a link that leads out of the folder is refused
// with "Host path escaped the approved folder.". The first failing step's refusal is the answer.
std::expected<std::filesystem::path, HostFailure> resolve_existing_path(const std::filesystem::path& folder,
                                                                        std::string_view relative);

// The grant's canonical root held open (`fs::hold_folder`), no component of it a link: a root
// swapped for a link since it was granted is refused with "Host path escaped the approved folder.",
// any other failure is "Host path is unavailable.".
std::expected<fs::HeldFolder, HostFailure> hold_grant_root(const std::filesystem::path& root);

// What the place a relative path names below the held root is, every component resolved below the
// hold without following links (`fs::kind_beneath`): the path checked first (`check_relative_path`),
// a link anywhere on the way or at the place refused with "Host path escaped the approved folder.",
// nothing there (or no access) with "Host path is unavailable.". A link is refused even where it
// would stay inside: the sandbox would resolve it against its own file system, not this one.
std::expected<fs::BeneathKind, HostFailure> place_below_root(const fs::HeldFolder& root, std::string_view relative);
// The same for the names of a relative path already checked, which may hold none.
std::expected<fs::BeneathKind, HostFailure> place_below_root(const fs::HeldFolder& root,
                                                             std::span<const std::string> names);

// The names of a relative path as they are (prefix, root and `.` skipped, `..` kept as a name).
std::vector<std::string> relative_names(fs::HostSystem system, std::string_view relative);

// Whether `path` is `folder` or lies inside it, component by component (never a partial name:
// `Data2` is not inside `Data`), ignoring separator style and trailing separators; letter case as
// the header explains. A path holding `..` is inside no folder (it is not canonical and could climb
// out again), and an empty folder holds nothing.
bool is_inside_folder(fs::HostSystem system, std::string_view folder, std::string_view path);
bool is_inside_folder(const std::filesystem::path& folder, const std::filesystem::path& path);
// The same test with Unicode lower case on every system, `..` taken as a name: for refuse-only checks,
// where answering true more often only refuses more.
bool is_inside_folder_any_case(fs::HostSystem system, std::string_view folder, std::string_view path);
bool is_inside_folder_any_case(const std::filesystem::path& folder, const std::filesystem::path& path);

// The rest of `path` after the folder's components (compared exactly, case included), as a relative
// path in the system's spelling; empty for the folder itself. A path that does not begin with the
// folder is refused with "Host path escaped the approved folder." (`path_below_root`) or "Host write
// escaped the approved folder." (`write_path_below_root`).
std::expected<std::string, HostFailure> path_below_root(fs::HostSystem system, std::string_view folder,
                                                        std::string_view path);
std::expected<std::string, HostFailure> path_below_root(const std::filesystem::path& folder,
                                                        const std::filesystem::path& path);
std::expected<std::string, HostFailure> write_path_below_root(fs::HostSystem system, std::string_view folder,
                                                              std::string_view target);
std::expected<std::string, HostFailure> write_path_below_root(const std::filesystem::path& folder,
                                                              const std::filesystem::path& target);

// ---- sandbox command texts -------------------------------------------------------------------------

// "/approved" for an empty relative path (or one of only `.`), else "/approved/" and the names of the
// relative path joined with "/" (prefix, root, `.` and `..` skipped; bytes that are not UTF-8 become
// U+FFFD).
std::string sandbox_path(fs::HostSystem system, std::string_view relative);

// The text in single quotes for the sandbox shell, each ' written as '\''. Every path on a sandbox
// command line goes through it.
std::string shell_quote(std::string_view text);

// The backup name of a relative path written at `now`: whole seconds since 1970 (0 before), "-",
// and the relative path's names joined with "__", every character but ASCII letters, digits, "-",
// "." and "_" turned into "_" ("file" when nothing is left). notes/today.md at second 17 gives
// "17-notes__today.md".
std::string backup_file_name(fs::HostSystem system, std::string_view relative,
                             std::chrono::system_clock::time_point now);

// The backup name to use in `.zephlin-backups` of the held root, looked at through the hold:
// `backup_file_name` when nothing has that name yet, otherwise the first free one of
// "17-2-notes__today.md", "17-3-…", so two overwrites within one second both keep their earlier
// contents. Anything found under a name, a link included, counts as taken. Fails with kind `File` when the folder cannot be
// examined or no free name turns up among the first 10,000.
std::expected<std::string, HostFailure> free_backup_name(const fs::HeldFolder& root, std::string_view relative,
                                                         std::chrono::system_clock::time_point now);

// The sandbox's output bytes as text. More bytes than `limit` fail with "Host operation output
// exceeded <limit> bytes." (exactly `limit` passes); bytes that are not UTF-8 with "Host operation
// returned non-UTF-8 output.". Both of kind `Sandbox`.
std::expected<std::string, HostFailure> decode_host_output(std::string bytes, std::uint64_t limit);

// ---- clock and tool output -------------------------------------------------------------------------

// Milliseconds since 1970-01-01 UTC, the sub-millisecond rest dropped; 0 for a time before 1970.
std::uint64_t unix_millis(std::chrono::system_clock::time_point when);
// `unix_millis` of the system clock now: the stamp of a host operation and the clock of its
// `expiresAt`.
std::uint64_t now_millis();
// Milliseconds of the steady clock, which setting the system clock never moves: an operation's age.
std::uint64_t steady_millis();

// A line split at its first colon, ordinary (U+003A) or full-width (U+FF1A): the label before it and
// the value after it, neither trimmed. Nothing for a line without either colon.
std::optional<std::pair<std::string_view, std::string_view>> split_at_colon(std::string_view line);

}  // namespace zephlin::host
