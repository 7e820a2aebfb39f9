#include "stack/root_records.h"

#include "platform/fs/fs.h"
#include "platform/fs/paths.h"
#include "platform/json/reader.h"

namespace zephlin::stack {

bool has_installation_record(const std::filesystem::path& root) {
    std::error_code error;
    if (std::filesystem::is_regular_file(root / prepared_record_file_name, error)) return true;
    return std::filesystem::is_regular_file(root / launched_record_file_name, error);
}


std::optional<std::filesystem::path> read_last_launched_root(const std::filesystem::path& roaming_folder,
                                                             fs::HostSystem system) {
    // A path in JSON is short; a big file is not this record.
    auto bytes = fs::read_file(roaming_folder / last_launched_root_file_name, 64 * 1024);
    if (!bytes) return std::nullopt;
    auto value = json::parse_strict(*bytes);
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    // A relative path would be taken against whatever folder the program happens to run in.
    if (!fs::is_absolute_path(system, text)) return std::nullopt;
    return std::filesystem::path(text);
}

}  // namespace zephlin::stack
