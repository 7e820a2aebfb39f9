/*
 * Checks the installation from the pure path and text functions up to whole runs. Windows and
 * macOS runs use files in memory, so they work on the build machine; the Windows ones send their
 * registry commands through the real process runner to a fake reg.exe. The Linux tests write real
 * files under temporary folders. `env_of` supplies environments and `manifest_for` the expected
 * manifest text, so the tests that use them do not depend on the user's own variables or browsers.
 */
#include "recorder/recorder_install.h"

#include "engine/test_helpers.h"
#include "recorder/recorder_test_support.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

namespace zephlin::recorder {
namespace {

using fs::HostSystem;
using testing::MemorySystem;
using zephlin::testing::TempDir;

// Whole-manifest comparisons that leave the extension at its default rely on this name and the
// origin below, so both must match what `recorder_extension()` yields.
const std::string host = "ai.quorvantis.zephlin.recorder";
const std::string origin = "chrome-extension://hbkdpmagfleocnijhkbpamdgoflecnij/";

// The map is moved into the closure, so the lookup stays valid after the caller's temporary is
// gone. An absent name gives none while an empty value is handed on as empty, a difference the
// home-folder cases depend on.
fs::EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

// Spelled out by hand instead of calling `native_host_manifest`, so that key order, spacing and
// description are pinned independently. `path` is inserted as it stands: callers must pass it
// already JSON-escaped, with each backslash doubled.
std::string manifest_for(const std::string& path) {
    return R"({"allowed_origins":[")" + origin +
           R"("],"description":"Zephlin Desktop: lets the Recorder find this computer's Zephlin","name":")" + host +
           R"(","path":")" + path + R"(","type":"stdio"})";
}

// Runs both path functions on each row, because on Linux and macOS the manifest lies below the
// user-data folder while on Windows the two are unrelated.
TEST(RecorderFolders, PerSystemAndBrowser) {
    using B = RecorderBrowser;
    struct Case {
        HostSystem system;
        RecorderEnvironment env;
        B browser;
        std::string user_data;
        std::string manifest;
    };
    // The fields are positional: home, `XDG_CONFIG_HOME`, `CHROME_CONFIG_HOME`, local app data. In
    // `linux_moved`, /x is therefore the XDG value and /cc the Chrome one.
    const RecorderEnvironment linux_plain{"/home/u", std::nullopt, std::nullopt, std::nullopt};
    const RecorderEnvironment linux_moved{"/home/u", "/x", "/cc", std::nullopt};
    const RecorderEnvironment linux_relative{"/home/u", "x", "cc", std::nullopt};
    // Without local app data the expected paths go through home\AppData\Local; the next
    // environment replaces that whole prefix with D:\Local.
    const RecorderEnvironment windows_plain{"C:\\Users\\u", std::nullopt, std::nullopt, std::nullopt};
    const RecorderEnvironment windows_local{"C:\\Users\\u", std::nullopt, std::nullopt, "D:\\Local"};
    const std::string file = host + ".json";
    const Case cases[] = {
        {HostSystem::linux, linux_plain, B::chrome, "/home/u/.config/google-chrome",
         "/home/u/.config/google-chrome/NativeMessagingHosts/" + file},
        {HostSystem::linux, linux_plain, B::edge, "/home/u/.config/microsoft-edge",
         "/home/u/.config/microsoft-edge/NativeMessagingHosts/" + file},
        {HostSystem::linux, linux_plain, B::chromium, "/home/u/.config/chromium",
         "/home/u/.config/chromium/NativeMessagingHosts/" + file},
        // CHROME_CONFIG_HOME moves Chrome and Chromium, never Edge.
        {HostSystem::linux, linux_moved, B::chrome, "/cc/google-chrome", "/cc/google-chrome/NativeMessagingHosts/" + file},
        {HostSystem::linux, linux_moved, B::edge, "/x/microsoft-edge", "/x/microsoft-edge/NativeMessagingHosts/" + file},
        {HostSystem::linux, linux_moved, B::chromium, "/cc/chromium", "/cc/chromium/NativeMessagingHosts/" + file},
        // Relative values are ignored.
        {HostSystem::linux, linux_relative, B::chrome, "/home/u/.config/google-chrome",
         "/home/u/.config/google-chrome/NativeMessagingHosts/" + file},
        {HostSystem::linux, linux_relative, B::edge, "/home/u/.config/microsoft-edge",
         "/home/u/.config/microsoft-edge/NativeMessagingHosts/" + file},
        {HostSystem::macos, linux_moved, B::chrome, "/home/u/Library/Application Support/Google/Chrome",
         "/home/u/Library/Application Support/Google/Chrome/NativeMessagingHosts/" + file},
        {HostSystem::macos, linux_plain, B::edge, "/home/u/Library/Application Support/Microsoft Edge",
         "/home/u/Library/Application Support/Microsoft Edge/NativeMessagingHosts/" + file},
        {HostSystem::macos, linux_plain, B::chromium, "/home/u/Library/Application Support/Chromium",
         "/home/u/Library/Application Support/Chromium/NativeMessagingHosts/" + file},
        // Windows keeps one manifest for all browsers.
        {HostSystem::windows, windows_plain, B::chrome, "C:\\Users\\u\\AppData\\Local\\Google\\Chrome\\User Data",
         "C:\\Users\\u\\AppData\\Local\\Zephlin\\recorder\\" + file},
        {HostSystem::windows, windows_local, B::edge, "D:\\Local\\Microsoft\\Edge\\User Data",
         "D:\\Local\\Zephlin\\recorder\\" + file},
        {HostSystem::windows, windows_local, B::chromium, "D:\\Local\\Chromium\\User Data",
         "D:\\Local\\Zephlin\\recorder\\" + file},
    };
    for (const auto& c : cases) {
        // Names the system and folder in a failure, since the assertions below share their lines
        // across all rows.
        SCOPED_TRACE(std::string(fs::host_system_name(c.system)) + " " + c.user_data);
        EXPECT_EQ(path_text(browser_user_data_folder(c.system, c.browser, c.env)), c.user_data);
        EXPECT_EQ(path_text(native_host_manifest_path(c.system, c.browser, c.env, host)), c.manifest);
    }
}

// The path goes in with single backslashes and must come out doubled in the JSON. The registry
// command further down takes its path unescaped, because that text is an argument and not JSON.
TEST(RecorderManifest, CompactKeyOrderedText) {
    EXPECT_EQ(native_host_manifest("C:\\Program Files\\Zephlin\\zephlin-desktop.exe", host, {origin}),
              manifest_for("C:\\\\Program Files\\\\Zephlin\\\\zephlin-desktop.exe"));
    // Bytes that are not text become U+FFFD rather than invalid JSON.
    EXPECT_EQ(native_host_manifest("/opt/z\xFF/zephlin", host, {origin}), manifest_for("/opt/z\xEF\xBF\xBD/zephlin"));
    EXPECT_EQ(native_host_registry_command(RecorderBrowser::edge, host, "C:\\L\\m.json"),
              (std::vector<std::string>{"reg.exe", "add", "HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\" + host,
                                        "/ve", "/t", "REG_SZ", "/d", "C:\\L\\m.json", "/f"}));
}

// Separates three states of `HOME`: usable, empty and not UTF-8. Empty is a refusal, while invalid
// bytes are treated as if the variable were unset and lead to `USERPROFILE`.
TEST(RecorderEnvironmentTest, HomeAndOptionalFolders) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::optional<std::string> home;  // none: refused
    };
    const Case cases[] = {
        {"HOME", {{"HOME", "/h"}, {"USERPROFILE", "/p"}}, "/h"},
        {"an empty HOME is missing, USERPROFILE is not asked", {{"HOME", ""}, {"USERPROFILE", "/p"}}, std::nullopt},
        {"no HOME falls back", {{"USERPROFILE", "/p"}}, "/p"},
        {"HOME that is not text falls back", {{"HOME", "/h\xFF"}, {"USERPROFILE", "/p"}}, "/p"},
        {"an empty USERPROFILE", {{"USERPROFILE", ""}}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto env = read_recorder_environment(env_of(c.env));
        // `ASSERT` guards the access that follows: reading the value of a failed result, or the
        // error of a good one, would be undefined.
        if (c.home) {
            ASSERT_TRUE(env) << c.name;
            EXPECT_EQ(env->home, *c.home) << c.name;
        } else {
            ASSERT_FALSE(env) << c.name;
            EXPECT_EQ(env.error(), commands::make_problem("Zephlin Desktop could not find your home folder.")) << c.name;
        }
    }
    // The optional folders follow a different rule from the home folder: an empty one simply
    // becomes none. The relative "L" is kept, since the reader does not judge whether a path is
    // absolute.
    auto env = read_recorder_environment(env_of(
        {{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}, {"CHROME_CONFIG_HOME", "/c"}, {"LOCALAPPDATA", "L"}}));
    ASSERT_TRUE(env);
    EXPECT_EQ(env->xdg_config_home, std::nullopt);
    EXPECT_EQ(env->chrome_config_home, "/c");
    EXPECT_EQ(env->local_app_data, "L");
}

// The Windows row carries both the translocation and the mount marker and an `APPIMAGE` value as
// well, yet the executable must come back unchanged: those rules belong to the other systems.
TEST(CheckAppLocation, RefusesCopiesTheBrowserCannotKeep) {
    struct Case {
        HostSystem system;
        std::string executable;
        std::optional<std::string> appimage;
        // A value is the path expected back; an error is the headline of the refusal, which must
        // come without a detail.
        std::expected<std::string, std::string> result;
    };
    const Case cases[] = {
        {HostSystem::macos, "/Applications/Zephlin.app/Contents/MacOS/zephlin", std::nullopt,
         "/Applications/Zephlin.app/Contents/MacOS/zephlin"},
        {HostSystem::macos, "/private/var/folders/x/AppTranslocation/y/Zephlin.app/z", std::nullopt,
         std::unexpected("Move Zephlin Desktop to Applications to let the Recorder find it.")},
        {HostSystem::linux, "/tmp/.mount_Zephlin/zephlin", "/home/u/Zephlin.AppImage", "/home/u/Zephlin.AppImage"},
        {HostSystem::linux, "/tmp/.mount_Zephlin/zephlin", std::nullopt,
         std::unexpected("Run Zephlin Desktop from its AppImage file to let the Recorder find it.")},
        {HostSystem::linux, "/usr/bin/zephlin", std::nullopt, "/usr/bin/zephlin"},
        {HostSystem::windows, "C:\\tmp\\.mount_x\\AppTranslocation\\z.exe", "/a", "C:\\tmp\\.mount_x\\AppTranslocation\\z.exe"},
    };
    for (const auto& c : cases) {
        // `executable` is kept as text and converted here, so the Windows row passes through with
        // its backslashes on any build.
        auto found = check_app_location(c.system, path_from_text(c.executable), c.appimage);
        if (c.result) {
            ASSERT_TRUE(found) << c.executable;
            EXPECT_EQ(path_text(*found), *c.result);
        } else {
            ASSERT_FALSE(found) << c.executable;
            EXPECT_EQ(found.error(), commands::make_problem(c.result.error()));
        }
    }
}

// The Windows branch, run here: files in memory, the registry commands through the real runner
// and the fake reg.exe.
struct WindowsInstall {
    // Must be declared before `runner`, whose initialiser asks it for the bin folder; members are
    // initialised in declaration order.
    engine::testing::FakeTools tools;
    LocalRecorderSystem runner{tools.bin().string()};
    MemorySystem files;
    // Written out in full to pin the location. It follows from the `USERPROFILE` given in
    // `install`, with no local app data set.
    const std::string manifest_path = "C:\\Users\\u\\AppData\\Local\\Zephlin\\recorder\\" + host + ".json";
    const std::string exe = "C:\\Program Files\\Zephlin\\zephlin-desktop.exe";

    WindowsInstall() {
        tools.install("reg.exe");
        tools.scenario("reg.exe", {{"default", {{"exit", 0}}}});
        // Commands reaching the memory system are passed on to the real runner, so starting the
        // process and reading its exit status are covered too. The lambda holds `this`, so a
        // copied or moved fixture would still call the old object.
        files.answer = [this](const std::vector<std::string>& argv) { return runner.run_command(argv); };
    }
    std::expected<std::vector<std::filesystem::path>, commands::Problem> install() {
        InstallInputs inputs;
        inputs.system = HostSystem::windows;
        inputs.executable = path_from_text(exe);
        // Neither `HOME` nor `LOCALAPPDATA` is given, so the run has to take both fallbacks.
        inputs.env = env_of({{"USERPROFILE", "C:\\Users\\u"}});
        inputs.operations = &files;
        // `extension` stays null, so these runs use the program's own extension.
        return install_recorder_host(inputs);
    }
    // Leaves out the leading "reg.exe", because the fake's record holds the arguments after the
    // program name.
    std::vector<std::string> add_command(const std::string& browser) const {
        return {"add", "HKCU\\Software\\" + browser + "\\NativeMessagingHosts\\" + host, "/ve", "/t", "REG_SZ", "/d",
                manifest_path, "/f"};
    }
};

// Two identical runs show the contrast: the manifest is compared and left alone, while the
// registry commands are repeated.
TEST(WindowsRecorderInstall, WritesTheManifestOnceAndTheValuesEveryTime) {
    WindowsInstall w;
    const std::vector<std::vector<std::string>> one_run = {w.add_command("Google\\Chrome"),
                                                           w.add_command("Microsoft\\Edge"), w.add_command("Chromium")};
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        auto result = w.install();
        ASSERT_TRUE(result) << result.error().said << " " << result.error().detail.value_or("");
        ASSERT_EQ(result->size(), 1u);
        EXPECT_EQ(path_text(result->front()), w.manifest_path);
        EXPECT_EQ(w.files.files.at(w.manifest_path), manifest_for("C:\\\\Program Files\\\\Zephlin\\\\zephlin-desktop.exe"));
        auto expected = one_run;
        // The fake's record grows across runs: three commands after the first, six after the
        // second.
        if (run == 2) expected.insert(expected.begin(), one_run.begin(), one_run.end());
        EXPECT_EQ(w.tools.argv_of("reg.exe"), expected);
    }
    // The second run found the manifest current; no undo record was made.
    EXPECT_EQ(w.files.written, std::vector<std::string>{w.manifest_path});
    // One file in memory means the manifest alone. A record of registered extensions would have
    // been a second entry.
    EXPECT_EQ(w.files.files.size(), 1u);

    // A manifest that only differs in spacing is rewritten in the compact form.
    w.files.files[w.manifest_path] = R"({"name": ")" + host + R"("})";
    ASSERT_TRUE(w.install());
    // One write from the first run and one from this one; the unchanged second run added none.
    EXPECT_EQ(w.files.written.size(), 2u);
}

// Fails the second of three registry commands, then checks both consequences: the remaining
// browser is skipped, yet the extension registration still does its work.
TEST(WindowsRecorderInstall, ARegistryFailureStopsTheValuesButNotTheRegistration) {
    WindowsInstall w;
    // The rules answer by leading arguments: adding Edge's value fails with 1, a query succeeds
    // with 0, and other commands take the default 0. The successful query makes the old key look
    // present, which leads to its deletion.
    w.tools.scenario("reg.exe", {{"rules",
                                  {{{"prefix", {"add", "HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\" + host}},
                                    {"stderr", "\x1b[31mERROR: Access is denied.\r\n"},
                                    {"exit", 1}},
                                   {{"prefix", {"query"}}, {"exit", 0}}}},
                                 {"default", {{"exit", 0}}}});
    // An earlier run registered a store id for Chrome that is no longer wanted.
    const std::string old_id(32, 'c');
    const std::string record = "C:\\Users\\u\\AppData\\Local\\Zephlin\\recorder\\recorder-store-extensions.json";
    w.files.files[record] = R"({"chrome":[")" + old_id + R"("]})";

    auto result = w.install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().said, "Zephlin Desktop could not set up the Recorder.");
    // The detail holds the command, then the runner's message. The colour code and the line break
    // that the fake printed are gone, which shows that the error output was cleaned.
    EXPECT_EQ(result.error().detail, "reg.exe add HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\" + host +
                                         " /ve /t REG_SZ /d " + w.manifest_path +
                                         " /f: reg.exe exited with exit code: 1: ERROR: Access is denied.");
    const std::string key = "HKCU\\Software\\Google\\Chrome\\Extensions\\" + old_id;
    // Chromium's value is not tried; the registration still ran and took back its old key.
    EXPECT_EQ(w.tools.argv_of("reg.exe"),
              (std::vector<std::vector<std::string>>{w.add_command("Google\\Chrome"), w.add_command("Microsoft\\Edge"),
                                                     {"query", key}, {"delete", key, "/f"}}));
    // The manifest was written before the registry failed and is not taken back. The record is
    // gone because its single id was unregistered.
    EXPECT_TRUE(w.files.files.contains(w.manifest_path));
    EXPECT_FALSE(w.files.files.contains(record));
}

// Each stage is given a reason to fail, in the order the installation checks them, to show which
// one is reported and that none of them touches files or commands.
TEST(RecorderInstall, StepsBeforeTheManifests) {
    MemorySystem files;
    InstallInputs inputs;
    inputs.operations = &files;
    inputs.env = env_of({{"HOME", "/h"}});

    // The lookup's error text must arrive unchanged as the detail under the general headline.
    inputs.executable = std::unexpected("No such file or directory (os error 2)");
    EXPECT_EQ(install_recorder_host(inputs).error(),
              commands::make_problem_with_detail("Zephlin Desktop could not set up the Recorder.",
                                                 "No such file or directory (os error 2)"));

    // The location is checked before the home folder.
    inputs.system = HostSystem::macos;
    inputs.executable = path_from_text("/x/AppTranslocation/y/z");
    // Both the location and the home folder are now bad, so the message below reveals which is
    // checked first. Mending the location then uncovers the home-folder failure.
    inputs.env = env_of({});
    EXPECT_EQ(install_recorder_host(inputs).error().said,
              "Move Zephlin Desktop to Applications to let the Recorder find it.");
    inputs.executable = path_from_text("/Applications/Z.app/z");
    EXPECT_EQ(install_recorder_host(inputs).error(),
              commands::make_problem("Zephlin Desktop could not find your home folder."));
    // The memory system has been in place throughout, so empty records prove that the refusals
    // came before any effect.
    EXPECT_TRUE(files.written.empty());
    EXPECT_TRUE(files.commands.empty());
}

// The counterpart of the Windows failure test: here the manifests succeed and the later step
// fails, so the registration's own headline must be returned.
TEST(RecorderInstall, ARegistrationFailureKeepsTheManifests) {
    MemorySystem files;
    // Edge's is the one user-data folder present, so exactly one manifest is due and Chrome and
    // Chromium are skipped.
    files.folders.insert("/h/Library/Application Support/Microsoft Edge");
    const std::string edge_file = "/h/Library/Application Support/Microsoft Edge/External Extensions/" +
                                  std::string(32, 'e') + ".json";
    files.write_failures[edge_file] = "disk full";
    // The run of 32 "e" characters is the store id. It names Edge's external-extension file and
    // also has to appear among the manifest's origins.
    const RecorderExtension extension{host, "hbkdpmagfleocnijhkbpamdgoflecnij", std::nullopt, std::string(32, 'e')};
    InstallInputs inputs;
    inputs.system = HostSystem::macos;
    inputs.executable = path_from_text("/Applications/Z.app/z");
    inputs.env = env_of({{"HOME", "/h"}});
    inputs.operations = &files;
    inputs.extension = &extension;

    auto result = install_recorder_host(inputs);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().said, "Zephlin Desktop could not add the Recorder to your browser.");
    EXPECT_EQ(result.error().detail, edge_file + ": disk full");
    const std::string manifest = "/h/Library/Application Support/Microsoft Edge/NativeMessagingHosts/" + host + ".json";
    // Looks in the store, since a failed result carries no list of paths that could show the
    // manifest was kept.
    ASSERT_TRUE(files.files.contains(manifest));
    // The store id is an allowed origin too.
    EXPECT_NE(files.files.at(manifest).find("chrome-extension://" + std::string(32, 'e') + "/"), std::string::npos);

    // Without the failure the result lists the manifest, then the external-extension file.
    files.write_failures.clear();
    // The manifest is already current, so it is not rewritten, but its path is still listed: the
    // result names the files in place, not those changed.
    result = install_recorder_host(inputs);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ(path_text((*result)[0]), manifest);
    EXPECT_EQ(path_text((*result)[1]), edge_file);
}

// Tells an untouched file from one rewritten with equal bytes. Replacing a file by renaming
// normally changes the inode, and writing in place changes the modification time, so the two
// together cover both.
struct FileIdentity {
    ino_t inode;
    struct timespec modified;
};
// Uses `EXPECT` because a fatal assertion cannot be used in a function that returns a value.
// `info` starts zeroed, so a failed call still returns defined contents.
FileIdentity identity(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return {info.st_ino, info.st_mtim};
}

// Walks through one machine's changes on real files: moved config folder, plain folders, repeated
// run, moved executable.
TEST(LinuxRecorderInstall, OneManifestPerPresentBrowserOnRealFiles) {
    TempDir home;
    std::filesystem::create_directories(home / ".config/google-chrome");
    std::filesystem::create_directories(home / "chromium-config/chromium");
    // Chrome's folder exists under .config but not under chromium-config, so with the variable set
    // only Chromium qualifies. This catches a fallback to .config for a single browser.
    const RecorderEnvironment env{home.path().string(), std::nullopt, (home / "chromium-config").string(), std::nullopt};
    const LocalRecorderSystem operations(std::nullopt);
    const std::filesystem::path host_path = "/opt/Zephlin/zephlin-desktop";

    // CHROME_CONFIG_HOME moves both Chrome and Chromium: Chrome's folder there is missing.
    auto result = write_native_host_manifests(host_path, env, HostSystem::linux, operations);
    ASSERT_TRUE(result) << result.error().detail.value_or("");
    const auto chromium = home / "chromium-config/chromium/NativeMessagingHosts" / (host + ".json");
    EXPECT_EQ(*result, std::vector<std::filesystem::path>{chromium});
    EXPECT_EQ(zephlin::testing::read_file(chromium), manifest_for("/opt/Zephlin/zephlin-desktop"));

    // Dropping the variable moves both browsers back to .config, where Chrome's folder already
    // exists and Chromium's has just been made.
    const RecorderEnvironment plain{home.path().string(), std::nullopt, std::nullopt, std::nullopt};
    std::filesystem::create_directories(home / ".config/chromium");
    result = write_native_host_manifests(host_path, plain, HostSystem::linux, operations);
    ASSERT_TRUE(result);
    const auto chrome = home / ".config/google-chrome/NativeMessagingHosts" / (host + ".json");
    const auto chromium_plain = home / ".config/chromium/NativeMessagingHosts" / (host + ".json");
    // Chrome must come before Chromium, since the result follows the order of `recorder_browsers`.
    EXPECT_EQ(*result, (std::vector<std::filesystem::path>{chrome, chromium_plain}));

    // Unchanged: the files are left as they are.
    const auto before = identity(chrome);
    ASSERT_TRUE(write_native_host_manifests(host_path, plain, HostSystem::linux, operations));
    const auto after = identity(chrome);
    // The paths returned would be the same after a rewrite, so the file itself has to be compared.
    EXPECT_EQ(before.inode, after.inode);
    EXPECT_EQ(before.modified.tv_nsec, after.modified.tv_nsec);
    EXPECT_EQ(before.modified.tv_sec, after.modified.tv_sec);

    // Moved executable: rewritten.
    ASSERT_TRUE(write_native_host_manifests("/elsewhere/zephlin", plain, HostSystem::linux, operations));
    EXPECT_EQ(zephlin::testing::read_file(chrome), manifest_for("/elsewhere/zephlin"));
}

// Chrome comes first in the browser order, so its failure must keep Chromium, whose folder is
// present, from being served.
TEST(LinuxRecorderInstall, AWriteFailureEndsTheStep) {
    TempDir home;
    std::filesystem::create_directories(home / ".config/chromium");
    // A folder where Chrome's manifest should be.
    const auto chrome = home / ".config/google-chrome/NativeMessagingHosts" / (host + ".json");
    // Creating this folder also creates google-chrome above it, so Chrome counts as present.
    // Reading the folder as a file gives no text, and the write then fails because the name is
    // taken.
    std::filesystem::create_directories(chrome);
    const RecorderEnvironment env{home.path().string(), std::nullopt, std::nullopt, std::nullopt};
    auto result = write_native_host_manifests("/opt/z", env, HostSystem::linux, LocalRecorderSystem(std::nullopt));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().said, "Zephlin Desktop could not set up the Recorder.");
    // Only the path prefix is pinned; the rest is the system's own error text and varies.
    EXPECT_TRUE(result.error().detail->starts_with(chrome.string() + ": ")) << *result.error().detail;
    // The folder would have been created along with Chromium's manifest, so its absence shows that
    // the write was not attempted.
    EXPECT_FALSE(std::filesystem::exists(home / ".config/chromium/NativeMessagingHosts"));
}

TEST(RecorderCommands, SystemToolsComeFromTheSystemFolder) {
    // The values differ, so the result shows that `SystemRoot` wins. The rows after it cover
    // `windir` alone, an empty value counting as unset, and a system other than Windows.
    EXPECT_EQ(system_tool_search_path(HostSystem::windows, env_of({{"SystemRoot", "D:\\Win"}, {"windir", "E:\\W"}})),
              "D:\\Win\\System32");
    EXPECT_EQ(system_tool_search_path(HostSystem::windows, env_of({{"windir", "E:\\W"}})), "E:\\W\\System32");
    EXPECT_EQ(system_tool_search_path(HostSystem::windows, env_of({{"SystemRoot", ""}})), "C:\\Windows\\System32");
    EXPECT_EQ(system_tool_search_path(HostSystem::linux, env_of({{"SystemRoot", "D:\\Win"}})), std::nullopt);

    // A reg.exe first on PATH (or in the current folder) is not the one that runs.
    engine::testing::FakeTools tools;
    tools.install("reg.exe");
    tools.scenario("reg.exe", {{"default", {{"stderr", "ERROR: The system was unable to find the key.\n"}, {"exit", 1}}}});
    TempDir decoy;
    // The decoy exits with 7 and prints nothing, while the fake exits with 1 and a message, so the
    // error text below tells which of the two ran.
    decoy.write("reg.exe", "#!/bin/sh\nexit 7\n");
    std::filesystem::permissions(decoy / "reg.exe", std::filesystem::perms::owner_all);
    tools.set("PATH", decoy.path().string());
    // The search folder is given explicitly, as `system_tool_search_path` would on Windows, and
    // has to win over the `PATH` that now leads to the decoy.
    const LocalRecorderSystem system_folder(tools.bin().string());
    EXPECT_EQ(system_folder.run_command({"reg.exe", "query", "HKCU\\X"}).error(),
              "reg.exe exited with exit code: 1: ERROR: The system was unable to find the key.");
    EXPECT_EQ(tools.argv_of("reg.exe"), (std::vector<std::vector<std::string>>{{"query", "HKCU\\X"}}));
    EXPECT_EQ(system_folder.run_command({}).error(), "an empty command");
    // A program that cannot be started reports the start error, not an exit status. Only a
    // fragment is matched because the number and wording depend on the system.
    EXPECT_TRUE(system_folder.run_command({"no-such-tool"}).error().find("os error") != std::string::npos);
}

// Follows one file through its life: missing, written, replaced, removed, and removed again.
TEST(RecorderFiles, LocalOperations) {
    TempDir dir;
    const LocalRecorderSystem operations(std::nullopt);
    // Neither a nor b exists yet, so the first write also proves that parent folders are created.
    const auto file = dir / "a/b/c.json";
    EXPECT_FALSE(operations.exists(file));
    ASSERT_TRUE(operations.write_file(file, "{}"));
    EXPECT_TRUE(operations.exists(file));
    EXPECT_EQ(operations.read_text(file), "{}");
    ASSERT_TRUE(operations.write_file(file, "\xFF"));
    // The file is there and readable, but a lone 0xFF byte is not UTF-8, so it reads as no text.
    EXPECT_EQ(operations.read_text(file), std::nullopt);
    EXPECT_TRUE(operations.remove_file(file));
    EXPECT_TRUE(operations.remove_file(file));  // already gone
    EXPECT_FALSE(operations.read_text(file));
    // A folder in the way fails the removal.
    std::filesystem::create_directories(dir / "full/inside");
    // Removal is not recursive: a folder that still has something inside is an error, unlike a
    // missing file.
    EXPECT_FALSE(operations.remove_file(dir / "full"));
}

}  // namespace
}  // namespace zephlin::recorder
