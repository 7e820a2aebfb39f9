#pragma once
// Writing and reading the files the program owns.
//
// `write_file_atomic` replaces a file so that a reader sees either the old content or the whole new
// one: the bytes go to a fresh temporary file in the target's own folder, named after the target
// (prefix, the target's file name, "-", 16 lower-case hex digits of a random 64-bit number, `.tmp`),
// are flushed and synced, and that file is renamed over the target. The target is never deleted
// first. On any failure the temporary file is removed and the target is left as it was. Concurrent
// writers of one target each use their own temporary file; the last rename wins and no reader ever
// sees a mix. This is atomic against other processes and crashes of this one, not a guarantee against
// power loss on every file system.
//
// A writer killed before its rename leaves its temporary file behind; the next write of the same
// target removes it. A writer holds its temporary file locked (POSIX `flock`; on Windows it is open
// without delete sharing) until the rename, so only files whose writer is gone are removed, and only
// regular files of exactly this target's temporary form: other files, folders and links stay.
//
// `write_file_via_sibling` is the same write through a fixed sibling name (the target's name with a
// suffix such as `.tmp` or `.partial`). A fixed name means two concurrent writers of the same target
// share one temporary file: callers serialise those writes themselves.
//
// Permissions (POSIX): a replacement keeps the permission bits of the file it replaces; a new file
// gets the default ones (0666 less the umask). `private_permissions` makes it 0600 from the moment the
// temporary file is created. On Windows the file inherits its folder's access rules.
//
// Windows: after `FlushFileBuffers` the temporary file is renamed over the target through its own
// handle (`SetFileInformationByHandle`, replacing), since it is open without delete sharing until
// then (`write_file_via_sibling` too). It fails (and leaves the target as it was) over a read-only
// file or one that another program holds open without delete sharing. Absolute paths of 260 characters or more are passed in their `\\?\` form, so long
// paths work without the system's long-path setting.
//
// Failures are short lower-case texts; operating-system failures carry the system's own message.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::fs {

inline constexpr std::string_view default_temp_prefix = ".zephlin-write-";

struct WriteOptions {
    // 0600 on POSIX for secrets; otherwise the old file's bits or the default ones.
    bool private_permissions = false;
    // Creates missing parent folders (with default permissions) before writing.
    bool create_parents = false;
    // Start of the temporary file's name (`write_file_atomic` only).
    std::string temp_prefix = std::string(default_temp_prefix);

    // Fixes the random number of the temporary name, so a test can put something in its way.
    std::optional<std::uint64_t> temp_number_for_testing;
    // Runs after the bytes are synced and before the rename, with the temporary file's path.
    std::function<void(const std::filesystem::path& temp)> before_rename_for_testing;
};

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes,
                                                   const WriteOptions& options = {});

// `suffix` is appended to the target's file name (".tmp", ".partial"); it must be non-empty and
// hold no path separator.
std::expected<void, std::string> write_file_via_sibling(const std::filesystem::path& path,
                                                        std::string_view bytes,
                                                        std::string_view suffix,
                                                        const WriteOptions& options = {});

// The temporary name `write_file_atomic` uses for a target's file name and `number`: prefix + the
// name + "-" + 16 lower-case hex digits + ".tmp". A name too long for the file system (over 255)
// gives way to "~" and 16 hex digits of a digest of it.
std::filesystem::path temp_file_name(std::string_view prefix, const std::filesystem::path& target_name,
                                     std::uint64_t number);

// Removes the temporary files of `path` (in `temp_file_name`'s form) that no writer holds any more.
void remove_stale_temp_files(const std::filesystem::path& path, std::string_view prefix = default_temp_prefix);

// A file as it is now, kept under a second name in its own folder while a change of several files
// is under way, so that the change can be undone whole. `keep_file` links the file to the second
// name (a hard link: no data is copied, so keeping works on a full disk; a copy where the file
// system has no links); a path with nothing there is kept as "nothing", which `put_back` restores
// by removing what was written since. `put_back` renames the kept name over the path; `drop`
// removes the kept name and leaves the path as it now is. A process that dies in between leaves
// the kept name (prefix `kept_file_prefix`) behind; nothing reads it, and on Linux and macOS the
// next `keep_file` of the same path removes it (a live one is told apart by the lock its keeper
// holds on it; on Windows it stays).
inline constexpr std::string_view kept_file_prefix = ".zephlin-kept-";

class KeptFile {
public:
    KeptFile() = default;
    KeptFile(KeptFile&& other) noexcept;
    KeptFile& operator=(KeptFile&& other) noexcept;
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;
    // Drops whatever is still kept.
    ~KeptFile();

    std::expected<void, std::string> put_back();
    void drop();

private:
    friend std::expected<KeptFile, std::string> keep_file(const std::filesystem::path& path);
    std::filesystem::path path_;
    std::optional<std::filesystem::path> kept_;  // none: there was no file
    bool active_ = false;
    int lock_ = -1;  // POSIX: a descriptor of the kept name, holding its lock while kept
};

// Fails, before anything changed, when the path is a folder or the kept name cannot be made.
std::expected<KeptFile, std::string> keep_file(const std::filesystem::path& path);

enum class ReadErrorKind {
    not_found,  // nothing at the path (or a parent folder is missing)
    too_large,  // more than the allowed bytes
    other,      // anything else: a folder at the path, permissions, I/O errors
};

struct ReadError {
    ReadErrorKind kind = ReadErrorKind::other;
    std::string message;
};

// The whole file as bytes (no text check). A file longer than `max_bytes` is refused with
// "file larger than N bytes" without reading past the limit.
std::expected<std::string, ReadError> read_file(const std::filesystem::path& path,
                                                std::uint64_t max_bytes);

// Creates the folder (and missing parents, with default access) and makes the folder itself
// user-only, also when it already existed: 0700 on POSIX; on Windows one access rule, full control
// for the current user, inherited by everything made inside it, and nothing inherited from the
// parent (so neither administrators nor other users are let in by the parent's rules). A new folder
// is created with that rule, so there is no moment in which others could open it.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& path);

// Makes an existing folder user-only as `create_private_dir` does, without creating anything.
std::expected<void, std::string> restrict_to_user(const std::filesystem::path& path);

// The running program's own file, as the system names it (links resolved on Linux).
std::expected<std::filesystem::path, std::string> running_program_path();

}  // namespace zephlin::fs
