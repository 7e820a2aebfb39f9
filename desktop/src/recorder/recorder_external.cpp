/*
 * Registers store copies of an extension with Chrome and Edge and takes back registrations that
 * are no longer wanted. For each browser and id, external_extension_target picks a registry key, a
 * JSON file or nothing, and the text and command builders supply what goes there.
 * register_external_extension ties these together: it reads the undo record, removes stale
 * entries, adds the wanted ones, then saves the new record. That record is the only memory between
 * runs, so its reader and writer must agree on member names.
 */
#include "recorder/recorder_external.h"

#include "platform/fs/paths.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <fmt/format.h>

namespace zephlin::recorder {
namespace {

constexpr std::string_view undo_record_name = "recorder-store-extensions.json";

commands::Problem register_problem(std::string_view detail) {
    return commands::make_problem_with_detail(std::string(register_failed_text), detail);
}

// An empty result means nothing is wanted for this browser, which makes its earlier entries
// candidates for removal. Everything but chrome reads the Edge id, so this is called with chrome
// and edge only.
std::optional<std::string> wanted_id(const RecorderExtension& extension, RecorderBrowser browser) {
    return browser == RecorderBrowser::chrome ? extension.chrome_store_id : extension.edge_store_id;
}

// The first failure of the run is the one reported.
void remember(std::optional<commands::Problem>& failure, std::string_view detail) {
    if (!failure) failure = register_problem(detail);
}

}  // namespace

std::string_view store_update_url(RecorderBrowser browser) {
    if (browser == RecorderBrowser::edge) return "https://edge.microsoft.com/extensionwebstorebase/v1/crx";
    return "https://clients2.google.com/service/update2/crx";
}

ExtensionTarget external_extension_target(fs::HostSystem system, RecorderBrowser browser, std::string_view id,
                                          const RecorderEnvironment& env) {
    // Leaves before the two-way choices below, which would otherwise take chromium for Edge and
    // give it Edge's registry path.
    if (browser == RecorderBrowser::chromium) return {};
    switch (system) {
        case fs::HostSystem::windows: {
            const std::string_view vendor = browser == RecorderBrowser::chrome ? "Google\\Chrome" : "Microsoft\\Edge";
            return {ExtensionTarget::Kind::registry_key, fmt::format("HKCU\\Software\\{}\\Extensions\\{}", vendor, id), {}};
        }
        case fs::HostSystem::linux:
            if (browser == RecorderBrowser::chrome) return {};
            break;
        case fs::HostSystem::macos:
            break;
    }
    // On macOS with home /h, Chrome's file is in /h/Library/Application
    // Support/Google/Chrome/External Extensions, named after the id. On Linux only Edge gets this
    // far.
    const std::string folder = path_text(browser_user_data_folder(system, browser, env));
    const std::string file = fs::join_path(system, fs::join_path(system, folder, "External Extensions"),
                                           std::string(id) + ".json");
    return {ExtensionTarget::Kind::file, {}, path_from_text(file)};
}

// The bytes double as the mark of ownership: register_external_extension removes a file only when
// its text equals this one. After a change to this text, files written with the former text no
// longer match and are left in place and forgotten.
std::string external_extension_file_text(RecorderBrowser browser) {
    std::string out;
    json::JsonWriter writer(out);
    writer.begin_object();
    writer.field("external_update_url", store_update_url(browser));
    writer.end_object();
    return out;
}

std::vector<std::string> extension_registry_add_command(const std::string& key, RecorderBrowser browser) {
    return {"reg.exe", "add", key, "/v", "update_url", "/t", "REG_SZ", "/d", std::string(store_update_url(browser)), "/f"};
}

std::vector<std::string> extension_registry_query_command(const std::string& key) { return {"reg.exe", "query", key}; }

std::vector<std::string> extension_registry_delete_command(const std::string& key) {
    return {"reg.exe", "delete", key, "/f"};
}

// Moving this file cuts the link to earlier registrations: entries in the old place are no longer
// read, so nothing takes them back.
std::filesystem::path extension_undo_record_path(fs::HostSystem system, const RecorderEnvironment& env) {
    if (system == fs::HostSystem::windows) {
        const std::string base = path_text(local_app_data_folder(env));
        return path_from_text(fs::join_path(
            system, fs::join_path(system, fs::join_path(system, base, "Zephlin"), "recorder"), undo_record_name));
    }
    return app_data_folder(system, path_from_text(env.home), env.xdg_config_home, std::nullopt) / undo_record_name;
}

// Chrome's entries come first whatever the order in the text, because the member table drives the
// loop. Elements that fail is_extension_id are dropped here, so they never become part of a
// registry key or file path.
std::vector<RegisteredExtension> read_undo_record(const std::optional<std::string>& text) {
    std::vector<RegisteredExtension> entries;
    if (!text) return entries;
    auto parsed = json::parse_strict(*text);
    if (!parsed || !parsed->is_object()) return entries;
    const std::pair<const char*, RecorderBrowser> members[] = {{"chrome", RecorderBrowser::chrome},
                                                               {"msedge", RecorderBrowser::edge}};
    for (const auto& [key, browser] : members) {
        auto it = parsed->find(key);
        if (it == parsed->end() || !it->is_array()) continue;
        for (const auto& element : *it) {
            if (element.is_string() && is_extension_id(element.get_ref<const std::string&>()))
                entries.push_back({browser, element.get<std::string>()});
        }
    }
    return entries;
}

// Keeps the order of the entries within each browser, so the same entries give the same text and
// the comparison before saving can skip the write.
std::string undo_record_text(const std::vector<RegisteredExtension>& entries) {
    std::vector<std::string> chrome;
    std::vector<std::string> edge;
    for (const auto& entry : entries) (entry.browser == RecorderBrowser::chrome ? chrome : edge).push_back(entry.id);
    std::string out;
    json::JsonWriter writer(out);
    writer.begin_object();
    if (!chrome.empty()) writer.string_list("chrome", chrome);
    if (!edge.empty()) writer.string_list("msedge", edge);
    writer.end_object();
    return out;
}

// For each browser, old entries are taken back before the wanted id is registered. If the record
// lists id A for Chrome on Windows and B is now wanted, the commands are query A, delete A, add B;
// should the delete fail, the record then holds A and B.
std::expected<std::vector<std::filesystem::path>, commands::Problem> register_external_extension(
    const RecorderEnvironment& env, fs::HostSystem system, const RecorderExtension& extension,
    const RecorderSystem& operations) {
    const auto record_path = extension_undo_record_path(system, env);
    const auto previous = read_undo_record(operations.read_text(record_path));
    // Built from nothing on each run: an entry that no branch below pushes is forgotten once the
    // record is saved.
    std::vector<RegisteredExtension> recorded;
    std::vector<std::filesystem::path> files;
    std::optional<commands::Problem> failure;

    for (auto browser : {RecorderBrowser::chrome, RecorderBrowser::edge}) {
        const auto wanted = wanted_id(extension, browser);

        // Earlier registrations that are no longer wanted; only what is still ours is removed.
        for (const auto& entry : previous) {
            if (entry.browser != browser || (wanted && entry.id == *wanted)) continue;
            const auto target = external_extension_target(system, browser, entry.id, env);
            switch (target.kind) {
                case ExtensionTarget::Kind::none:
                    break;
                case ExtensionTarget::Kind::registry_key: {
                    // A failed query counts as the key being gone: no delete runs and the entry
                    // leaves the record.
                    if (!operations.run_command(extension_registry_query_command(target.key))) break;
                    const auto command = extension_registry_delete_command(target.key);
                    if (auto removed = operations.run_command(command); !removed) {
                        recorded.push_back(entry);
                        remember(failure, fmt::format("{}", fmt::join(command, " ")) + ": " + removed.error());
                    }
                    break;
                }
                case ExtensionTarget::Kind::file: {
                    const auto present = operations.read_text(target.file);
                    // A missing file or one with other content is not ours to delete, so the entry
                    // is dropped without a failure.
                    if (!present || *present != external_extension_file_text(browser)) break;
                    if (auto removed = operations.remove_file(target.file); !removed) {
                        recorded.push_back(entry);
                        remember(failure, path_text(target.file) + ": " + removed.error());
                    }
                    break;
                }
            }
        }

        if (!wanted) continue;
        const RegisteredExtension entry{browser, *wanted};
        const auto target = external_extension_target(system, browser, *wanted, env);
        switch (target.kind) {
            case ExtensionTarget::Kind::none:
                break;
            case ExtensionTarget::Kind::registry_key: {
                const auto command = extension_registry_add_command(target.key, browser);
                // Recorded also when the command fails: the value may have been written anyway.
                recorded.push_back(entry);
                if (auto added = operations.run_command(command); !added)
                    remember(failure, fmt::format("{}", fmt::join(command, " ")) + ": " + added.error());
                break;
            }
            case ExtensionTarget::Kind::file: {
                // The user-data folder stands for the browser being installed. Without it no file
                // is written and no entry recorded.
                if (!operations.exists(browser_user_data_folder(system, browser, env))) break;
                const std::string text = external_extension_file_text(browser);
                // Recorded before the write, so that the entry exists even if the write fails.
                recorded.push_back(entry);
                if (auto present = operations.read_text(target.file); present && *present == text) {
                    files.push_back(target.file);
                    break;
                }
                if (auto written = operations.write_file(target.file, text); !written) {
                    remember(failure, path_text(target.file) + ": " + written.error());
                    break;
                }
                files.push_back(target.file);
                break;
            }
        }
    }

    // Runs after both browsers are done and before a step's failure is returned, so the record
    // reflects partial success too.
    if (!recorded.empty()) {
        const std::string text = undo_record_text(recorded);
        if (auto present = operations.read_text(record_path); !present || *present != text) {
            if (auto written = operations.write_file(record_path, text); !written)
                return std::unexpected(register_problem(path_text(record_path) + ": " + written.error()));
        }
    } else if (operations.read_text(record_path)) {
        // With nothing left to take back, the record is deleted rather than saved as an empty
        // object.
        if (auto removed = operations.remove_file(record_path); !removed)
            return std::unexpected(register_problem(path_text(record_path) + ": " + removed.error()));
    }
    if (failure) return std::unexpected(std::move(*failure));
    return files;
}

}  // namespace zephlin::recorder
