// The Windows tool runner on Windows itself: tools come from the system folder and nowhere else,
// the restart's RunOnce value goes in through the system's reg.exe, UTF-16 output is decoded.
#ifdef _WIN32

#include "engine/windows_scripts.h"
#include "engine/windows_tools.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "testing/temp_home.h"
#include "testing/windows_test_child.h"

namespace zephlin::engine {
namespace {

using zephlin::testing::TempDir;

// The current folder is `folder` while it lives.
class InFolder {
public:
    // `previous_` is read before the body changes the folder. If the change throws, the destructor
    // does not run, and the old folder is still the current one.
    explicit InFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~InFolder() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

// Reads the value straight from the registry, so `reg.exe` is not checked by its own output. Any
// failure gives nullopt, whether the value is absent, is not a string or is too long for the
// buffer.
std::optional<std::wstring> run_once_entry() {
    wchar_t buffer[2048];
    // The size is in bytes, not characters: 2048 wide characters are 4096 bytes.
    DWORD size = sizeof buffer;
    if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", L"Zephlin",
                       RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return std::nullopt;
    // RegGetValueW ends a string value with a zero, so the text can be taken without `size`.
    return std::wstring(buffer);
}

TEST(WindowsToolsOnWindows, ToolsComeFromTheSystemFolderNeverFromTheCurrentOne) {
    const WindowsHost host = WindowsHost::current();
    auto folder = windows_tool_folder(host, "reg.exe");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_TRUE(std::filesystem::is_regular_file(*folder / "reg.exe")) << path_to_utf8(*folder);

    // A reg.exe planted where this program runs, and a PATH that points there first.
    TempDir dir;
    std::filesystem::copy_file(zephlin::testing::windows_test_child(), dir / "reg.exe");
    const auto marker = dir / "planted-ran";
    zephlin::testing::ScopedEnv path("PATH", path_to_utf8(dir.path()));
    zephlin::testing::ScopedEnv planted("ZEPHLIN_TEST_CHILD_MARKER", path_to_utf8(marker));
    // Declared after `dir`, so it is destroyed first: the process leaves the folder before the
    // folder is removed, and Windows does not delete a process's current folder.
    InFolder in(dir.path());

    auto run = run_windows_tool(host, "reg.exe", {"query", "HKCU\\Software"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->status.success()) << run->err;
    EXPECT_NE(run->out.find("HKEY_CURRENT_USER\\Software"), std::string::npos) << run->out;
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the planted reg.exe ran";
}

TEST(WindowsToolsOnWindows, TheRestartsRunOnceValueGoesInThroughRegExe) {
    // The space needs the quotes around the path, and the accented and Japanese letters must reach
    // the registry unchanged.
    const std::filesystem::path program(L"C:\\Program Files\\Z\u00e9phlin \u65e5\u672c\\zephlin-desktop.exe");
    auto run = run_windows_tool(WindowsHost::current(), "reg.exe", run_once_registry_arguments(program));
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->status.success()) << lossy_trimmed(run->err);
    // An expectation rather than an assertion, so a wrong value still gets removed below and does
    // not stay for the next sign-in.
    EXPECT_EQ(run_once_entry(), L"\"" + program.wstring() + L"\"");

    auto removed = run_windows_tool(WindowsHost::current(), "reg.exe",
                                    {"delete", std::string(run_once_key), "/v", std::string(run_once_value), "/f"});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(removed->status.success());
    EXPECT_EQ(run_once_entry(), std::nullopt);
}

TEST(WindowsToolsOnWindows, Utf16OutputOfARealChildIsDecoded) {
    const auto child = path_to_utf8(zephlin::testing::windows_test_child());
    const std::string text = "Version WSL\xEF\xBC\x9A 2.0.14.0 \xC3\xA9\xF0\x9F\x98\x80";
    auto run = process::run(process::Command{.argv = {child, "utf16", text}});
    ASSERT_TRUE(run) << run.error();
    // UTF-16 units are two bytes each, so a single byte added or lost on the way would show here.
    EXPECT_EQ(run->out.size() % 2, 0u);
    // The text has no white space at its ends, so trimming leaves it whole and the comparison is
    // exact.
    EXPECT_EQ(probe_text("the WSL version", ToolRun(*run)), text);
}

}  // namespace
}  // namespace zephlin::engine

#endif  // _WIN32
