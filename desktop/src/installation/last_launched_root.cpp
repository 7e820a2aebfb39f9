#include "installation/last_launched_root.h"

#include "platform/fs/fs.h"
#include "platform/fs/paths.h"
#include "platform/json/reader.h"

namespace zephlin::installation {

std::optional<std::filesystem::path> read_last_launched_root(const std::filesystem::path& roaming_folder,
                                                             fs::HostSystem system) {
    // A path in JSON is short; a big file is not this record.
    auto bytes = fs::read_file(roaming_folder / "last-launched-root.json", 64 * 1024);
    if (!bytes) return std::nullopt;
    auto value = json::parse_strict(*bytes);
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    // A relative path would be taken against whatever folder the program happens to run in.
    if (!fs::is_absolute_path(system, text)) return std::nullopt;
    return std::filesystem::path(text);
}

}  // namespace zephlin::installation
