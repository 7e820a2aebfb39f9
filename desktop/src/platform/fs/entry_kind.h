#pragma once
// What sits at a path, looked at without following links: the check made before anything is
// written into a folder that must be the user's own (credential folders, lock folders).
//
// On Windows a symbolic link or junction (a reparse point whose tag has the name-surrogate bit) is
// a link; any other reparse point on a folder (a cloud placeholder, a mount of another volume) is a
// redirection. POSIX has only symbolic links.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace zephlin::fs {

enum class EntryKind {
    missing,     // nothing there (or a parent folder is missing)
    directory,   // a plain folder
    link,        // symbolic link or junction, whatever it points at
    redirected,  // a folder carrying another reparse point (Windows only)
    other,       // a file, a device, a socket...
};

// Failures are the system's text, e.g. "Permission denied (os error 13)".
std::expected<EntryKind, std::string> inspect_entry(const std::filesystem::path& path);

// "<system message> (os error N)", the form the process runner uses too.
std::string os_error_text(const std::error_code& error);

}  // namespace zephlin::fs
