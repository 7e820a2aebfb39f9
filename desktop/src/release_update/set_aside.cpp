#include "release_update/set_aside.h"

#include "installation/previous_version.h"
#include "platform/fs/fs.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <algorithm>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace zephlin::release_update {

namespace {

namespace stdfs = std::filesystem;

// A folder that is neither a link nor a junction: the only kind a removal goes into.
bool is_real_folder(const stdfs::file_status& status) {
    return status.type() == stdfs::file_type::directory;
}

// Removes `path` and, when it is a real folder, what it holds first; links and junctions are
// removed themselves and never entered.
std::error_code remove_tree(const stdfs::path& path) {
    std::error_code error;
    const auto status = stdfs::symlink_status(path, error);
    if (error) return error.value() == static_cast<int>(std::errc::no_such_file_or_directory) ? std::error_code{} : error;
    if (is_real_folder(status)) {
        std::vector<stdfs::path> children;
        for (stdfs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
            children.push_back(it->path());
        if (error) return error;
        for (const auto& child : children)
            if (auto failed = remove_tree(child)) return failed;
    }
    stdfs::remove(path, error);
    return error;
}

// Makes a rename or removal inside `folder` durable. Best effort where the system has no such call.
void sync_folder(const stdfs::path& folder) {
#ifndef _WIN32
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
#else
    (void)folder;
#endif
}

bool entry_present(const stdfs::path& path) {
    std::error_code error;
    const auto status = stdfs::symlink_status(path, error);
    return !error && status.type() != stdfs::file_type::not_found;
}

// What a write of the new release that was cut short left beside a root entry: the atomic
// writer's temporaries and the records' "<name>.tmp". Best effort, files and links only: without
// it the old release would come back with the new one's leftovers beside it.
void remove_cut_writes(const stdfs::path& entry) {
    fs::remove_stale_temp_files(entry);
    const auto sibling = stdfs::path(entry).concat(".tmp");
    std::error_code error;
    const auto status = stdfs::symlink_status(sibling, error);
    if (!error && status.type() != stdfs::file_type::not_found && !is_real_folder(status)) stdfs::remove(sibling, error);
}

std::string moved_list_json(const std::vector<std::string>& names) {
    std::string out;
    json::JsonWriter writer(out);
    writer.begin_array();
    for (const auto& name : names) writer.string(name);
    writer.end_array();
    return out;
}

}  // namespace

std::expected<void, std::string> clear_previous_folder(const stdfs::path& folder) {
    if (auto failed = remove_tree(folder)) return std::unexpected(folder.string() + ": " + failed.message());
    return {};
}

std::expected<void, std::string> set_previous_version_aside(const stdfs::path& root) {
    const auto folder = installation::previous_folder(root);
    std::vector<std::string> present;
    for (const auto name : installation::moved_entry_names)
        if (entry_present(root / name)) present.emplace_back(name);

    // A cut-short write leaves at most the temporary file, never a half list.
    const auto list_path = folder / installation::moved_list_file_name;
    if (auto written = fs::write_file_via_sibling(list_path, moved_list_json(present), ".tmp"); !written)
        return std::unexpected(list_path.string() + ": " + written.error());
    sync_folder(folder);

    for (const auto& name : present) {
        std::error_code error;
        stdfs::rename(root / name, folder / name, error);
        if (error) return std::unexpected("could not set " + name + " aside: " + error.message());
    }
    sync_folder(folder);
    sync_folder(root);
    return {};
}

std::expected<bool, std::string> put_previous_files_back(const stdfs::path& root) {
    const auto folder = installation::previous_folder(root);
    auto bytes = fs::read_file(folder / installation::moved_list_file_name, 1 << 20);
    if (!bytes) {
        if (bytes.error().kind == fs::ReadErrorKind::not_found) return false;
        return std::unexpected(bytes.error().message);
    }
    auto listed = json::read_text_as<std::vector<std::string>>(*bytes);
    if (!listed) return std::unexpected(listed.error());

    for (const auto name : installation::moved_entry_names) {
        const auto root_entry = root / name;
        const auto saved_entry = folder / name;
        const bool was_moved = std::find(listed->begin(), listed->end(), name) != listed->end();
        if (was_moved && !entry_present(saved_entry)) continue;
        if (auto removed = remove_root_entry(root_entry); !removed) return std::unexpected(removed.error());
        remove_cut_writes(root_entry);
        if (!was_moved) continue;
        std::error_code error;
        stdfs::rename(saved_entry, root_entry, error);
        if (error) return std::unexpected("could not put " + std::string(name) + " back: " + error.message());
    }
    sync_folder(root);
    return true;
}

std::expected<void, std::string> remove_root_entry(const stdfs::path& path) {
    if (auto failed = remove_tree(path)) return std::unexpected("could not remove " + path.string() + ": " + failed.message());
    return {};
}

std::expected<void, std::string> finish_previous_version(const stdfs::path& folder) {
    const auto list_path = folder / installation::moved_list_file_name;
    std::error_code error;
    const auto status = stdfs::symlink_status(list_path, error);
    if (!error && is_real_folder(status))
        return std::unexpected(list_path.string() + ": " + std::make_error_code(std::errc::is_a_directory).message());
    if (!error) {
        stdfs::remove(list_path, error);
        if (error) return std::unexpected(list_path.string() + ": " + error.message());
    } else if (error.value() != static_cast<int>(std::errc::no_such_file_or_directory)) {
        return std::unexpected(list_path.string() + ": " + error.message());
    }
    sync_folder(folder);
    (void)remove_tree(folder);
    return {};
}

}  // namespace zephlin::release_update
