#include "platform/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <vector>

#include <fmt/format.h>

namespace zephlin::archive {
namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

std::string cause_of(struct ::archive* handle, std::string_view fallback) {
    const char* text = handle != nullptr ? archive_error_string(handle) : nullptr;
    std::string cause = text != nullptr && *text != '\0' ? std::string(text) : std::string(fallback);
    // libarchive starts its messages with a capital; ours are lower-case causes.
    if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z') cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
    return cause;
}

struct ::archive* new_tar_gz_handle() {
    struct ::archive* handle = archive_read_new();
    if (handle == nullptr) return nullptr;
    // Nothing but gzip and tar: every other format libarchive knows stays switched off, so an
    // unexpected download is refused instead of being read as something else.
    if (archive_read_support_filter_gzip(handle) != ARCHIVE_OK ||
        archive_read_support_format_tar(handle) != ARCHIVE_OK) {
        archive_read_free(handle);
        return nullptr;
    }
    return handle;
}

// A gzip reader that finds no gzip header quietly falls back to reading the bytes as they are;
// the filter chain says which happened.
bool is_gzip(struct ::archive* handle) {
    for (int i = 0; i < archive_filter_count(handle); ++i) {
        if (archive_filter_code(handle, i) == ARCHIVE_FILTER_GZIP) return true;
    }
    return false;
}

std::optional<std::string> text_or_utf8(const char* raw, const char* utf8) {
    if (raw != nullptr) return std::string(raw);
    if (utf8 != nullptr) return std::string(utf8);
    return std::nullopt;
}

}  // namespace

void TarGzReader::Closer::operator()(struct ::archive* handle) const { archive_read_free(handle); }

TarGzReader::TarGzReader(std::unique_ptr<struct ::archive, Closer> handle) : handle_(std::move(handle)) {}
TarGzReader::TarGzReader(TarGzReader&&) noexcept = default;
TarGzReader& TarGzReader::operator=(TarGzReader&&) noexcept = default;
TarGzReader::~TarGzReader() = default;

std::expected<TarGzReader, std::string> TarGzReader::open_file(const std::filesystem::path& path) {
    std::unique_ptr<struct ::archive, Closer> handle(new_tar_gz_handle());
    if (!handle) return std::unexpected("could not prepare the archive reader");
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return std::unexpected(fmt::format("{} is a folder", path.string()));
#ifdef _WIN32
    int opened = archive_read_open_filename_w(handle.get(), path.c_str(), kBlockSize);
#else
    int opened = archive_read_open_filename(handle.get(), path.c_str(), kBlockSize);
#endif
    if (opened != ARCHIVE_OK) {
        return std::unexpected(cause_of(handle.get(), "the archive cannot be opened"));
    }
    if (!is_gzip(handle.get())) return std::unexpected("not a gzip stream");
    return TarGzReader(std::move(handle));
}

std::expected<TarGzReader, std::string> TarGzReader::open_memory(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::unexpected("not a gzip stream");
    std::unique_ptr<struct ::archive, Closer> handle(new_tar_gz_handle());
    if (!handle) return std::unexpected("could not prepare the archive reader");
    if (archive_read_open_memory(handle.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return std::unexpected(cause_of(handle.get(), "the archive cannot be opened"));
    }
    if (!is_gzip(handle.get())) return std::unexpected("not a gzip stream");
    return TarGzReader(std::move(handle));
}

std::expected<TarGzReader, std::string> TarGzReader::open_memory(std::string_view bytes) {
    return open_memory(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string TarGzReader::fail(std::string_view fallback) {
    error_ = cause_of(handle_.get(), fallback);
    in_entry_ = false;
    return *error_;
}

std::expected<std::optional<Entry>, std::string> TarGzReader::next() {
    if (error_) return std::unexpected(*error_);
    if (!handle_) return std::unexpected("the reader has been moved away");
    struct archive_entry* raw = nullptr;
    int status = archive_read_next_header(handle_.get(), &raw);
    if (status == ARCHIVE_EOF) {
        in_entry_ = false;
        return std::optional<Entry>();
    }
    // A warning (an unknown pax keyword, a name the locale cannot show) still gives the entry;
    // whether its path came through is checked below.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return std::unexpected(fail("the archive is damaged or cut short"));

    Entry entry;
    auto path = text_or_utf8(archive_entry_pathname(raw), archive_entry_pathname_utf8(raw));
    if (!path) {
        error_ = "an entry's path cannot be decoded";
        in_entry_ = false;
        return std::unexpected(*error_);
    }
    entry.path = std::move(*path);

    if (auto hardlink = text_or_utf8(archive_entry_hardlink(raw), archive_entry_hardlink_utf8(raw))) {
        entry.type = EntryType::HardLink;
        entry.link_target = std::move(*hardlink);
    } else {
        switch (archive_entry_filetype(raw)) {
            case AE_IFREG: entry.type = EntryType::File; break;
            case AE_IFDIR: entry.type = EntryType::Folder; break;
            case AE_IFLNK:
                entry.type = EntryType::SymbolicLink;
                entry.link_target = text_or_utf8(archive_entry_symlink(raw), archive_entry_symlink_utf8(raw)).value_or("");
                break;
            default: entry.type = EntryType::Other; break;
        }
    }
    if (archive_entry_size_is_set(raw) && archive_entry_size(raw) > 0) {
        entry.size = static_cast<std::uint64_t>(archive_entry_size(raw));
    }
    entry.mode = static_cast<std::uint32_t>(archive_entry_perm(raw)) & 07777;
    in_entry_ = true;
    return std::optional<Entry>(std::move(entry));
}

std::expected<void, std::string> TarGzReader::read_data_blocks(const std::function<bool(std::string_view)>& sink) {
    if (error_) return std::unexpected(*error_);
    if (!in_entry_) return std::unexpected("there is no current entry");
    std::vector<char> buffer(kBlockSize);
    for (;;) {
        la_ssize_t got = archive_read_data(handle_.get(), buffer.data(), buffer.size());
        if (got == 0) return {};
        if (got < 0) return std::unexpected(fail("the archive is damaged or cut short"));
        if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return {};
    }
}

std::expected<std::string, std::string> TarGzReader::read_data(std::uint64_t max_bytes) {
    std::string out;
    bool too_large = false;
    auto read = read_data_blocks([&](std::string_view block) {
        if (block.size() > max_bytes - out.size()) {
            too_large = true;
            return false;
        }
        out.append(block);
        return true;
    });
    if (!read) return std::unexpected(read.error());
    if (too_large) return std::unexpected(fmt::format("the entry is larger than {} bytes", max_bytes));
    return out;
}

std::expected<void, std::string> TarGzReader::skip_data() {
    if (error_) return std::unexpected(*error_);
    if (!in_entry_) return std::unexpected("there is no current entry");
    if (archive_read_data_skip(handle_.get()) != ARCHIVE_OK) return std::unexpected(fail("the archive is damaged or cut short"));
    return {};
}

}  // namespace zephlin::archive
