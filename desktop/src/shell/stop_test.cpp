/*
 * Drives the stop sequence through the page's commands and through direct calls, on a fake app and
 * a shell whose state each test sets up first. The checks read three things: the command's answer,
 * the slots and counters left in the shell, and the events and navigations the stop thread
 * produces. Local-work steps and the back-end tool are replaced where a test needs them to fail or
 * to record calls. Tests of the threaded stop poll for its result, since the command answers
 * before the stop is done.
 */
#include "shell/stop.h"

#include "intelligence/local_eval_record.h"
#include "shell/shell_test_support.h"
#include "testing/fake_back_end_tool.h"
#include "shell/update_stop.h"
#include "state/shell.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace zephlin::shell {
namespace {

using testing::ShellApp;

// The whole failure entry as run_stop_part builds it: the compose prefix, then the ownership
// sentence.
const std::string ownership_entry = std::string(compose_down_failed_prefix) + std::string(no_runtime_ownership_sentence);

// The local-work stops of this test: broker removal and host processes fail as told.
class LocalWork {
public:
    // Both flags are captured by value, since the steps stay in the shared slot after the
    // constructor has returned.
    LocalWork(bool removal_fails, bool processes_fail) {
        set_local_work_steps_for_testing(start::LocalWorkSteps{
            .remove_host_containers = [removal_fails](host::HostAccess&) -> std::expected<void, std::string> {
                if (removal_fails) return std::unexpected(std::string("sandbox removal failed"));
                return {};
            },
            .stop_host_processes = [processes_fail](const std::filesystem::path&)
                -> std::expected<std::size_t, commands::Problem> {
                if (processes_fail) return std::unexpected(commands::make_problem("Zephlin could not stop the app processes."));
                return std::size_t{0};
            }});
    }
    // Puts the real steps back even when a fatal assertion leaves the test early, so the next test
    // does not inherit the failing ones.
    ~LocalWork() { set_local_work_steps_for_testing(std::nullopt); }
};

// Each test gets a fresh ShellApp, so counters, marks and kept failures start anew. Commands are
// called as the shell's own page in `main` would call them.
class Stop : public ::testing::Test {
protected:
    // Waits for the finished step `stopped` the stop thread emits last but one (the setup page
    // follows it). The limit is a safety net: the stop's own thread may wait long on a busy machine.
    bool wait_for_stopped_step(const std::string& payload) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // Goes through the full event list on each pass, so a step emitted before the wait
            // began is found too. The payload is compared as text, so key order matters.
            for (const auto& event : fx.app->emitted_events())
                if (event.event == "setup:progress" && event.payload_json == payload) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    app::fake::PageAnswer call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
        auto answer = fx.app->call("main", app::embedded_origin, app::embedded_url("index.html"), name, args.dump());
        EXPECT_TRUE(answer) << name;
        // A missing answer has failed the test already; the empty one lets the caller's own checks
        // run without reading a value that is not there.
        return answer.value_or(app::fake::PageAnswer{});
    }

    ShellApp fx;
};

TEST_F(Stop, NothingRunningStopsCleanlyAndStillMovesEverythingOn) {
    state::Shell& shell = fx.shell();
    // A mark and an old failure are put in first, so that finding both gone at the end shows they
    // were cleared.
    state::set_root_mark(shell, fx.root(), 0);
    shell.kept_failure.set(commands::make_problem("old"));
    // Read before the call because the checks are for exactly one step up, not for a fixed number.
    const auto generation = shell.start_generation.load();
    const auto stops = shell.stop_counter.load();

    // Padded with blanks: the same installation.
    auto answer = call("stop_stack", {{"root", "  " + fx.root().string() + "\t"}});
    EXPECT_TRUE(answer.ok) << answer.json_text;
    EXPECT_EQ(answer.json_text, "null");
    EXPECT_EQ(shell.start_generation.load(), generation + 1);
    EXPECT_EQ(shell.stop_counter.load(), stops + 1);
    EXPECT_TRUE(shell.stopped_during_update.load());
    EXPECT_TRUE(shell.stopped_since_launch.load());
    EXPECT_FALSE(shell.root_mark.get());
    EXPECT_FALSE(shell.kept_failure.get());
    // The remembered root has no blanks, so they were removed before the root was stored.
    EXPECT_EQ(shell.selected_root.get(), fx.root());
    auto selected = call("selected_root");
    EXPECT_EQ(selected.json_text, nlohmann::json(fx.root().string()).dump());
}

TEST_F(Stop, AComposeFileThisRunDidNotTakeDownGivesTheOwnershipEntry) {
    // With a compose file present, no running stack held and no last stopped root,
    // stop_owned_containers runs through to its final return.
    fx.install_current_layout();
    auto answer = call("stop_stack", {{"root", fx.root().string()}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json_text, nlohmann::json(ownership_entry).dump());

    // Taken down last by this run: nothing left to stop.
    fx.shell().last_stopped_root.set(fx.root() / "");
    // The last stopped root was set with a trailing separator, so this passes only when roots are
    // compared as paths and not as text. The compose file is still there.
    answer = call("stop_stack", {{"root", fx.root().string()}});
    EXPECT_TRUE(answer.ok) << answer.json_text;
}

TEST_F(Stop, AComposeFileThatCannotBeExaminedIsAFailureNotNothing) {
    // A loop of links in place of the root.
    std::filesystem::create_symlink(fx.home.path() / "loop-b", fx.home.path() / "loop-a");
    // loop-a leads to loop-b and back again. Looking up loop-a/docker-compose.yml has to pass
    // through the loop, which gives an error other than "not found".
    std::filesystem::create_symlink(fx.home.path() / "loop-a", fx.home.path() / "loop-b");
    auto stopped = stop_owned_containers(fx.shell(), fx.home.path() / "loop-a");
    ASSERT_FALSE(stopped);
    // Only the fixed part is matched, as the system's own error text after it can differ.
    EXPECT_NE(stopped.error().find("docker-compose.yml: the compose file could not be examined: "), std::string::npos)
        << stopped.error();
}

TEST_F(Stop, LocalWorkFailuresKeepTheHeldRootAndComeFirst) {
    // Broker removal succeeds and stopping the processes fails, so the first line of the answer
    // can only come from the processes.
    LocalWork work(false, true);
    fx.install_current_layout();
    fx.shell().held_root.set(fx.root());
    // The compose step still runs after the local work has failed, which is why the answer has two
    // lines, in step order.
    auto answer = call("stop_stack", {{"root", fx.root().string()}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json_text,
              nlohmann::json("Zephlin could not stop the app processes.\n" + ownership_entry).dump());
    EXPECT_EQ(fx.shell().held_root.get(), fx.root());
}

// The back end this installation created gets one stop verb from a Stop; a shared one, or none,
// runs no tool; a failed stop is the answer's last line.
TEST_F(Stop, OnlyACreatedBackEndIsStoppedAndItsFailureEndsTheAnswer) {
    zephlin::testing::FakeBackEndTool tool;
    zephlin::testing::UseFakeBackEndTool use{tool};
    const auto root = fx.root();
    std::filesystem::create_directories(root);
    // A failed ASSERT inside this lambda leaves only the lambda; the test itself goes on.
    auto record = [&](intelligence::LocalEvalOwnership ownership) {
        ASSERT_TRUE(intelligence::save_local_eval_record(root, "stack-1", ownership, std::string(64, 'c')));
    };
    auto answers = [&](const std::string& status, int code) {
        nlohmann::json answer = {{"version", 1}, {"command", "local stop"}, {"status", status}};
        // Only a completed stop carries the stack block; a failed one has just the status.
        if (status == "completed")
            answer["stack"] = {{"id", "stack-1"}, {"installedRelease", "0.16.0"}, {"step", "stopped"},
                               {"urls", {{"api", "http://127.0.0.1:8080"}, {"dashboard", "http://127.0.0.1:3000"},
                                         {"gateway", "ws://127.0.0.1:9000"}}}};
        tool.answer(answer.dump() + "\n", code);
    };

    // The tool is ready to report success before the shared case, so the empty call list shows
    // that it was not run, not that it failed.
    answers("completed", 0);
    record(intelligence::LocalEvalOwnership::shared);
    EXPECT_TRUE(call("stop_stack", {{"root", root.string()}}).ok);
    EXPECT_TRUE(tool.calls().empty()) << "a shared back end is never stopped";

    record(intelligence::LocalEvalOwnership::created);
    EXPECT_TRUE(call("stop_stack", {{"root", root.string()}}).ok);
    // One call in all, counting the shared stop before it. This is an ASSERT because the first
    // call is read next.
    ASSERT_EQ(tool.calls().size(), 1u);
    EXPECT_EQ(tool.calls()[0].argv, (std::vector<std::string>{"local", "stop", "--stack", "stack-1", "--json"}));

    // The record still says created, so the tool runs again. Nothing else fails, and the answer is
    // the back end's line alone, ending in the status the tool gave.
    answers("failed", 1);
    auto failed = call("stop_stack", {{"root", root.string()}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.json_text,
              nlohmann::json("Back end stop failed: the back end's command-line tool did not stop the back end (failed)").dump());
}

TEST(JoinStopFailures, FailuresInOrderThenTheBackEnd) {
    struct Case {
        StopOutcome outcome;
        std::optional<std::string> joined;
    };
    // The second case has an entry with its own line feed, which is kept as it is: "a" and "b\nc"
    // read as three lines. The third has no failures before the back end's, so no line feed comes
    // first.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{{"a", "b\nc"}, std::nullopt}, "a\nb\nc"},
        {{{}, "Back end stop failed: x"}, "Back end stop failed: x"},
        {{{"a", "b"}, "Back end stop failed: x"}, "a\nb\nBack end stop failed: x"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_stop_failures(c.outcome), c.joined);
}

TEST_F(Stop, FinishMenuStopKeepsTheFailureAndMarksOnlyForContainerOrWorkFailures) {
    state::Shell& shell = fx.shell();
    // An empty outcome returns before the shell is touched, so no failure is kept.
    EXPECT_TRUE(finish_menu_stop(shell, fx.root(), {}).has_value());
    EXPECT_FALSE(shell.kept_failure.get());

    auto back_end = finish_menu_stop(shell, fx.root(), {{}, "Back end stop failed: x"});
    ASSERT_FALSE(back_end);
    EXPECT_EQ(back_end.error(), commands::make_problem_with_detail(
                                    "Zephlin stopped, but could not stop its back end.", "Back end stop failed: x"));
    EXPECT_EQ(shell.kept_failure.get(), back_end.error());
    // The containers did come down, so the root gets no mark although a failure is kept.
    EXPECT_FALSE(shell.root_mark.get());

    // With both kinds of failure the unfinished sentence wins, the detail holds all three lines,
    // and the new problem replaces the one kept above.
    auto both = finish_menu_stop(shell, fx.root(), {{"a", "b"}, "Back end stop failed: x"});
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().said, "Zephlin could not finish stopping. Try Stop Zephlin again.");
    EXPECT_EQ(both.error().detail, "a\nb\nBack end stop failed: x");
    EXPECT_EQ(shell.kept_failure.get(), both.error());
    EXPECT_TRUE(state::has_root_mark(shell, fx.root()));
}

TEST_F(Stop, TheStatusViewsStopRunsOnItsOwnThreadAndReportsTheStoppedStep) {
    // Starts `main` on the app's page, so that ending on the setup page's address shows that the
    // stop moved it.
    fx.load_in_main("http://127.0.0.1:3010/");
    auto answer = call("stop_zephlin_from_status");
    EXPECT_TRUE(answer.ok);
    // This answer says only that the command was taken; the outcome comes with the event.
    EXPECT_EQ(answer.json_text, "null");
    ASSERT_TRUE(wait_for_stopped_step(R"({"step":"stopped","ok":true,"detail":"Zephlin has been stopped","running":false})"));
    // The setup page follows the stopped step.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The last navigation is read anew on each pass, since the stop thread loads the page only
    // after emitting the step.
    while (fx.window()->navigations().back() != "zephlin://localhost/" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(fx.window()->navigations().back(), "zephlin://localhost/");
    EXPECT_TRUE(fx.shell().stopped_since_launch.load());
}

TEST_F(Stop, TheStatusViewsFailedStopIsKeptForTheSetupWindow) {
    fx.install_current_layout();
    // Not waited for: this stop fails at once, and the setup page it then loads can replace the
    // status page before the call's answer reaches it, as in a real window.
    fx.app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"), "stop_zephlin_from_status");
    ASSERT_TRUE(wait_for_stopped_step(
        R"({"step":"stopped","ok":false,"detail":"Zephlin could not finish stopping. Try Stop Zephlin again.","running":false})"));
    // Needs no wait of its own: run_menu_stop keeps the failure before it emits the step seen
    // above.
    auto kept = fx.shell().kept_failure.get();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->said, "Zephlin could not finish stopping. Try Stop Zephlin again.");
    // Only the compose part failed, so the detail is that one entry with no line feed.
    EXPECT_EQ(kept->detail, ownership_entry);
    EXPECT_TRUE(state::has_root_mark(fx.shell(), fx.root()));
    auto last = call("last_failure");
    EXPECT_TRUE(last.ok);
    EXPECT_EQ(last.json_text, commands::write_problem(*kept));
    // Asking hands the failure over once; the second call finds nothing.
    EXPECT_EQ(call("last_failure").json_text, "null");
}

TEST_F(Stop, TheStopBeforeAnUpdateLeavesTheUpdateFlagAlone) {
    state::Shell& shell = fx.shell();
    const auto stops = shell.stop_counter.load();
    // No compose file is installed yet, so this first stop succeeds.
    EXPECT_TRUE(stop_stack_for_update(*fx.app, fx.root()).has_value());
    EXPECT_FALSE(shell.stopped_during_update.load());
    EXPECT_TRUE(shell.stopped_since_launch.load());
    // The counter still moves because this stop goes through the same shared steps as the user's
    // Stop.
    EXPECT_EQ(shell.stop_counter.load(), stops + 1);

    // Put in after the successful stop, so that one still ran with the default steps.
    LocalWork work(true, true);
    fx.install_current_layout();
    auto failed = stop_stack_for_update(*fx.app, fx.root());
    ASSERT_FALSE(failed);
    // No host-access handle is held, so only the processes and the compose project fail.
    EXPECT_EQ(failed.error(), "Zephlin could not stop the app processes.\n" + ownership_entry);
}

}  // namespace
}  // namespace zephlin::shell
