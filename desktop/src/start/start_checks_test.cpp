/*
 * Tests the start's checks and saves against real temporary folders and a sealed cache, with
 * lambdas in place of the back end's two app-connector steps. The key, the drops and the stopped
 * services are checked in isolation; the two save tests run the whole save and then look at
 * `.env`, the cache, the labels and standard error. Steps sent to the page are read back from a
 * fake app.
 */
#include "start/start_checks.h"

#include "platform/app/fake/fake_app.h"
#include "testing/sealed_cache.h"
#include "testing/setup_steps.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zephlin::start {
namespace {

using commands::make_problem;
using commands::make_problem_with_detail;
using zephlin::testing::D;
using zephlin::testing::read_file;
using zephlin::testing::SeenStep;
using zephlin::testing::setup_steps;
using zephlin::testing::TempDir;

// The base fixture supplies cache_ and root_, which the tests below share with the code under
// test.
class StartChecks : public zephlin::testing::SealedCacheTest {};

// Covers where the key comes from and what counts as missing. The first case has both sources and
// expects the sealed copy, so `.env` is only the fallback.
TEST_F(StartChecks, BackEndKey) {
    struct Case {
        const char* name;
        std::optional<std::string> env;  // none: a folder where `.env` should be
        std::optional<std::string> sealed;
        std::expected<std::string, std::string> expected;  // the key, or the failure's sentence
    };
    // The spaces-only case is blank in both places, so it fails whichever is read. The absent case
    // has an empty `.env`, which is readable and must give the key-gone sentence, while a folder
    // in its place must give the read failure's sentence.
    const Case cases[] = {
        {"sealed copy answered as read", "INTELLIGENCE_API_KEY=env\n", " key-1 ", " key-1 "},
        {"plain value untrimmed by the check", "INTELLIGENCE_API_KEY=k 2\n", {}, "k 2"},
        {"spaces only", "INTELLIGENCE_API_KEY=   \n", "  ", std::unexpected(std::string(back_end_key_gone_sentence))},
        {"absent", "", {}, std::unexpected(std::string(back_end_key_gone_sentence))},
        {"unreadable", {}, {}, std::unexpected(std::string("Zephlin could not read its settings."))},
    };
    for (const auto& c : cases) {
        // A new root for each case, since the cache is written per root and a sealed key from one
        // case must not answer the next.
        TempDir root;
        if (c.env) root.write(".env", *c.env);
        else std::filesystem::create_directories(root / ".env");
        // Nothing is sealed for a case without a copy, which leaves `.env` as the only source.
        if (c.sealed) {
            ASSERT_TRUE(cache_.write(root.path(), "INTELLIGENCE_API_KEY", *c.sealed)) << c.name;
        }
        auto key = check_back_end_key(cache_, root.path());
        // Stops the test on a mismatch, because the branches below read the value or the error of
        // both sides without asking again.
        ASSERT_EQ(key.has_value(), c.expected.has_value()) << c.name;
        if (key) {
            EXPECT_EQ(*key, *c.expected) << c.name;
        } else {
            EXPECT_EQ(key.error().said, c.expected.error()) << c.name;
            // Checked for both kinds of failure, the unreadable settings and the missing key, as
            // each sets the connection in its own branch.
            EXPECT_EQ(key.error().connection, commands::ProblemConnection::intelligence) << c.name;
        }
    }
}

// Two managed names plus nine optional ones, less BOT_MODEL because plain holds it, make the ten
// expected entries. APP_PORT is neither managed nor optional and so does not appear.
TEST_F(StartChecks, DropsAreNamesOnly) {
    const stack::EnvValues plain = {{"BOT_MODEL", "gpt"}, {"APP_PORT", "3000"}};
    const stack::EnvValues managed = {{"OPENAI_API_KEY", "sk-secret"}, {"KEY_ENCRYPTION_KEY", "kek"}};
    const stack::EnvValues expected = {
        {"AGENT_BOT_MODEL", ""},     {"BOT_PROVIDER", ""},         {"BROWSER_PORT", ""},
        {"KEY_ENCRYPTION_KEY", ""},  {"OPENAI_API_KEY", ""},       {"ZEPHLIN_BROWSER_ABSENT", ""},
        {"ZEPHLIN_BROWSER_CONTAINER_URL", ""}, {"ZEPHLIN_BROWSER_URL", ""}, {"ZEPHLIN_HOST_GATEWAY", ""},
        {"ZEPHLIN_ORGANIZATION_AUTH_URL", ""},
    };
    EXPECT_EQ(start_settings_drops(plain, managed), expected);
}

TEST_F(StartChecks, SavedSettingsKeepSecretsOutOfEnv) {
    // The old file mixes lines that must survive with ones that must go: two managed names with
    // stale plain values, and BOT_PROVIDER, an optional setting that the new settings lack.
    root_.write(".env", "# mine\nUSER_KEPT=1\nOPENAI_API_KEY=old-plain\nBOT_PROVIDER=anthropic\nKEY_ENCRYPTION_KEY=old\n");
    const stack::ComposeEnvironment settings = {
        {"APP_PORT", "3000"}, {"OPENAI_API_KEY", "sk-live"}, {"KEY_ENCRYPTION_KEY", "kek-value"}, {"BOT_MODEL", "gpt"}};
    std::vector<std::string> labels;
    // The merge returns a new name and one that clashes with a managed secret, so the test shows
    // both adding and overriding.
    AppConnectorSteps apps{.provision = [&](const std::filesystem::path&, std::string_view label)
                               -> std::expected<void, commands::Problem> {
                               labels.emplace_back(label);
                               return {};
                           },
                           .merge = [](const std::filesystem::path&) -> std::expected<stack::EnvValues, commands::Problem> {
                               return stack::EnvValues{{"ZEPHLIN_INSTALLATION_ID", "inst-1"},
                                                       {"OPENAI_API_KEY", "from-apps"}};
                           }};

    auto saved = save_start_settings(cache_, root_.path(), settings, stack::OpenAiApiKey{"sk-live"}, "", apps);

    ASSERT_TRUE(saved) << saved.error().said;
    // The two managed names have left the plain set, and the merged settings were not added to it.
    EXPECT_EQ(saved->plain, (stack::EnvValues{{"APP_PORT", "3000"}, {"BOT_MODEL", "gpt"}}));
    // OPENAI_API_KEY went in as "sk-live" and comes out as "from-apps", because the merge is
    // applied after the split.
    EXPECT_EQ(saved->protected_values, (stack::EnvValues{{"KEY_ENCRYPTION_KEY", "kek-value"},
                                                         {"OPENAI_API_KEY", "from-apps"},
                                                         {"ZEPHLIN_INSTALLATION_ID", "inst-1"}}));
    const auto env = read_file(root_ / ".env");
    // Looks for names as well as values: an emptied `OPENAI_API_KEY=` line left in the file would
    // fail too.
    for (const char* secret : {"sk-live", "kek-value", "old-plain", "KEY_ENCRYPTION_KEY", "OPENAI_API_KEY",
                               "BOT_PROVIDER"})
        EXPECT_EQ(env.find(secret), std::string::npos) << secret << " in\n" << env;
    // Lines the start does not know about are kept through the rewrite.
    EXPECT_NE(env.find("USER_KEPT=1"), std::string::npos);
    EXPECT_NE(env.find("BOT_MODEL=gpt"), std::string::npos);
    // The managed secret missing from `.env` must be found in the sealed cache, otherwise the save
    // would have lost it.
    EXPECT_EQ(*cache_.read(root_.path(), "KEY_ENCRYPTION_KEY"), std::optional<std::string>("kek-value"));
    // No back-end record: no provisioning.
    EXPECT_TRUE(labels.empty());
}

TEST_F(StartChecks, AppConnectorsAreBestEffortAndCounted) {
    // Sixty-four hex digits, the length of a SHA-256 digest, to complete the record that makes the
    // save call the provision step.
    const std::string digest(64, 'a');
    root_.write(".zephlin-local-eval.json", R"({"version":1,"stack":"s1","ownership":"created","cliSha256":")" +
                                                digest + R"(","phase":"installed"})");
    std::vector<std::string> labels;
    // Both steps fail, so the saves below can only succeed if neither failure is passed on.
    AppConnectorSteps apps{.provision = [&](const std::filesystem::path&, std::string_view label)
                               -> std::expected<void, commands::Problem> {
                               labels.emplace_back(label);
                               return std::unexpected(make_problem("The back end refused the apps."));
                           },
                           .merge = [](const std::filesystem::path&) -> std::expected<stack::EnvValues, commands::Problem> {
                               return std::unexpected(make_problem("No merge."));
                           }};
    ::testing::internal::CaptureStderr();
    // The same save twice, to compare the labels of two attempts and to show that the first
    // failure does not stop the second attempt.
    auto first = save_start_settings(cache_, root_.path(), {{"APP_PORT", "1"}}, stack::NoModel{}, "", apps);
    auto second = save_start_settings(cache_, root_.path(), {{"APP_PORT", "1"}}, stack::NoModel{}, "", apps);
    const auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    ASSERT_EQ(labels.size(), 2u);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(labels[0].rfind("apps-start-", 0), 0u);
    // "apps-start-" is 11 characters long, so the rest is the number. Only the difference is
    // checked, because the counter belongs to the process and its first value here depends on what
    // ran before.
    EXPECT_EQ(std::stoull(labels[1].substr(11)), std::stoull(labels[0].substr(11)) + 1);
    // Within each save the provision line comes before the merge line, which fixes the order of
    // the two steps.
    EXPECT_EQ(err, "[apps] The back end refused the apps.\n[apps] No merge.\n"
                   "[apps] The back end refused the apps.\n[apps] No merge.\n");
}

// Feeds the inquiry's answer in directly, so no engine or containers are needed.
TEST(StartedServices, ReportsEachStoppedServiceAsAStep) {
    struct Case {
        const char* name;
        std::expected<std::vector<stack::UnusableService>, commands::Problem> unusable;
        std::optional<commands::Problem> expected;
        std::vector<SeenStep> steps;
    };
    // In the case with two exited services the carriage return stays in the problem's detail but
    // is gone from the step, and the one joined text becomes two steps in the order the services
    // were given.
    const Case cases[] = {
        {"all running", std::vector<stack::UnusableService>{}, {}, {}},
        {"worker with an empty log", std::vector<stack::UnusableService>{{"worker", "no reason in its log"}},
         make_problem_with_detail("Part of Zephlin stopped during startup.", "worker stopped: no reason in its log"),
         {D("services", "worker stopped: no reason in its log", false)}},
        {"two exited", std::vector<stack::UnusableService>{{"server", "panic: db\r"}, {"worker", "bye"}},
         make_problem_with_detail("Part of Zephlin stopped during startup.", "server stopped: panic: db\r\nworker stopped: bye"),
         {D("services", "server stopped: panic: db", false), D("services", "worker stopped: bye", false)}},
        {"inquiry failed", std::unexpected(make_problem_with_detail("Zephlin could not inspect its Compose services.", "x")),
         make_problem_with_detail("Zephlin could not inspect its Compose services.", "x"),
         {D("services", "Zephlin could not inspect its Compose services.", false)}},
    };
    for (const auto& c : cases) {
        auto app_ptr = app::fake::FakeApp::create();
        auto& app = *app_ptr;
        auto outcome = report_started_services(c.unusable, app);
        // A case without an expected problem is one that must succeed, and it also expects no
        // steps.
        ASSERT_EQ(outcome.has_value(), !c.expected) << c.name;
        if (!outcome) {
            // Compares the whole problem, so the detail is checked along with the sentence.
            EXPECT_EQ(outcome.error(), *c.expected) << c.name;
        }
        EXPECT_EQ(setup_steps(app), c.steps) << c.name;
    }
}

TEST_F(StartChecks, FolderAccessNeedsTheSandboxImage) {
    auto app_ptr = app::fake::FakeApp::create();
        auto& app = *app_ptr;
    // The root holds no release files, so the image lookup fails and the empty runtime is not put
    // to use.
    auto started = start_local_folder_access(app, root_.path(), 8080, {}, "token");
    ASSERT_FALSE(started);
    // The lookup's error is the sentence itself. A broker failure would have carried a detail, so
    // its absence tells the two apart.
    EXPECT_FALSE(started.error().detail);
    EXPECT_FALSE(started.error().said.empty());
}

}  // namespace
}  // namespace zephlin::start
