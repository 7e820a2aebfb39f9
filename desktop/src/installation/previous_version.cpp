#include "installation/previous_version.h"

#include "installation/release_files.h"

#include <system_error>

namespace zephlin::installation {

bool has_previous_version(const std::filesystem::path& root) {
    std::error_code error;
    return std::filesystem::is_directory(root / previous_version_folder_name, error);
}

std::optional<std::string> previous_version(const std::filesystem::path& root) {
    if (!has_previous_version(root)) return std::nullopt;
    auto marker = read_deployment_marker(root / previous_version_folder_name);
    if (!marker) return std::nullopt;
    return std::move(marker->version);
}

}  // namespace zephlin::installation
