/*
 * Runs self-updates end to end against a local feed host, a fake app and a temporary home, then
 * checks the program file, the shell state and the recorded hooks. The fixture signs an installer,
 * publishes it in a feed and points the manifest's updater settings at that feed; install() then
 * runs the real download_and_install_update coroutine. The updater host override is process-wide,
 * so a changed host_settings counts only after it is handed over again, and TearDown withdraws it.
 * The later tests go through the command table instead and compare the JSON a page would receive.
 */
#include "self_update/app_update.h"
#include "self_update/update_commands.h"
#include "self_update/update_feed.h"
#include "self_update/update_test_support.h"

#include "platform/app/fake/fake_app.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "testing/build_paths.h"
#include "testing/command_table.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace zephlin::self_update {
namespace {

using testing::FakeUpdateHost;
using testing::MinisignKeys;
using testing::Served;
using zephlin::testing::ScopedEnv;
using zephlin::testing::TempDir;

// A file that is missing or can't be opened reads as an empty string, which the wait for
// calls.jsonl relies on. Binary mode keeps the bytes exact for the digest comparisons.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes that look like nothing in particular; each run signs its own.
std::string installer_bytes(std::size_t size, char seed) {
    // The pattern depends only on position and seed. With 'a' (97) it starts 97, 228, 108, since 2
    // * 131 + 97 = 359 and 359 % 251 = 108. Seed 'b' moves each value by one modulo 251, so two
    // installers of equal size differ at every position.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + static_cast<unsigned char>(seed)) % 251);
    return bytes;
}

// Shared ground for the install tests: a Linux host, a valid 0.4.0 release and hooks that only
// record their calls. A test changes one of these before it calls install().
class AppUpdateFixture : public ::testing::Test {
protected:
    // The environment is redirected before the app is created, so that paths derived from HOME or
    // XDG_CONFIG_HOME fall inside the temporary folder. The shell state has to be registered
    // before shell() or an install reads it.
    void SetUp() override {
        config_env = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (temp / "config").string());
        home_env = std::make_unique<ScopedEnv>("HOME", (temp / "home").string());
        app::AppConfig config;
        // running_version prefers the version of the managed manifest; this one is only its
        // fallback.
        config.info = {"ai.quorvantis.zephlin.desktop", "Zephlin", "0.3.2"};
        app = app::fake::FakeApp::create(config);
        ASSERT_TRUE(state::register_shell(*app));
        auto built = manifest::build_app_manifest();
        ASSERT_TRUE(built);
        // The fixture keeps the same manifest object it hands to the app, so use_updater can
        // change the settings later and the next install reads the change.
        manifest = std::make_shared<manifest::AppManifest>(*built);
        app->manage(manifest);
        // Records the root and reports success. Tests that need a failing stop replace the whole
        // UpdateShell.
        set_update_shell(*app, UpdateShell{[this](app::App&, const std::filesystem::path& root) -> std::expected<void, std::string> {
                                               stops.push_back(root);
                                               return {};
                                           },
                                           [this](app::App&) { ++cleanups; }});
        program = temp.write("bin/zephlin-desktop", "the old program");
        // The Linux install test expects exactly this mode on the replaced program.
        std::filesystem::permissions(program, std::filesystem::perms(0755));
        host_settings.system = fs::HostSystem::linux;
        host_settings.program_path = [this]() -> std::expected<std::filesystem::path, std::string> { return program; };
        host_settings.temp_root = temp / "tmp";
        std::filesystem::create_directories(host_settings.temp_root);
        // Records the code instead of ending the test process. Because it returns, control goes on
        // into steps that a real exit would never reach.
        host_settings.exit_process = [this](int code) { exits.push_back(code); };
        // The host is passed by value. Later edits to host_settings have no effect until this is
        // called again.
        set_updater_host_for_testing(host_settings);
        use_updater({});
        serve_release("0.4.0", bytes);
    }
    void TearDown() override {
        // The override's callbacks capture this fixture, so it must be gone before the fixture is
        // destroyed, or the next test in the process would call into a dead object.
        set_updater_host_for_testing(std::nullopt);
        allow_loopback_redirects_for_testing(false);
    }

    // The manifest's updater settings with this test's feed and key, changed by `change`.
    void use_updater(const nlohmann::json& change) {
        // Builds the settings afresh on each call, so a change made by an earlier call does not
        // linger. The feed host speaks plain http, which is why the insecure transport flag is on
        // by default here.
        nlohmann::json settings = {{"endpoints", {feed_host.url("/latest.json")}},
                                   {"pubkey", keys.settings_key()},
                                   {"dangerousInsecureTransportProtocol", true},
                                   {"windows", {{"installMode", "passive"}}}};
        // The argument {} arrives as JSON null. A merge patch that is not an object replaces its
        // whole target, so without this check the default call would wipe the settings.
        if (change.is_object()) settings.merge_patch(change);
        manifest->plugins["updater"] = settings;
    }
    // Publishes a release whose signature covers signed_bytes. In entry_change a null value
    // removes a member, as merge patches do, which is how a test drops the signature. Both
    // platform keys get the same entry, so a test can switch the host system without another feed.
    void serve_release(std::string_view version, std::string_view signed_bytes, nlohmann::json entry_change = {},
                       Served installer = {}) {
        // Overwrites whatever body the caller set. Only the status, chunking, delay and similar
        // settings of `installer` survive.
        installer.body = std::string(signed_bytes);
        feed_host.serve("/z-installer", installer);
        nlohmann::json entry = {{"url", feed_host.url("/z-installer")}, {"signature", keys.sign(signed_bytes)}};
        if (entry_change.is_object()) entry.merge_patch(entry_change);
        nlohmann::json platforms = {{"linux-x86_64", entry}, {"windows-x86_64-msi", entry}};
        feed_host.serve("/latest.json", {200, nlohmann::json{{"version", version}, {"platforms", platforms}}.dump()});
    }
    // Swaps the download alone and leaves the feed and its signature as they were, so the served
    // bytes and the signed bytes can be made to disagree.
    void set_installer_body(std::string body) {
        Served installer;
        installer.body = std::move(body);
        feed_host.serve("/z-installer", installer);
    }
    // Two results are folded into one. The outer one says whether the coroutine ran to its end,
    // and a failure there is a test failure; the inner one is the install's own answer, which a
    // test may expect to be a refusal.
    std::expected<void, commands::Problem> install() { 
        auto result = runtime::block_on(download_and_install_update(app));
        EXPECT_TRUE(result) << result.error();
        return result ? *result : std::expected<void, commands::Problem>(std::unexpected(commands::make_problem(result.error())));
    }
    state::Shell& shell() { return state::shell_state(*app); }

    // Declared first and so destroyed last: the environment variables, the app and the host
    // settings that point into this folder go before it.
    TempDir temp;
    std::unique_ptr<ScopedEnv> config_env;
    std::unique_ptr<ScopedEnv> home_env;
    std::shared_ptr<app::fake::FakeApp> app;
    std::shared_ptr<manifest::AppManifest> manifest;
    FakeUpdateHost feed_host;
    MinisignKeys keys;
    UpdaterHost host_settings;
    std::filesystem::path program;
    // 307,200 bytes, far above the 1000-byte cap of the oversize cases and enough for many chunks
    // in the slow download.
    std::string bytes = installer_bytes(300 * 1024, 'a');
    std::vector<std::filesystem::path> stops;
    int cleanups = 0;
    std::vector<int> exits;
};

// On Linux the install call returns to the coroutine, which then stops the stack and restarts the
// app itself. The before-exit hook has no part in this path.
TEST_F(AppUpdateFixture, LinuxInstallReplacesTheProgramWithTheSignedBytesAndRestarts) {
    auto done = install();
    ASSERT_TRUE(done) << done.error().said;
    // Comparing digests keeps a failed check from printing the whole installer.
    EXPECT_EQ(crypto::sha256_hex(read_text(program)), crypto::sha256_hex(bytes));
    EXPECT_EQ(std::filesystem::status(program).permissions(), std::filesystem::perms(0755));
    EXPECT_EQ(app->restart_count(), 1u);
    EXPECT_EQ(shell().quit->state.get().state, 2u);
    EXPECT_EQ(shell().quit->state.get().exit_code, state::update_restart_exit_code);
    // Stopped once, after the install returned, with the default root; the installer hook never ran.
    ASSERT_EQ(stops.size(), 1u);
    // No root is passed to the install. The default root folder resolves under the redirected
    // HOME.
    EXPECT_EQ(stops[0], temp / "home" / "Zephlin");
    EXPECT_EQ(cleanups, 0);
    // Success never clears the progress, so a page keeps showing the restart until the process is
    // gone.
    EXPECT_TRUE(shell().app_update.install.get()->restarting);
}

// On Windows a separate process replaces the program, so the order turns round: the hook stops the
// stack and cleans up first, and then this process exits.
TEST_F(AppUpdateFixture, WindowsInstallStartsMsiexecFromTheSystemFolderInPassiveModeAfterTheHook) {
    TempDir fakes;
    const auto system32 = temp / "Windows" / "System32";
    std::filesystem::create_directories(system32);
    // The updater finds msiexec through SystemRoot. This link puts the recording fake at the place
    // where it looks.
    std::filesystem::create_symlink(zephlin::testing::fakes_dir() / "msiexec",
                                    system32 / "msiexec.exe");
    fakes.write("msiexec.json", R"({"default": {"exit": 0}})");
    ScopedEnv fake_dir("ZEPHLIN_FAKE_DIR", fakes.path().string());
    const auto windows_root = (temp / "Windows").string();
    host_settings.system = fs::HostSystem::windows;
    // Other names read as unset, so the real environment can't influence where the installer is
    // looked for.
    host_settings.env = [windows_root](std::string_view name) -> std::optional<std::string> {
        if (name == "SystemRoot") return windows_root;
        return std::nullopt;
    };
    // The counts are checked inside the callback because exit_process returns here, and the
    // coroutine may then go on to its own stop and raise them.
    host_settings.exit_process = [this](int code) {
        // The hook has stopped the stack and cleaned up before the process ends.
        EXPECT_EQ(stops.size(), 1u);
        EXPECT_EQ(cleanups, 1);
        exits.push_back(code);
    };
    set_updater_host_for_testing(host_settings);
    // Only the address changes. Its last part becomes the name of the downloaded file, which is
    // checked further down.
    serve_release("0.4.0", bytes, {{"url", feed_host.url("/z-installer.msi")}});
    set_installer_body(bytes);
    Served installer;
    installer.body = bytes;
    feed_host.serve("/z-installer.msi", installer);
    ASSERT_TRUE(install());
    EXPECT_EQ(exits, std::vector<int>{0});
    // This process must not touch the program file; that work belongs to the installer it started.
    EXPECT_EQ(read_text(program), "the old program");

    nlohmann::json call;
    // The installer is started without waiting for its end, so its record may appear after
    // install() has returned. Poll every 50 ms and give up after 60 seconds.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         call.is_null() && std::chrono::steady_clock::now() < until;) {
        const auto text = read_text(fakes / "calls.jsonl");
        // The record holds one JSON object per line, and the first line is the call under test.
        if (!text.empty()) call = nlohmann::json::parse(text.substr(0, text.find('\n')));
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(call.is_null()) << "msiexec never ran";
    const auto argv = call["argv"].get<std::vector<std::string>>();
    // The recorded arguments leave out the program name, so /i comes first, then the installer's
    // path, then the switch that the passive install mode asks for.
    ASSERT_EQ(argv.size(), 3u) << call.dump();
    EXPECT_EQ(argv[0], "/i");
    EXPECT_EQ(argv[2], "/passive");
    const std::filesystem::path installer_path = argv[1];
    // The expected shape is tmp/zephlin-update-<something>/z-installer.msi, two levels below the
    // host's temp root.
    EXPECT_EQ(installer_path.parent_path().parent_path(), temp / "tmp");
    EXPECT_TRUE(installer_path.parent_path().filename().string().starts_with("zephlin-update-"));
    EXPECT_EQ(installer_path.filename(), "z-installer.msi");
    // Only the owner may enter the folder, so other local users can't swap the installer between
    // its check and its start.
    EXPECT_EQ(std::filesystem::status(installer_path.parent_path()).permissions(), std::filesystem::perms::owner_all);
    // The file has to remain after install() returns, because the started installer still reads
    // it.
    EXPECT_EQ(crypto::sha256_hex(read_text(installer_path)), crypto::sha256_hex(bytes));
}

// Once the hook has run, the stack is down and the shell is cleaned up, so handing an error to the
// page would leave a half-closed app. The install reports success and restarts instead.
TEST_F(AppUpdateFixture, AnInstallerThatCannotStartAfterTheHookRestartsTheProgram) {
    // No msiexec in the system folder; the stack cannot be stopped either.
    const auto windows_root = (temp / "Windows").string();
    // The system folder exists but is empty, so the start itself fails, after the hook.
    std::filesystem::create_directories(temp / "Windows" / "System32");
    host_settings.system = fs::HostSystem::windows;
    host_settings.env = [windows_root](std::string_view name) -> std::optional<std::string> {
        if (name == "SystemRoot") return windows_root;
        return std::nullopt;
    };
    set_updater_host_for_testing(host_settings);
    set_update_shell(*app, UpdateShell{[this](app::App&, const std::filesystem::path& root) -> std::expected<void, std::string> {
                                           // The attempt is counted before it fails, which lets
                                           // the test show that a failed stop holds back neither
                                           // the clean-up nor the attempt to start the installer.
                                           stops.push_back(root);
                                           return std::unexpected(std::string("Compose down failed: busy"));
                                       },
                                       [this](app::App&) { ++cleanups; }});
    serve_release("0.4.0", bytes, {{"url", feed_host.url("/z-installer.msi")}});
    Served installer;
    installer.body = bytes;
    feed_host.serve("/z-installer.msi", installer);
    ::testing::internal::CaptureStderr();
    // True although nothing was installed: the coroutine has logged the failure and asked for a
    // restart.
    ASSERT_TRUE(install());
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[app update] stopping Zephlin before the installer: Compose down failed: busy\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[app update] the installer did not start: the installer could not be started: "), std::string::npos) << err;
    // One stop only. The branch that restarts after a failed installer start skips the stop that
    // follows a normal install.
    EXPECT_EQ(stops.size(), 1u);
    EXPECT_EQ(cleanups, 1);
    EXPECT_TRUE(exits.empty());
    EXPECT_EQ(app->restart_count(), 1u);
    EXPECT_TRUE(shell().app_update.install.get()->restarting);
}

// By the time of this stop the new program is already in place, so a failure is worth a log line
// but must not keep the old process running.
TEST_F(AppUpdateFixture, AStopThatFailsBeforeTheRestartIsLoggedAndTheRestartHappens) {
    set_update_shell(*app, UpdateShell{[](app::App&, const std::filesystem::path&) -> std::expected<void, std::string> {
                                           return std::unexpected(std::string("the engine is gone"));
                                       },
                                       nullptr});
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(install());
    // An exact match, so an unexpected extra line on stderr fails the test too.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[app update] stopping Zephlin before the restart: the engine is gone\n");
    EXPECT_EQ(app->restart_count(), 1u);
    EXPECT_EQ(crypto::sha256_hex(read_text(program)), crypto::sha256_hex(bytes));
}

// Walks through refusals at each stage: the settings, the feed, the download and the signature.
// After each one the app must be as if no install had been tried.
TEST_F(AppUpdateFixture, RefusalsLeaveNothingInstalledAndALaterInstallIsAccepted) {
    MinisignKeys other_keys;
    // `arrange` makes one change to a good release, and `said` is compared as a prefix because
    // some sentences end in text from a lower layer.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string said;  // the sentence, or its beginning
    };
    // The running version is 0.3.2. The feed's v0.3.2+9 ranks equal to it, since build metadata
    // does not count in the order, and 0.5.0-rc.1 is not offered although it is higher. An entry
    // without a signature is treated as no update at all, not as an error.
    const std::vector<Case> cases = {
        {"bad signature", [&] { serve_release("0.4.0", bytes); set_installer_body(installer_bytes(300 * 1024, 'b')); },
         "the update's signature does not verify: the signature does not match the data"},
        {"other key id",
         [&] {
             // The signature covers the right bytes, so the key is the only thing that can be
             // refused.
             serve_release("0.4.0", bytes, {{"signature", other_keys.sign(bytes)}});
         },
         "the update's signature does not verify: the signature was made with another key"},
        {"unreadable signature", [&] { serve_release("0.4.0", bytes, {{"signature", "bm90IGEgc2lnbmF0dXJl"}}); },
         "the update's signature is not readable: "},
        {"no signature", [&] { serve_release("0.4.0", bytes, {{"signature", nullptr}}); }, "Zephlin is already up to date."},
        {"empty key", [&] { use_updater({{"pubkey", ""}}); }, "the updater has no public key"},
        {"placeholder key", [&] { use_updater({{"pubkey", "REPLACE_WITH_THE_PUBLIC_KEY"}}); },
         "the updater's public key is not a minisign public key"},
        {"older version", [&] { serve_release("0.3.1", bytes); }, "Zephlin is already up to date."},
        {"equal version", [&] { serve_release("v0.3.2+9", bytes); }, "Zephlin is already up to date."},
        {"pre-release", [&] { serve_release("0.5.0-rc.1", bytes); }, "Zephlin is already up to date."},
        {"oversize with a length", [&] { host_settings.max_download_bytes = 1000; set_updater_host_for_testing(host_settings); },
         "the installer is larger than 1000 bytes"},
        {"oversize without a length",
         [&] {
             // A chunked answer announces no length, so the limit can't be judged from a header
             // and has to be applied to the bytes as they arrive.
             host_settings.max_download_bytes = 1000;
             set_updater_host_for_testing(host_settings);
             Served chunked;
             chunked.body = bytes;
             chunked.chunked = true;
             feed_host.serve("/z-installer", chunked);
         },
         "the installer is larger than 1000 bytes"},
        {"redirect to http",
         [&] {
             // The insecure transport setting is on, yet the redirect to plain http is still
             // refused: that setting does not extend to redirects, and the loopback exception is
             // off here.
             Served moved;
             moved.status = 302;
             moved.location = feed_host.url("/z-elsewhere");
             feed_host.serve("/z-installer", moved);
         },
         "the installer could not be downloaded from " + feed_host.url("/z-installer") + ": redirected to " +
             feed_host.url("/z-elsewhere") + ", which is not https"},
        {"a redirect's body past a redirect's limit",
         [&] {
             // With loopback redirects allowed, the scheme no longer stands in the way. The body,
             // one byte over the limit, is then the sole reason for the refusal.
             allow_loopback_redirects_for_testing(true);
             Served moved;
             moved.status = 302;
             moved.body = std::string(max_redirect_body_bytes + 1, 'r');
             moved.location = feed_host.url("/z-installer");
             feed_host.serve("/z-moved", moved);
             serve_release("0.4.0", bytes, {{"url", feed_host.url("/z-moved")}});
         },
         "the installer could not be downloaded from " + feed_host.url("/z-moved") + ": redirect body larger than " +
             std::to_string(max_redirect_body_bytes) + " bytes"},
        {"server error", [&] { feed_host.serve("/z-installer", {503, "busy"}); },
         "the installer could not be downloaded: " + feed_host.url("/z-installer") + " answered 503 Service Unavailable"},
    };
    // The fixture is shared by all cases, so each pass first restores the redirect switch,
    // settings, feed, installer and download cap that an earlier case may have changed.
    for (const auto& c : cases) {
        allow_loopback_redirects_for_testing(false);
        use_updater({});
        serve_release("0.4.0", bytes);
        host_settings.max_download_bytes = default_max_update_download_bytes();
        set_updater_host_for_testing(host_settings);
        c.arrange();
        auto result = install();
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().said.starts_with(c.said)) << c.name << ": " << result.error().said;
        EXPECT_FALSE(result.error().detail) << c.name;
        // Refusals before the download never start a progress record, and later ones clear it. A
        // leftover would make the offer show an install that isn't running.
        EXPECT_EQ(shell().app_update.install.get(), std::nullopt) << c.name;
        // The busy guard ends with the coroutine, so the flag must be down again on each of these
        // paths.
        EXPECT_FALSE(shell().updating.load()) << c.name;
        EXPECT_EQ(read_text(program), "the old program") << c.name;
        // Neither this list nor the restart count is reset between cases, so the check also covers
        // the cases before it.
        EXPECT_TRUE(stops.empty()) << c.name;
        EXPECT_EQ(app->restart_count(), 0u) << c.name;
    }
    use_updater({});
    serve_release("0.4.0", bytes);
    host_settings.max_download_bytes = default_max_update_download_bytes();
    set_updater_host_for_testing(host_settings);
    // A good release goes through at the end, which shows that the refusals left no lock behind.
    ASSERT_TRUE(install());
    EXPECT_EQ(crypto::sha256_hex(read_text(program)), crypto::sha256_hex(bytes));
}

// Uses AppUpdater directly, without the app or a feed check, to reach the download's own address
// check.
TEST_F(AppUpdateFixture, AnHttpInstallerAddressIsRefusedWithoutTheInsecureFlag) {
    // The settings leave out the insecure flag. The https endpoint lets build succeed and is never
    // contacted, because the update is put together by hand below.
    auto updater = AppUpdater::build(nlohmann::json{{"endpoints", {"https://updates.example.invalid/latest.json"}},
                                                    {"pubkey", keys.settings_key()}},
                                     "0.3.2", nullptr, host_settings);
    ASSERT_TRUE(updater) << updater.error();
    // The version and signature are good, so only the address can cause the refusal.
    FoundAppUpdate update{*parse_semantic_version("0.4.0"), {"linux-x86_64", feed_host.url("/z-installer"), keys.sign(bytes)}};
    auto downloaded = updater->download(update, nullptr, nullptr);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), "the installer address " + feed_host.url("/z-installer") + " is not https");
    // The address is judged before any request goes out, not after the bytes have come in.
    EXPECT_EQ(feed_host.requests("/z-installer"), 0);
}

// Covers three things that need a download in progress: a second install, the offer shown to
// pages, and a Stop.
TEST_F(AppUpdateFixture, StopDuringASlowDownloadGivesUpAndASecondInstallIsRefused) {
    Served slow;
    slow.body = bytes;
    // About four seconds for the whole installer, so the Stop below still comes during the download
    // on a busy machine.
    slow.chunk_bytes = 16 * 1024;
    // 300 KiB in chunks of 16 KiB is 18.75, so 19 chunks; a wait of 200 ms for each gives about
    // 3.8 seconds.
    slow.delay = std::chrono::milliseconds(200);
    serve_release("0.4.0", bytes, {}, slow);
    // The version is dismissed first so the offer starts out hidden. The later check can then show
    // that a running install brings it back.
    ASSERT_TRUE(dismiss_update_version(*app, "0.4.0"));
    shell().app_update.available.set("0.4.0");
    EXPECT_EQ(current_update_offer(*app).version, std::nullopt);

    std::expected<void, commands::Problem> first;
    // block_on occupies its thread until the install ends, so it needs a thread of its own.
    // `first` may be read only after the join.
    std::thread running([&] { first = install(); });
    std::optional<commands::UpdateProgress> seen;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until;) {
        seen = shell().app_update.install.get();
        // A progress record with zero bytes appears before the transfer starts, so its presence
        // alone doesn't prove that the download is under way.
        if (seen && seen->downloaded > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(seen && seen->downloaded > 0);
    // The busy guard refuses this before the feed is read, so the running download and its
    // progress stay as they are.
    auto second = runtime::block_on(download_and_install_update(app));
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error().said, "Zephlin is already updating.");

    // While installing the offer shows the dismissed version and a growing download.
    const auto offer = current_update_offer(*app);
    EXPECT_EQ(offer.version, "0.4.0");
    ASSERT_TRUE(offer.installing);
    // This download is sent with a length, so the total is known from the first chunk on.
    EXPECT_EQ(offer.installing->total, bytes.size());
    // Two readings can fall between the same two chunks. Keep reading until the count rises, the
    // install ends or 30 seconds have passed.
    auto later = current_update_offer(*app).installing;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         later && later->downloaded <= offer.installing->downloaded && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        later = current_update_offer(*app).installing;
    }
    ASSERT_TRUE(later);
    EXPECT_GT(later->downloaded, offer.installing->downloaded);

    // What every Stop does to a running update.
    shell().stopped_during_update.store(true);
    // The flag is read only after the download has returned, so the join waits for the remaining
    // chunks.
    running.join();
    // `first` starts out as a success, so an error here can only have come from the install.
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().said, "Zephlin was stopped before the update was installed.");
    EXPECT_EQ(read_text(program), "the old program");
    EXPECT_EQ(shell().app_update.install.get(), std::nullopt);
    EXPECT_FALSE(shell().updating.load());
    EXPECT_EQ(app->restart_count(), 0u);
    // The stop hook belongs to the install's last steps, which were never reached.
    EXPECT_TRUE(stops.empty());
}

// The installer behind a redirect whose answer has a body of its own, larger than the installer
// and its cap: only the installer's bytes are verified, installed and counted, and the cap holds
// them alone.
TEST_F(AppUpdateFixture, ARedirectsBodyIsNeitherInstalledNorCounted) {
    allow_loopback_redirects_for_testing(true);
    // The cap equals the installer's size exactly, so a single counted byte of the redirect's body
    // would push the download over it. It also shows that a download of exactly the cap is
    // accepted.
    host_settings.max_download_bytes = bytes.size();
    set_updater_host_for_testing(host_settings);
    Served moved;
    moved.status = 302;
    // 307,200 + 65,536 = 372,736 bytes. This has to stay within max_redirect_body_bytes, or the
    // redirect itself would be refused.
    moved.body = std::string(bytes.size() + 64 * 1024, 'r');
    moved.location = feed_host.url("/z-installer");
    feed_host.serve("/z-moved", moved);
    // Puts the real installer at the redirect's target and points the feed at the redirect.
    serve_release("0.4.0", bytes, {{"url", feed_host.url("/z-moved")}});
    auto done = install();
    ASSERT_TRUE(done) << done.error().said;
    EXPECT_EQ(crypto::sha256_hex(read_text(program)), crypto::sha256_hex(bytes));
    EXPECT_EQ(app->restart_count(), 1u);
    // Progress only grows, so its last figure is the most it ever showed.
    const auto progress = shell().app_update.install.get();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->downloaded, bytes.size());
    EXPECT_EQ(progress->total, std::optional<std::uint64_t>(bytes.size()));
}

// Without a length from the server the total stays null to the end. It is not filled in from the
// final count.
TEST_F(AppUpdateFixture, ProgressWithoutALengthKeepsTotalNull) {
    Served chunked;
    chunked.body = bytes;
    chunked.chunked = true;
    serve_release("0.4.0", bytes, {}, chunked);
    ASSERT_TRUE(install());
    const auto progress = shell().app_update.install.get();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->downloaded, bytes.size());
    EXPECT_EQ(progress->total, std::nullopt);
}

// ---- through the command table -------------------------------------------------------------------

class UpdateCommands : public AppUpdateFixture {
protected:
    // The base set-up comes first because it creates the app. call() speaks as this window, so the
    // label and address given here must match the ones it passes.
    void SetUp() override {
        AppUpdateFixture::SetUp();
        app->set_invoke_handler(commands::invoke_handler, app::CommandGate{{"main"}, true, {}});
        app::WindowSettings main;
        main.label = "main";
        main.url = app::embedded_url("index.html");
        ASSERT_TRUE(app->create_window(main));
    }
    // A missing answer means the call never reached a command and fails the test. A command's
    // refusal is an answer with ok false, which is left to the caller to judge.
    app::fake::PageAnswer call(std::string_view name, std::string_view args = "{}") {
        auto answer = app->call("main", app::embedded_origin, app::embedded_url("index.html"), name, args);
        EXPECT_TRUE(answer) << name;
        return answer.value_or(app::fake::PageAnswer{});
    }
    // A member is built before SetUp runs and lasts as long as the fixture, so the commands are in
    // place for every call.
    zephlin::testing::ScopedCommandTable table{self_update::commands()};
};

// With no updater entry the install returns before it takes the busy guard.
TEST_F(UpdateCommands, NoUpdaterConfigured) {
    manifest->plugins.erase("updater");
    const auto answer = call("install_app_update");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json_text, R"({"detail":null,"said":"This build of Zephlin can't update itself."})");
    EXPECT_FALSE(shell().updating.load());
}

TEST_F(UpdateCommands, OfferAndDismissalTable) {
    // The dismissal lives in the app's data folder, under the redirected XDG_CONFIG_HOME.
    const auto file = temp / "config" / "ai.quorvantis.zephlin.desktop" / "app-update.json";
    auto offer = [&] { return call("app_update_offer").json_text; };
    EXPECT_EQ(offer(), R"({"version":null,"current":"0.3.2","installing":null})");
    shell().app_update.available.set("0.4.0");
    EXPECT_EQ(offer(), R"({"version":"0.4.0","current":"0.3.2","installing":null})");
    EXPECT_EQ(call("dismiss_app_update", R"({"version":"0.4.0"})").json_text, "null");
    EXPECT_EQ(read_text(file), R"({"dismissed":"0.4.0"})");
    // A dismissal hides versions up to and including its own, so 0.4.0 disappears here while 0.4.1
    // is offered again below.
    EXPECT_EQ(offer(), R"({"version":null,"current":"0.3.2","installing":null})");
    shell().app_update.available.set("0.4.1");
    EXPECT_EQ(offer(), R"({"version":"0.4.1","current":"0.3.2","installing":null})");
    // A dismissal never lowers the stored version.
    EXPECT_EQ(call("dismiss_app_update", R"({"version":"0.3.9"})").json_text, "null");
    EXPECT_EQ(read_text(file), R"({"dismissed":"0.4.0"})");
    // The page must send the plain form. A leading v is refused here, although the feed may carry
    // one, as in v0.3.2+9.
    const auto refused = call("dismiss_app_update", R"({"version":"v0.4.0"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json_text, R"({"detail":null,"said":"That isn't a version of Zephlin."})");
    EXPECT_EQ(read_text(file), R"({"dismissed":"0.4.0"})");
    EXPECT_FALSE(call("dismiss_app_update", R"({"version":4})").ok);

    // Broken files count as nothing dismissed; the next dismissal replaces them.
    shell().app_update.available.set("0.4.0");
    // In order: an empty file, cut-off JSON, text that isn't a version, a value of the wrong type
    // and a missing key.
    for (std::string broken : {"", "{", R"({"dismissed":"later"})", R"({"dismissed":4})", R"({"other":"0.5.0"})"}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << broken;
        EXPECT_EQ(offer(), R"({"version":"0.4.0","current":"0.3.2","installing":null})") << broken;
    }
    // The last broken file names 0.5.0 under another key. It sets no lower bound, so even 0.3.0 is
    // stored.
    EXPECT_EQ(call("dismiss_app_update", R"({"version":"0.3.0"})").json_text, "null");
    EXPECT_EQ(read_text(file), R"({"dismissed":"0.3.0"})");

    // A folder where the file should be: the dismissal says why.
    std::filesystem::remove(file);
    // This makes app-update.json itself a folder with something in it, so no file can be put in
    // its place.
    std::filesystem::create_directories(file / "x");
    const auto failed = call("dismiss_app_update", R"({"version":"0.4.0"})");
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.json_text.starts_with(R"({"detail":null,"said":"Zephlin couldn't remember that: )")) << failed.json_text;

    // An install's progress before its first chunk.
    begin_install_progress(shell().app_update);
    EXPECT_EQ(offer(), R"({"version":"0.4.0","current":"0.3.2","installing":{"downloaded":0,"total":null,"restarting":false}})");
    // The first chunk brings no length and leaves the total null. The second brings 100, and the
    // counts add up to 15.
    add_downloaded(shell().app_update, 10, std::nullopt);
    add_downloaded(shell().app_update, 5, 100);
    mark_restarting(shell().app_update);
    EXPECT_EQ(offer(), R"({"version":"0.4.0","current":"0.3.2","installing":{"downloaded":15,"total":100,"restarting":true}})");
    clear_install_progress(shell().app_update);
    // A chunk reported after the progress was cleared is dropped, so a late callback can't bring
    // back a finished install.
    add_downloaded(shell().app_update, 5, 100);
    EXPECT_EQ(shell().app_update.install.get(), std::nullopt);
}

// These two commands give fixed answers, but their arguments are still checked first.
TEST_F(UpdateCommands, SignedShellUpdateAnswers) {
    const auto first = call("check_shell_update");
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.json_text,
              R"({"configured":false,"available":false,"version":null,"detail":"Signed desktop shell updates are not configured. This build does not include the optional updater feature."})");
    EXPECT_EQ(call("check_shell_update").json_text, first.json_text);
    // An empty `answer` marks arguments that should be turned down before the command runs; only
    // the form of that text is checked.
    struct Case {
        std::string args;
        std::string answer;
    };
    const std::string sentence = R"({"detail":null,"said":"Signed desktop shell updates are not configured in this build."})";
    const std::vector<Case> cases = {
        {R"({"root":"/r","version":"1.0.0","restartAcknowledged":true})", sentence},
        {R"({"root":"/r","version":"1.0.0","restartAcknowledged":false})", sentence},
        {R"({"root":"/r","version":"1.0.0"})", ""},
        {R"({"root":"/r","version":"1.0.0","restartAcknowledged":"yes"})", ""},
        {R"({"version":"1.0.0","restartAcknowledged":true})", ""},
        {R"({"root":"/r","version":7,"restartAcknowledged":true})", ""},
    };
    for (const auto& c : cases) {
        const auto answer = call("apply_shell_update", c.args);
        EXPECT_FALSE(answer.ok) << c.args;
        if (!c.answer.empty()) {
            EXPECT_EQ(answer.json_text, c.answer) << c.args;
        } else {
            // The shell's invalid-argument text, a JSON string naming the command.
            EXPECT_TRUE(answer.json_text.starts_with("\"")) << answer.json_text;
            EXPECT_NE(answer.json_text.find("apply_shell_update"), std::string::npos) << answer.json_text;
        }
    }
    const auto missing_flag = call("apply_shell_update", R"({"root":"/r","version":"1.0.0"})");
    EXPECT_NE(missing_flag.json_text.find("restartAcknowledged"), std::string::npos) << missing_flag.json_text;
    // Two arguments are wrong here, the root missing and the flag a string. The text names the
    // root, so it is checked first.
    const auto missing_root = call("apply_shell_update", R"({"version":"1.0.0","restartAcknowledged":"x"})");
    EXPECT_NE(missing_root.json_text.find("root"), std::string::npos) << missing_root.json_text;
}

}  // namespace
}  // namespace zephlin::self_update
