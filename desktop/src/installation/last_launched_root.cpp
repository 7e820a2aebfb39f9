#include "installation/last_launched_root.h"

#include "platform/fs/fs.h"
#include "platform/json/reader.h"

#include <system_error>

namespace zephlin::installation {

std::optional<std::filesystem::path> read_last_launched_root(const std::filesystem::path& roaming_folder) {
    // A path in JSON is short; a big file is not this record.
    auto bytes = fs::read_file(roaming_folder / "last-launched-root.json", 64 * 1024);
    if (!bytes) return std::nullopt;
    auto value = json::parse_strict(*bytes);
    if (!value || !value->is_string()) return std::nullopt;
    std::filesystem::path root(value->get<std::string>());
    std::error_code error;
    if (root.empty() || !std::filesystem::is_directory(root, error)) return std::nullopt;
    return root;
}

}  // namespace zephlin::installation
