#pragma once
// Offering the Recorder extension to Chrome and Edge as an external extension from their web
// stores, and taking back what earlier runs offered and is no longer wanted.
//
// Only the store identifiers of `RecorderExtension` are registered, never its own identifier. An
// undo record (`recorder-store-extensions.json`) lists what this program registered, so removal
// only ever touches its own entries: a registry key that the query no longer finds, or a file that
// someone else changed, is left alone and forgotten. A failing step never stops the run: the other
// entries and browser are still processed, the undo record is still saved (keeping every entry
// whose registration may still stand, so the next run retries it), and then the first failure is
// returned. A failure to save or remove the undo record is returned instead.
//
// Targets: Windows registry keys under HKCU\Software\<vendor>\<browser>\Extensions\<id>; macOS
// files for both browsers, Linux for Edge only, under the user-data folder's "External Extensions".

#include "commands/problem.h"
#include "platform/fs/host_system.h"
#include "recorder/recorder_extension.h"
#include "recorder/recorder_install.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::recorder {

inline constexpr std::string_view register_failed_text = "Zephlin Desktop could not add the Recorder to your browser.";

// The browsers' extension update services (Chrome: Chrome Web Store; Edge: Edge add-ons).
std::string_view store_update_url(RecorderBrowser browser);

struct ExtensionTarget {
    enum class Kind { none, registry_key, file };
    Kind kind = Kind::none;
    std::string key;              // registry_key
    std::filesystem::path file;   // file

    bool operator==(const ExtensionTarget&) const = default;
};

ExtensionTarget external_extension_target(fs::HostSystem system, RecorderBrowser browser, std::string_view id,
                                          const RecorderEnvironment& env);

// {"external_update_url":"<store update url>"}, compact, no final line break.
std::string external_extension_file_text(RecorderBrowser browser);

std::vector<std::string> extension_registry_add_command(const std::string& key, RecorderBrowser browser);
std::vector<std::string> extension_registry_query_command(const std::string& key);
std::vector<std::string> extension_registry_delete_command(const std::string& key);

// Windows: local app data\Zephlin\recorder\recorder-store-extensions.json; elsewhere the program's
// records folder (`app_data_folder`)/recorder-store-extensions.json.
std::filesystem::path extension_undo_record_path(fs::HostSystem system, const RecorderEnvironment& env);

struct RegisteredExtension {
    RecorderBrowser browser = RecorderBrowser::chrome;  // chrome or edge
    std::string id;

    bool operator==(const RegisteredExtension&) const = default;
};

// The record's entries (Chrome's, then Edge's, each in file order); anything else in the text is
// ignored: a missing or non-object text, other members, non-arrays, elements that are not
// identifier strings.
std::vector<RegisteredExtension> read_undo_record(const std::optional<std::string>& text);
// {"chrome":[...],"msedge":[...]}, each member only when it has entries.
std::string undo_record_text(const std::vector<RegisteredExtension>& entries);

// The external-extension files registered in this run, in processing order, or the Problem
// ("could not add the Recorder to your browser." with the failing step as detail).
std::expected<std::vector<std::filesystem::path>, commands::Problem> register_external_extension(
    const RecorderEnvironment& env, fs::HostSystem system, const RecorderExtension& extension,
    const RecorderSystem& operations);

}  // namespace zephlin::recorder
