#include "intelligence/tool_verbs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "testing/fake_back_end_tool.h"

namespace zephlin::intelligence {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::FakeBackEndTool;
using testing::UseFakeBackEndTool;
using Args = std::vector<std::string>;

// Lower case on purpose: the argument test sends the same digits in upper case and expects a
// refusal, so letter case is the sole difference between the two.
const std::string installation_id = "0123abcd-4567-89ef-0123-456789abcdef";

// One ready stack as the tool reports it, used both as an element of the "stacks" array of a list
// and as the "stack" of a single-stack answer.
Json verb_stack_json() {
    return {{"id", "stack-1"},
            {"installedRelease", "0.16.0"},
            {"step", "ready"},
            {"urls", {{"api", "http://127.0.0.1:8080"}, {"dashboard", "http://127.0.0.1:3000"}, {"gateway", "ws://127.0.0.1:9000"}}}};
}

// The command text is a parameter because each answer names the command it belongs to.
Json status_answer(const std::string& command) {
    return {{"version", 1}, {"command", command}, {"status", "completed"}, {"stack", verb_stack_json()}};
}

// Pairs an exact argument list with one line of JSON and an exit code. A non-zero code goes with
// blocked (2) and failed (1) answers, which the verbs must still read as results.
Json verb_rule(Args args, const Json& answer, int exit_code = 0) {
    return {{"args", std::move(args)}, {"stdout", answer.dump() + "\n"}, {"exit", exit_code}};
}

// Polls for a state that another thread or process brings about. Returning false at the limit lets
// the caller's assertion fail instead of hanging the run.
template <class Condition>
bool verbs_eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
    // The steady clock keeps the limit right when the system time is changed. The condition is
    // tested before the deadline, so one that already holds succeeds whatever the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Member order matters: the tool must exist before it is put in use and before the paths below are
// derived from its scratch folder. Destruction runs in reverse, so the use ends while the tool is
// still alive.
class BackEndVerbs : public ::testing::Test {
protected:
    FakeBackEndTool tool;
    UseFakeBackEndTool use{tool};
    // Put into the test's own environment so that its absence from a recorded call proves the
    // verbs filter what the tool inherits.
    testing::ScopedEnv leak{"ZEPHLIN_TEST_SECRET", "must-not-leak"};
    std::filesystem::path root = tool.scratch() / "root";
    std::filesystem::path settings = tool.scratch() / "apps.env";

    // Setup and connect start the tool inside this folder, so it has to exist first. The settings
    // file is passed as a path and is not created here.
    void SetUp() override { std::filesystem::create_directories(root); }

    // Reduces the recorded calls to their arguments, in order, so a test can compare a whole
    // sequence at once and catch extra or missing starts.
    std::vector<Args> argvs() const {
        std::vector<Args> out;
        for (const auto& call : tool.calls()) out.push_back(call.argv);
        return out;
    }
};

TEST_F(BackEndVerbs, EachVerbSendsItsExactArgumentsFromItsFolderAndReadsItsAnswer) {
    // Help output is plain text, so its rule is written by hand; verb_rule would dump it as a
    // quoted JSON string. It mentions "--mode zephlin", which is what makes the sign-in below send
    // that option.
    const Json help_with_mode = "Usage: login [--json] [--mode zephlin|browser]";
    tool.scenario({{"rules",
                    {verb_rule({"local", "list", "--json"},
                          {{"version", 1}, {"command", "local list"}, {"status", "completed"}, {"stacks", {verb_stack_json()}}}),
                     verb_rule({"local", "status", "--stack", "stack-1", "--json"}, status_answer("local status")),
                     verb_rule({"local", "start", "--stack", "stack-1", "--json"}, status_answer("local start")),
                     verb_rule({"local", "stop", "--stack", "stack-1", "--json"}, status_answer("local stop")),
                     verb_rule({"local", "update", "--stack", "stack-1", "--json"},
                          {{"version", 1}, {"command", "local update"}, {"status", "blocked"},
                           {"nextAction", {{"reason", "confirmation_required"}}}},
                          2),
                     verb_rule({"local", "setup", "--defer-model", "--accept-eula-version", "2024.1", "--json"},
                          status_answer("local setup")),
                     verb_rule({"local", "setup", "--defer-model", "--json"}, status_answer("local setup")),
                     verb_rule({"local", "connect", "--approve-connection", "--json"},
                          {{"version", 1}, {"command", "local connect"}, {"status", "completed"}, {"stack", verb_stack_json()},
                           {"conflicts", Json::array()}}),
                     verb_rule({"local", "login", "--stack", "stack-1", "--json"},
                          {{"version", 1}, {"command", "local login"}, {"status", "completed"}, {"browserOpened", true},
                           {"stackId", "stack-1"}}),
                     verb_rule({"onboard", "local-terms", "--json"}, {{"command", "onboard local-terms"}, {"status", "not-required"}}),
                     {{"args", {"login", "--help"}}, {"stdout", help_with_mode.get<std::string>() + "\n"}},
                     verb_rule({"login", "--json", "--mode", "zephlin"}, {{"type", "completed"}}),
                     verb_rule({"integrations", "composio", "provision", "--installation-id", installation_id, "--env-path",
                           settings.string(), "--json"},
                          {{"type", "completed"}, {"installation_id", installation_id}, {"environment_file_written", true},
                           {"project_id", "proj_1"}, {"reused", false}})}}});

    const auto ok = [](const auto& result) { return result.has_value(); };
    // One row per verb or variant. The rows run in order against the same rules, and each has its
    // own attempt name.
    const struct {
        const char* name;
        std::function<bool()> call;
        // One entry per start of the tool. The account sign-in has two, the help probe and then
        // the login; the other rows have one.
        std::vector<Args> argv;
        // Empty stands for the folder the test itself runs in. Setup and connect name the root
        // instead.
        std::optional<std::filesystem::path> cwd;
    } cases[] = {
        {"list", [&] { return ok(list_local_stacks("a1")); }, {{"local", "list", "--json"}}, std::nullopt},
        {"status", [&] { return ok(run_stack_action("a2", commands::Action::status, "stack-1")); },
         {{"local", "status", "--stack", "stack-1", "--json"}}, std::nullopt},
        {"start", [&] { return ok(run_stack_action("a3", commands::Action::start, "stack-1")); },
         {{"local", "start", "--stack", "stack-1", "--json"}}, std::nullopt},
        {"stop", [&] { return ok(run_stack_action("a4", commands::Action::stop, "stack-1")); },
         {{"local", "stop", "--stack", "stack-1", "--json"}}, std::nullopt},
        {"update, blocked", [&] {
             // The tool exits with 2 here, yet the verb must return a value: blocked is an outcome
             // with a reason, not a failure.
             auto result = run_stack_action("a5", commands::Action::update, "stack-1");
             return result && result->outcome == LocalEvalOutcome::blocked &&
                    result->reason == BlockedReason::confirmation_required;
         },
         {{"local", "update", "--stack", "stack-1", "--json"}}, std::nullopt},
        {"back-end stop", [&] { return ok(stop_local_stack("a6", "stack-1", CliLimits{1'048'576, 30s})); },
         {{"local", "stop", "--stack", "stack-1", "--json"}}, std::nullopt},
        {"setup with an accepted agreement", [&] {
             // The digest handed back must be that of the runtime that was verified, since the
             // caller keeps it in its record.
             auto setup = run_local_setup("a7", root, "2024.1");
             return setup && setup->cli_sha256 == tool.runtime_sha256() && setup->result.stack.has_value();
         },
         {{"local", "setup", "--defer-model", "--accept-eula-version", "2024.1", "--json"}}, root},
        {"setup", [&] { return ok(run_local_setup("a8", root, std::nullopt)); },
         {{"local", "setup", "--defer-model", "--json"}}, root},
        {"connect", [&] { return ok(run_local_connect("a9", root)); },
         {{"local", "connect", "--approve-connection", "--json"}}, root},
        {"stack sign-in", [&] { return ok(run_local_stack_login("a10", "stack-1")); },
         {{"local", "login", "--stack", "stack-1", "--json"}}, std::nullopt},
        {"terms", [&] {
             auto terms = read_local_eval_terms("a11");
             return terms && terms->status == LocalEvalTermsStatus::not_required;
         },
         {{"onboard", "local-terms", "--json"}}, std::nullopt},
        {"account sign-in", [&] { return sign_in_account("a12") == true; },
         {{"login", "--help"}, {"login", "--json", "--mode", "zephlin"}}, std::nullopt},
        {"app connectors", [&] {
             // Comparing with a plain value is true only when the verb succeeded and all the
             // fields match, so no separate success check is needed.
             return provision_app_connectors("a13", installation_id, settings) ==
                    AppConnectorProvision{installation_id, "proj_1", false};
         },
         {{"integrations", "composio", "provision", "--installation-id", installation_id, "--env-path", settings.string(),
           "--json"}},
         std::nullopt},
    };
    const auto test_folder = std::filesystem::current_path();
    for (const auto& c : cases) {
        // The log grows across rows, so each row looks only past this mark. Before the account
        // sign-in it holds 11 calls, and that row must bring it to 13.
        const auto before = tool.calls().size();
        EXPECT_TRUE(c.call()) << c.name;
        const auto calls = tool.calls();
        // Must end the test on a mismatch, because the loop below indexes the calls by this count
        // and would read past the end if one were missing.
        ASSERT_EQ(calls.size(), before + c.argv.size()) << c.name;
        for (std::size_t i = 0; i < c.argv.size(); ++i) {
            const auto& call = calls[before + i];
            EXPECT_EQ(call.argv, c.argv[i]) << c.name;
            // Compares the folders themselves rather than their spelling, so a path that goes
            // through a link still matches.
            EXPECT_TRUE(std::filesystem::equivalent(call.cwd, c.cwd.value_or(test_folder))) << c.name << ": " << call.cwd;
            // Every verb gets the same cleaned environment.
            EXPECT_EQ(call.env, calls.front().env) << c.name;
            EXPECT_EQ(call.env.count("ZEPHLIN_TEST_SECRET"), 0u) << c.name;
        }
    }
    // With all the verbs returned, none may still be counted as running; a leftover would mean an
    // attempt was not released.
    EXPECT_EQ(running_local_cli_count(), 0u);
}

TEST_F(BackEndVerbs, TheLoginProbeRunsOncePerToolAndAProbeThatDidNotFinishIsAskedAgain) {
    // The first probe prints 5 x 20,000 = 100,000 bytes and counts as unfinished, so its answer
    // must not be remembered. Its rule serves one call; later probes reach the short help text,
    // which lacks the mode option.
    tool.scenario({{"rules",
                    {{{"args", {"login", "--help"}}, {"times", 1}, {"stdout_repeat", {{"text", "help "}, {"count", 20'000}}}},
                     {{"args", {"login", "--help"}}, {"stdout", "Usage: login [--json]\n"}},
                     verb_rule({"login", "--json"}, {{"type", "failed"}}, 1)}}});
    // A login that reports failure with exit code 1 is a completed answer of false, not an error.
    EXPECT_EQ(sign_in_account("s1"), false);
    EXPECT_EQ(sign_in_account("s2"), false);
    EXPECT_EQ(sign_in_account("s3"), false);
    // The first sign-in probes and goes on without the mode, the second probes again and keeps the
    // answer, and the third goes straight to the login: two calls, two calls, one call.
    EXPECT_EQ(argvs(), (std::vector<Args>{{"login", "--help"},
                                          {"login", "--json"},
                                          {"login", "--help"},
                                          {"login", "--json"},
                                          {"login", "--json"}}));
}

TEST_F(BackEndVerbs, TheAccountSignInShowsItsPageWhileItRunsAndForgetsItAfter) {
    const std::string page_line =
        Json{{"type", "authentication_url"}, {"url", "https://auth.example.test/device?user_code=WXYZ-1234"}, {"user_code", "WXYZ-1234"}}
            .dump();
    // The page line comes at once and the completion line is held back, so the sign-in is still
    // running when the page is looked up.
    tool.scenario({{"rules",
                    {{{"args", {"login", "--help"}}, {"stdout", "--mode zephlin\n"}},
                     {{"args", {"login", "--json", "--mode", "zephlin"}},
                      {"lines", {{{"text", page_line + "\n"}}, {{"text", "{\"type\":\"completed\"}\n"}, {"delay", 60}}}}}}}});
    // The verb blocks its thread until the tool answers, so it needs one of its own while this
    // thread watches and cancels.
    auto signing_in = std::async(std::launch::async, [] { return sign_in_account("sign-in"); });
    ASSERT_TRUE(verbs_eventually([] { return quorvantis_sign_in_page("sign-in").has_value(); }));
    EXPECT_EQ(quorvantis_sign_in_page("sign-in"),
              (SignInPage{"https://auth.example.test/device?user_code=WXYZ-1234", "WXYZ-1234"}));
    // The cancel uses the same attempt name that the page is stored under.
    cancel_local_eval("sign-in");
    EXPECT_EQ(signing_in.get(), std::unexpected(LocalEvalFailure(LocalEvalError::cancelled)));
    // Checked after get(), because the page is dropped as the verb returns and could still be
    // there before that.
    EXPECT_EQ(quorvantis_sign_in_page("sign-in"), std::nullopt);
}

TEST_F(BackEndVerbs, AChangedOrMissingToolIsRefusedBeforeItRuns) {
    // A usable answer is in place, so a refusal can come only from the check of the tool's files.
    tool.answer(status_answer("local status").dump());
    // An added comment leaves the script runnable but changes its digest, which is enough for a
    // refusal.
    std::ofstream(tool.script_path(), std::ios::app) << "# changed\n";
    EXPECT_EQ(run_stack_action("t1", commands::Action::status, "stack-1"),
              std::unexpected(LocalEvalFailure(LocalEvalError::unverified, ToolFileFault::digest_mismatch)));
    // The account sign-in is refused as well, before even its help probe starts the tool.
    EXPECT_EQ(sign_in_account("t2"), std::unexpected(LocalEvalFailure(LocalEvalError::unverified, ToolFileFault::digest_mismatch)));
    // The script is still altered at this point, yet the missing runtime is the fault that must be
    // reported.
    std::filesystem::remove(tool.runtime_path());
    EXPECT_EQ(list_local_stacks("t3"), std::unexpected(LocalEvalFailure(LocalEvalError::unverified, ToolFileFault::missing)));
    EXPECT_TRUE(tool.calls().empty());
    // Without a log file there was no start at all, which is stronger than an empty list of calls.
    EXPECT_FALSE(std::filesystem::exists(tool.scenario_folder() / "calls.jsonl"));
}

TEST_F(BackEndVerbs, ArgumentsThatWouldReachTheCommandLineAreCheckedFirst) {
    tool.answer("{}");
    // As a stack id this text would reach the tool looking like an option.
    EXPECT_EQ(run_stack_action("c1", commands::Action::start, "--json"), std::unexpected(LocalEvalFailure(LocalEvalError::invalid_stack)));
    EXPECT_EQ(stop_local_stack("c2", "", CliLimits{1024, 1s}), std::unexpected(LocalEvalFailure(LocalEvalError::invalid_stack)));
    EXPECT_EQ(run_local_stack_login("c3", "a b"), std::unexpected(LocalEvalFailure(LocalEvalError::invalid_stack)));
    // A version with a leading dash could be taken for another option after
    // "--accept-eula-version".
    EXPECT_EQ(run_local_setup("c4", root, "-1"), std::unexpected(LocalEvalFailure(LocalEvalError::invalid_acceptance)));
    EXPECT_EQ(provision_app_connectors("c5", "0123ABCD-4567-89EF-0123-456789ABCDEF", settings),
              std::unexpected(LocalEvalFailure(LocalEvalError::spawn)));
    // A relative path is refused because the settings path must be absolute.
    EXPECT_EQ(provision_app_connectors("c6", installation_id, "apps.env"), std::unexpected(LocalEvalFailure(LocalEvalError::spawn)));
    // The byte 0xFF cannot occur in UTF-8, so this path has no valid Unicode form to put on the
    // command line.
    EXPECT_EQ(provision_app_connectors("c7", installation_id, tool.scratch() / "bad\xff.env"),
              std::unexpected(LocalEvalFailure(LocalEvalError::spawn)));
    EXPECT_TRUE(tool.calls().empty());
}

TEST_F(BackEndVerbs, CommandsAreCancelledDuringAStopAndRunAgainAfterItsEnd) {
    tool.scenario({{"rules",
                    {verb_rule({"local", "list", "--json"},
                          {{"version", 1}, {"command", "local list"}, {"status", "completed"}, {"stacks", Json::array()}}),
                     verb_rule({"local", "stop", "--stack", "stack-1", "--json"}, status_answer("local stop"))}}});
    // Nothing is running yet, but the call also opens a stop: attempts made from here on are
    // cancelled until the stop is ended.
    cancel_running_local_eval();
    EXPECT_EQ(list_local_stacks("during-stop"), std::unexpected(LocalEvalFailure(LocalEvalError::cancelled)));
    EXPECT_TRUE(tool.calls().empty());
    // The back end's own stop must get through while other commands are refused, or the stop could
    // not reach the stack.
    EXPECT_TRUE(stop_local_stack("zephlin-shutdown-1", "stack-1", CliLimits{1'048'576, 30s}).has_value());
    end_local_eval_stop();
    EXPECT_EQ(list_local_stacks("after-stop"), (LocalStackList{LocalEvalOutcome::completed, {}, std::nullopt}));
    EXPECT_EQ(argvs(), (std::vector<Args>{{"local", "stop", "--stack", "stack-1", "--json"}, {"local", "list", "--json"}}));

    // Comes last, since the quit state refuses ordinary commands from then on.
    shut_down_local_eval();
    EXPECT_EQ(list_local_stacks("after-quit"), std::unexpected(LocalEvalFailure(LocalEvalError::cancelled)));
    EXPECT_TRUE(stop_local_stack("zephlin-shutdown-2", "stack-1", CliLimits{1'048'576, 30s}).has_value());
    // Two calls from before the quit plus this stop make three; the refused list never reached the
    // tool.
    EXPECT_EQ(tool.calls().size(), 3u);
}

TEST_F(BackEndVerbs, OneToolRunsAtATimeAndWaitingCountsAgainstTheDeadline) {
    // The tool writes this file once it runs, which shows that the slow command holds the lock.
    const auto started = tool.scratch() / "started";
    tool.scenario({{"rules",
                    {{{"args", {"local", "status", "--stack", "slow", "--json"}},
                      {"child_pid_file", started.string()},
                      {"sleep", 60}},
                     verb_rule({"local", "list", "--json"},
                          {{"version", 1}, {"command", "local list"}, {"status", "completed"}, {"stacks", Json::array()}})}}});
    auto slow = std::async(std::launch::async, [] { return run_stack_action("slow", commands::Action::status, "slow"); });
    // Without this wait the next command might take the lock first and the test would prove
    // nothing about waiting.
    ASSERT_TRUE(verbs_eventually([&] { return std::filesystem::exists(started); }));

    // Waits for the lock, never starts, and gives up at its own deadline.
    EXPECT_EQ(stop_local_stack("waiting", "stack-1", CliLimits{1'048'576, 300ms}),
              std::unexpected(LocalEvalFailure(LocalEvalError::timeout)));
    // A cancel reaches a command that is still waiting for the lock.
    auto waiting = std::async(std::launch::async, [] { return list_local_stacks("queued"); });
    // Gives the queued command time to register and enter its wait, which spans several of its 20
    // ms steps.
    std::this_thread::sleep_for(100ms);
    cancel_local_eval("queued");
    EXPECT_EQ(waiting.get(), std::unexpected(LocalEvalFailure(LocalEvalError::cancelled)));
    // Just the slow command was started; the timed-out stop and the cancelled list left no call.
    EXPECT_EQ(tool.calls().size(), 1u);

    cancel_local_eval("slow");
    EXPECT_EQ(slow.get(), std::unexpected(LocalEvalFailure(LocalEvalError::cancelled)));
    // Succeeds only if the cancelled command gave the lock back.
    EXPECT_TRUE(list_local_stacks("next").has_value());
    EXPECT_EQ(tool.calls().size(), 2u);
}

}  // namespace
}  // namespace zephlin::intelligence
