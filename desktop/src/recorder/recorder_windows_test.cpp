// The Recorder's registry commands against the system's own reg.exe, read back through the
// registry API, and the install report's path text on Windows.
#ifdef _WIN32

#include "recorder/recorder_external.h"
#include "recorder/recorder_install.h"

#include "platform/text/windows_text.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace zephlin::recorder {
namespace {

using text::widen;

// A string value under HKEY_CURRENT_USER; `key` without its "HKCU\" start. Empty name: the default.
std::optional<std::wstring> read_value(std::string_view key, const wchar_t* name) {
    wchar_t buffer[2048];
    DWORD size = sizeof buffer;
    const LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, widen(key).c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size);
    if (status != ERROR_SUCCESS) return std::nullopt;
    return std::wstring(buffer);
}

TEST(WindowsRecorderRegistry, AddQueryAndDeleteThroughTheSystemsRegExe) {
    const auto tools = system_tool_search_path(fs::HostSystem::windows, fs::read_process_env);
    ASSERT_TRUE(tools);
    const LocalRecorderSystem system(tools);

    // The native-messaging host value: the manifest path, non-ASCII letters and blanks kept.
    const std::string manifest = "C:\\Users\\Z\xC3\xA9phlin user\\AppData\\Local\\Zephlin\\recorder\\ai.test.host.json";
    auto added = system.run_command(native_host_registry_command(RecorderBrowser::chrome, "ai.test.host", manifest));
    ASSERT_TRUE(added) << added.error();
    const std::string host_key = "Software\\Google\\Chrome\\NativeMessagingHosts\\ai.test.host";
    EXPECT_EQ(read_value(host_key, nullptr), widen(manifest));
    // Adding again replaces the value without asking.
    ASSERT_TRUE(system.run_command(native_host_registry_command(RecorderBrowser::chrome, "ai.test.host", manifest + "2")));
    EXPECT_EQ(read_value(host_key, nullptr), widen(manifest + "2"));

    // The extension key: added, found by the query, deleted, then no longer found.
    const std::string extension_key = "HKCU\\Software\\Google\\Chrome\\Extensions\\abcdefghijklmnopabcdefghijklmnop";
    ASSERT_TRUE(system.run_command(extension_registry_add_command(extension_key, RecorderBrowser::chrome)));
    EXPECT_EQ(read_value(extension_key.substr(5), L"update_url"), widen(store_update_url(RecorderBrowser::chrome)));
    EXPECT_TRUE(system.run_command(extension_registry_query_command(extension_key)));
    ASSERT_TRUE(system.run_command(extension_registry_delete_command(extension_key)));
    EXPECT_EQ(read_value(extension_key.substr(5), L"update_url"), std::nullopt);
    auto query = system.run_command(extension_registry_query_command(extension_key));
    ASSERT_FALSE(query);
    EXPECT_TRUE(query.error().starts_with("reg.exe exited with exit code: 1")) << query.error();

    ::RegDeleteTreeW(HKEY_CURRENT_USER, widen(host_key).c_str());
}

TEST(WindowsRecorderInstall, TheReportPrintsPathsAsUtf8) {
    const std::vector<std::filesystem::path> paths = {
        std::filesystem::path(L"C:\\Users\\Z\u00e9phlin \u65e5\u672c\\AppData\\Local\\Zephlin\\recorder\\host.json"),
        std::filesystem::path(L"C:\\plain.json"),
    };
    EXPECT_EQ(install_report(paths),
              "C:\\Users\\Z\xC3\xA9phlin \xE6\x97\xA5\xE6\x9C\xAC\\AppData\\Local\\Zephlin\\recorder\\host.json\n"
              "C:\\plain.json\n");
}

}  // namespace
}  // namespace zephlin::recorder

#endif  // _WIN32
