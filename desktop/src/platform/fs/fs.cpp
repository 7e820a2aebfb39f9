#include "platform/fs/fs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <aclapi.h>
#include <vector>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace zephlin::fs {
namespace {

// The longest file name the file systems we write to take (bytes on POSIX, UTF-16 units on Windows).
constexpr std::size_t max_file_name_length = 255;

std::string errno_text(int code) { return std::generic_category().message(code); }

std::uint64_t random_u64() {
    // Seeded from the system once per thread; the name only has to be unlikely to collide.
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return generator();
}

#ifdef _WIN32

std::string error_text(DWORD code) { return std::system_category().message(static_cast<int>(code)); }
std::string last_error_text() { return error_text(::GetLastError()); }

// The form the Win32 file calls take: an absolute path of MAX_PATH characters or more gets the
// `\\?\` prefix (`\\?\UNC\` for a share), which lifts the limit but also turns off the system's
// own clean-up of the text, so it is made normal here first.
std::wstring system_path(const std::filesystem::path& path) {
    std::wstring text = path.wstring();
    if (text.size() < MAX_PATH || !path.is_absolute() || text.starts_with(L"\\\\?\\")) return text;
    text = path.lexically_normal().make_preferred().wstring();
    if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
    return L"\\\\?\\" + text;
}

// The one access rule of a private folder: the current user, full control, inherited by files and
// folders made inside it.
class UserOnlyAcl {
public:
    static std::expected<UserOnlyAcl, std::string> make() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::unexpected(last_error_text());
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        UserOnlyAcl acl;
        acl.user_.resize(size);
        const BOOL read = ::GetTokenInformation(token, TokenUser, acl.user_.data(), size, &size);
        const DWORD code = ::GetLastError();
        ::CloseHandle(token);
        if (!read) return std::unexpected(error_text(code));
        PSID sid = reinterpret_cast<TOKEN_USER*>(acl.user_.data())->User.Sid;
        const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
        acl.acl_.resize(acl_size);
        auto* list = reinterpret_cast<PACL>(acl.acl_.data());
        if (!::InitializeAcl(list, acl_size, ACL_REVISION) ||
            !::AddAccessAllowedAceEx(list, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, sid)) {
            return std::unexpected(last_error_text());
        }
        return acl;
    }

    PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }

private:
    UserOnlyAcl() = default;
    std::vector<unsigned char> user_;  // TOKEN_USER, which the rule's SID points into
    std::vector<unsigned char> acl_;
};

// Replaces the folder's access rules by the user-only one and stops inheriting the parent's.
std::expected<void, std::string> apply_user_only(const std::filesystem::path& path, UserOnlyAcl& acl) {
    std::wstring name = system_path(path);
    const DWORD code = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                               nullptr, nullptr, acl.acl(), nullptr);
    if (code != ERROR_SUCCESS) return std::unexpected(error_text(code));
    return {};
}

// Writes `bytes` into a new file at `temp` (which must not exist), flushes it to the disk and moves it
// over `target`. Removes the temporary file again on any failure after creating it. The file is
// opened without delete sharing and renamed through its own handle, so while it is written no one
// else can remove it: that is what tells a live temporary file from a stale one.
std::expected<void, std::string> write_and_replace(const std::filesystem::path& temp,
                                                   const std::filesystem::path& target,
                                                   std::string_view bytes, const WriteOptions& options,
                                                   bool* /*lost*/) {
    const std::wstring temp_name = system_path(temp);
    HANDLE file = ::CreateFileW(temp_name.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
    auto fail = [&](std::string why) -> std::expected<void, std::string> {
        ::CloseHandle(file);
        ::DeleteFileW(temp_name.c_str());
        return std::unexpected(std::move(why));
    };
    std::string_view rest = bytes;
    while (!rest.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, rest.data(), chunk, &written, nullptr)) return fail(last_error_text());
        rest.remove_prefix(written);
    }
    if (!::FlushFileBuffers(file)) return fail(last_error_text());
    if (options.before_rename_for_testing) options.before_rename_for_testing(temp);

    const std::wstring target_name = system_path(target);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + (target_name.size() + 1) * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target_name.size() * sizeof(wchar_t));
    std::copy(target_name.begin(), target_name.end(), rename->FileName);
    rename->FileName[target_name.size()] = L'\0';
    if (!::SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())))
        return fail(last_error_text());
    ::FlushFileBuffers(file);
    ::CloseHandle(file);
    return {};
}

// A file of our temporary name that no writer holds open any more; a live writer's file refuses
// deletion (no delete sharing). Folders and links are never ours.
void remove_if_stale(const std::filesystem::path& candidate) {
    const std::wstring name = system_path(candidate);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return;
    ::DeleteFileW(name.c_str());
}

void remove_leftover(const std::filesystem::path& temp) { ::DeleteFileW(system_path(temp).c_str()); }

#else

std::expected<void, std::string> write_and_replace(const std::filesystem::path& temp,
                                                   const std::filesystem::path& target,
                                                   std::string_view bytes, const WriteOptions& options, bool* lost) {
    // O_EXCL: never write into something that was already there (a link, another writer's file).
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.private_permissions ? 0600 : 0666);
    if (fd < 0) return std::unexpected(errno_text(errno));
    auto fail = [&](int code, bool close) -> std::expected<void, std::string> {
        if (close) ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(errno_text(code));
    };
    // The lock, held until the rename is done, is what tells a live temporary file from one a killed
    // writer left. A clean-up may have taken the file between its creation and the lock; then the
    // name is no longer ours and the caller starts again under another one.
    if (::flock(fd, LOCK_EX) != 0) return fail(errno, true);
    struct stat mine {};
    struct stat named {};
    if (::fstat(fd, &mine) != 0) return fail(errno, true);
    if (::lstat(temp.c_str(), &named) != 0 || named.st_ino != mine.st_ino || named.st_dev != mine.st_dev) {
        ::close(fd);
        if (lost) *lost = true;
        return std::unexpected(errno_text(ENOENT));
    }

    if (options.private_permissions) {
        // The umask can only narrow 0600, but say it outright.
        if (::fchmod(fd, 0600) != 0) return fail(errno, true);
    } else {
        // Keep the replaced file's bits, so rewriting a file the user made private keeps it private.
        // A link at the target is replaced, not followed, so its target's bits are not copied.
        struct stat old {};
        if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
            if (::fchmod(fd, old.st_mode & 07777) != 0) return fail(errno, true);
        }
    }

    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(errno, true);
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd) != 0) return fail(errno, true);
    if (options.before_rename_for_testing) options.before_rename_for_testing(temp);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno, true);
    // The bytes are synced; closing gives nothing more to report.
    ::close(fd);

    // Make the rename itself durable; a folder that cannot be synced does not undo the write.
    auto folder = target.parent_path();
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

// A file of our temporary name whose writer is gone: no lock is held on it. Folders and links are
// never ours and stay.
void remove_if_stale(const std::filesystem::path& candidate) {
    const int fd = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(candidate.c_str(), &named) == 0 && named.st_ino == opened.st_ino && named.st_dev == opened.st_dev) {
        ::unlink(candidate.c_str());
    }
    ::close(fd);
}

void remove_leftover(const std::filesystem::path& temp) { ::unlink(temp.c_str()); }

#endif

// Checks the target and prepares its folder; gives the folder.
std::expected<std::filesystem::path, std::string> prepare_folder(const std::filesystem::path& path,
                                                                 const WriteOptions& options) {
    if (!path.has_filename()) return std::unexpected("path names no file");
    auto folder = path.parent_path();
    if (folder.empty()) return std::unexpected("missing parent directory");
    if (options.create_parents) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected(ec.message());
    }
    return folder;
}

}  // namespace

std::filesystem::path temp_file_name(std::string_view prefix, const std::filesystem::path& target_name,
                                     std::uint64_t number) {
    using String = std::filesystem::path::string_type;
    const String head = std::filesystem::path(std::string(prefix)).native();
    const String tail = std::filesystem::path(fmt::format("-{:016x}.tmp", number)).native();
    String name = head + target_name.native() + tail;
    if (name.size() > max_file_name_length) {
        // Too long to carry the whole name: a digest of it (FNV-1a) stands in, still one per target.
        std::uint64_t digest = 0xcbf29ce484222325ULL;
        for (auto unit : target_name.native()) {
            digest ^= static_cast<std::uint64_t>(unit);
            digest *= 0x100000001b3ULL;
        }
        name = head + std::filesystem::path(fmt::format("~{:016x}", digest)).native() + tail;
    }
    return std::filesystem::path(std::move(name));
}

void remove_stale_temp_files(const std::filesystem::path& path, std::string_view prefix) {
    using String = std::filesystem::path::string_type;
    // Every temporary name of this target differs only in its 16 hex digits.
    const String sample = temp_file_name(prefix, path.filename(), 0).native();
    const auto digits_at = sample.size() - 20;
    std::error_code error;
    std::filesystem::directory_iterator entries(path.parent_path(), error);
    if (error) return;
    for (const auto& entry : entries) {
        const String name = entry.path().filename().native();
        if (name.size() != sample.size() || name.compare(0, digits_at, sample, 0, digits_at) != 0 ||
            name.compare(digits_at + 16, String::npos, sample, digits_at + 16, String::npos) != 0) {
            continue;
        }
        const bool hex = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(digits_at),
                                     name.begin() + static_cast<std::ptrdiff_t>(digits_at + 16),
                                     [](auto c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
        if (hex) remove_if_stale(entry.path());
    }
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   const WriteOptions& options) {
    if (options.temp_prefix.find_first_of("/\\") != std::string::npos) {
        return std::unexpected("temporary prefix holds a path separator");
    }
    auto folder = prepare_folder(path, options);
    if (!folder) return std::unexpected(folder.error());
    // What a writer killed before its rename left of this target goes first.
    remove_stale_temp_files(path, options.temp_prefix);
    // Another writer's clean-up can take a new file in the moment before it is locked; on a busy
    // machine with several writers of one target that happened three times in a row.
    std::expected<void, std::string> result;
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::uint64_t number = options.temp_number_for_testing.value_or(random_u64());
        bool lost = false;
        result = write_and_replace(*folder / temp_file_name(options.temp_prefix, path.filename(), number), path, bytes,
                                   options, &lost);
        if (!lost) break;
    }
    return result;
}

std::expected<void, std::string> write_file_via_sibling(const std::filesystem::path& path, std::string_view bytes,
                                                        std::string_view suffix, const WriteOptions& options) {
    if (suffix.empty() || suffix.find_first_of("/\\") != std::string_view::npos) {
        return std::unexpected("unusable temporary suffix");
    }
    auto folder = prepare_folder(path, options);
    if (!folder) return std::unexpected(folder.error());
    auto temp = *folder / (path.filename().native() + std::filesystem::path(std::string(suffix)).native());
    // A leftover of an interrupted write is ours to replace; removing it (rather than truncating it)
    // means a link planted at that name is never followed. A folder there stays and fails the write.
    remove_leftover(temp);
    return write_and_replace(temp, path, bytes, options, nullptr);
}

std::expected<std::string, ReadError> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) {
        if (status.type() == std::filesystem::file_type::not_found ||
            ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
            return std::unexpected(ReadError{ReadErrorKind::not_found, errno_text(ENOENT)});
        }
        return std::unexpected(ReadError{ReadErrorKind::other, ec.message()});
    }
    if (std::filesystem::is_directory(status)) {
        return std::unexpected(ReadError{ReadErrorKind::other, errno_text(EISDIR)});
    }

#ifdef _WIN32
    int fd = ::_wopen(system_path(path).c_str(), _O_RDONLY | _O_BINARY);
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    if (fd < 0) {
        int code = errno;
        auto kind = code == ENOENT ? ReadErrorKind::not_found : ReadErrorKind::other;
        return std::unexpected(ReadError{kind, errno_text(code)});
    }

    std::string out;
    char buffer[64 * 1024];
    for (;;) {
#ifdef _WIN32
        int got = ::_read(fd, buffer, sizeof buffer);
#else
        ssize_t got = ::read(fd, buffer, sizeof buffer);
#endif
        if (got < 0) {
            if (errno == EINTR) continue;
            int code = errno;
#ifdef _WIN32
            ::_close(fd);
#else
            ::close(fd);
#endif
            return std::unexpected(ReadError{ReadErrorKind::other, errno_text(code)});
        }
        if (got == 0) break;
        if (out.size() + static_cast<std::size_t>(got) > max_bytes) {
#ifdef _WIN32
            ::_close(fd);
#else
            ::close(fd);
#endif
            return std::unexpected(
                ReadError{ReadErrorKind::too_large, fmt::format("file larger than {} bytes", max_bytes)});
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
#ifdef _WIN32
    ::_close(fd);
#else
    ::close(fd);
#endif
    return out;
}

std::expected<void, std::string> create_private_dir(const std::filesystem::path& path) {
    std::error_code ec;
    auto parent = path.parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(ec.message());
    }
#ifdef _WIN32
    auto acl = UserOnlyAcl::make();
    if (!acl) return std::unexpected(acl.error());
    SECURITY_DESCRIPTOR descriptor;
    if (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl->acl(), FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return std::unexpected(last_error_text());
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
    if (::CreateDirectoryW(system_path(path).c_str(), &attributes)) return {};
    if (const DWORD code = ::GetLastError(); code != ERROR_ALREADY_EXISTS) return std::unexpected(error_text(code));
    if (!std::filesystem::is_directory(path, ec)) return std::unexpected(errno_text(ENOTDIR));
    return apply_user_only(path, *acl);
#else
    // Created as 0700 at once, so there is no moment in which others could open it.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
    if (!std::filesystem::is_directory(path, ec)) return std::unexpected(errno_text(ENOTDIR));
    return restrict_to_user(path);
#endif
}

std::expected<void, std::string> restrict_to_user(const std::filesystem::path& path) {
#ifdef _WIN32
    auto acl = UserOnlyAcl::make();
    if (!acl) return std::unexpected(acl.error());
    return apply_user_only(path, *acl);
#else
    if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
    return {};
#endif
}

std::expected<std::filesystem::path, std::string> running_program_path() {
#if defined(_WIN32)
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::unexpected(fmt::format("the program's path is unknown (os error {})", ::GetLastError()));
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        // Cut short: the path is longer than the buffer.
        if (buffer.size() >= 32768) return std::unexpected("the program's path is too long");
        buffer.resize(buffer.size() * 2);
    }
#elif defined(__APPLE__)
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::unexpected("the program's path is unknown");
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    std::error_code error;
    auto resolved = std::filesystem::canonical(buffer, error);
    if (error) return std::unexpected(error.message());
    return resolved;
#else
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(fmt::format("{} (os error {})", error.message(), error.value()));
    return path;
#endif
}

// ---- kept files ------------------------------------------------------------------------------------

namespace {

#ifndef _WIN32
// Locks the kept name just made, so that another save's clean-up leaves it; -1 when a clean-up
// took it first (the name no longer leads to the locked file), and the caller tries a new name.
int lock_kept_name(const std::filesystem::path& aside) {
    const int fd = ::open(aside.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat opened {};
    struct stat named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && ::lstat(aside.c_str(), &named) == 0 &&
        named.st_ino == opened.st_ino && named.st_dev == opened.st_dev)
        return fd;
    ::close(fd);
    return -1;
}
#endif

void release_kept_lock(int& lock) {
#ifndef _WIN32
    if (lock >= 0) ::close(lock);
#endif
    lock = -1;
}

}  // namespace

KeptFile::KeptFile(KeptFile&& other) noexcept
    : path_(std::move(other.path_)),
      kept_(std::move(other.kept_)),
      active_(std::exchange(other.active_, false)),
      lock_(std::exchange(other.lock_, -1)) {}

KeptFile& KeptFile::operator=(KeptFile&& other) noexcept {
    if (this != &other) {
        drop();
        path_ = std::move(other.path_);
        kept_ = std::move(other.kept_);
        active_ = std::exchange(other.active_, false);
        lock_ = std::exchange(other.lock_, -1);
    }
    return *this;
}

KeptFile::~KeptFile() {
    drop();
    release_kept_lock(lock_);
}

std::expected<KeptFile, std::string> keep_file(const std::filesystem::path& path) {
    KeptFile kept;
    kept.path_ = path;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    if (!std::filesystem::exists(status)) {
        kept.active_ = true;
        return kept;
    }
    if (std::filesystem::is_directory(status)) return std::unexpected(errno_text(EISDIR));
#ifndef _WIN32
    // What a save that died left of this path.
    remove_stale_temp_files(path, kept_file_prefix);
#endif
    // Another save's clean-up can take a new name before it is locked: a few names are tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const auto aside = path.parent_path() / temp_file_name(kept_file_prefix, path.filename(), random_u64());
        std::filesystem::create_hard_link(path, aside, ec);
        if (ec) {
            ec.clear();
            std::filesystem::copy_file(path, aside, std::filesystem::copy_options::none, ec);
            if (ec) {
                std::error_code ignored;
                std::filesystem::remove(aside, ignored);
                return std::unexpected(ec.message());
            }
        }
#ifndef _WIN32
        kept.lock_ = lock_kept_name(aside);
        if (kept.lock_ < 0) continue;
#endif
        kept.kept_ = aside;
        kept.active_ = true;
        return kept;
    }
    return std::unexpected("another save kept taking the file's second name");
}

std::expected<void, std::string> KeptFile::put_back() {
    if (!active_) return {};
    active_ = false;
    std::error_code ec;
    if (kept_) {
        std::filesystem::rename(*kept_, path_, ec);
    } else {
        std::filesystem::remove(path_, ec);
    }
    release_kept_lock(lock_);
    if (ec) return std::unexpected(ec.message());
    return {};
}

void KeptFile::drop() {
    if (!active_) return;
    active_ = false;
    std::error_code ignored;
    if (kept_) std::filesystem::remove(*kept_, ignored);
    release_kept_lock(lock_);
}

}  // namespace zephlin::fs
