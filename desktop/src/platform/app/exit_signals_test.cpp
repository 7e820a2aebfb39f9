// The self-pipe with real signals sent to this test process.
#include "platform/app/exit_signals.h"

#include "platform/app/fake/fake_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zephlin::app {
namespace {

using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

// Runs the signals for real, so this process must survive them: that works only while the pipe is
// open. Every wait after a `kill` has a generous 10 s limit, while `wait(0ms)` merely polls.
TEST(ExitSignalPipe, EachSignalIsOneByteInOrderAndNothingElse) {
    auto pipe = ExitSignalPipe::open();
    ASSERT_TRUE(pipe) << pipe.error();
    EXPECT_FALSE((*pipe)->wait(0ms));
    EXPECT_TRUE((*pipe)->take().empty());
    EXPECT_NE(::fcntl((*pipe)->read_fd(), F_GETFD) & FD_CLOEXEC, 0) << "children must not get the pipe";

    // `taken` is written out apart from `sent` so that a case states the expected order itself.
    struct Case {
        std::vector<int> sent;
        std::vector<int> taken;
    };
    const std::vector<Case> cases = {
        {{SIGTERM}, {SIGTERM}},
        {{SIGINT}, {SIGINT}},
        {{SIGHUP}, {SIGHUP}},
        // A second signal before the loop took the first: both wait, in order.
        {{SIGTERM, SIGINT, SIGTERM}, {SIGTERM, SIGINT, SIGTERM}},
    };
    for (const auto& c : cases) {
        for (const int signal : c.sent) {
            ASSERT_EQ(::kill(::getpid(), signal), 0);
            // The handler may run on another thread of the process: its byte is there before the
            // next signal goes.
            ASSERT_TRUE((*pipe)->wait(10s)) << exit_signal_name(signal);
        }
        std::vector<int> taken;
        // One `take` may return some or all of the bytes, so the loop gathers until the expected
        // count is there. A lost signal ends it by timeout, and the comparison below then fails.
        while (taken.size() < c.taken.size() && (*pipe)->wait(10s)) {
            const auto more = (*pipe)->take();
            taken.insert(taken.end(), more.begin(), more.end());
        }
        EXPECT_EQ(taken, c.taken);
        // A further byte here would mean that one signal wrote more than once.
        EXPECT_FALSE((*pipe)->wait(0ms));
    }
    EXPECT_EQ(exit_signal_name(SIGTERM), "SIGTERM");
    EXPECT_EQ(exit_signal_name(SIGINT), "SIGINT");
    EXPECT_EQ(exit_signal_name(SIGHUP), "SIGHUP");
    // The number of SIGUSR1 differs between systems (10 on common Linux machines, 30 on macOS), so
    // the expected text is built from the constant.
    EXPECT_EQ(exit_signal_name(SIGUSR1), "signal " + std::to_string(SIGUSR1));
}

TEST(ExitSignalPipe, OneAtATimeAndClosingGivesTheEarlierActionsBack) {
    // SIGHUP is set to ignored first because a merely default action could not tell "restored"
    // from "reset to default".
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before{};
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
    {
        auto pipe = ExitSignalPipe::open();
        ASSERT_TRUE(pipe) << pipe.error();
        auto second = ExitSignalPipe::open();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "termination signals are already caught");
        struct sigaction now{};
        ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
        EXPECT_NE(now.sa_handler, SIG_IGN);
    }
    struct sigaction after{};
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
    // Puts back what the process had before this test, since signal actions outlive the test body.
    ASSERT_EQ(::sigaction(SIGHUP, &before, nullptr), 0);
    // Closed, it can be opened again.
    EXPECT_TRUE(ExitSignalPipe::open());
}

TEST(ExitSignalPipe, AForkedChildsSignalIsNotTheProgramsExitRequest) {
    auto pipe = ExitSignalPipe::open();
    ASSERT_TRUE(pipe) << pipe.error();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Between fork and exec the child still has the handler and the pipe.
        ::kill(::getpid(), SIGTERM);
        ::_exit(7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // Exit code 7 shows that the child ran on past its own SIGTERM, so the inherited handler
    // caught it.
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // The child has been reaped by now, so a byte from it would already be waiting in the pipe.
    EXPECT_FALSE((*pipe)->wait(200ms));
}

TEST(ExitSignalPipe, TheFakeBackendHandsRealSignalsToItsHandler) {
    auto app = fake::FakeApp::create({});
    std::vector<int> handled;
    app->set_exit_signal_handler([&](App&, int signal) { handled.push_back(signal); });
    ASSERT_EQ(app->run(nullptr, nullptr), 0);
    EXPECT_EQ(app->pump_exit_signals(0ms), 0u) << "not caught before it is asked to";
    ASSERT_TRUE(app->catch_exit_signals());
    EXPECT_FALSE(app->catch_exit_signals()) << "one pipe per process";
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_EQ(app->pump_exit_signals(10s), 1u);
    EXPECT_EQ(handled, std::vector<int>{SIGTERM});
    // This path bypasses the pipe and calls the handler directly, so no pump is needed.
    app->deliver_exit_signal(SIGHUP);
    EXPECT_EQ(handled, (std::vector<int>{SIGTERM, SIGHUP}));
    // The app must go before the last check, because it owns the process's one pipe.
    app.reset();
    // The app took its pipe with it.
    EXPECT_TRUE(ExitSignalPipe::open());
}

}  // namespace
}  // namespace zephlin::app
