#pragma once
// A folder held open, and the places below it reached through that hold without following any
// link: a name swapped for a link between a check and a use can then not lead the use elsewhere.
//
// `hold_folder` opens an absolute path in which no component may be a link. Every later question
// starts from that hold, never from the path's text again:
// - Linux: one descriptor of the folder; names below it are resolved by `openat2` with
//   RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it (5.6 on), and otherwise (an older
//   kernel, or a system-call filter that refuses it) one component at a time with `openat` and
//   O_NOFOLLOW from the folder's descriptor. `Resolution::stepwise` asks for the second way always.
//   Other POSIX systems take the second way.
// - Windows: a handle of every component of the folder's path, each opened with
//   FILE_FLAG_OPEN_REPARSE_POINT and without delete sharing, so no component can be renamed,
//   removed or replaced while the hold lasts; a component carrying a reparse point (a link, a
//   junction, a mount) is refused. Names below are opened the same way and held while they are
//   looked at or used.
//
// Names given below the folder are plain names, each one component: no separator, not "." or "..".
// Failures are short lower-case texts with the system's own message.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::fs {

enum class Resolution { best, stepwise };

// What a place below a held folder is, its last component not followed either.
enum class BeneathKind {
    missing,    // nothing there, or a component on the way is missing or no folder
    directory,
    file,       // a regular file
    link,       // a link, a junction or another redirection, at the place or on the way to it
    other,      // a device, a socket, a pipe
};

class HeldFolder {
public:
    HeldFolder() = default;
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder();

    const std::filesystem::path& path() const { return path_; }

private:
    friend struct HeldFolderAccess;
    void close();
    std::filesystem::path path_;
    // POSIX: the folder's one descriptor; Windows: a handle of each component, the folder's last.
    std::vector<std::intptr_t> handles_;
};

struct HoldFailure {
    // What stood in the way: `missing`, `link`, `file` or `other` (a component that is no folder),
    // or `other` with the system's text for any other failure.
    BeneathKind found = BeneathKind::other;
    std::string text;
};

std::expected<HeldFolder, HoldFailure> hold_folder(const std::filesystem::path& absolute,
                                                   Resolution resolution = Resolution::best);

// What lies at `names` below the folder (none: the folder itself).
std::expected<BeneathKind, std::string> kind_beneath(const HeldFolder& folder, std::span<const std::string> names,
                                                     Resolution resolution = Resolution::best);

// Makes a new file `name` directly in the folder holding `bytes`, readable by everyone (POSIX 0644
// whatever the umask); fails when anything, a link included, already has the name.
std::expected<void, std::string> create_new_file(const HeldFolder& folder, std::string_view name,
                                                 std::string_view bytes);

// Removes the entry `name` directly in the folder (a link itself, never its target); nothing there
// is no failure.
std::expected<void, std::string> remove_entry(const HeldFolder& folder, std::string_view name);

// The first regular file below the folder (its names joined with "/") that has more links than the
// names this walk finds for it below the folder: a file whose other name lies outside. Links and
// folders of other file systems are not entered. None when every linked file's names all lie below.
std::expected<std::optional<std::string>, std::string> file_linked_from_outside(const HeldFolder& folder);

}  // namespace zephlin::fs
