/*
 * Tests reading the settings, the form of installation ids and the provisioning run, with a
 * scripted tool in place of the back end. The first two groups call the parser and the id
 * functions directly; the rest use the `AppConnectors` fixture, which gives each test a fresh
 * root, cleared settings variables and a tool whose answer and key file are scripted. Most of
 * those write `.env`, set a scenario where the tool is needed, call
 * `write_app_connector_settings`, and then look at what is left in the root, in the sealed cache
 * or in the tool's recorded calls.
 */
#include "intelligence/app_connectors.h"

#include "stack/credential_cache.h"
#include "testing/fake_back_end_tool.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

namespace zephlin::intelligence {
namespace {

using Json = nlohmann::json;
using zephlin::testing::read_file;
using zephlin::testing::ScopedEnv;
using zephlin::testing::TempDir;

TEST(AppSettingsFile, QuotesCommentsAndBlanks) {
    struct Case {
        const char* line;
        // An empty string means the setting should be absent, since blank values aren't stored.
        std::optional<std::string> value;  // none: the file is refused
    };
    const std::vector<Case> cases = {
        {R"(COMPOSIO_API_KEY="quoted # not a comment" # a comment)", "quoted # not a comment"},
        {"COMPOSIO_API_KEY=plain#rest", "plain"},
        {"COMPOSIO_API_KEY=  spaced out   # c", "spaced out"},
        {R"(COMPOSIO_API_KEY='single')", "single"},
        {"COMPOSIO_API_KEY=`back`", "back"},
        {R"(COMPOSIO_API_KEY="a \" b")", R"(a \" b)"},
        {R"(COMPOSIO_API_KEY="ends \\")", R"(ends \\)"},
        {R"(COMPOSIO_API_KEY="unclosed)", std::nullopt},
        {R"(COMPOSIO_API_KEY=")", std::nullopt},
        {R"(COMPOSIO_API_KEY="a" b)", std::nullopt},
        {"COMPOSIO_API_KEY=   ", ""},
        {"# COMPOSIO_API_KEY=commented", ""},
        {"OTHER_KEY=\"unclosed", ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The Arcade line comes first and ends in `\r\n`, so each readable case also checks that
        // the carriage return is dropped and that an odd second line leaves the first value alone.
        const auto path = dir.write(".env", std::string("ARCADE_API_KEY=kept\r\n") + c.line + "\n");
        auto read = read_app_settings_file(path);
        if (!c.value) {
            ASSERT_FALSE(read) << c.line;
            EXPECT_EQ(read.error().said, app_settings_sentence) << c.line;
            continue;
        }
        ASSERT_TRUE(read) << c.line;
        EXPECT_EQ(read->at("ARCADE_API_KEY"), "kept") << c.line;
        const auto found = read->find("COMPOSIO_API_KEY");
        // A missing entry is compared as an empty string, which is how the blank, commented-out
        // and unrelated lines pass.
        EXPECT_EQ(found == read->end() ? std::string() : found->second, *c.value) << c.line;
    }
    TempDir dir;
    EXPECT_EQ(read_app_settings_file(dir / "missing.env"), stack::EnvValues{});
    EXPECT_FALSE(read_app_settings_file(dir.write("bad.env", "COMPOSIO_API_KEY=\xff\n")));
}

TEST(InstallationIds, TheirFormVersionAndVariant) {
    EXPECT_EQ(check_installation_id("0123ABCD-4567-4abc-8def-0123456789AB").value(), "0123abcd-4567-4abc-8def-0123456789ab");
    // In order: version 0, version 9, variant c, 35 characters, an underscore for the first dash,
    // and a `g` among the hex digits.
    for (const char* bad : {"0123abcd-4567-0abc-8def-0123456789ab", "0123abcd-4567-9abc-8def-0123456789ab",
                            "0123abcd-4567-4abc-cdef-0123456789ab", "0123abcd-4567-4abc-8def-0123456789a",
                            "0123abcd_4567-4abc-8def-0123456789ab", "0123abcg-4567-4abc-8def-0123456789ab"}) {
        EXPECT_FALSE(check_installation_id(bad)) << bad;
    }
    const auto id = new_installation_id();
    EXPECT_EQ(check_installation_id(id).value_or(""), id);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(id, new_installation_id());
}

class AppConnectors : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(root); }
    // The tool writes `composio.env` where it is told and answers for `id`.
    void provisioning_answers(const std::string& id, const std::string& key = "ck-provisioned",
                              const std::string& project = "proj-1") {
        const Json answer = {{"type", "completed"},
                             {"installation_id", id},
                             {"environment_file_written", true},
                             {"project_id", project},
                             {"reused", false}};
        // The text is written to the path that follows `--env-path` in the arguments, so an empty
        // `key` still yields a file, with a blank setting in it.
        tool.scenario({{"default",
                        {{"stdout", answer.dump() + "\n"},
                         {"files", {{{"path_after", "--env-path"}, {"text", "COMPOSIO_API_KEY=" + key + "\n"}}}}}}});
    }

    // Members are built in this order and torn down in reverse: `home` needs `scratch`, and `root`
    // needs `tool`.
    TempDir scratch;
    ScopedEnv home{"HOME", (scratch / "home").string()};
    ScopedEnv data{"XDG_DATA_HOME", std::nullopt};
    // These four would be laid over `.env` by the merge, so values from the machine running the
    // tests could change which branch is taken.
    ScopedEnv composio{"COMPOSIO_API_KEY", std::nullopt};
    ScopedEnv arcade{"ARCADE_API_KEY", std::nullopt};
    ScopedEnv broker{"ZEPHLIN_BROKER_PROVIDER", std::nullopt};
    ScopedEnv installation{"ZEPHLIN_INSTALLATION_ID", std::nullopt};
    testing::FakeBackEndTool tool;
    testing::UseFakeBackEndTool use{tool};
    std::filesystem::path root = tool.scratch() / "root";
    const std::string id = "0123abcd-4567-4abc-8def-0123456789ab";
};

TEST_F(AppConnectors, AProvisionedKeyIsSealedTheFolderIsGoneAndTheNextConnectionRunsNothing) {
    // Capitals here, small letters in `id`: the assertions below show that both the tool and the
    // id file get the lowered form.
    std::ofstream(root / ".env") << "ZEPHLIN_INSTALLATION_ID=0123ABCD-4567-4abc-8def-0123456789AB\n";
    provisioning_answers(id);
    ASSERT_TRUE(write_app_connector_settings(root, "apps-1"));
    ASSERT_EQ(tool.calls().size(), 1u);
    const auto argv = tool.calls()[0].argv;
    ASSERT_EQ(argv.size(), 8u);
    EXPECT_EQ(argv[4], id);
    EXPECT_EQ(argv[6], (root / ".zephlin-apps" / "composio.env").string());
    EXPECT_EQ(read_file(root / ".env.zephlin-installation-id"), "ZEPHLIN_INSTALLATION_ID=" + id + "\n");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / ".zephlin-apps")));
    EXPECT_EQ(stack::read_cached_secret(root, "COMPOSIO_PROVISIONED_API_KEY").value(), "ck-provisioned");
    EXPECT_EQ(read_file(stack::sealed_file_path(root, "COMPOSIO_PROVISIONED_API_KEY")).find("ck-provisioned"),
              std::string::npos);

    auto merged = merge_app_settings_into_env(root);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->at("COMPOSIO_API_KEY"), "ck-provisioned");
    ASSERT_TRUE(write_app_connector_settings(root, "apps-2"));
    EXPECT_EQ(tool.calls().size(), 1u) << "the sealed key ends the second connection at once";

    // A later, different id in `.env` is refused instead of replacing the file's.
    ASSERT_TRUE(stack::remove_cached_secret(root, "COMPOSIO_PROVISIONED_API_KEY"));
    std::ofstream(root / ".env") << "ZEPHLIN_INSTALLATION_ID=99999999-4567-4abc-8def-0123456789ab\n";
    // Without the sealed key the call gets as far as the id check, where the `.env` id differs
    // from the one in the id file, and it stops before the tool.
    auto refused = write_app_connector_settings(root, "apps-3");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().said, app_settings_sentence);
}

TEST_F(AppConnectors, AnAppsFolderThatIsALinkGoesWithoutWhatItPointsAt) {
    TempDir outside;
    outside.write("keep.txt", "mine");
    // The link is removed and a real folder made in its place, so the tool's `composio.env` lands
    // there and not in `outside`.
    std::filesystem::create_directory_symlink(outside.path(), root / ".zephlin-apps");
    std::ofstream(root / ".env") << "ZEPHLIN_INSTALLATION_ID=" << id << "\n";
    // The folder exists, user-only, while the tool runs.
    const Json answer = {{"type", "completed"}, {"installation_id", id}, {"environment_file_written", true},
                         {"project_id", "p"},   {"reused", true}};
    tool.scenario({{"default",
                    {{"stdout", answer.dump() + "\n"},
                     {"files", {{{"path_after", "--env-path"}, {"text", "COMPOSIO_API_KEY=k\n"}}}}}}});
    ASSERT_TRUE(write_app_connector_settings(root, "apps-1"));
    EXPECT_EQ(read_file(outside / "keep.txt"), "mine");
    EXPECT_FALSE(std::filesystem::exists(outside / "composio.env"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / ".zephlin-apps")));
}

TEST_F(AppConnectors, TheAppsFolderIsUserOnlyWhileTheToolRuns) {
    std::ofstream(root / ".env") << "ZEPHLIN_INSTALLATION_ID=" << id << "\n";
    // The one-second pause keeps the folder in place long enough for the loop to see it. The
    // call's result is dropped, as only the folder matters here.
    tool.scenario({{"default", {{"sleep", 1}, {"stdout", "{}"}}}});
    std::thread run([&] { (void)write_app_connector_settings(root, "apps"); });
    std::filesystem::perms seen = std::filesystem::perms::unknown;
    // `unknown` marks that no folder has been seen yet; at 5 ms a turn the loop gives up after
    // roughly 1.5 seconds.
    for (int i = 0; i < 300 && seen == std::filesystem::perms::unknown; ++i) {
        std::error_code error;
        const auto status = std::filesystem::symlink_status(root / ".zephlin-apps", error);
        if (!error && std::filesystem::is_directory(status)) seen = status.permissions();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Joined before the checks, so the folder's removal has finished by the time its absence is
    // tested.
    run.join();
    EXPECT_EQ(seen, std::filesystem::perms::owner_all);
    EXPECT_FALSE(std::filesystem::exists(root / ".zephlin-apps"));
}

TEST_F(AppConnectors, ProvisioningThatCannotBeTrustedFailsWithTheConnectSentence) {
    std::ofstream(root / ".env") << "ZEPHLIN_INSTALLATION_ID=" << id << "\n";
    struct Case {
        const char* what;
        std::string answered_id;
        std::string key;
        std::string project;
    };
    // The first id is well formed but not the one asked for. The empty key makes the file hold
    // `COMPOSIO_API_KEY=`, which the parser drops, so no key is found.
    const std::vector<Case> cases = {
        {"another id", "11111111-4567-4abc-8def-0123456789ab", "k", "p"},
        {"a blank project", id, "k", "  "},
        {"no key written", id, "", "p"},
    };
    for (const auto& c : cases) {
        provisioning_answers(c.answered_id, c.key, c.project);
        auto failed = write_app_connector_settings(root, "apps");
        ASSERT_FALSE(failed) << c.what;
        EXPECT_EQ(failed.error().said, apps_connection_sentence) << c.what;
        EXPECT_FALSE(std::filesystem::exists(root / ".zephlin-apps")) << c.what;
        // The answer is checked before the key is sealed, so a refused run must leave none behind,
        // and the next case starts without one.
        EXPECT_FALSE(stack::has_cached_secret(root, "COMPOSIO_PROVISIONED_API_KEY")) << c.what;
    }
}

TEST_F(AppConnectors, ConfiguredKeysAndBrokersDecideWithoutTheTool) {
    struct Case {
        const char* what;
        std::string env;
        std::optional<std::string> environment_key;
        std::optional<std::string> said;  // none: success
    };
    // The first and sixth cases pass despite the unknown broker, because a Composio key is looked
    // at before the broker. In the seventh the environment's blank value doesn't count, so the
    // broker is reached and refused.
    const std::vector<Case> cases = {
        {"a Composio key", "COMPOSIO_API_KEY=ck\nZEPHLIN_BROKER_PROVIDER=other\n", std::nullopt, std::nullopt},
        {"Arcade in capitals", "ZEPHLIN_BROKER_PROVIDER=  Arcade \n", std::nullopt, std::nullopt},
        {"an Arcade key", "ARCADE_API_KEY=ak\n", std::nullopt, std::nullopt},
        {"another broker", "ZEPHLIN_BROKER_PROVIDER=other\n", std::nullopt,
         std::string(invalid_app_settings_sentence)},
        {"an unclosed quote", "COMPOSIO_API_KEY=\"ck\n", std::nullopt, std::string(app_settings_sentence)},
        {"the environment's key", "ZEPHLIN_BROKER_PROVIDER=other\n", std::string("env-key"), std::nullopt},
        {"a blank environment key", "ZEPHLIN_BROKER_PROVIDER=other\n", std::string("   "),
         std::string(invalid_app_settings_sentence)},
    };
    for (const auto& c : cases) {
        std::ofstream(root / ".env") << c.env;
        ScopedEnv key{"COMPOSIO_API_KEY", c.environment_key};
        auto result = write_app_connector_settings(root, "apps");
        if (c.said) {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error().said, *c.said) << c.what;
        } else {
            EXPECT_TRUE(result) << c.what;
        }
    }
    EXPECT_TRUE(tool.calls().empty());
    std::ofstream(root / ".env") << "ZEPHLIN_BROKER_PROVIDER=other\n";
    EXPECT_EQ(write_app_connector_settings(root, "apps").error().detail, invalid_broker_detail);
}

TEST_F(AppConnectors, AnIdFileInCapitalsIsRewrittenInSmallLetters) {
    // The file is already there, so this part tests the rewrite and not the creation.
    std::ofstream(root / ".env.zephlin-installation-id") << "ZEPHLIN_INSTALLATION_ID=0123ABCD-4567-4ABC-8DEF-0123456789AB\n";
    EXPECT_EQ(ensure_installation_id(root, std::nullopt).value(), id);
    EXPECT_EQ(read_file(root / ".env.zephlin-installation-id"), "ZEPHLIN_INSTALLATION_ID=" + id + "\n");
    // This root doesn't exist yet, so `ensure_installation_id` has to make the folder as well as
    // the id.
    const auto made = ensure_installation_id(tool.scratch() / "new-root", std::nullopt);
    ASSERT_TRUE(made);
    EXPECT_EQ(read_file(tool.scratch() / "new-root" / ".env.zephlin-installation-id"),
              "ZEPHLIN_INSTALLATION_ID=" + *made + "\n");
    // Nothing but the id file is left in the root.
    std::size_t entries = 0;
    // One entry means that the file the id was first written to under a private name was removed
    // after linking.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tool.scratch() / "new-root")) ++entries;
    EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace zephlin::intelligence
