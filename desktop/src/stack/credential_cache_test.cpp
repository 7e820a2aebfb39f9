#include "stack/credential_cache.h"

#include "platform/crypto/crypto.h"
#include "stack/test_support.h"
#include "testing/build_paths.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace zephlin::stack {
namespace {

using zephlin::testing::read_file;
using zephlin::testing::ScopedEnv;
using zephlin::testing::TempDir;

constexpr std::string_view folder_said = "Zephlin could not access the place it keeps your sign-in details.";
constexpr std::string_view read_said =
    "Zephlin could not read your sign-in details from this computer's protected storage.";
constexpr std::string_view save_said = "Zephlin could not save your sign-in details to this computer's protected storage.";
constexpr std::string_view remove_said = "Zephlin could not remove a saved credential on this computer.";
constexpr std::string_view broken_said = "Zephlin could not access its credential cache. Restart Zephlin and try again.";

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// An installation root and the user's sealing key, each in its own folder; caches made from it
// share the key like two runs of the program do.
class CacheTest : public ::testing::Test {
protected:
    CredentialCacheOptions options() const {
        CredentialCacheOptions o;
        o.host = fs::HostSystem::linux;
        o.key_file_for_testing = key_dir_ / "credential-key" / "seal.key";
        return o;
    }
    std::filesystem::path root() const { return root_dir_ / "Zephlin"; }
    std::filesystem::path sealed(std::string_view name) const { return sealed_file_path(root(), name); }

    TempDir root_dir_;
    TempDir key_dir_;
};

TEST_F(CacheTest, SealedSecretReadsBackThroughTheSettingsReaderOfAnotherRun) {
    const std::string secret = "sk-ant-api03-" + std::string(40, 'Q');
    {
        CredentialCache first_run(options());
        ASSERT_TRUE(first_run.write(root(), "ANTHROPIC_API_KEY", secret));
    }
    root_dir_.write("Zephlin/.env", "ANTHROPIC_API_KEY=typed-in-env\nBOT_MODEL=claude\n");

    CredentialCache next_run(options());
    constexpr std::array<std::string_view, 2> keys = {"ANTHROPIC_API_KEY", "BOT_MODEL"};
    auto settings = next_run.read_settings(root(), root() / ".env", keys);
    ASSERT_TRUE(settings) << commands::describe_problem(settings.error());
    EXPECT_EQ(*settings, (EnvValues{{"ANTHROPIC_API_KEY", secret}, {"BOT_MODEL", "claude"}}));

    // On disk: one base64 text, no trace of the secret, user-only file in a user-only folder.
    const auto text = read_file(sealed("ANTHROPIC_API_KEY"));
    EXPECT_TRUE(crypto::base64_decode(text)) << text;
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find(crypto::base64_encode(secret)), std::string::npos);
    EXPECT_EQ(mode_of(sealed("ANTHROPIC_API_KEY")), 0600u);
    EXPECT_EQ(mode_of(root() / ".secrets"), 0700u);
    EXPECT_EQ(mode_of(*options().key_file_for_testing), 0600u);
}

TEST_F(CacheTest, SettingsReaderOverlaysOnlyRequestedManagedSecretsThatAreNotBlank) {
    CredentialCache cache(options());
    ASSERT_TRUE(cache.write(root(), "OPENAI_API_KEY", "sealed-openai"));
    ASSERT_TRUE(cache.write(root(), "CLAUDE_CODE_OAUTH_TOKEN", " \t "));
    ASSERT_TRUE(cache.write(root(), "openai_api_key", "lower-case is a plain name"));
    ASSERT_TRUE(cache.write(root(), "SUPERVISOR_TOKEN", "not requested"));
    root_dir_.write("Zephlin/.env",
                    "CLAUDE_CODE_OAUTH_TOKEN=from-env\nopenai_api_key=env-lower\nSUPERVISOR_TOKEN=env-super\n");

    constexpr std::array<std::string_view, 4> keys = {"OPENAI_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "openai_api_key",
                                                      "COMPUTER_TOKEN"};
    auto settings = cache.read_settings(root(), root() / ".env", keys);
    ASSERT_TRUE(settings) << commands::describe_problem(settings.error());
    EXPECT_EQ(*settings, (EnvValues{{"CLAUDE_CODE_OAUTH_TOKEN", "from-env"},
                                           {"OPENAI_API_KEY", "sealed-openai"},
                                           {"openai_api_key", "env-lower"}}));
}

TEST_F(CacheTest, CorruptSealedFileFailsTheReadAndLosesNothingElse) {
    CredentialCache writer(options());
    ASSERT_TRUE(writer.write(root(), "OPENAI_API_KEY", "good-key"));
    ASSERT_TRUE(writer.write(root(), "COMPUTER_TOKEN", "token"));
    const std::string good = read_file(sealed("OPENAI_API_KEY"));
    root_dir_.write("Zephlin/.secrets/COMPUTER_TOKEN.dpapi", "AAAA" + good.substr(4));
    root_dir_.write("Zephlin/.env", "BOT_MODEL=m\n");

    CredentialCache reader(options());
    constexpr std::array<std::string_view, 3> keys = {"BOT_MODEL", "OPENAI_API_KEY", "COMPUTER_TOKEN"};
    auto settings = reader.read_settings(root(), root() / ".env", keys);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().said, read_said);
    EXPECT_EQ(settings.error().detail, sealed("COMPUTER_TOKEN").string() + ": sealed text does not match its key");

    EXPECT_EQ(read_file(sealed("OPENAI_API_KEY")), good);
    EXPECT_EQ(read_file(sealed("COMPUTER_TOKEN")), "AAAA" + good.substr(4));
    EXPECT_EQ(read_file(root() / ".env"), "BOT_MODEL=m\n");
    EXPECT_EQ(*reader.read(root(), "OPENAI_API_KEY"), "good-key");
    // A failure is not cached: a repaired file reads at the next try.
    ASSERT_TRUE(writer.remove(root(), "COMPUTER_TOKEN"));
    EXPECT_EQ(*reader.read(root(), "COMPUTER_TOKEN"), std::nullopt);
}

// A key that can no longer open what it sealed fails one read, saying which file and what to do,
// and sets aside what it cannot open; later runs read those secrets as never saved and seal anew.
TEST_F(CacheTest, ALostSealingKeyIsSaidOnceAndItsSecretsAreSetUpAgain) {
    const auto key = *options().key_file_for_testing;
    struct Case {
        const char* fault;
        std::function<void()> apply;
        std::string state;
    };
    const Case cases[] = {
        {"deleted", [&] { std::filesystem::remove(key); }, ": missing; "},
        {"cut short", [&] { std::filesystem::resize_file(key, 5); }, ": damaged, kept as seal.key.damaged-"},
        {"replaced", [&] { key_dir_.write("credential-key/seal.key", std::string(32, 'r')); },
         ": it does not open what was sealed with it; "},
    };
    constexpr std::array<std::string_view, 3> keys = {"BOT_MODEL", "COMPUTER_TOKEN", "OPENAI_API_KEY"};
    for (const auto& c : cases) {
        std::filesystem::remove_all(root());
        std::filesystem::remove_all(key.parent_path());
        {
            CredentialCache first_run(options());
            ASSERT_TRUE(first_run.write(root(), "OPENAI_API_KEY", "sk-old"));
            ASSERT_TRUE(first_run.write(root(), "COMPUTER_TOKEN", "token"));
        }
        root_dir_.write("Zephlin/.env", "BOT_MODEL=m\n");
        c.apply();

        CredentialCache next_run(options());
        auto failed = next_run.read_settings(root(), root() / ".env", keys);
        ASSERT_FALSE(failed) << c.fault;
        EXPECT_EQ(failed.error().said, sealing_key_lost_sentence) << c.fault;
        EXPECT_EQ(failed.error().connection, commands::ProblemConnection::model) << c.fault;
        const auto detail = failed.error().detail.value_or("");
        EXPECT_TRUE(detail.starts_with(key.string() + c.state)) << c.fault << ": " << detail;
        const auto at = detail.find("the sealed files it could not open are in ");
        ASSERT_NE(at, std::string::npos) << c.fault << ": " << detail;
        const std::filesystem::path aside = detail.substr(at + 42);
        EXPECT_EQ(aside.parent_path(), root() / ".secrets") << c.fault;
        EXPECT_TRUE(std::filesystem::exists(aside / "OPENAI_API_KEY.dpapi")) << c.fault;
        EXPECT_TRUE(std::filesystem::exists(aside / "COMPUTER_TOKEN.dpapi")) << c.fault;

        // The same run and the next: nothing is left that fails, and a value typed again is kept.
        EXPECT_EQ(*next_run.read_settings(root(), root() / ".env", keys), (EnvValues{{"BOT_MODEL", "m"}})) << c.fault;
        ASSERT_TRUE(next_run.write(root(), "OPENAI_API_KEY", "sk-new")) << c.fault;
        CredentialCache later_run(options());
        EXPECT_EQ(*later_run.read(root(), "OPENAI_API_KEY"), "sk-new") << c.fault;
        EXPECT_EQ(*later_run.read(root(), "COMPUTER_TOKEN"), std::nullopt) << c.fault;
        // A damaged key is kept beside the new one, never deleted.
        bool kept = false;
        for (const auto& entry : std::filesystem::directory_iterator(key.parent_path()))
            kept = kept || entry.path().filename().string().starts_with("seal.key.damaged-");
        EXPECT_EQ(kept, c.state.find("kept as") != std::string::npos) << c.fault;
    }
}

TEST_F(CacheTest, WhiteSpaceAroundTheSealedTextAndTheValueIsTrimmedOnRead) {
    CredentialCache writer(options());
    ASSERT_TRUE(writer.write(root(), "WORKER_SHARED_SECRET", "  padded value\n"));
    const std::string text = read_file(sealed("WORKER_SHARED_SECRET"));
    // The writer keeps the value as given for the rest of its run.
    EXPECT_EQ(*writer.read(root(), "WORKER_SHARED_SECRET"), "  padded value\n");

    for (const std::string& around : {" " + text + "\r\n", "\n\t" + text + "\n", text + "   "}) {
        root_dir_.write("Zephlin/.secrets/WORKER_SHARED_SECRET.dpapi", around);
        CredentialCache reader(options());
        auto value = reader.read(root(), "WORKER_SHARED_SECRET");
        ASSERT_TRUE(value) << commands::describe_problem(value.error());
        EXPECT_EQ(*value, "padded value");
    }
}

TEST_F(CacheTest, MissingFileIsNoneAndNotCached) {
    CredentialCache reader(options());
    EXPECT_EQ(*reader.read(root(), "OPENAI_API_KEY"), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_directory(root() / ".secrets"));

    CredentialCache other_process(options());
    ASSERT_TRUE(other_process.write(root(), "OPENAI_API_KEY", "arrived later"));
    EXPECT_EQ(*reader.read(root(), "OPENAI_API_KEY"), "arrived later");
}

TEST_F(CacheTest, ValuesAreCachedPerRootAsAPath) {
    CredentialCache cache(options());
    const auto slashed = std::filesystem::path(root().string() + "//");
    ASSERT_TRUE(cache.write(slashed, "OPENAI_API_KEY", "cached"));
    std::filesystem::remove(sealed("OPENAI_API_KEY"));

    // Same root spelled differently: the cached value, without a look at the disk.
    EXPECT_EQ(*cache.read(root(), "OPENAI_API_KEY"), "cached");
    EXPECT_EQ(*cache.read(std::filesystem::path(root().string() + "/./"), "OPENAI_API_KEY"), "cached");
    // Letter case makes another root.
    EXPECT_EQ(*cache.read(root_dir_ / "ZEPHLIN", "OPENAI_API_KEY"), std::nullopt);
}

TEST_F(CacheTest, StoreSealsNonBlankValuesAndRemovesBlankOnes) {
    CredentialCache cache(options());
    ASSERT_TRUE(cache.write(root(), "OPENAI_API_KEY", "old"));
    auto stored = cache.store(root(), {{"ANTHROPIC_API_KEY", " spaced "}, {"OPENAI_API_KEY", "  "}, {"COMPUTER_TOKEN", ""}});
    ASSERT_TRUE(stored) << commands::describe_problem(stored.error());
    EXPECT_FALSE(std::filesystem::exists(sealed("OPENAI_API_KEY")));
    EXPECT_FALSE(std::filesystem::exists(sealed("COMPUTER_TOKEN")));
    EXPECT_EQ(*cache.read(root(), "OPENAI_API_KEY"), std::nullopt);
    CredentialCache reader(options());
    EXPECT_EQ(*reader.read(root(), "ANTHROPIC_API_KEY"), "spaced");
    EXPECT_TRUE(has_cached_secret(root(), "ANTHROPIC_API_KEY"));
    EXPECT_FALSE(has_cached_secret(root(), "OPENAI_API_KEY"));

    // Removing what is not there succeeds, and makes the folder on the way.
    TempDir fresh;
    EXPECT_TRUE(cache.remove(fresh / "root", "OPENAI_API_KEY"));
    EXPECT_TRUE(std::filesystem::is_directory(fresh / "root" / ".secrets"));
}

TEST_F(CacheTest, SecretsFolderMustBePlain) {
    TempDir elsewhere;
    std::filesystem::create_directories(root());
    struct Case {
        std::string name;
        void (*make)(const std::filesystem::path& folder, const std::filesystem::path& target);
    };
    const Case cases[] = {
        {"file", [](const auto& folder, const auto&) { std::ofstream(folder) << "x"; }},
        {"link to a folder", [](const auto& folder, const auto& target) { std::filesystem::create_directory_symlink(target, folder); }},
        {"dangling link", [](const auto& folder, const auto& target) { std::filesystem::create_symlink(target / "gone", folder); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root() / ".secrets");
        c.make(root() / ".secrets", elsewhere.path());
        CredentialCache cache(options());
        const std::string detail = (root() / ".secrets").string() + ": credential directory is not a plain directory";
        for (auto problem : {cache.read(root(), "OPENAI_API_KEY").error(), cache.write(root(), "OPENAI_API_KEY", "v").error(),
                             cache.remove(root(), "OPENAI_API_KEY").error()}) {
            EXPECT_EQ(problem.said, folder_said);
            EXPECT_EQ(problem.detail, detail);
        }
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    }
}

TEST_F(CacheTest, NamesThatAreNoSettingNamesNeverBecomePaths) {
    CredentialCache cache(options());
    for (const std::string name : {"../escape", "A/B", "", "A.B", "A\\B"}) {
        SCOPED_TRACE(name);
        auto written = cache.write(root(), name, "v");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().said, save_said);
        EXPECT_EQ(cache.read(root(), name).error().said, read_said);
        EXPECT_EQ(cache.remove(root(), name).error().said, remove_said);
    }
    EXPECT_FALSE(std::filesystem::exists(root_dir_ / "escape.dpapi"));
}

TEST_F(CacheTest, FileThatCannotBeReadOrDeletedFails) {
    std::filesystem::create_directories(sealed("OPENAI_API_KEY") / "child");
    CredentialCache cache(options());
    auto read = cache.read(root(), "OPENAI_API_KEY");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().said, read_said);
    EXPECT_TRUE(read.error().detail->starts_with(sealed("OPENAI_API_KEY").string() + ": ")) << *read.error().detail;

    auto removed = cache.remove(root(), "OPENAI_API_KEY");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().said, remove_said);
    EXPECT_TRUE(removed.error().detail->starts_with(sealed("OPENAI_API_KEY").string() + ": "));

    auto written = cache.write(root(), "OPENAI_API_KEY", "v");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().said, save_said);
    // A failed write leaves nothing cached.
    EXPECT_FALSE(cache.read(root(), "OPENAI_API_KEY"));
}

TEST_F(CacheTest, FaultUnderTheLockBreaksTheCacheForGood) {
    auto o = options();
    auto faults = std::make_shared<int>(1);
    o.inside_lock_for_testing = [faults] {
        if ((*faults)-- > 0) throw std::runtime_error("fault");
    };
    CredentialCache cache(std::move(o));
    EXPECT_EQ(cache.write(root(), "OPENAI_API_KEY", "v").error().said, broken_said);
    EXPECT_TRUE(cache.broken_for_testing());
    EXPECT_EQ(cache.read(root(), "OPENAI_API_KEY").error(), commands::make_problem(std::string(broken_said)));
    EXPECT_EQ(cache.remove(root(), "OPENAI_API_KEY").error().said, broken_said);
    EXPECT_FALSE(std::filesystem::exists(sealed("OPENAI_API_KEY")));
}

TEST(ManagedSecrets, NamesAndSplit) {
    EXPECT_TRUE(is_managed_secret_name("OPENAI_COMPATIBLE_CREDENTIAL"));
    EXPECT_TRUE(is_managed_secret_name("QVT_INTELLIGENCE_API_KEY"));
    EXPECT_FALSE(is_managed_secret_name("Openai_Api_Key"));
    EXPECT_FALSE(is_managed_secret_name("COMPOSIO_PROVISIONED_API_KEY"));
    EXPECT_FALSE(is_managed_secret_name("ZEPHLIN_DESKTOP_HOST_TOKEN"));

    auto [plain, secrets] = split_managed_secrets(
        {{"BOT_MODEL", "m"}, {"OPENAI_API_KEY", ""}, {"KEY_ENCRYPTION_KEY", "k"}, {"key_encryption_key", "x"}});
    EXPECT_EQ(plain, (EnvValues{{"BOT_MODEL", "m"}, {"key_encryption_key", "x"}}));
    EXPECT_EQ(secrets, (EnvValues{{"KEY_ENCRYPTION_KEY", "k"}, {"OPENAI_API_KEY", ""}}));
}

TEST(SettingsReader, UnreadableEnvFailsAndMissingEnvIsEmpty) {
    TempDir dir;
    CredentialCache cache;
    constexpr std::array<std::string_view, 1> keys = {"BOT_MODEL"};
    EXPECT_EQ(*cache.read_settings(dir.path(), dir / ".env", keys), EnvValues{});

    std::filesystem::create_directories(dir / ".env");
    auto failed = cache.read_settings(dir.path(), dir / ".env", keys);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().said, "Zephlin could not read its settings.");
    EXPECT_TRUE(failed.error().detail->starts_with((dir / ".env").string() + ": "));
    EXPECT_EQ(read_env_settings(dir / ".env", keys), EnvValues{});
}

// The Windows branch: the data-protection API through PowerShell, played by the fake.
class WindowsSealingTest : public ::testing::Test {
protected:
    CredentialCacheOptions options() const {
        CredentialCacheOptions o;
        o.host = fs::HostSystem::windows;
        o.search_path_for_testing = powershell_.search_path();
        return o;
    }
    std::filesystem::path root() const { return root_dir_ / "Zephlin"; }

    testing::FakePowershell powershell_;
    TempDir root_dir_;
};

TEST_F(WindowsSealingTest, ValueCrossesTheStreamsAsBase64AndTheOutputIsTheFile) {
    const std::string value = "cl\xC3\xA9 secr\xC3\xA8te";
    powershell_.scenario({{"rules",
                           {testing::script_rule(dpapi_seal_script(), {{"save_stdin", powershell_.file("sealed-in").string()},
                                                                      {"stdout", "UFJPVEVDVEVE\r\n"}}),
                            testing::script_rule(dpapi_unseal_script(),
                                                 {{"save_stdin", powershell_.file("unsealed-in").string()},
                                                  {"stdout", crypto::base64_encode(" " + value + "\n") + "\r\n"}})}}});

    CredentialCache cache(options());
    ASSERT_TRUE(cache.write(root(), "OPENAI_API_KEY", value));
    ASSERT_TRUE(cache.write(root(), "OPENAI_API_KEY", value));
    EXPECT_EQ(read_file(powershell_.file("sealed-in")), crypto::base64_encode(value));
    EXPECT_EQ(read_file(sealed_file_path(root(), "OPENAI_API_KEY")), "UFJPVEVDVEVE");
    ASSERT_EQ(powershell_.runs().size(), 1u) << "an unchanged value is not sealed again";
    EXPECT_EQ(powershell_.runs()[0].argv,
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", std::string(dpapi_seal_script())}));

    CredentialCache next_run(options());
    root_dir_.write("Zephlin/.secrets/OPENAI_API_KEY.dpapi", "\r\nUFJPVEVDVEVE \n");
    auto read = next_run.read(root(), "OPENAI_API_KEY");
    ASSERT_TRUE(read) << commands::describe_problem(read.error());
    EXPECT_EQ(*read, value);
    EXPECT_EQ(read_file(powershell_.file("unsealed-in")), "\r\nUFJPVEVDVEVE \n");
    EXPECT_EQ(*next_run.read(root(), "OPENAI_API_KEY"), value);
    EXPECT_EQ(powershell_.runs().size(), 2u) << "a value once read is not unsealed again";

    ASSERT_TRUE(next_run.write(root(), "OPENAI_API_KEY", "another"));
    EXPECT_EQ(powershell_.runs().size(), 3u);
}

TEST_F(WindowsSealingTest, FailuresOfTheScriptKeepThePreviousCopy) {
    root_dir_.write("Zephlin/.secrets/OPENAI_API_KEY.dpapi", "T0xE");
    powershell_.scenario({{"rules",
                           {testing::script_rule(dpapi_seal_script(),
                                                 {{"stderr", "Exception calling \"Protect\"\r\n"}, {"exit", 1}}),
                            testing::script_rule(dpapi_unseal_script(), {{"stdout", "not base64 !\r\n"}})}}});
    CredentialCache cache(options());
    auto written = cache.write(root(), "OPENAI_API_KEY", "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().said, save_said);
    EXPECT_EQ(written.error().detail, "Exception calling \"Protect\"\r\n");
    EXPECT_EQ(read_file(sealed_file_path(root(), "OPENAI_API_KEY")), "T0xE");

    auto read = cache.read(root(), "OPENAI_API_KEY");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().said, read_said);
    EXPECT_EQ(read.error().detail,
              sealed_file_path(root(), "OPENAI_API_KEY").string() + ": the unsealed value did not come back as base64");

    CredentialCache no_powershell([&] {
        auto o = options();
        o.search_path_for_testing = (root_dir_ / "empty").string();
        return o;
    }());
    auto missing = no_powershell.write(root(), "OPENAI_API_KEY", "v");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().said, save_said);
    EXPECT_EQ(missing.error().detail, "No such file or directory (os error 2)");
}

TEST_F(WindowsSealingTest, PowerShellComesFromTheSystemFolderNeverFromPath) {
    powershell_.scenario({{"rules", {testing::script_rule(dpapi_seal_script(), {{"stdout", "UFJPVEVDVEVE\r\n"}})}}});
    CredentialCacheOptions o;
    o.host = fs::HostSystem::windows;
    const auto tools = root_dir_ / "Windows" / "System32" / "WindowsPowerShell" / "v1.0";
    std::filesystem::create_directories(tools);
    // The fake on PATH is never run.
    ScopedEnv path("PATH", powershell_.search_path());
    ScopedEnv system_root("SystemRoot", (root_dir_ / "Windows").string());
    ScopedEnv windir("windir", std::nullopt);
    auto not_found = CredentialCache(o).write(root(), "OPENAI_API_KEY", "v");
    ASSERT_FALSE(not_found);
    EXPECT_EQ(not_found.error().detail, "No such file or directory (os error 2)");
    {
        ScopedEnv no_root("SystemRoot", std::nullopt);
        auto unknown = CredentialCache(o).write(root(), "OPENAI_API_KEY", "v");
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().detail, "the Windows folder is unknown: SystemRoot and windir are not set");
    }
    EXPECT_TRUE(powershell_.runs().empty());

    std::filesystem::create_symlink(zephlin::testing::fakes_dir() / "powershell",
                                    tools / "powershell");
    CredentialCache cache(o);
    ASSERT_TRUE(cache.write(root(), "OPENAI_API_KEY", "v"));
    EXPECT_EQ(powershell_.runs().size(), 1u);
    EXPECT_EQ(read_file(sealed_file_path(root(), "OPENAI_API_KEY")), "UFJPVEVDVEVE");
}

}  // namespace
}  // namespace zephlin::stack
