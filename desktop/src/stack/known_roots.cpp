/*
 * Keeps the list of installation roots with their projects and joins it with the roots that can be
 * found without it. One strict parse yields the whole list or nothing; the public reader turns
 * nothing into an empty list, while the updater needs the difference to know that a file must be
 * set aside. Both functions that write the list check the record and replace it under one mutex;
 * readers take no lock. Gathered results may name a folder twice with different projects, but an
 * update leaves one entry for the folder it records.
 */
#include "stack/known_roots.h"

#include "platform/fs/fs.h"
#include "platform/fs/paths.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"
#include "stack/project.h"
#include "stack/root_records.h"
#include "state/root.h"

#include <algorithm>
#include <mutex>
#include <system_error>

namespace zephlin::stack {
namespace {

// A few hundred roots at most; a big file is not this record.
constexpr std::uint64_t max_record_bytes = 1024 * 1024;
constexpr std::string_view app_data_folder_name = "ai.quorvantis.zephlin.desktop";

// Held from reading the record until it is replaced. Without it, two threads that both read [A]
// and add B and C would leave [A,B] or [A,C]. It is not recursive, so nothing called under it may
// lock it again.
std::mutex update_mutex;

// Follows links and never throws for a file system error: a folder that cannot be examined counts
// as gone, like a deleted one.
bool is_existing_folder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// A folder in the form roots are compared in: canonical when it can be resolved, else as written.
std::filesystem::path comparable(const std::filesystem::path& folder) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(folder, ec);
    // A link and its target compare equal while the folder exists; a missing folder can only be
    // compared by its spelling.
    return ec ? folder : canonical;
}

bool same_root(const std::filesystem::path& a, const std::filesystem::path& b) {
    return fs::is_same_path(comparable(a), comparable(b));
}

const nlohmann::json* member_of(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Every listed root, gone or not; none when the record is missing or unreadable.
std::optional<std::vector<KnownRoot>> read_listed(const std::filesystem::path& folder, fs::HostSystem system) {
    auto bytes = fs::read_file(folder / known_roots_file_name, max_record_bytes);
    if (!bytes) return std::nullopt;
    auto value = json::parse_strict(*bytes);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<KnownRoot> roots;
    for (const auto& element : *value) {
        if (!element.is_object()) return std::nullopt;
        const auto* root = member_of(element, "root");
        const auto* project = member_of(element, "project");
        // One bad entry gives up the whole list. Skipping it would let the next update write the
        // list back without that root, whereas none makes the update set the file aside first.
        if (!root || !root->is_string() || !project || !project->is_string()) return std::nullopt;
        const auto& root_text = root->get_ref<const std::string&>();
        const auto& name = project->get_ref<const std::string&>();
        // A relative path would be taken against whatever folder the program happens to run in.
        if (!fs::is_absolute_path(system, root_text) || !is_valid_project_name(name)) return std::nullopt;
        roots.push_back({std::filesystem::path(root_text), name});
    }
    return roots;
}

std::string known_roots_text(const std::vector<KnownRoot>& roots) {
    std::string out;
    json::JsonWriter writer(out);
    writer.begin_array();
    for (const auto& known : roots) {
        writer.begin_object();
        writer.field("root", known.root.string());
        writer.field("project", known.project);
        writer.end_object();
    }
    writer.end_array();
    return out;
}

// An unreadable record may still name roots someone can read back: it goes aside under the first
// free `known-roots.json.unreadable[-N]` before a new list replaces it, never over an earlier one.
std::expected<void, std::string> set_aside_unreadable(const std::filesystem::path& record) {
    for (int number = 1; number <= 100; ++number) {
        auto aside = record;
        aside += number == 1 ? std::string(".unreadable") : ".unreadable-" + std::to_string(number);
        std::error_code ec;
        // Looks at the name itself, so a dangling link counts as taken, and so does a name that
        // cannot be examined. The check is needed because a rename can replace an existing file.
        if (std::filesystem::symlink_status(aside, ec).type() != std::filesystem::file_type::not_found) continue;
        std::filesystem::rename(record, aside, ec);
        if (ec) return std::unexpected("could not set aside the unreadable " + record.string() + ": " + ec.message());
        return {};
    }
    return std::unexpected("could not set aside the unreadable " + record.string() + ": every name is taken");
}

void add_unless_listed(std::vector<KnownRoot>& roots, KnownRoot known) {
    const bool listed = std::any_of(roots.begin(), roots.end(), [&](const KnownRoot& seen) {
        // The same folder with another project is a separate entry, which other_known_roots relies
        // on. The project is compared first because same_root has to ask the file system.
        return seen.project == known.project && same_root(seen.root, known.root);
    });
    if (!listed) roots.push_back(std::move(known));
}

}  // namespace

std::optional<std::filesystem::path> program_data_folder() {
    auto roaming = fs::roaming_app_data_folder(fs::build_host_system());
    if (!roaming) return std::nullopt;
    return *roaming / app_data_folder_name;
}

std::vector<KnownRoot> read_known_roots(const std::filesystem::path& folder, fs::HostSystem system) {
    auto listed = read_listed(folder, system);
    if (!listed) return {};
    std::vector<KnownRoot> roots;
    for (auto& known : *listed) {
        if (is_existing_folder(known.root)) roots.push_back(std::move(known));
    }
    return roots;
}

std::expected<void, std::string> remember_known_root(const std::filesystem::path& folder,
                                                     const std::filesystem::path& root, std::string_view project) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(root, ec);
    if (ec) return std::unexpected(ec.message());
    const std::string root_text = canonical.string();
    // The path goes into JSON text, which must be UTF-8, so it is refused before anything is
    // touched.
    if (!text::is_valid_utf8(root_text)) return std::unexpected("path contains invalid UTF-8 characters");

    std::lock_guard lock(update_mutex);
    const auto listed = read_listed(folder, fs::build_host_system());
    std::vector<KnownRoot> roots;
    // Starts false when the record is missing or unreadable, so such a record is always replaced
    // by a fresh list.
    bool unchanged = listed.has_value();
    bool found = false;
    for (const auto& known : listed.value_or(std::vector<KnownRoot>{})) {
        // With [A:x, gone:y, A:z] and a call for A with x, the first entry stays, the vanished
        // root and the repeat drop out, and [A:x] is written.
        if (fs::is_same_path(known.root, canonical)) {
            // One entry per folder: the first is replaced in place, repeats dropped.
            if (found || known.project != project || known.root != canonical) unchanged = false;
            if (!found) roots.push_back({canonical, std::string(project)});
            found = true;
        } else if (is_existing_folder(known.root)) {
            roots.push_back(known);
        } else {
            unchanged = false;
        }
    }
    if (!found) {
        roots.push_back({canonical, std::string(project)});
        unchanged = false;
    }
    if (unchanged) return {};

    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    const auto record = folder / known_roots_file_name;
    // Only a file can be a record; anything else in its place fails the write below, as it always did.
    if (!listed && std::filesystem::symlink_status(record, ec).type() == std::filesystem::file_type::regular) {
        // This must come before the write, which renames the new list over the record. If it
        // fails, the call ends with the old file still in place.
        if (auto aside = set_aside_unreadable(record); !aside) return aside;
    }
    return write_json_text_file(folder, known_roots_file_name, known_roots_text(roots));
}

bool has_known_roots_record(const std::filesystem::path& folder) {
    std::error_code ec;
    // Whatever cannot be examined also counts as present, so seeding never writes over something
    // it could not see.
    return std::filesystem::symlink_status(folder / known_roots_file_name, ec).type() != std::filesystem::file_type::not_found;
}

std::vector<KnownRoot> roots_known_without_list(const std::filesystem::path& folder) {
    std::vector<KnownRoot> roots;
    // The default folder's installation took the default project unless its record says otherwise;
    // an earlier build may have left it without a record.
    const auto default_root = state::default_root_folder();
    // A relative default folder would be looked up under the current directory, so it is skipped.
    if (default_root.is_absolute() && has_installation_record(default_root))
        roots.push_back({default_root, read_saved_project_name(default_root).value_or(std::string(default_project_name))});
    if (auto last = folder.empty() ? std::nullopt : read_last_launched_root(folder)) {
        // Without a saved name this root is left out, since the default project is assumed for the
        // default folder alone. The result may hold missing or repeated folders, which
        // seed_known_roots and other_known_roots filter.
        if (auto project = read_saved_project_name(*last)) roots.push_back({*last, std::move(*project)});
    }
    return roots;
}

std::expected<void, std::string> seed_known_roots(const std::filesystem::path& folder, const std::vector<KnownRoot>& roots) {
    std::vector<KnownRoot> seeded;
    for (const auto& known : roots) {
        std::error_code ec;
        auto canonical = std::filesystem::canonical(known.root, ec);
        // Unfit roots are skipped without failing the rest. The folder test is still needed
        // because a plain file has a canonical path too.
        if (ec || !is_existing_folder(canonical) || !is_valid_project_name(known.project)) continue;
        if (!text::is_valid_utf8(canonical.string())) continue;
        add_unless_listed(seeded, {std::move(canonical), known.project});
    }
    std::lock_guard lock(update_mutex);
    // Checked under the lock, so a list that remember_known_root wrote in the meantime is kept.
    // With no usable roots an empty list is still written, and later seeding then stops here.
    if (has_known_roots_record(folder)) return {};
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    return write_json_text_file(folder, known_roots_file_name, known_roots_text(seeded));
}

std::vector<KnownRoot> other_known_roots(const std::filesystem::path& root) {
    std::vector<KnownRoot> others;
    auto consider = [&](const std::filesystem::path& other, std::optional<std::string> project) {
        if (!project || !is_existing_folder(other) || same_root(other, root)) return;
        add_unless_listed(others, {other, std::move(*project)});
    };
    const auto folder = program_data_folder();
    if (folder) {
        for (const auto& known : read_known_roots(*folder)) {
            // A root listed with project a whose own record now says b yields both entries, so
            // neither project looks free.
            consider(known.root, known.project);
            // A root whose record changed since it was listed holds what it records now as well.
            consider(known.root, read_saved_project_name(known.root));
        }
    }
    // Runs without a data folder too: the empty path then leaves only the default root to
    // consider.
    for (auto& known : roots_known_without_list(folder.value_or(std::filesystem::path()))) consider(known.root, known.project);
    return others;
}

}  // namespace zephlin::stack
