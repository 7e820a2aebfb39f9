/*
 * Takes an exclusive hold on a file by opening it, with one set of helpers for Windows and one for
 * POSIX behind the same signatures. `lock_file` calls `open_locked`, which waits out another
 * holder and returns either a raw handle or a `LockError`; the handle then moves into a
 * `LockedFile`. Closing that handle is what ends the lock, so `release` has no separate unlock
 * step. A path in `open_locked` that fails after the open closes the handle before it returns.
 */
#include "platform/fs/lock_file.h"

#include <system_error>
#include <thread>

#include "platform/fs/entry_kind.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zephlin::fs {
namespace {

// The deadline is checked before the sleep, not after it, so a wait can overrun by about one step:
// a failure at 199 ms of a 200 ms wait still sleeps and tries again near 224 ms.
constexpr auto retry_step = std::chrono::milliseconds(25);

std::unexpected<LockError> failure(LockFailure kind) { return std::unexpected(LockError{kind, {}}); }

#ifdef _WIN32

std::unexpected<LockError> system_failure(DWORD code) {
    return std::unexpected(
        LockError{LockFailure::system, os_error_text(std::error_code(static_cast<int>(code), std::system_category()))});
}

std::expected<std::intptr_t, LockError> open_locked(const std::filesystem::path& path,
                                                    std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD code = ::GetLastError();
            // The clock is read only after a failed open, so a deadline already in the past still
            // gives one attempt. Errors other than a sharing violation are not waited for.
            if (code == ERROR_SHARING_VIOLATION && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(retry_step);
                continue;
            }
            // A folder there cannot be opened as a file at all.
            if (code == ERROR_ACCESS_DENIED) {
                // Access denied can also be a plain permission problem, so the attributes decide.
                // `code` was saved earlier because this call may replace the last error.
                const DWORD attributes = ::GetFileAttributesW(path.c_str());
                if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                    return failure(LockFailure::not_a_file);
            }
            return system_failure(code);
        }
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof(tag))) {
            // Read before `CloseHandle`, which may set its own last error.
            const DWORD code = ::GetLastError();
            ::CloseHandle(handle);
            return system_failure(code);
        }
        const bool reparse = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        // Name surrogates are reparse points that stand for another path, such as symbolic links
        // and junctions. Other reparse tags drop to the `redirected` case below.
        if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || (reparse && IsReparseTagNameSurrogate(tag.ReparseTag))) {
            ::CloseHandle(handle);
            return failure(LockFailure::not_a_file);
        }
        if (reparse) {
            ::CloseHandle(handle);
            return failure(LockFailure::redirected);
        }
        return reinterpret_cast<std::intptr_t>(handle);
    }
}

void close_locked(std::intptr_t handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }

#else

std::unexpected<LockError> system_failure(int code) {
    return std::unexpected(LockError{LockFailure::system, os_error_text(std::error_code(code, std::generic_category()))});
}

std::expected<std::intptr_t, LockError> open_locked(const std::filesystem::path& path,
                                                    std::chrono::steady_clock::time_point deadline) {
    // A `flock` belongs to the open file description, so without `O_CLOEXEC` a program started
    // from here could inherit it and keep the lock alive after this process closes its own
    // descriptor.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int code = errno;
        // `O_NOFOLLOW` turns a link at the path into `ELOOP`; opening a folder for writing gives
        // `EISDIR`.
        if (code == ELOOP || code == EISDIR) return failure(LockFailure::not_a_file);
        return system_failure(code);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int code = errno;
        ::close(fd);
        return system_failure(code);
    }
    // FIFOs and devices can open without error. The check uses the descriptor, not the path, so it
    // judges the very file that gets locked.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return failure(LockFailure::not_a_file);
    }
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return static_cast<std::intptr_t>(fd);
        const int code = errno;
        // A signal interrupted the call, which says nothing about a holder, so it tries again at
        // once.
        if (code == EINTR) continue;
        if (code == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(retry_step);
            continue;
        }
        ::close(fd);
        // After a timeout `code` is still `EWOULDBLOCK`, so its text becomes the message.
        return system_failure(code);
    }
}

void close_locked(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

#endif

}  // namespace

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
    if (this != &other) {
        // The lock held so far must end before its handle is overwritten, or it could never be
        // closed. The self check above keeps a self-move from dropping the lock.
        release();
        handle_ = other.handle_;
        other.handle_ = invalid;
    }
    return *this;
}

void LockedFile::release() {
    if (handle_ == invalid) return;
    close_locked(handle_);
    // Marks the object empty, so a second call or the destructor does not close a handle number
    // that may since have been reused.
    handle_ = invalid;
}

std::expected<LockedFile, LockError> lock_file(const std::filesystem::path& path,
                                               std::chrono::steady_clock::time_point deadline) {
    auto handle = open_locked(path, deadline);
    if (!handle) return std::unexpected(std::move(handle.error()));
    return LockedFile(*handle);
}

}  // namespace zephlin::fs
