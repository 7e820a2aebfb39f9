// The local back end's setup-window commands through the command table, with the fake tool in a
// test cli-bundle, no container engine, and a private home for the credential cache.
#include "intelligence/back_end_commands.h"
#include "intelligence/intelligence_commands.h"

#include "engine/test_helpers.h"
#include "intelligence/local_eval_record.h"
#include "platform/app/fake/fake_app.h"
#include "stack/credential_cache.h"
#include "state/shell.h"
#include "testing/command_table.h"
#include "testing/fake_back_end_tool.h"
#include "testing/setup_window_app.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace zephlin::intelligence {
namespace {

using Json = nlohmann::json;
using zephlin::testing::read_file;
using zephlin::testing::ScopedEnv;
using Args = std::vector<std::string>;

// Stands in the record where set-up stores the tool's SHA-256; 64 characters is the length of such
// a digest in hex.
const std::string digest_text(64, 'a');

// The default addresses are the ones `good_env` agrees with, so a test changes only the id,
// release or dashboard it is about.
Json stack_json(const std::string& id = "stack-1", const std::string& release = "0.16.0",
                const std::string& dashboard = "http://127.0.0.1:3000") {
    return {{"id", id},
            {"installedRelease", release},
            {"step", "ready"},
            {"urls", {{"api", "http://127.0.0.1:8080"}, {"dashboard", dashboard}, {"gateway", "ws://127.0.0.1:9000"}}}};
}

Json answer_of(const std::string& command, const Json& stack, const std::string& status = "completed") {
    Json out = {{"version", 1}, {"command", command}, {"status", status}};
    // A null stack leaves the member out altogether instead of writing `"stack": null`, which is
    // how a blocked answer is built.
    if (!stack.is_null()) out["stack"] = stack;
    return out;
}

// Pairs the leading arguments of a tool run with what the fake prints, its exit code and the files
// it leaves behind. The newline ends the answer as a complete output line.
Json rule(Args prefix, const Json& answer, int exit_code = 0, Json files = Json::array()) {
    return {{"prefix", std::move(prefix)}, {"stdout", answer.dump() + "\n"}, {"exit", exit_code}, {"files", files}};
}

// Shared by all the tests here: a page call goes through the real command table to the commands,
// which run the fake tool. Member order matters, since members are built from top to bottom and
// destroyed in reverse: the fakes and the table are in place before `SetUp` starts the window app
// and are still there when the app is released.
class BackEndCommands : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root);
        window_app = zephlin::testing::start_setup_window_app();
        ASSERT_TRUE(window_app);
    }

    // Sends the call as the embedded page of the main window and blocks until it is answered.
    // After 30 seconds without an answer the test is marked failed and an empty answer is
    // returned, so callers still get a value to check.
    app::fake::PageAnswer call(const std::string& name, const Json& args = Json::object()) {
        const auto id =
            window_app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"), name, args.dump());
        auto window = window_app->fake_window("main");
        EXPECT_TRUE(window->wait_for_answer(id, std::chrono::seconds(30))) << name;
        return window->answer(id).value_or(app::fake::PageAnswer{});
    }
    // Entries in `more` are written over the defaults, so a test can replace `root` with a padded
    // path while keeping the attempt.
    Json args(Json more = Json::object()) const {
        Json out = {{"attempt", "attempt-1"}, {"root", root.string()}};
        for (auto& [key, value] : more.items()) out[key] = value;
        return out;
    }
    std::vector<Args> argvs() const {
        std::vector<Args> out;
        for (const auto& run : tool.calls()) out.push_back(run.argv);
        return out;
    }
    state::Shell& shell() { return state::shell_state(*window_app); }

    engine::testing::FakeTools engine_tools;  // no container engine anywhere
    ScopedEnv data_env{"XDG_DATA_HOME", std::nullopt};
    zephlin::testing::FakeBackEndTool tool;
    zephlin::testing::UseFakeBackEndTool use{tool};
    zephlin::testing::ScopedCommandTable table{commands()};
    std::shared_ptr<app::fake::FakeApp> window_app;
    // Derived from `tool`, so it has to be declared after it.
    std::filesystem::path root = tool.scratch() / "root";
};

// Each case is wrong in its arguments or lacks the record that connecting needs, so each must be
// answered without starting the tool. The ids and versions cover empty text, a bad first character
// and 129 characters.
TEST_F(BackEndCommands, BadAgreementVersionsAndStackIdsAreRefusedBeforeAnyToolRun) {
    struct Case {
        std::string command;
        Json arguments;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"set_up_local_eval", args({{"acceptedEulaVersion", ""}}), "\"invalid-acceptance\""},
        {"set_up_local_eval", args({{"acceptedEulaVersion", "-2024"}}), "\"invalid-acceptance\""},
        {"set_up_local_eval", args({{"acceptedEulaVersion", std::string(129, 'v')}}), "\"invalid-acceptance\""},
        {"run_local_eval", {{"attempt", "a"}, {"action", "status"}, {"stack", "_x"}}, "\"invalid-stack\""},
        {"run_local_eval", {{"attempt", "a"}, {"action", "start"}, {"stack", ""}}, "\"invalid-stack\""},
        {"run_local_eval", {{"attempt", "a"}, {"action", "stop"}, {"stack", std::string(129, 's')}}, "\"invalid-stack\""},
        {"connect_local_eval", args(), Json({{"said", std::string(no_record_to_connect_sentence)}}).dump()},
        {"connect_quorvantis_apps", {{"attempt", "a"}, {"root", "relative/root"}},
         Json({{"said", "Zephlin couldn't connect your apps. Check your connection, then choose Connect apps. If it "
                        "keeps happening, ask an admin."}})
             .dump()},
    };
    for (const auto& c : cases) {
        const auto answer = call(c.command, c.arguments);
        EXPECT_FALSE(answer.ok) << c.command;
        // Two shapes of failure are compared differently. A problem is a JSON object, of which
        // only the sentence is checked; a bare code is a JSON string, so the expected text
        // includes its quotes.
        if (c.answer.front() == '{') {
            EXPECT_EQ(Json::parse(answer.json_text)["said"], Json::parse(c.answer)["said"]) << c.command;
        } else {
            EXPECT_EQ(answer.json_text, c.answer) << c.command << " " << c.arguments.dump();
        }
    }
    // Checked once after the loop, as the fake collects its calls across all the cases.
    EXPECT_TRUE(tool.calls().empty());
}

TEST_F(BackEndCommands, SetUpRecordsOnlyACompletedStackAndKeepsOwnershipOnlyForTheSameStack) {
    Json blocked = answer_of("local setup", nullptr, "blocked");
    blocked["nextAction"] = {{"reason", "eula_acceptance_required"}};
    // The tool exits with 2 here, yet the page call below must succeed: being blocked is an
    // outcome to show, not a failure of the command.
    tool.scenario({{"rules", {rule({"local", "setup"}, blocked, 2, Json::array()), }}});
    auto answer = call("set_up_local_eval", args());
    ASSERT_TRUE(answer.ok) << answer.json_text;
    EXPECT_EQ(answer.json_text,
              R"({"outcome":"blocked","stack":null,"reason":"eula-acceptance-required","readiness":"unknown","updateTo":null})");
    EXPECT_FALSE(std::filesystem::exists(root / local_eval_record_file_name));

    // A shared record of another stack is replaced, with ownership created.
    ASSERT_TRUE(save_local_eval_record(root, "stack-0", LocalEvalOwnership::shared, digest_text));
    tool.answer(answer_of("local setup", stack_json()).dump() + "\n");
    // The root is padded with spaces on purpose; the working directory checked below must be the
    // bare path, which shows that the command trims it.
    answer = call("set_up_local_eval", args({{"root", "  " + root.string() + " "}, {"acceptedEulaVersion", "2024.1"}}));
    ASSERT_TRUE(answer.ok) << answer.json_text;
    auto record = read_local_eval_record(root);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->stack, "stack-1");
    EXPECT_EQ(record->ownership, LocalEvalOwnership::created);
    EXPECT_EQ(argvs().back(), (Args{"local", "setup", "--defer-model", "--accept-eula-version", "2024.1", "--json"}));
    EXPECT_EQ(tool.calls().back().cwd, root.string());
    // Set-up also has to note the dashboard address, taken from the stack in the tool's answer.
    EXPECT_EQ((*shell().stack_logins.lock())["stack-1"].address, "http://127.0.0.1:3000");

    // The same stack keeps a shared ownership.
    ASSERT_TRUE(save_local_eval_record(root, "stack-1", LocalEvalOwnership::shared, digest_text));
    // The answer given to the fake above still applies, so this run reports stack-1 again and
    // differs from the previous one in the record it finds.
    ASSERT_TRUE(call("set_up_local_eval", args()).ok);
    EXPECT_EQ(read_local_eval_record(root)->ownership, LocalEvalOwnership::shared);
}

// Starts each test with stack-1 recorded but not yet connected, the state that set-up leaves
// behind.
class BackEndConnect : public BackEndCommands {
protected:
    void SetUp() override {
        BackEndCommands::SetUp();
        // Saved after the base `SetUp`, which creates the root directory that the record is
        // written into.
        ASSERT_TRUE(save_local_eval_record(root, "stack-1", LocalEvalOwnership::created, digest_text));
    }
    // The tool's connect leaves these settings in `.env` and answers completed.
    void connect_leaves(const std::string& env, Json answer = answer_of("local connect", stack_json())) {
        tool.scenario({{"rules", {rule({"local", "connect"}, answer, 0, {{{"path", ".env"}, {"text", env}}})}}});
    }
    const std::string good_env =
        "KEEP=me\nINTELLIGENCE_API_URL=http://localhost:8080\nINTELLIGENCE_GATEWAY_WS_URL=ws://127.0.0.1:9000\n";
};

// Follows one key through three connections: taken from `.env`, then served from the cache, then
// missing from both.
TEST_F(BackEndConnect, TheKeyMovesIntoTheCacheAndALaterConnectionUsesIt) {
    // The spaces around the key must not reach the cache; the value read back further down has
    // none.
    connect_leaves(good_env + "QVT_INTELLIGENCE_API_KEY= back-end-secret-1 \n");
    auto answer = call("connect_local_eval", args());
    ASSERT_TRUE(answer.ok) << answer.json_text;
    EXPECT_EQ(Json::parse(answer.json_text)["conflicted"], false);
    EXPECT_EQ(argvs(), (std::vector<Args>{{"local", "connect", "--approve-connection", "--json"}}));

    const auto env = read_file(root / ".env");
    EXPECT_NE(env.find("KEEP=me\n"), std::string::npos);
    EXPECT_NE(env.find("INTELLIGENCE_API_URL=http://127.0.0.1:8080\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("QVT_INTELLIGENCE_API_KEY"), std::string::npos) << env;
    EXPECT_EQ(env.find("back-end-secret-1"), std::string::npos);
    const auto sealed = read_file(stack::sealed_file_path(root, "INTELLIGENCE_API_KEY"));
    EXPECT_FALSE(sealed.empty());
    // The file on disk must not contain the key as plain text, while reading it through the cache
    // gives the key back.
    EXPECT_EQ(sealed.find("back-end-secret-1"), std::string::npos);
    EXPECT_EQ(stack::read_saved_secret(root, "INTELLIGENCE_API_KEY").value(), "back-end-secret-1");
    EXPECT_TRUE(read_local_eval_record(root)->connected);

    // The tool leaves no key this time (a blank one counts as none): the cached one serves.
    connect_leaves(good_env + "QVT_INTELLIGENCE_API_KEY=   \n");
    answer = call("connect_local_eval", args());
    EXPECT_TRUE(answer.ok) << answer.json_text;

    // The record still says connected, but with the cached key gone and a blank one in `.env`
    // there is nothing left to use, so the same call now fails.
    ASSERT_TRUE(stack::remove_cached_secret(root, "INTELLIGENCE_API_KEY"));
    answer = call("connect_local_eval", args());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(Json::parse(answer.json_text)["said"], no_back_end_key_sentence);
}

// Runs answers and settings that must change nothing. The cases share one record, and as none of
// them may mark it connected, the last case still begins unconnected.
TEST_F(BackEndConnect, UnusableAnswersAndSettingsAreNotTaken) {
    struct Case {
        const char* what;
        Json answer;
        std::string env;
        std::string said;  // empty: answered unchanged
    };
    Json conflicted = answer_of("local connect", stack_json());
    conflicted["conflicts"] = {"port 8080"};
    // The key is present in the cases about conflicts, stacks and addresses, so those cannot fail
    // merely for want of a key.
    const std::string with_key = good_env + "QVT_INTELLIGENCE_API_KEY=k\n";
    const std::vector<Case> cases = {
        {"conflicted", conflicted, with_key, ""},
        {"another stack", answer_of("local connect", stack_json("stack-2")), with_key,
         std::string(other_back_end_sentence)},
        {"another address", answer_of("local connect", stack_json()),
         "INTELLIGENCE_API_URL=http://127.0.0.1:8081\nINTELLIGENCE_GATEWAY_WS_URL=ws://127.0.0.1:9000\n"
         "QVT_INTELLIGENCE_API_KEY=k\n",
         std::string(mismatched_connection_sentence)},
        {"no gateway", answer_of("local connect", stack_json()),
         "INTELLIGENCE_API_URL=http://127.0.0.1:8080\nQVT_INTELLIGENCE_API_KEY=k\n",
         std::string(mismatched_connection_sentence)},
        {"not yet connected, no key", answer_of("local connect", stack_json()), good_env,
         std::string(no_back_end_key_sentence)},
    };
    for (const auto& c : cases) {
        connect_leaves(c.env, c.answer);
        const auto answer = call("connect_local_eval", args());
        if (c.said.empty()) {
            ASSERT_TRUE(answer.ok) << c.what;
            EXPECT_EQ(Json::parse(answer.json_text)["conflicted"], true) << c.what;
        } else {
            ASSERT_FALSE(answer.ok) << c.what;
            EXPECT_EQ(Json::parse(answer.json_text)["said"], c.said) << c.what;
        }
        // The expected text is what the fake tool wrote during this case, key included, so an
        // early exit must come before the key is dropped or an address rewritten.
        EXPECT_EQ(read_file(root / ".env"), c.env) << c.what << ": nothing rewritten";
        EXPECT_FALSE(read_local_eval_record(root)->connected) << c.what;
    }
}

// The status and start rules answer with the same older release, so a difference in `updateTo` can
// only come from the action.
TEST_F(BackEndCommands, ActionsFillUpdateToOnlyForStatusAndListingsRememberDashboards) {
    tool.scenario({{"rules",
                    {rule({"local", "status"}, answer_of("local status", stack_json("stack-1", "v0.15.2"))),
                     rule({"local", "start"}, answer_of("local start", stack_json("stack-1", "v0.15.2"))),
                     rule({"local", "list"}, {{"version", 1},
                                              {"command", "local list"},
                                              {"status", "completed"},
                                              {"stacks", {stack_json("stack-1", "0.16.0", "http://app.localhost:3001"),
                                                          stack_json("stack-2")}}})}}});
    auto status = call("run_local_eval", {{"attempt", "a"}, {"action", "status"}, {"stack", "stack-1"}});
    ASSERT_TRUE(status.ok) << status.json_text;
    // This literal depends on the release the program expects, so it has to be changed together
    // with that release.
    EXPECT_EQ(Json::parse(status.json_text)["updateTo"], "0.16.0-rc.9");
    auto start = call("run_local_eval", {{"attempt", "a"}, {"action", "start"}, {"stack", "stack-1"}});
    ASSERT_TRUE(start.ok) << start.json_text;
    EXPECT_EQ(Json::parse(start.json_text)["updateTo"], nullptr);

    (*shell().stack_logins.lock())["stack-1"].opened = true;
    (*shell().stack_logins.lock())["stack-2"].opened = true;
    // The status and start calls noted port 3000 for stack-1, and the listing now gives another
    // host and port 3001. No earlier answer named stack-2, so its entry has no old address to
    // differ from.
    const auto listed = call("list_local_eval", {{"attempt", "a"}});
    ASSERT_TRUE(listed.ok) << listed.json_text;
    EXPECT_EQ(Json::parse(listed.json_text)["stacks"].size(), 2u);
    auto logins = shell().stack_logins.get();
    EXPECT_EQ(logins["stack-1"].address, "http://app.localhost:3001");
    EXPECT_FALSE(logins["stack-1"].opened) << "a new dashboard address needs a new sign-in";
    EXPECT_TRUE(logins["stack-2"].opened) << "the same address keeps it";
}

TEST_F(BackEndCommands, SignInTermsAndTheirSmallCommands) {
    // The help rule matches its arguments under `args`, while the sign-in and terms rules match by
    // prefix, so both `login` calls get their own output.
    tool.scenario({{"rules",
                    {{{"args", {"login", "--help"}}, {"stdout", "usage"}},
                     {{"prefix", {"login", "--json"}}, {"stdout", "{\"type\":\"completed\"}\n"}},
                     rule({"onboard", "local-terms"}, {{"command", "onboard local-terms"}, {"status", "signed-out"}})}}});
    auto signed_in = call("sign_in_to_quorvantis", {{"attempt", "s"}});
    EXPECT_EQ(signed_in.json_text, R"({"signedIn":true})");
    auto terms = call("local_eval_terms", {{"attempt", "t"}});
    EXPECT_EQ(terms.json_text, R"({"status":"signed-out"})");
    // The sign-in under this attempt has already finished, so there is no page to report, and
    // cancelling it afterwards is still answered with null instead of an error.
    EXPECT_EQ(call("quorvantis_sign_in_page", {{"attempt", "s"}}).json_text, "null");
    EXPECT_EQ(call("cancel_local_eval", {{"attempt", "s"}}).json_text, "null");
    // A missing tool file is the bare code.
    std::filesystem::remove(tool.script_path());
    EXPECT_EQ(call("local_eval_terms", {{"attempt", "t2"}}).json_text, "\"unverified\"");
}

TEST_F(BackEndCommands, AppsAreConnectedAndTheSavedSetupReadThroughTheTable) {
    const std::string id = "0123abcd-4567-4abc-8def-0123456789ab";
    // The id written here is the one the fake tool reports back as `installation_id`, so the
    // answer belongs to this installation. The typed model key is there for the second half of the
    // test.
    std::ofstream(root / ".env") << "ZEPHLIN_INSTALLATION_ID=" << id << "\nOPENAI_API_KEY=sk-typed\n";
    const Json provisioned = {{"type", "completed"}, {"installation_id", id}, {"environment_file_written", true},
                              {"project_id", "proj"}, {"reused", false}};
    // A default answer applies whatever the arguments are, and its file goes to the path that
    // follows `--env-path`, so the test need not know where the command wants it.
    tool.scenario({{"default",
                    {{"stdout", provisioned.dump() + "\n"},
                     {"files", {{{"path_after", "--env-path"}, {"text", "COMPOSIO_API_KEY=ck-1\n"}}}}}}});
    const auto connected = call("connect_quorvantis_apps", args({{"root", " " + root.string() + " "}}));
    EXPECT_TRUE(connected.ok) << connected.json_text;
    EXPECT_EQ(connected.json_text, "null");
    EXPECT_EQ(tool.calls().size(), 1u);
    EXPECT_EQ(tool.calls()[0].argv[0], "integrations");

    // Set before the saved setup is read, as the `autoStart` value expected below is that of a
    // shell that has been stopped since launch.
    shell().stopped_since_launch.store(true);
    const auto saved = call("already_configured", {{"root", " " + root.string() + " "}});
    ASSERT_TRUE(saved.ok) << saved.json_text;
    const auto setup = Json::parse(saved.json_text);
    // `.env` does hold a model key at this point. The page may learn that one is saved, through
    // the flag checked next, but not its text.
    EXPECT_EQ(setup["values"], Json::object()) << "a stored key never reaches the page";
    EXPECT_EQ(setup["saved"]["modelApiKeys"]["openai"], true);
    EXPECT_EQ(setup["autoStart"], false);
}

}  // namespace
}  // namespace zephlin::intelligence
