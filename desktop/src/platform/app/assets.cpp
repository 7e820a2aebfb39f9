/*
 * Answers a request path with the decompressed bytes of a table entry and their content type.
 * AssetTable::serve rewrites the root path, find looks the result up, brotli_decompress unpacks
 * the entry against its recorded size and content_type_for reads the type from the entry's path.
 * Nothing is cached: each successful serve returns freshly decompressed bytes and leaves the table
 * as it was.
 */
#include "platform/app/assets.h"

#include <brotli/decode.h>

#include <array>

namespace zephlin::app {

// The scan compares whole paths, case included, and the first entry wins if a path occurs twice.
// The returned pointer refers to the table's own storage, so it is valid only as long as that
// storage.
const AssetEntry* AssetTable::find(std::string_view path) const {
    for (const auto& entry : entries_)
        if (entry.path == path) return &entry;
    return nullptr;
}

std::expected<ServedAsset, AssetError> AssetTable::serve(std::string_view request_path) const {
    if (request_path == "/" || request_path.empty()) request_path = "/index.html";
    const AssetEntry* entry = find(request_path);
    if (!entry) return std::unexpected(AssetError::not_found);
    // Both failures of brotli_decompress, damaged data and a wrong size, become
    // AssetError::corrupt here; the reason text is dropped.
    auto bytes = brotli_decompress(entry->brotli, entry->size);
    if (!bytes) return std::unexpected(AssetError::corrupt);
    return ServedAsset{std::move(*bytes), std::string(content_type_for(entry->path))};
}

std::string_view content_type_for(std::string_view path) {
    struct Type {
        std::string_view extension;
        std::string_view content_type;
    };
    static constexpr std::array<Type, 16> types{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    }};
    // Only the part after the last slash may supply the extension, so "/dir.js/file" has none. The
    // last dot counts: "/app.min.js" gives ".js".
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view extension = name.substr(dot);
        for (const auto& type : types) {
            // Equal lengths are required before the loop below, which indexes both strings with
            // the same i.
            if (type.extension.size() != extension.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < extension.size(); ++i) {
                // Folds ASCII capitals only, independent of the locale: 'J' (74) becomes 'j'
                // (106), so ".JSON" matches ".json".
                const char c = extension[i] >= 'A' && extension[i] <= 'Z' ? static_cast<char>(extension[i] + 32) : extension[i];
                if (c != type.extension[i]) same = false;
            }
            if (same) return type.content_type;
        }
    }
    return "application/octet-stream";
}

std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t expected_size) {
    std::string out(expected_size, '\0');
    // One extra byte of room tells a stream that is longer than promised from one that fits.
    out.push_back('\0');
    // Goes in as the buffer's capacity and comes back as the bytes written. With an expected size
    // of 31 the capacity is 32: a 32-byte stream still decodes and is caught by the size
    // comparison, while a longer one does not fit and the decoder itself reports failure.
    std::size_t decoded = out.size();
    const auto result = BrotliDecoderDecompress(data.size(), data.data(), &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected("the compressed data is damaged");
    if (decoded != expected_size) return std::unexpected("the data does not have its recorded size");
    // Drops the spare byte.
    out.resize(decoded);
    return out;
}

}  // namespace zephlin::app
