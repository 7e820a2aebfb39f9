/*
 * Opens a folder by its absolute path without following a link in any component, then works on
 * entries named relative to it: asks their kind, creates or removes files, and looks for hard
 * links that lead out of the tree. `hold_folder` comes first; the other calls take the
 * `HeldFolder` it returns, which owns the open handles until it is closed, destroyed or moved
 * from. Windows keeps one handle for each component and builds full paths from the stored path,
 * while POSIX keeps a single descriptor of the last folder and resolves names against it. Names
 * from callers pass `plain_name` before the system sees them.
 */
#include "platform/fs/held_folder.h"

#include "platform/fs/entry_kind.h"

#include <map>
#include <system_error>
#include <utility>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif
#endif

namespace zephlin::fs {

// The way in for the free functions here to the private members of `HeldFolder`. The handles come
// back by reference, so what `hold_folder` pushes is owned by the folder at once and is closed by
// its destructor, also on an early return.
struct HeldFolderAccess {
    static std::vector<std::intptr_t>& handles(HeldFolder& folder) { return folder.handles_; }
    static const std::vector<std::intptr_t>& handles(const HeldFolder& folder) { return folder.handles_; }
    static void set_path(HeldFolder& folder, std::filesystem::path path) { folder.path_ = std::move(path); }
};

namespace {

// Accepts a single path component. A separator would let one name reach several levels, and a NUL
// would cut the name short at `c_str()`, so that "a\0b" would act on "a". The backslash is refused
// on POSIX too, which keeps the accepted names the same on both platforms.
bool plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\0' || c == '\\') return false;
    return true;
}

// Checks the whole list before the caller opens anything. An empty list passes and stands for the
// held folder itself.
std::expected<void, std::string> check_names(std::span<const std::string> names) {
    for (const auto& name : names)
        if (!plain_name(name)) return std::unexpected("not a plain name: " + name);
    return {};
}

}  // namespace

// `std::exchange` leaves the source with an empty list, so its destructor closes nothing and no
// handle is closed twice.
HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : path_(std::move(other.path_)), handles_(std::exchange(other.handles_, {})) {}

// The handles held so far are closed first, since overwriting the list would leak them. Without
// the self check, assigning a folder to itself would close its own handles.
HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handles_ = std::exchange(other.handles_, {});
    }
    return *this;
}

HeldFolder::~HeldFolder() { close(); }

#ifdef _WIN32

namespace {

std::string windows_error_text(DWORD code) {
    return os_error_text(std::error_code(static_cast<int>(code), std::system_category()));
}

// Going through `std::u8string` makes the path read the bytes as UTF-8; on Windows a plain `char`
// string would be read in the system's code page.
std::wstring wide_name(std::string_view name) {
    const auto u8 = std::filesystem::path(std::u8string(name.begin(), name.end()));
    return u8.wstring();
}

// One component opened for its attributes, without delete sharing so it stays where it is while
// the handle lives, a reparse point opened as itself.
HANDLE open_pinned(const std::filesystem::path& path) {
    // `CreateFileW` opens a folder only with `FILE_FLAG_BACKUP_SEMANTICS`. Asking for attributes
    // alone is enough for `kind_of_handle`.
    return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The reparse test comes before the directory test because a junction or folder link carries both
// attributes and must count as a link.
BeneathKind kind_of_handle(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) return BeneathKind::other;
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return BeneathKind::link;
    if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return BeneathKind::directory;
    return BeneathKind::file;
}

// Codes that mean nothing can be there. A name the system cannot represent (`ERROR_INVALID_NAME`)
// counts as missing rather than as a failure.
bool missing_code(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
           code == ERROR_DIRECTORY;
}

// Collects the handles of one `pin_below` walk, so that they stay open until `kind_beneath`
// returns and are closed on every way out.
struct Pinned {
    std::vector<HANDLE> handles;
    ~Pinned() {
        for (HANDLE handle : handles) ::CloseHandle(handle);
    }
};

// Opens and pins each name below `base`; the kind of the last (or `link`/`missing` on the way).
std::expected<BeneathKind, std::string> pin_below(const std::filesystem::path& base, std::span<const std::string> names,
                                                  Pinned& pinned) {
    auto at = base;
    for (std::size_t i = 0; i < names.size(); ++i) {
        at /= wide_name(names[i]);
        HANDLE handle = open_pinned(at);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD code = ::GetLastError();
            if (missing_code(code)) return BeneathKind::missing;
            return std::unexpected(windows_error_text(code));
        }
        pinned.handles.push_back(handle);
        const auto kind = kind_of_handle(handle);
        // Only the last name reports its own kind. For a, b, c where b is a regular file the
        // answer is `missing`, since nothing can lie beneath a file; for a, b it is `file`. A link
        // on the way ends the walk as `link`, so nothing behind it is opened.
        if (i + 1 == names.size()) return kind;
        if (kind == BeneathKind::link) return BeneathKind::link;
        if (kind != BeneathKind::directory) return BeneathKind::missing;
    }
    // Reached only with no names, when the question is about `base` itself.
    return BeneathKind::directory;
}

}  // namespace

// Clearing the list makes a second call harmless, such as the destructor running after an explicit
// close.
void HeldFolder::close() {
    for (auto handle : handles_) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
    handles_.clear();
}

// Walks from the root downwards and keeps a handle for each component: `C:\a\b` gives two, for
// `C:\a` and `C:\a\b`. The root itself is not opened. On a failure the destructor of `held` closes
// those opened so far.
std::expected<HeldFolder, HoldFailure> hold_folder(const std::filesystem::path& absolute, Resolution) {
    if (!absolute.is_absolute()) return std::unexpected(HoldFailure{BeneathKind::other, "not an absolute path"});
    HeldFolder held;
    auto at = absolute.root_path();
    for (const auto& part : absolute.relative_path()) {
        // A trailing separator yields an empty last part, so such a path is refused here as well.
        if (part.empty() || part == "." || part == "..")
            return std::unexpected(HoldFailure{BeneathKind::other, "not a plain path"});
        at /= part;
        HANDLE handle = open_pinned(at);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD code = ::GetLastError();
            if (missing_code(code)) return std::unexpected(HoldFailure{BeneathKind::missing, {}});
            return std::unexpected(HoldFailure{BeneathKind::other, windows_error_text(code)});
        }
        HeldFolderAccess::handles(held).push_back(reinterpret_cast<std::intptr_t>(handle));
        const auto kind = kind_of_handle(handle);
        // Every component must be a real folder. Otherwise the failure carries the kind that was
        // found, with an empty text because no system call failed.
        if (kind != BeneathKind::directory) return std::unexpected(HoldFailure{kind, {}});
    }
    HeldFolderAccess::set_path(held, absolute);
    return held;
}

std::expected<BeneathKind, std::string> kind_beneath(const HeldFolder& folder, std::span<const std::string> names,
                                                     Resolution) {
    if (auto checked = check_names(names); !checked) return std::unexpected(checked.error());
    Pinned pinned;
    return pin_below(folder.path(), names, pinned);
}

std::expected<void, std::string> create_new_file(const HeldFolder& folder, std::string_view name,
                                                 std::string_view bytes) {
    if (!plain_name(name)) return std::unexpected("not a plain name: " + std::string(name));
    const auto path = folder.path() / wide_name(name);
    // `CREATE_NEW` fails when the name is taken, so an existing file is neither opened nor
    // truncated. That return comes before the cleanup below, which therefore deletes only a file
    // made by this call.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(windows_error_text(::GetLastError()));
    DWORD written = 0;
    const bool ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
    // Read before `CloseHandle`, which may replace the last error.
    const DWORD code = ok ? 0 : ::GetLastError();
    ::CloseHandle(file);
    // The deletion has to follow `CloseHandle`: the file was opened with no sharing, so it could
    // not be deleted while the handle was open.
    if (!ok) {
        ::DeleteFileW(path.c_str());
        return std::unexpected(windows_error_text(code));
    }
    return {};
}

std::expected<void, std::string> remove_entry(const HeldFolder& folder, std::string_view name) {
    if (!plain_name(name)) return std::unexpected("not a plain name: " + std::string(name));
    const auto path = folder.path() / wide_name(name);
    if (::DeleteFileW(path.c_str())) return {};
    const DWORD code = ::GetLastError();
    // An entry that is already gone counts as removed, so the call can be repeated.
    if (missing_code(code)) return {};
    return std::unexpected(windows_error_text(code));
}

namespace {

// Tells two names of one file from two files: names with the same volume and index are hard links
// to the same data. The ordering is what `std::map` needs for its key.
struct FileIdentity {
    DWORD volume;
    std::uint64_t index;
    auto operator<=>(const FileIdentity&) const = default;
};

// `links` is the count the file system reports for the file, `seen` the number of its names met
// during the walk, and `first_name` the first of those, relative to the walked folder.
struct LinkedFile {
    std::uint32_t links = 0;
    std::uint32_t seen = 0;
    std::string first_name;
};

std::string utf8_of(const std::filesystem::path& path) {
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// Recurses through the tree and records files with more than one link. `relative` is empty at the
// top and grows with "/", so a file x in folder a is shown as "a/x".
std::expected<void, std::string> walk_links(const std::filesystem::path& folder, const std::string& relative,
                                            std::map<FileIdentity, LinkedFile>& linked) {
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                       nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        // A search that matches nothing is an empty folder, not a failure.
        if (code == ERROR_FILE_NOT_FOUND) return {};
        return std::unexpected(windows_error_text(code));
    }
    std::expected<void, std::string> result;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        // Links are not entered, which keeps the walk inside the tree and free of cycles.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
        const auto path = folder / name;
        const auto shown = relative.empty() ? utf8_of(name) : relative + "/" + utf8_of(name);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            result = walk_links(path, shown, linked);
            // Leaves by `break` rather than `return`, so that the search handle is still closed
            // below.
            if (!result) break;
            continue;
        }
        HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) continue;
        BY_HANDLE_FILE_INFORMATION info{};
        const bool known = ::GetFileInformationByHandle(file, &info);
        ::CloseHandle(file);
        if (!known || info.nNumberOfLinks <= 1) continue;
        // The 64-bit index is put together from two halves: high 1 and low 5 give 4294967301.
        auto& entry = linked[FileIdentity{info.dwVolumeSerialNumber,
                                          (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow}];
        entry.links = info.nNumberOfLinks;
        if (entry.seen++ == 0) entry.first_name = shown;
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return result;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> file_linked_from_outside(const HeldFolder& folder) {
    std::map<FileIdentity, LinkedFile> linked;
    if (auto walked = walk_links(folder.path(), {}, linked); !walked) return std::unexpected(walked.error());
    // A file with 3 links of which 2 were met has a third name somewhere the walk did not meet it,
    // and is reported by its first name; with 3 of 3 it passes. When several qualify, the one with
    // the lowest identity in the map is returned.
    for (const auto& [identity, file] : linked)
        if (file.seen < file.links) return file.first_name;
    return std::nullopt;
}

#else

namespace {

std::string errno_os_text(int code) { return os_error_text(std::error_code(code, std::generic_category())); }

// Relies on a POSIX folder holding exactly one descriptor. The folder must still be held: after a
// close or a move the list is empty and `front()` is not allowed.
int folder_fd(const HeldFolder& folder) { return static_cast<int>(HeldFolderAccess::handles(folder).front()); }

// Owns one descriptor; -1 means none. `release` hands it over and leaves -1 behind, so the
// destructor does not close it again.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

BeneathKind kind_of_mode(mode_t mode) {
    if (S_ISLNK(mode)) return BeneathKind::link;
    if (S_ISDIR(mode)) return BeneathKind::directory;
    if (S_ISREG(mode)) return BeneathKind::file;
    return BeneathKind::other;
}

// What the entry `name` of the folder `dir` is, not followed; `missing` when there is none.
std::expected<BeneathKind, std::string> entry_at(int dir, const char* name) {
    struct stat info {};
    if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0) return kind_of_mode(info.st_mode);
    const int code = errno;
    // `ENOTDIR` means that `dir` is not a folder, so nothing can be beneath it.
    if (code == ENOENT || code == ENOTDIR) return BeneathKind::missing;
    return std::unexpected(errno_os_text(code));
}

#ifdef O_PATH
// `O_PATH` needs no read permission on the folder itself, so a walk can pass through folders that
// may be searched but not listed.
constexpr int search_only = O_PATH;
#else
// Without `O_PATH`, each folder on the way must also be readable.
constexpr int search_only = O_RDONLY;
#endif

// Opens the folder `name` of `dir`, never through a link; a failure says what stood there instead.
std::expected<int, HoldFailure> open_folder_step(int dir, const char* name, int access) {
    const int fd = ::openat(dir, name, access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    // Saved first, because `entry_at` makes a system call that may overwrite `errno`.
    const int code = errno;
    auto kind = entry_at(dir, name);
    if (!kind) return std::unexpected(HoldFailure{BeneathKind::other, kind.error()});
    // The name is a folder after all, so the open failed for another reason, such as permissions,
    // and the system's text for that is passed on.
    if (*kind == BeneathKind::directory) return std::unexpected(HoldFailure{BeneathKind::other, errno_os_text(code)});
    return std::unexpected(HoldFailure{*kind, {}});
}

#if defined(__linux__)
// `openat2`, or nothing when this kernel (or a filter in front of it) does not offer it.
std::optional<std::expected<int, int>> open_resolved(int dir, const std::string& path, int flags,
                                                     std::uint64_t resolve) {
    // Zeroed as a whole, since the kernel rejects set bits and fields it does not know.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
    how.resolve = resolve;
    const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return std::expected<int, int>(static_cast<int>(fd));
    const int code = errno;
    // Two layers of result: an empty optional tells the caller to walk step by step instead, while
    // an inner error is a real answer about the path.
    if (code == ENOSYS || code == EPERM || code == E2BIG || code == EINVAL) return std::nullopt;
    return std::expected<int, int>(std::unexpected(code));
}
#endif

// Opens one component at a time, each relative to the folder before it. The next folder is opened
// before the previous one is closed. The last is opened with `O_RDONLY` and not `search_only`,
// because it becomes the held descriptor. For "/" alone the loop does not run and the root is
// returned.
std::expected<int, HoldFailure> hold_stepwise(const std::filesystem::path& absolute) {
    Descriptor at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.fd < 0) return std::unexpected(HoldFailure{BeneathKind::other, errno_os_text(errno)});
    std::vector<std::string> parts;
    for (const auto& part : absolute.relative_path()) parts.push_back(part.string());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        auto next = open_folder_step(at.fd, parts[i].c_str(), last ? O_RDONLY : search_only);
        if (!next) return std::unexpected(next.error());
        ::close(at.release());
        at.fd = *next;
    }
    return at.release();
}

std::expected<BeneathKind, std::string> kind_stepwise(int root, std::span<const std::string> names) {
    if (names.empty()) return BeneathKind::directory;
    // Works on a duplicate, because the loop closes each folder it leaves and the root descriptor
    // belongs to the `HeldFolder`.
    Descriptor at(::dup(root));
    if (at.fd < 0) return std::unexpected(errno_os_text(errno));
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        auto next = open_folder_step(at.fd, names[i].c_str(), search_only);
        if (!next) {
            // Sorts out a step that failed: a link is reported as such, a system error (`other`
            // with a text) is passed on, and whatever else stood there, such as a regular file,
            // means the full path is missing.
            if (next.error().found == BeneathKind::link) return BeneathKind::link;
            if (next.error().found == BeneathKind::other && !next.error().text.empty())
                return std::unexpected(next.error().text);
            return BeneathKind::missing;
        }
        ::close(at.release());
        at.fd = *next;
    }
    return entry_at(at.fd, names.back().c_str());
}

struct FileIdentity {
    dev_t device;
    ino_t inode;
    auto operator<=>(const FileIdentity&) const = default;
};

struct LinkedFile {
    nlink_t links = 0;
    nlink_t seen = 0;
    std::string first_name;
};

// Takes ownership of `dir_fd`. `fdopendir` takes it over and `closedir` closes it; only when
// `fdopendir` fails is it closed by hand.
std::expected<void, std::string> walk_links(int dir_fd, dev_t device, const std::string& relative,
                                            std::map<FileIdentity, LinkedFile>& linked) {
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        const int code = errno;
        ::close(dir_fd);
        return std::unexpected(errno_os_text(code));
    }
    std::expected<void, std::string> result;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Hard links cannot cross file systems, so entries of another mounted device are left out.
        if (info.st_dev != device) continue;
        const auto shown = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
        if (S_ISDIR(info.st_mode)) {
            const int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) continue;
            result = walk_links(child, device, shown, linked);
            // The `break` lets `closedir` run before the error is returned.
            if (!result) break;
            continue;
        }
        if (!S_ISREG(info.st_mode) || info.st_nlink <= 1) continue;
        auto& file = linked[FileIdentity{info.st_dev, info.st_ino}];
        file.links = info.st_nlink;
        // The increment happens for every name met, but only the first one sets the name to show.
        if (file.seen++ == 0) file.first_name = shown;
    }
    ::closedir(dir);
    return result;
}

}  // namespace

void HeldFolder::close() {
    for (auto fd : handles_) ::close(static_cast<int>(fd));
    handles_.clear();
}

std::expected<HeldFolder, HoldFailure> hold_folder(const std::filesystem::path& absolute, Resolution resolution) {
    if (!absolute.is_absolute()) return std::unexpected(HoldFailure{BeneathKind::other, "not an absolute path"});
    for (const auto& part : absolute.relative_path())
        if (part == "." || part == "..") return std::unexpected(HoldFailure{BeneathKind::other, "not a plain path"});
    // A placeholder error; one of the branches below replaces it before it is read.
    std::expected<int, HoldFailure> fd = std::unexpected(HoldFailure{});
    bool done = false;
#if defined(__linux__)
    if (resolution == Resolution::best) {
        if (auto opened = open_resolved(AT_FDCWD, absolute.string(), O_RDONLY | O_DIRECTORY, RESOLVE_NO_SYMLINKS)) {
            done = true;
            if (*opened) {
                fd = **opened;
            } else if (opened->error() == ELOOP) {
                fd = std::unexpected(HoldFailure{BeneathKind::link, {}});
            } else {
                // Which component stood in the way and what it is, asked again step by step.
                fd = hold_stepwise(absolute);
            }
        }
    }
#else
    (void)resolution;
#endif
    // Reached when stepwise resolution was asked for, when `openat2` is not offered, or on a
    // system other than Linux.
    if (!done) fd = hold_stepwise(absolute);
    if (!fd) return std::unexpected(fd.error());
    HeldFolder held;
    HeldFolderAccess::handles(held).push_back(*fd);
    HeldFolderAccess::set_path(held, absolute);
    return held;
}

std::expected<BeneathKind, std::string> kind_beneath(const HeldFolder& folder, std::span<const std::string> names,
                                                     Resolution resolution) {
    if (auto checked = check_names(names); !checked) return std::unexpected(checked.error());
    if (names.empty()) return BeneathKind::directory;
#if defined(__linux__)
    if (resolution == Resolution::best) {
        std::string joined;
        // Gives "a/b" for the names a and b. As each name was checked, the only separators are the
        // ones added here.
        for (const auto& name : names) joined += (joined.empty() ? "" : "/") + name;
        // `O_PATH` with `O_NOFOLLOW` opens a link in the last place as itself, so `fstat` below
        // reports it as `link`; a link earlier in the path fails with `ELOOP`. `O_PATH` also needs
        // no read permission on the entry.
        if (auto opened = open_resolved(folder_fd(folder), joined, O_PATH | O_NOFOLLOW,
                                        RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS)) {
            if (!*opened) {
                const int code = opened->error();
                // `EXDEV` is the kernel's answer when resolution would leave the held folder; it
                // is reported like a link.
                if (code == ELOOP || code == EXDEV) return BeneathKind::link;
                if (code == ENOENT || code == ENOTDIR) return BeneathKind::missing;
                return std::unexpected(errno_os_text(code));
            }
            Descriptor place(**opened);
            struct stat info {};
            if (::fstat(place.fd, &info) != 0) return std::unexpected(errno_os_text(errno));
            return kind_of_mode(info.st_mode);
        }
    }
#else
    (void)resolution;
#endif
    return kind_stepwise(folder_fd(folder), names);
}

std::expected<void, std::string> create_new_file(const HeldFolder& folder, std::string_view name,
                                                 std::string_view bytes) {
    if (!plain_name(name)) return std::unexpected("not a plain name: " + std::string(name));
    const std::string owned(name);
    // `O_EXCL` refuses a name that exists, even as a dangling link. The mode 0600 keeps other
    // users out while the content is incomplete.
    Descriptor file(::openat(folder_fd(folder), owned.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
    if (file.fd < 0) return std::unexpected(errno_os_text(errno));
    // Used only once the file has been created here, so the unlink does not touch a file that was
    // there before. `code` is taken by value before `unlinkat` can change `errno`.
    auto failed = [&](int code) -> std::expected<void, std::string> {
        ::unlinkat(folder_fd(folder), owned.c_str(), 0);
        return std::unexpected(errno_os_text(code));
    };
    // `write` may take fewer bytes than offered: with 10 bytes and a first write of 4, the next
    // one starts at 4 and offers 6. Empty content skips the loop and leaves an empty file.
    for (std::size_t at = 0; at < bytes.size();) {
        const auto wrote = ::write(file.fd, bytes.data() + at, bytes.size() - at);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        at += static_cast<std::size_t>(wrote);
    }
    // Opens the finished file for reading by others. `fchmod` sets exactly 0644, whatever the
    // umask.
    if (::fchmod(file.fd, 0644) != 0) return failed(errno);
    return {};
}

std::expected<void, std::string> remove_entry(const HeldFolder& folder, std::string_view name) {
    if (!plain_name(name)) return std::unexpected("not a plain name: " + std::string(name));
    const std::string owned(name);
    // With flags 0 a folder is not removed, and a link is removed itself rather than its target.
    // `ENOENT` counts as success.
    if (::unlinkat(folder_fd(folder), owned.c_str(), 0) == 0 || errno == ENOENT) return {};
    return std::unexpected(errno_os_text(errno));
}

std::expected<std::optional<std::string>, std::string> file_linked_from_outside(const HeldFolder& folder) {
    struct stat root {};
    if (::fstat(folder_fd(folder), &root) != 0) return std::unexpected(errno_os_text(errno));
    // Opening "." gives the walk its own read position and a descriptor that `closedir` may close.
    // A `dup` would share the position with the held descriptor, and a second walk would start
    // where the first one ended.
    const int walked_fd = ::openat(folder_fd(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (walked_fd < 0) return std::unexpected(errno_os_text(errno));
    std::map<FileIdentity, LinkedFile> linked;
    if (auto walked = walk_links(walked_fd, root.st_dev, {}, linked); !walked) return std::unexpected(walked.error());
    for (const auto& [identity, file] : linked)
        if (file.seen < file.links) return file.first_name;
    return std::nullopt;
}

#endif

}  // namespace zephlin::fs
