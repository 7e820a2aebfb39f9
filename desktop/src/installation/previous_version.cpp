/*
 * Tells whether a root still holds the folder of an unfinished update, and which version was set
 * aside in it.
 */
#include "installation/previous_version.h"

#include "installation/release_files.h"

#include <system_error>

namespace zephlin::installation {

namespace stdfs = std::filesystem;

bool has_previous_version(const stdfs::path& root) {
    std::error_code error;
    // With the error_code overload a failed lookup gives false instead of throwing.
    return stdfs::is_directory(previous_folder(root), error);
}

std::optional<std::string> previous_version(const stdfs::path& root) {
    if (!has_previous_version(root)) return std::nullopt;
    auto marker = read_deployment_marker(previous_folder(root));
    if (!marker) return std::nullopt;
    return std::move(marker->version);
}

}  // namespace zephlin::installation
