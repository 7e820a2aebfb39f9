/*
 * Checks the registration of store extensions against a MemorySystem in place of the real one.
 * Most tests seed files, folders or failures there, run register_external_extension, then compare
 * the commands, the files left behind and the returned value. The first two call the target, text
 * and record functions directly. The expected keys and paths are spelled out here, so a change of
 * place in the code under test shows up as a mismatch.
 */
#include "recorder/recorder_external.h"

#include "recorder/recorder_test_support.h"

#include <gtest/gtest.h>

namespace zephlin::recorder {
namespace {

using fs::HostSystem;
using testing::MemorySystem;
using Commands = std::vector<std::vector<std::string>>;

const std::string own_id = "hbkdpmagfleocnijhkbpamdgoflecnij";
// A different letter for each id makes a mix-up of browsers, or of old and new, visible in the
// expected keys and paths. Ids of this shape pass is_extension_id, as the record reader test
// shows.
const std::string chrome_id(32, 'c');
const std::string edge_id(32, 'e');
const std::string old_id(32, 'o');

// The fourth value is the folder under which the Windows record is expected. The POSIX environment
// leaves it empty, and its expected paths all start from the home folder.
const RecorderEnvironment windows_env{"C:\\Users\\u", std::nullopt, std::nullopt, "C:\\L"};
const RecorderEnvironment posix_env{"/h", std::nullopt, std::nullopt, std::nullopt};
const std::string windows_record = "C:\\L\\Zephlin\\recorder\\recorder-store-extensions.json";
const std::string linux_record = "/h/.config/ai.quorvantis.zephlin.desktop/recorder-store-extensions.json";
const std::string linux_edge = "/h/.config/microsoft-edge";
// Serves two purposes: the text expected in a written file, and the seeded content that makes an
// old file count as ours.
const std::string edge_file_text = R"({"external_update_url":"https://edge.microsoft.com/extensionwebstorebase/v1/crx"})";

// Passing std::nullopt for a browser means nothing is wanted there. own_id is filled in each time,
// yet must not turn up in any key or path.
RecorderExtension with_ids(std::optional<std::string> chrome, std::optional<std::string> edge) {
    return {"ai.quorvantis.zephlin.recorder", own_id, std::move(chrome), std::move(edge)};
}

std::string chrome_key(const std::string& id) { return "HKCU\\Software\\Google\\Chrome\\Extensions\\" + id; }
std::string edge_key(const std::string& id) { return "HKCU\\Software\\Microsoft\\Edge\\Extensions\\" + id; }

TEST(ExternalExtension, TargetsAndTexts) {
    EXPECT_EQ(external_extension_target(HostSystem::windows, RecorderBrowser::chrome, chrome_id, windows_env),
              (ExtensionTarget{ExtensionTarget::Kind::registry_key, chrome_key(chrome_id), {}}));
    EXPECT_EQ(external_extension_target(HostSystem::windows, RecorderBrowser::edge, edge_id, windows_env).key,
              edge_key(edge_id));
    EXPECT_EQ(external_extension_target(HostSystem::linux, RecorderBrowser::chrome, chrome_id, posix_env).kind,
              ExtensionTarget::Kind::none);
    EXPECT_EQ(path_text(external_extension_target(HostSystem::linux, RecorderBrowser::edge, edge_id, posix_env).file),
              linux_edge + "/External Extensions/" + edge_id + ".json");
    EXPECT_EQ(path_text(external_extension_target(HostSystem::macos, RecorderBrowser::chrome, chrome_id, posix_env).file),
              "/h/Library/Application Support/Google/Chrome/External Extensions/" + chrome_id + ".json");
    // The POSIX environment serves for Windows too, because chromium returns before the
    // environment is looked at.
    for (auto system : {HostSystem::windows, HostSystem::linux, HostSystem::macos})
        EXPECT_EQ(external_extension_target(system, RecorderBrowser::chromium, chrome_id, posix_env).kind,
                  ExtensionTarget::Kind::none);

    EXPECT_EQ(external_extension_file_text(RecorderBrowser::edge), edge_file_text);
    EXPECT_EQ(external_extension_file_text(RecorderBrowser::chrome),
              R"({"external_update_url":"https://clients2.google.com/service/update2/crx"})");
    EXPECT_EQ(extension_registry_add_command(chrome_key(chrome_id), RecorderBrowser::chrome),
              (std::vector<std::string>{"reg.exe", "add", chrome_key(chrome_id), "/v", "update_url", "/t", "REG_SZ", "/d",
                                        "https://clients2.google.com/service/update2/crx", "/f"}));
    EXPECT_EQ(path_text(extension_undo_record_path(HostSystem::windows, windows_env)), windows_record);
    EXPECT_EQ(path_text(extension_undo_record_path(HostSystem::linux, posix_env)), linux_record);
}

TEST(ExternalExtension, UndoRecordReadsOnlyItsOwnParts) {
    // Edge comes first in the text but last in the result. The number 5, the text "short" and the
    // whole chromium member fall away, which leaves three entries from six elements.
    const auto entries = read_undo_record(R"({"msedge":[")" + edge_id + R"(",5,"short"],"chromium":[")" + chrome_id +
                                          R"("],"chrome":[")" + chrome_id + R"(",")" + old_id + R"("]})");
    EXPECT_EQ(entries, (std::vector<RegisteredExtension>{{RecorderBrowser::chrome, chrome_id},
                                                         {RecorderBrowser::chrome, old_id},
                                                         {RecorderBrowser::edge, edge_id}}));
    // Unreadable text, a text that is not an object, and a member that is not a list all give an
    // empty result rather than an error.
    for (const char* text : {"", "[]", "{", R"({"chrome":"x"})", "null"}) EXPECT_TRUE(read_undo_record(text).empty()) << text;
    EXPECT_TRUE(read_undo_record(std::nullopt).empty());
    EXPECT_EQ(undo_record_text(entries), R"({"chrome":[")" + chrome_id + R"(",")" + old_id + R"("],"msedge":[")" +
                                             edge_id + R"("]})");
    EXPECT_EQ(undo_record_text({{RecorderBrowser::edge, edge_id}}), R"({"msedge":[")" + edge_id + R"("]})");
}

// With no record and no wanted id, even the removal of the record is skipped, because reading it
// finds nothing.
TEST(ExternalExtension, NothingWantedNothingRecorded) {
    MemorySystem system;
    auto result = register_external_extension(windows_env, HostSystem::windows, with_ids(std::nullopt, std::nullopt), system);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
    EXPECT_TRUE(system.commands.empty());
    EXPECT_TRUE(system.written.empty());
    EXPECT_TRUE(system.removed.empty());
}

// The record lists old_id for Chrome and nothing is wanted, so each case starts with a query.
// Whether a delete follows depends on the query, and whether the record survives depends on the
// delete.
TEST(ExternalExtension, WindowsTakesBackAnOldKey) {
    struct Case {
        const char* name;
        bool key_exists;
        bool delete_fails;
        Commands commands;
        std::optional<std::string> record;  // after the run
        std::optional<std::string> detail;  // of the failure
    };
    // The detail of the last case is the command joined with spaces, then a colon and the runner's
    // error text.
    const Case cases[] = {
        {"the key is there", true, false, {{"reg.exe", "query", chrome_key(old_id)}, {"reg.exe", "delete", chrome_key(old_id), "/f"}},
         std::nullopt, std::nullopt},
        {"the key is gone", false, false, {{"reg.exe", "query", chrome_key(old_id)}}, std::nullopt, std::nullopt},
        {"the delete fails", true, true,
         {{"reg.exe", "query", chrome_key(old_id)}, {"reg.exe", "delete", chrome_key(old_id), "/f"}},
         R"({"chrome":[")" + old_id + R"("]})",
         "reg.exe delete " + chrome_key(old_id) + " /f: reg.exe exited with exit code: 1: ERROR: Access is denied."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySystem system;
        system.files[windows_record] = R"({"chrome":[")" + old_id + R"("]})";
        // Stands in for reg.exe: argv[1] is the subcommand, and an unexpected value plays a
        // non-zero exit.
        system.answer = [&c](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
            if (argv[1] == "query" && !c.key_exists) return std::unexpected("reg.exe exited with exit code: 1: ERROR");
            if (argv[1] == "delete" && c.delete_fails)
                return std::unexpected("reg.exe exited with exit code: 1: ERROR: Access is denied.");
            return {};
        };
        auto result = register_external_extension(windows_env, HostSystem::windows, with_ids(std::nullopt, std::nullopt), system);
        EXPECT_EQ(system.commands, c.commands);
        if (c.record) {
            EXPECT_EQ(system.files.at(windows_record), *c.record);
            // Unchanged: not rewritten.
            EXPECT_TRUE(system.written.empty());
        } else {
            EXPECT_FALSE(system.files.contains(windows_record));
        }
        if (c.detail) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), commands::make_problem_with_detail(
                                          "Zephlin Desktop could not add the Recorder to your browser.", *c.detail));
        } else {
            ASSERT_TRUE(result);
            EXPECT_TRUE(result->empty());
        }
    }
}

TEST(ExternalExtension, WindowsRegistersEveryTimeAndKeepsOneEntry) {
    MemorySystem system;
    const auto extension = with_ids(chrome_id, std::nullopt);
    const std::vector<std::string> add = extension_registry_add_command(chrome_key(chrome_id), RecorderBrowser::chrome);
    for (int run = 0; run < 2; ++run) {
        auto result = register_external_extension(windows_env, HostSystem::windows, extension, system);
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->empty());  // registry targets add no paths
    }
    // The add runs both times, since nothing asks first whether the key is there, while the
    // record, unchanged in the second run, is written once.
    EXPECT_EQ(system.commands, (Commands{add, add}));
    EXPECT_EQ(system.files.at(windows_record), R"({"chrome":[")" + chrome_id + R"("]})");
    EXPECT_EQ(system.written.size(), 1u);

    // A changed store id moves the registration; a failed add is still recorded, and the first
    // failure (the delete's) is the one returned.
    const auto moved = with_ids(old_id, std::nullopt);
    system.commands.clear();
    system.answer = [](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
        // The query has to succeed here, or the delete would never be tried and the add would be
        // the first failure.
        if (argv[1] == "query") return {};
        return std::unexpected(argv[1] + " failed");
    };
    auto result = register_external_extension(windows_env, HostSystem::windows, moved, system);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail, "reg.exe delete " + chrome_key(chrome_id) + " /f: delete failed");
    // Query and delete for chrome_id, then add for old_id.
    EXPECT_EQ(system.commands.size(), 3u);
    // The id that could not be deleted comes before the new one, as taking back precedes
    // registering.
    EXPECT_EQ(system.files.at(windows_record), R"({"chrome":[")" + chrome_id + R"(",")" + old_id + R"("]})");
}

// Three runs share one system: without Edge's folder, with it, and once more with everything
// already in place.
TEST(ExternalExtension, LinuxFilesForEdgeOnly) {
    MemorySystem system;
    const auto extension = with_ids(chrome_id, edge_id);
    const std::string edge_file = linux_edge + "/External Extensions/" + edge_id + ".json";

    // Edge is not installed: nothing at all, Chrome has no target on Linux.
    auto result = register_external_extension(posix_env, HostSystem::linux, extension, system);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
    EXPECT_TRUE(system.files.empty());

    system.folders.insert(linux_edge);
    result = register_external_extension(posix_env, HostSystem::linux, extension, system);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::vector<std::filesystem::path>{path_from_text(edge_file)});
    EXPECT_EQ(system.files.at(edge_file), edge_file_text);
    EXPECT_EQ(system.files.at(linux_record), R"({"msedge":[")" + edge_id + R"("]})");
    EXPECT_TRUE(system.commands.empty());

    // Current file and record: still listed, nothing rewritten.
    system.written.clear();
    result = register_external_extension(posix_env, HostSystem::linux, extension, system);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), 1u);
    EXPECT_TRUE(system.written.empty());
}

// Nothing is wanted, so the record's only entry is up for removal. The text on disk decides: if it
// equals the expected text the file is removed, otherwise the entry is forgotten and the file
// stays as it is.
TEST(ExternalExtension, FilesAreRemovedOnlyWhileTheyAreOurs) {
    const std::string old_file = linux_edge + "/External Extensions/" + old_id + ".json";
    struct Case {
        const char* name;
        std::optional<std::string> present;
        bool remove_fails;
        // Whether the old file itself must show up among the removals; the record is judged by its
        // own field.
        bool removed;
        std::optional<std::string> record;
    };
    const Case cases[] = {
        {"ours", edge_file_text, false, true, std::nullopt},
        {"changed by someone else", R"({"external_update_url":"https://example.invalid"})", false, false, std::nullopt},
        {"already gone", std::nullopt, false, false, std::nullopt},
        {"removal fails", edge_file_text, true, false, R"({"msedge":[")" + old_id + R"("]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySystem system;
        system.folders.insert(linux_edge);
        system.files[linux_record] = R"({"msedge":[")" + old_id + R"("]})";
        if (c.present) system.files[old_file] = *c.present;
        if (c.remove_fails) system.remove_failures[old_file] = "busy";
        auto result = register_external_extension(posix_env, HostSystem::linux, with_ids(std::nullopt, std::nullopt), system);
        // Looks for this path by name, because the record is deleted as well when the old file was
        // changed or is already gone, so removals happen there too.
        EXPECT_EQ(std::find(system.removed.begin(), system.removed.end(), old_file) != system.removed.end(), c.removed);
        EXPECT_EQ(system.files.contains(old_file), c.present.has_value() && !c.removed);
        if (c.record) {
            EXPECT_EQ(system.files.at(linux_record), *c.record);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().detail, old_file + ": busy");
        } else {
            EXPECT_FALSE(system.files.contains(linux_record));
            EXPECT_TRUE(result);
        }
    }
}

// Two writes fail. The file's failure is remembered first, but the failed save of the record
// returns before the remembered one is reached, so the detail names the record.
TEST(ExternalExtension, UndoRecordFailuresWin) {
    MemorySystem system;
    system.folders.insert(linux_edge);
    const std::string edge_file = linux_edge + "/External Extensions/" + edge_id + ".json";
    system.write_failures[edge_file] = "disk full";
    system.write_failures[linux_record] = "read-only";
    auto result = register_external_extension(posix_env, HostSystem::linux, with_ids(std::nullopt, edge_id), system);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail, linux_record + ": read-only");

    // Removing a record that is no longer needed can fail too.
    MemorySystem stale;
    // An empty object reads as no entries, so with nothing wanted the run goes straight to
    // deleting the record, and that deletion is the step that fails.
    stale.files[linux_record] = "{}";
    stale.remove_failures[linux_record] = "busy";
    result = register_external_extension(posix_env, HostSystem::linux, with_ids(std::nullopt, std::nullopt), stale);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail, linux_record + ": busy");
}

}  // namespace
}  // namespace zephlin::recorder
