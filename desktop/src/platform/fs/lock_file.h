#pragma once
// A lock held by keeping one file open so that no one else can hold it at the same time, in this
// process or another.
//
// Windows: the file is opened without any sharing, so every other open of it fails with a sharing
// violation until this one is closed; a link or other reparse point at the path is opened as
// itself, never followed. POSIX: the file is opened without following a link (and without blocking,
// so a FIFO planted there cannot hang the open), then held with an exclusive `flock`. Missing files
// are created (0600 on POSIX). A lock taken by someone else is tried again every 25 ms until the
// deadline. The lock ends when the handle is released or destroyed, or the process ends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace zephlin::fs {

enum class LockFailure {
    not_a_file,  // a folder or a link where the lock file should be
    redirected,  // Windows: a file carrying a reparse point that is not a link
    system,      // the system's own error, or the deadline passed while someone else held it
};

struct LockError {
    LockFailure kind = LockFailure::system;
    std::string message;  // the system's text for `system`, empty otherwise
};

class LockedFile {
public:
    LockedFile() = default;
    explicit LockedFile(std::intptr_t handle) : handle_(handle) {}
    LockedFile(LockedFile&& other) noexcept : handle_(other.handle_) { other.handle_ = invalid; }
    LockedFile& operator=(LockedFile&& other) noexcept;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile() { release(); }

    bool held() const { return handle_ != invalid; }
    void release();

private:
    static constexpr std::intptr_t invalid = -1;
    std::intptr_t handle_ = invalid;
};

std::expected<LockedFile, LockError> lock_file(const std::filesystem::path& path,
                                               std::chrono::steady_clock::time_point deadline);

}  // namespace zephlin::fs
