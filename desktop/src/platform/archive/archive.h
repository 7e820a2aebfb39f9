#pragma once
// Reading gzip-compressed tar archives one entry at a time, on libarchive.
//
// Contract and limits:
// - Only gzip-compressed tar (ustar, pax and GNU forms) is read; plain, other-compressed or
//   non-tar input is refused when opened or at the first entry.
// - Entry paths are given exactly as stored (pax path records included), with no normalisation
//   at all: `../x`, `/etc/x`, `a//b` and `C:\x` come out as they are. Callers apply their own
//   safe-path rules before they touch the disk; this reader never writes anything.
// - Data is decompressed as entries are read and never held whole, except by `read_data`, which
//   stops at the caller's byte cap.
// - Damage is found where the deflate or tar structure breaks, or the stream ends early. The
//   gzip trailer's CRC-32 is not checked (libarchive skips it), so a download's integrity comes
//   from its transport or a digest, not from this reader.
// - An in-memory archive is read in place: the bytes must outlive the reader.
// - One reader is used by one thread at a time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct archive;

namespace zephlin::archive {

enum class EntryType { File, Folder, SymbolicLink, HardLink, Other };

struct Entry {
    std::string path;         // as stored in the archive
    EntryType type = EntryType::Other;
    std::uint64_t size = 0;   // data size from the header (0 for links and folders)
    std::uint32_t mode = 0;   // permission bits only (07777)
    std::string link_target;  // symbolic and hard links: the target as stored; empty otherwise
};

class TarGzReader {
public:
    // Opening reads the start of the stream; failures: "not a gzip stream", or libarchive's cause.
    static std::expected<TarGzReader, std::string> open_file(const std::filesystem::path& path);
    static std::expected<TarGzReader, std::string> open_memory(std::span<const std::uint8_t> bytes);
    static std::expected<TarGzReader, std::string> open_memory(std::string_view bytes);

    TarGzReader(TarGzReader&&) noexcept;
    TarGzReader& operator=(TarGzReader&&) noexcept;
    ~TarGzReader();

    // The next entry, or none at the end of the archive. Unread data of the previous entry is
    // skipped. After an error the reader is spent: every later call fails again.
    std::expected<std::optional<Entry>, std::string> next();

    // The current entry's data, whole; fails with "the entry is larger than <cap> bytes" rather
    // than read past `max_bytes`. Data already read by an earlier call is not given again.
    std::expected<std::string, std::string> read_data(std::uint64_t max_bytes);
    // The current entry's data in blocks; the sink returns false to stop early (not an error).
    std::expected<void, std::string> read_data_blocks(const std::function<bool(std::string_view)>& sink);
    // Passes over the current entry's data.
    std::expected<void, std::string> skip_data();

private:
    struct Closer {
        void operator()(struct ::archive* handle) const;
    };
    explicit TarGzReader(std::unique_ptr<struct ::archive, Closer> handle);
    std::string fail(std::string_view what);

    std::unique_ptr<struct ::archive, Closer> handle_;
    std::optional<std::string> error_;  // set once the reader is spent
    bool in_entry_ = false;
};

}  // namespace zephlin::archive
