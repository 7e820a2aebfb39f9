/*
 * Checks the saved setup against real files in a temporary root, and the stop notice through a
 * fake app's shell. Most tests write the files, read the root back and look at parsed JSON; where
 * member order matters, they look at the raw text instead. Together they pin which source sets
 * which flag, that secret values do not appear in the output, and that an unusable saved choice is
 * reported without stopping the rest.
 */
#include "intelligence/saved_setup.h"

#include "installation/records.h"
#include "platform/app/fake/fake_app.h"
#include "platform/json/writer.h"
#include "providers/model_choice.h"
#include "stack/credential_cache.h"
#include "state/shell.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace zephlin::intelligence {
namespace {

using Json = nlohmann::json;
using zephlin::testing::TempDir;

// Goes through the written text and parses it again, so these checks cover write_json as well as
// the reading.
Json saved_setup_json(const std::filesystem::path& root, bool stopped = false) {
    return Json::parse(zephlin::json::to_json_text(read_saved_setup(root, stopped)));
}

// The stream is a temporary that closes at the end of its statement, so the record is fully
// written before a test reads it.
void save_intent(const std::filesystem::path& root, const providers::SavedIntent& intent) {
    std::filesystem::create_directories(root);
    std::ofstream(providers::saved_intent_path(root)) << zephlin::json::to_json_text(intent);
}

TEST(AlreadyConfigured, AnEmptyRootReportsNothingSavedInItsFixedShape) {
    TempDir root;
    // Compared as text, because parsed JSON would not show a change in member order. `google`,
    // `xai` and the unset optional members must be missing here, while the null flags must be
    // present.
    EXPECT_EQ(zephlin::json::to_json_text(read_saved_setup(root.path(), false)),
              R"({"values":{},"saved":{"modelApiKeys":{"openai":null,"anthropic":null,"compatible":null},)"
              R"("modelSessions":{"openai":null,"anthropic":false},"model":null},"autoStart":true})");
}

TEST(AlreadyConfigured, StoredKeysAndTokensAreToldOnlyAsFlags) {
    struct Case {
        const char* what;
        std::string env;
        bool sealed_claude;
        Json keys;
        Json sessions;
        Json values;
    };
    // The first case shows that a key with an empty value counts as not stored: its flag is null,
    // yet BOT_MODEL from the same file is still returned.
    const std::vector<Case> cases = {
        {"an empty key value", "OPENAI_API_KEY=\nBOT_MODEL=m\n", false,
         {{"openai", nullptr}, {"anthropic", nullptr}, {"compatible", nullptr}},
         {{"openai", nullptr}, {"anthropic", false}}, {{"BOT_MODEL", "m"}}},
        {"keys in .env", "OPENAI_API_KEY=sk-1\nANTHROPIC_API_KEY=sk-2\nOPENAI_BASE_URL=http://x/v1\n", false,
         {{"openai", true}, {"anthropic", true}, {"compatible", nullptr}},
         {{"openai", nullptr}, {"anthropic", false}}, {{"OPENAI_BASE_URL", "http://x/v1"}}},
        {"a Claude token only sealed", "", true,
         {{"openai", nullptr}, {"anthropic", nullptr}, {"compatible", nullptr}},
         {{"openai", nullptr}, {"anthropic", true}}, Json::object()},
        {"a Claude token in .env", "CLAUDE_CODE_OAUTH_TOKEN=tok-3\n", false,
         {{"openai", nullptr}, {"anthropic", nullptr}, {"compatible", nullptr}},
         {{"openai", nullptr}, {"anthropic", true}}, Json::object()},
    };
    for (const auto& c : cases) {
        // A fresh root for each case keeps a token file from one case from setting a flag in the
        // next.
        TempDir root;
        root.write(".env", c.env);
        // With an empty `.env` and no saved choice, this file is the one source left that can turn
        // the Claude flag on.
        if (c.sealed_claude) root.write(".secrets/CLAUDE_CODE_OAUTH_TOKEN.dpapi", "c2VhbGVk");
        const auto setup = saved_setup_json(root.path());
        EXPECT_EQ(setup["saved"]["modelApiKeys"], c.keys) << c.what;
        EXPECT_EQ(setup["saved"]["modelSessions"], c.sessions) << c.what;
        EXPECT_EQ(setup["values"], c.values) << c.what;
        // The whole output is searched, so a secret that turns up in any member fails the test,
        // not only one in `values`.
        for (const char* secret : {"sk-1", "sk-2", "tok-3"}) {
            EXPECT_EQ(setup.dump().find(secret), std::string::npos) << c.what;
        }
    }
}

TEST(AlreadyConfigured, TheSavedChoiceTheCompatibleEndpointAndPlanSessions) {
    TempDir root;
    providers::SavedIntent intent;
    // Each category shows up in a different flag: the endpoint key in `compatible`, the Google one
    // in `google`, the plan in the `openai` session. No xAI category is saved, so `xai` must be
    // missing from the exact comparison below.
    intent.categories = {providers::Category::compatible_endpoint_api_key, providers::Category::google_oauth,
                         providers::Category::chat_gpt_plan};
    intent.model = commands::ModelIntent::compatible_endpoint;
    intent.compatible_endpoint = "http://127.0.0.1:11434/v1";
    save_intent(root.path(), intent);
    // The spaces around the address are deliberate: the flag is true only if the setting is
    // trimmed before it is compared with the saved endpoint.
    root.write(".env", "OPENAI_BASE_URL= http://127.0.0.1:11434/v1 \n");
    auto saved = saved_setup_json(root.path())["saved"];
    EXPECT_EQ(saved["modelApiKeys"]["compatible"], true);
    EXPECT_EQ(saved["modelSessions"], Json({{"openai", true}, {"anthropic", false}, {"google", true}}));
    EXPECT_EQ(saved["model"], "compatible-endpoint");

    // Only `.env` changes here. The saved endpoint still has port 11434, so the key saved for it
    // must not be offered for port 9999.
    root.write(".env", "OPENAI_BASE_URL=http://127.0.0.1:9999/v1\n");
    EXPECT_EQ(saved_setup_json(root.path())["saved"]["modelApiKeys"]["compatible"], nullptr)
        << "another endpoint than the saved one";
}

// A saved choice that is there but cannot be used is said, with its file; none at all is no news.
TEST(AlreadyConfigured, ASavedChoiceThatCannotBeReadIsSaid) {
    // Gives the path the detail has to begin with, since the user must be told which file is
    // meant.
    const auto record = [](const std::filesystem::path& root) { return providers::saved_intent_path(root).string(); };
    struct Case {
        const char* what;
        std::optional<std::string> text;  // none: no file
        std::optional<std::string> detail_after_path;
    };
    // A case without `detail_after_path` expects no problem. The cut-off record is checked only up
    // to the colon, so the parser's own wording can change; the version message is checked in
    // full.
    const Case cases[] = {
        {"no record", std::nullopt, std::nullopt},
        {"a readable record", R"({"version":1,"categories":["anthropic-api-key"],"model":"anthropic-api-key"})",
         std::nullopt},
        {"cut short by a full disk", R"({"version":1,"categ)", ": "},
        {"another version", R"({"version":2,"categories":[]})", ": version 2 is not one this Zephlin reads"},
    };
    for (const auto& c : cases) {
        TempDir root;
        if (c.text) root.write(".zephlin-saved.json", *c.text);
        const auto setup = saved_setup_json(root.path());
        // A missing file and a readable one must both come out without a problem, so the absence
        // of the member is checked, not a null value.
        if (!c.detail_after_path) {
            EXPECT_FALSE(setup.contains("savedProblem")) << c.what << ": " << setup.dump();
            continue;
        }
        ASSERT_TRUE(setup.contains("savedProblem")) << c.what;
        EXPECT_EQ(setup["savedProblem"]["said"], saved_choice_unreadable_sentence) << c.what;
        const auto detail = setup["savedProblem"]["detail"].get<std::string>();
        EXPECT_TRUE(detail.starts_with(record(root.path()) + *c.detail_after_path)) << c.what << ": " << detail;
        // The reader falls back to an empty choice after the failure, so no model may be reported
        // beside the problem.
        EXPECT_EQ(setup["saved"]["model"], nullptr) << c.what;
    }
    // A folder in its place cannot be read either.
    TempDir root;
    // Here the path exists but is no file, which must count as unreadable and not as a missing
    // record.
    std::filesystem::create_directories(providers::saved_intent_path(root.path()));
    EXPECT_TRUE(saved_setup_json(root.path()).contains("savedProblem"));
}

TEST(AlreadyConfigured, LaunchOnlyWithABackEndRecordAndAutoStartOffAfterAStop) {
    TempDir root;
    root.write("docker-compose.yml", "services: {}\n");
    root.write(".zephlin-deployment", "{}");
    root.write("container-images.json", "{}");
    const commands::HarnessChoice harness{"claude-sdk", std::nullopt};
    ASSERT_TRUE(installation::save_prepared_record(root.path(), harness, {}));
    ASSERT_TRUE(installation::save_launched_record(root.path(), harness));
    auto setup = saved_setup_json(root.path());
    // The launch record was saved just above, yet it stays out until a back-end record exists. The
    // prepared installation does not depend on that record and is reported at once.
    EXPECT_FALSE(setup.contains("launch"));
    EXPECT_EQ(setup["installation"], Json({{"harness", {{"id", "claude-sdk"}, {"agentUrl", nullptr}}}}));
    EXPECT_FALSE(setup.contains("localEval"));

    // Saving the back-end record is what brings `launch` into the second reading; the harness
    // records are not written again.
    ASSERT_TRUE(save_local_eval_record(root.path(), "stack-1", LocalEvalOwnership::shared, std::string(64, 'b')));
    setup = saved_setup_json(root.path(), true);
    EXPECT_EQ(setup["launch"], Json({{"harness", {{"id", "claude-sdk"}, {"agentUrl", nullptr}}}}));
    EXPECT_EQ(setup["localEval"],
              Json({{"stack", "stack-1"}, {"ownership", "shared"}, {"phase", "installed"}, {"connected", false}}));
    EXPECT_EQ(setup["autoStart"], false);
    // Members in their order.
    const auto text = zephlin::json::to_json_text(read_saved_setup(root.path(), true));
    // Order is checked on the text, since this JSON type sorts the members of an object by key and
    // would hide it.
    EXPECT_LT(text.find("\"launch\""), text.find("\"installation\""));
    EXPECT_LT(text.find("\"autoStart\""), text.find("\"localEval\""));
}

TEST(LastLocalEvalStopFailure, ANoticeIsReportedOnceThenNull) {
    TempDir root;
    auto app = app::fake::FakeApp::create();
    ASSERT_TRUE(state::register_shell(*app));
    auto& shell = state::shell_state(*app);
    // The function under test finds its root through the shell, so the temporary root must be
    // selected before the first call.
    state::remember_selected_root(shell, root.path());
    // Without a notice the answer is none, which shows that the later report comes from the file
    // and not from the shell's state.
    EXPECT_EQ(last_local_eval_stop_failure(shell), std::nullopt);
    root.write(".zephlin-local-eval-stop-notice", R"({"version":1})");
    const auto first = last_local_eval_stop_failure(shell);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->said, "When Zephlin last quit, it could not stop its back end.");
    EXPECT_EQ(first->detail, "It may still be running. Stopping Zephlin again asks it to stop.");
    // The call before deleted the notice, so the same shell and root now give none.
    EXPECT_EQ(last_local_eval_stop_failure(shell), std::nullopt);
}

}  // namespace
}  // namespace zephlin::intelligence
