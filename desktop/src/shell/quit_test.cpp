/*
 * Drives the quit sequence through a fake app, from exit requests and termination signals to the
 * final exit code. The clean-up runs on its own thread, so the tests poll for its effects, and
 * some hold the lifecycle lock to stop it at a known point while further requests arrive. Failures
 * are provoked by replacing the local work steps, by a fake back-end tool, or by blocking the path
 * of the notice file. The checks then cover events, prevented requests, the window, the notices
 * and the state that allows another try.
 */
#include "shell/quit.h"

#include "intelligence/back_end_tool.h"
#include "intelligence/local_eval_record.h"
#include "intelligence/saved_setup.h"
#include "shell/shell_test_support.h"
#include "shell/shutdown_notices.h"
#include "shell/stop.h"
#include "testing/fake_back_end_tool.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

namespace zephlin::shell {
namespace {

using testing::ShellApp;
using zephlin::testing::read_file;

class Quit : public ::testing::Test {
protected:
    ~Quit() override {
        set_local_work_steps_for_testing(std::nullopt);
        // The quit latches the back end's tool state for good; later tests of this process start fresh.
        intelligence::reset_local_eval_state_for_testing();
    }

    // The host-process stop fails, so the clean-up has something to record.
    void fail_host_processes() {
        // Removing containers succeeds, so the host processes are the single failure and the
        // expected notice holds one entry.
        set_local_work_steps_for_testing(start::LocalWorkSteps{
            .remove_host_containers = [](host::HostAccess&) -> std::expected<void, std::string> { return {}; },
            .stop_host_processes = [](const std::filesystem::path&) -> std::expected<std::size_t, commands::Problem> {
                return std::unexpected(commands::make_problem("Zephlin could not stop the app processes."));
            }});
    }

    // Polls every 5 ms for up to 20 seconds, since the clean-up thread offers nothing to join. It
    // returns false on a timeout, so callers wrap it in an assertion.
    template <class Done>
    static bool wait_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::vector<std::string> quit_events() const {
        std::vector<std::string> payloads;
        for (const auto& event : fx.app->emitted_events())
            if (event.event == "quit:progress") payloads.push_back(event.payload_json);
        return payloads;
    }
    std::uint32_t quit_state() { return fx.shell().quit->state.get().state; }
    // Asks through the command, as a page in the main window would, so the JSON of the answer is
    // tested along with quit_status itself.
    std::string quit_status_answer() {
        auto answer = fx.app->call("main", app::embedded_origin, app::embedded_url("index.html"), "quit_status");
        return answer ? answer->json_text : "no answer";
    }

    ShellApp fx;
};

TEST_F(Quit, NothingRunningStopsWithVisibleProgressAndExitsWithTheFirstCode) {
    EXPECT_EQ(quit_status_answer(), "null");
    // This page has another origin than the setup page, which is what makes the clean-up navigate.
    fx.load_in_main("http://127.0.0.1:3010/");
    const auto stops = fx.shell().stop_counter.load();
    {
        // Held, so the clean-up waits at its stop part and a second request finds it running.
        std::unique_lock stop(fx.shell().lifecycle);
        fx.app->request_exit(0);
        // The running event goes out just before the clean-up waits for the lifecycle lock, so
        // once it is seen the state is surely 1.
        ASSERT_TRUE(wait_until([&] { return !quit_events().empty(); }));
        fx.app->request_exit(0);
        // A different code during the clean-up must not replace the first one; the exit code
        // checked below is still 0.
        fx.app->request_exit(5);
        // Emptying the steps took number 1 and the running step took 2.
        EXPECT_EQ(quit_status_answer(),
                  R"({"seq":2,"steps":[{"step":"stop-zephlin","ok":true,"detail":"","running":true}]})");
        EXPECT_FALSE(fx.app->exit_code());
    }
    ASSERT_TRUE(wait_until([&] { return fx.app->exit_code().has_value(); }));
    EXPECT_EQ(*fx.app->exit_code(), 0);
    EXPECT_EQ(quit_events(),
              (std::vector<std::string>{
                  R"({"seq":2,"steps":[{"step":"stop-zephlin","ok":true,"detail":"","running":true}]})",
                  R"({"seq":3,"steps":[{"step":"stop-zephlin","ok":true,"detail":"","running":false}]})"}));
    // Requests while cleaning up, and the clean-up's own one that went through.
    const auto requests = fx.app->exit_requests();
    // The four are the first request, the two made under the lock, and the one from the clean-up
    // thread.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(requests[0].prevented && requests[1].prevented && requests[2].prevented);
    EXPECT_FALSE(requests[3].prevented);
    // A rise of exactly one shows that the two extra requests started no second clean-up.
    EXPECT_EQ(fx.shell().stop_counter.load(), stops + 1);
    // The app page gave way to the shutdown view, and the window came forward.
    EXPECT_EQ(fx.window()->navigations().back(), "zephlin://localhost/#shutting-down");
    EXPECT_TRUE(fx.window()->state().visible);
    EXPECT_TRUE(fx.window()->state().focused);
    EXPECT_FALSE(std::filesystem::exists(fx.root() / quit_cleanup_notice_name));
    EXPECT_FALSE(fx.shell().stopped_since_launch.load());
}

TEST_F(Quit, ASetupPageIsNotNavigatedButStillBroughtForward) {
    // Path and fragment differ from the plain setup address, but the origin is the same, and the
    // origin is what decides.
    fx.load_in_main("zephlin://localhost/index.html#status");
    // Minimized first, so that the later check proves the clean-up brought the window back.
    ASSERT_TRUE(fx.window()->minimize());
    const auto navigations = fx.window()->navigations().size();
    fx.app->request_exit(3);
    ASSERT_TRUE(wait_until([&] { return fx.app->exit_code().has_value(); }));
    EXPECT_EQ(*fx.app->exit_code(), 3);
    EXPECT_EQ(fx.window()->navigations().size(), navigations);
    EXPECT_FALSE(fx.window()->state().minimized);
    EXPECT_TRUE(fx.window()->state().focused);
}

TEST_F(Quit, FailuresGoToTheNoticesAndTheExitStillGoesThrough) {
    fail_host_processes();
    fx.app->request_exit(0);
    ASSERT_TRUE(wait_until([&] { return fx.app->exit_code().has_value(); }));
    EXPECT_EQ(read_file(fx.root() / quit_cleanup_notice_name), R"({"version":1,"failures":["host-processes"]})");
    // The step fails but the exit still follows: a failure keeps the program open only when it
    // cannot be recorded.
    EXPECT_EQ(quit_events().back(), R"({"seq":3,"steps":[{"step":"stop-zephlin","ok":false,"detail":"","running":false}]})");
}

TEST_F(Quit, ANoticeThatCannotBeWrittenKeepsTheProgramRunningAndAQuitRunsAgain) {
    fail_host_processes();
    // A directory at the path of the notice file makes writing it fail, whatever rights the test
    // runs with.
    std::filesystem::create_directories(fx.root() / quit_cleanup_notice_name);
    fx.app->request_exit(0);
    ASSERT_TRUE(wait_until([&] { return fx.shell().kept_failure.get().has_value(); }));
    ASSERT_TRUE(wait_until([&] { return quit_state() == 0; }));
    const auto kept = *fx.shell().kept_failure.get();
    EXPECT_EQ(kept.said, "Zephlin could not record a shutdown problem.");
    // The detail starts with the write error, then a blank line, then the failure lines also sent
    // to stderr.
    const std::string log = "\n\n[exit] cleanup failed: Zephlin could not stop the app processes.";
    ASSERT_TRUE(kept.detail);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // detail begins with this text.
    EXPECT_EQ(kept.detail->rfind((fx.root() / quit_cleanup_notice_name).string() + ": could not write shutdown notice: ", 0), 0u)
        << *kept.detail;
    EXPECT_EQ(kept.detail->substr(kept.detail->size() - log.size()), log);
    EXPECT_TRUE(state::has_root_mark(fx.shell(), fx.root()));
    EXPECT_FALSE(fx.app->exit_code());
    // The window is shown again after kept_failure is set, so this needs a wait of its own. The
    // address has lost the shutdown fragment.
    ASSERT_TRUE(wait_until([&] { return fx.window()->navigations().back() == "zephlin://localhost/"; }));
    const auto first_seq = fx.shell().quit->progress.get().seq;

    // The next Quit runs the whole clean-up again; `seq` goes on from where it was.
    std::filesystem::remove_all(fx.root() / quit_cleanup_notice_name);
    fx.app->request_exit(0);
    ASSERT_TRUE(wait_until([&] { return fx.app->exit_code().has_value(); }));
    // Three changes make up the second run: emptying the steps, running and failed. If the first
    // run ended at 3, the last event carries 6.
    EXPECT_EQ(quit_events().back(), R"({"seq":)" + std::to_string(first_seq + 3) +
                                        R"(,"steps":[{"step":"stop-zephlin","ok":false,"detail":"","running":false}]})");
    EXPECT_TRUE(std::filesystem::is_regular_file(fx.root() / quit_cleanup_notice_name));
}

// A back-end stop that fails at quit leaves its notice; the next start reports it once.
TEST_F(Quit, ABackEndStopFailingAtQuitLeavesItsNoticeForTheNextStart) {
    zephlin::testing::FakeBackEndTool tool;
    zephlin::testing::UseFakeBackEndTool use{tool};
    std::filesystem::create_directories(fx.root());
    // A back end recorded as created, not shared, is what makes the quit show the
    // stop-intelligence step.
    ASSERT_TRUE(intelligence::save_local_eval_record(fx.root(), "stack-1", intelligence::LocalEvalOwnership::created,
                                                     std::string(64, 'c')));
    tool.answer(R"({"version":1,"command":"local stop","status":"failed"})" "\n", 1);
    fx.app->request_exit(0);
    ASSERT_TRUE(wait_until([&] { return fx.app->exit_code().has_value(); }));
    // The failed back-end stop was recorded, so the exit goes through with the code first asked
    // for.
    EXPECT_EQ(*fx.app->exit_code(), 0);
    ASSERT_EQ(tool.calls().size(), 1u);
    EXPECT_EQ(read_file(fx.root() / intelligence::stop_notice_file_name), R"({"version":1})");
    const auto events = quit_events();
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back().find(R"({"step":"stop-intelligence","ok":false)"), std::string::npos) << events.back();

    // Plays the next start within the same process: the state latched by the quit is dropped, and
    // what remains is the notice on disk.
    intelligence::reset_local_eval_state_for_testing();
    fx.shell().selected_root.set(fx.root());
    // Reading the failure also removes the notice file, which is why the second call below finds
    // nothing.
    auto reported = intelligence::last_local_eval_stop_failure(fx.shell());
    ASSERT_TRUE(reported);
    EXPECT_FALSE(std::filesystem::exists(fx.root() / intelligence::stop_notice_file_name));
    EXPECT_FALSE(intelligence::last_local_eval_stop_failure(fx.shell())) << "reported once";
}

// A termination signal as the loop hands it over: the tray's Quit with code 0, one clean-up, and
// further signals while it runs are prevented and start nothing.
TEST_F(Quit, TerminationSignalsTakeTheQuitPathOnce) {
    struct Case {
        std::string name;
        int first;
        std::vector<int> during;  // delivered while the clean-up waits at its stop part
    };
    // Each case mixes a repeat of the first signal with others or the same again, so neither a
    // repeat nor a change of signal starts a second run.
    const std::vector<Case> cases = {
        {"SIGTERM", SIGTERM, {SIGTERM, SIGTERM}},
        {"SIGINT", SIGINT, {SIGINT, SIGTERM}},
        {"SIGHUP", SIGHUP, {SIGHUP, SIGINT}},
    };
    for (const auto& c : cases) {
        // The clean-up of the case before has latched the back end's tool state, so it is reset
        // for each round, and a new ShellApp gives fresh counters and events.
        intelligence::reset_local_eval_state_for_testing();
        ShellApp app;
        const auto stops = app.shell().stop_counter.load();
        // The fixture's quit_events reads fx, while this loop works on its own app.
        auto events = [&] {
            std::vector<std::string> payloads;
            for (const auto& event : app.app->emitted_events())
                if (event.event == "quit:progress") payloads.push_back(event.payload_json);
            return payloads;
        };
        app.load_in_main("http://127.0.0.1:3010/");
        ::testing::internal::CaptureStderr();
        {
            // Holding the lock keeps the clean-up in state 1 while the further signals arrive;
            // leaving this block lets it finish.
            std::unique_lock stop(app.shell().lifecycle);
            app.app->deliver_exit_signal(c.first);
            ASSERT_TRUE(wait_until([&] { return !events().empty(); })) << c.name;
            for (const int signal : c.during) app.app->deliver_exit_signal(signal);
            EXPECT_EQ(app.shell().quit->state.get().state, 1u) << c.name;
            EXPECT_FALSE(app.app->exit_code()) << c.name;
        }
        ASSERT_TRUE(wait_until([&] { return app.app->exit_code().has_value(); })) << c.name;
        const auto err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[exit] " + c.name + " received\n"), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(*app.app->exit_code(), 0) << c.name;
        // The signals' requests, all prevented, then the clean-up's own, which went through.
        const auto requests = app.app->exit_requests();
        // The 2 stands for the first signal and the clean-up's own request; with two signals
        // during the run the total is 4.
        ASSERT_EQ(requests.size(), 2 + c.during.size()) << c.name;
        // The last request is left out here because it is the one that must pass; it is checked
        // after the loop.
        for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
            EXPECT_TRUE(requests[i].prevented) << c.name << " " << i;
            EXPECT_EQ(requests[i].code, 0) << c.name << " " << i;
        }
        EXPECT_FALSE(requests.back().prevented) << c.name;
        // One clean-up run: one raise of the Stop counter, and one run's steps.
        EXPECT_EQ(app.shell().stop_counter.load(), stops + 1) << c.name;
        EXPECT_EQ(events(),
                  (std::vector<std::string>{
                      R"({"seq":2,"steps":[{"step":"stop-zephlin","ok":true,"detail":"","running":true}]})",
                      R"({"seq":3,"steps":[{"step":"stop-zephlin","ok":true,"detail":"","running":false}]})"}))
            << c.name;
        EXPECT_EQ(app.window()->navigations().back(), "zephlin://localhost/#shutting-down") << c.name;
        EXPECT_FALSE(std::filesystem::exists(app.root() / quit_cleanup_notice_name)) << c.name;
    }
}

// A clean-up that could not record its failure leaves the program running; the next signal runs
// it again, as the next Quit would.
TEST_F(Quit, ASignalAfterAnUnrecordedCleanUpRunsItAgain) {
    fail_host_processes();
    std::filesystem::create_directories(fx.root() / quit_cleanup_notice_name);
    fx.app->deliver_exit_signal(SIGTERM);
    // Both are awaited because the next signal starts a clean-up only from state 0; in state 1 it
    // would just be prevented.
    ASSERT_TRUE(wait_until([&] { return fx.shell().kept_failure.get().has_value() && quit_state() == 0; }));
    EXPECT_FALSE(fx.app->exit_code());
    std::filesystem::remove_all(fx.root() / quit_cleanup_notice_name);
    fx.app->deliver_exit_signal(SIGTERM);
    ASSERT_TRUE(wait_until([&] { return fx.app->exit_code().has_value(); }));
    EXPECT_EQ(*fx.app->exit_code(), 0);
    // The second run meets the same host-process failure, but with the directory gone it can write
    // the notice, and so it may exit.
    EXPECT_EQ(read_file(fx.root() / quit_cleanup_notice_name), R"({"version":1,"failures":["host-processes"]})");
}

TEST_F(Quit, OnlyTheStoredCodePassesOnceDone) {
    // Puts the record straight into its final state with the restart code stored, without a
    // clean-up.
    state::mark_update_restarting(*fx.shell().quit);
    fx.app->request_exit(0);
    EXPECT_FALSE(fx.app->exit_code());
    fx.app->request_exit(state::update_restart_exit_code);
    EXPECT_EQ(fx.app->exit_code(), state::update_restart_exit_code);
    // No clean-up ran, so seq is still 0 and the command answers null even though the exit went
    // through.
    EXPECT_EQ(quit_status_answer(), "null");
}

}  // namespace
}  // namespace zephlin::shell
