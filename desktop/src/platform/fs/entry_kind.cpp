/*
 * Sorts what stands at a path into a few kinds, looking at the entry itself and not at what a link
 * leads to. Each platform has its own version of the lookup, and both report a missing entry as a
 * kind, keeping errors for system calls that fail otherwise.
 */
#include "platform/fs/entry_kind.h"

#include <fmt/core.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <cerrno>
#endif

namespace zephlin::fs {

std::string os_error_text(const std::error_code& error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

#ifdef _WIN32

std::expected<EntryKind, std::string> inspect_entry(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        // The second code means a parent folder is missing, so the entry cannot exist either.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return EntryKind::missing;
        return std::unexpected(os_error_text(std::error_code(static_cast<int>(code), std::system_category())));
    }
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // The tag tells a link (name surrogate) from a redirection such as a cloud placeholder.
        WIN32_FIND_DATAW found{};
        HANDLE search = ::FindFirstFileW(path.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) {
            const DWORD code = ::GetLastError();
            return std::unexpected(os_error_text(std::error_code(static_cast<int>(code), std::system_category())));
        }
        ::FindClose(search);
        // For a reparse point, dwReserved0 holds its tag. A folder that is no link becomes
        // `redirected`, while a file of that sort stays `other`.
        if (IsReparseTagNameSurrogate(found.dwReserved0)) return EntryKind::link;
        return folder ? EntryKind::redirected : EntryKind::other;
    }
    return folder ? EntryKind::directory : EntryKind::other;
}

#else

std::expected<EntryKind, std::string> inspect_entry(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        const int code = errno;
        // ENOTDIR means a parent in the path is not a folder, so nothing can stand below it.
        if (code == ENOENT || code == ENOTDIR) return EntryKind::missing;
        return std::unexpected(os_error_text(std::error_code(code, std::generic_category())));
    }
    if (S_ISLNK(info.st_mode)) return EntryKind::link;
    if (S_ISDIR(info.st_mode)) return EntryKind::directory;
    return EntryKind::other;
}

#endif

}  // namespace zephlin::fs
