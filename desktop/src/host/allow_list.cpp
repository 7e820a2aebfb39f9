/*
 * Keeps the approved pairs of bot id and folder in a JSON file and tells whether a pair is among
 * them. Each question reads the file again, so nothing is cached and the lock is the only shared
 * state. A file that cannot be read or parsed counts as an empty list, which allows nothing, while
 * a failed save is reported to the caller.
 */
#include "host/allow_list.h"

#include "host/host_paths.h"
#include "platform/fs/fs.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <algorithm>
#include <mutex>
#include <system_error>

namespace zephlin::host {
namespace {

// A list far beyond any owner's approvals; a bigger file is not ours and reads as empty.
constexpr std::uint64_t max_file_bytes = 16 * 1024 * 1024;

// Held across every save and every load-change-save, so concurrent approvals never overwrite each
// other's entry and never share the fixed temporary name.
std::mutex& allow_list_lock() {
    // Created on first use, which C++ makes safe between threads. It orders the threads of this
    // process only.
    static std::mutex lock;
    return lock;
}

HostFailure file_failure(std::string text) { return {HostFailureKind::File, std::move(text)}; }

// The caller must hold `allow_list_lock`. The mutex is not recursive, so
// `remember_allowed_folder`, which already holds it, calls this and not `save_allow_list`.
std::expected<void, HostFailure> save_unlocked(const std::filesystem::path& file, const AllowListFile& list) {
    // A bare file name has no parent folder to create.
    if (file.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(file.parent_path(), error);
        if (error) return std::unexpected(file_failure(error.message()));
    }
    auto written = fs::write_file_via_sibling(file, allow_list_text(list), ".tmp");
    if (!written) return std::unexpected(file_failure(std::move(written.error())));
    return {};
}

}  // namespace

static std::expected<AllowedFolder, std::string> read_json_value(const nlohmann::json& value,
                                                                 std::type_identity<AllowedFolder>) {
    static const auto shape = json::record_shape<AllowedFolder>("AllowedFolder", json::UnknownKeys::skip,
                                                                json::required("botId", &AllowedFolder::bot_id),
                                                                json::required("root", &AllowedFolder::root));
    return shape.read(value);
}

AllowListFile load_allow_list(const std::filesystem::path& file) {
    auto bytes = fs::read_file(file, max_file_bytes);
    if (!bytes) return {};
    static const auto shape = json::record_shape<AllowListFile>("AllowListFile", json::UnknownKeys::skip,
                                                                json::required("folders", &AllowListFile::folders));
    auto list = shape.read_text(*bytes);  // the strict reader refuses text that is not UTF-8
    if (!list) return {};
    return std::move(*list);
}

bool is_folder_allowed(const std::filesystem::path& file, std::string_view bot_id, const std::filesystem::path& root) {
    // The match is on text, so the root must go through `path_display_text` here just as it does
    // when it is remembered.
    const AllowedFolder wanted{std::string(bot_id), path_display_text(root)};
    const auto list = load_allow_list(file);
    return std::find(list.folders.begin(), list.folders.end(), wanted) != list.folders.end();
}

std::expected<void, HostFailure> remember_allowed_folder(const std::filesystem::path& file, std::string_view bot_id,
                                                         const std::filesystem::path& root) {
    AllowedFolder entry{std::string(bot_id), path_display_text(root)};
    // Taken before the load: two approvals that both read the old list would otherwise each save
    // it with only their own entry added.
    std::lock_guard guard(allow_list_lock());
    auto list = load_allow_list(file);
    // Approving the same pair twice keeps one entry, though the file is still written again.
    if (std::find(list.folders.begin(), list.folders.end(), entry) == list.folders.end()) {
        list.folders.push_back(std::move(entry));
    }
    return save_unlocked(file, list);
}

std::expected<void, HostFailure> save_allow_list(const std::filesystem::path& file, const AllowListFile& list) {
    std::lock_guard guard(allow_list_lock());
    return save_unlocked(file, list);
}

// Writes the layout by hand, indented by two spaces and with no line break at the end. An empty
// list stays on one line as `"folders": []`.
std::string allow_list_text(const AllowListFile& list) {
    std::string out = "{\n  \"folders\": ";
    if (list.folders.empty()) {
        out += "[]";
    } else {
        out += "[";
        for (std::size_t i = 0; i < list.folders.size(); ++i) {
            // The comma belongs to the start of each later entry, so none follows the last one.
            out += i == 0 ? "\n    {\n      \"botId\": " : ",\n    {\n      \"botId\": ";
            json::append_string(out, list.folders[i].bot_id);
            out += ",\n      \"root\": ";
            json::append_string(out, list.folders[i].root);
            out += "\n    }";
        }
        out += "\n  ]";
    }
    out += "\n}";
    return out;
}

}  // namespace zephlin::host
