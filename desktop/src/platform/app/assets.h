#pragma once
// The embedded pages: a read-only table of Brotli-compressed files, generated at build time from
// the interface's build output (desktop/ui/dist) and compiled into the program.
//
// Lookup is by exact request path ("/index.html", "/assets/index-XXXX.js"); "/" is answered with
// "/index.html"; query and fragment are not part of the path. A file is decompressed only when it
// is requested and served with a content type chosen by its extension. The table is empty when the
// interface had not been built when the program was; then every request finds nothing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zephlin::app {

struct AssetEntry {
    std::string_view path;
    std::span<const std::uint8_t> brotli;  // compressed bytes
    std::size_t size = 0;                  // uncompressed bytes
};

struct ServedAsset {
    std::string bytes;
    std::string content_type;
};

enum class AssetError { not_found, corrupt };

class AssetTable {
public:
    constexpr AssetTable(std::span<const AssetEntry> entries, std::string_view script_hash)
        : entries_(entries), script_hash_(script_hash) {}

    std::span<const AssetEntry> entries() const { return entries_; }
    const AssetEntry* find(std::string_view path) const;
    // Decompresses the entry of `request_path` ("/" means "/index.html").
    std::expected<ServedAsset, AssetError> serve(std::string_view request_path) const;

    // "'sha256-BASE64'" of the script asset's bytes (the last one when there are several); empty
    // without a script. Carried for a content-security policy; none is applied.
    std::string_view script_hash() const { return script_hash_; }

private:
    std::span<const AssetEntry> entries_;
    std::string_view script_hash_;
};

// The table built into this program.
const AssetTable& embedded_assets();

// "text/html; charset=utf-8", "text/javascript; charset=utf-8", "text/css; charset=utf-8",
// "font/woff2", "image/svg+xml", ... ; "application/octet-stream" for an unknown extension.
std::string_view content_type_for(std::string_view path);

// Decompresses Brotli data that must come out as exactly `expected_size` bytes.
std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> data,
                                                          std::size_t expected_size);

}  // namespace zephlin::app
