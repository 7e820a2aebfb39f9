#include "platform/runtime/runtime.h"

#include "testing/gate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include "platform/crypto/crypto.h"

#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zephlin::runtime {
namespace {

using namespace std::chrono_literals;

// Generous safety net: the waits below end on conditions, this only stops a broken build hanging.
constexpr auto kSafety = 30s;

using zephlin::testing::Gate;

// Counts up and lets a test wait for a value.
class Counter {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++value_;
        cv_.notify_all();
    }
    bool wait_for_at_least(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kSafety, [&] { return value_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int value_ = 0;
};

template <class T>
T await_future(std::future<T>& f) {
    if (f.wait_for(kSafety) != std::future_status::ready) {
        ADD_FAILURE() << "timed out";
        std::abort();
    }
    return f.get();
}

TEST(Runtime, RunBlockingGivesTheValueOrAnErrorText) {
    Runtime rt({.task_threads = 2});
    struct Case {
        const char* name;
        std::function<int()> fn;
        std::expected<int, std::string> want;
    };
    const std::vector<Case> cases = {
        {"value", [] { return 42; }, 42},
        {"std exception", []() -> int { throw std::runtime_error("disk gone"); },
         std::unexpected("task panicked: disk gone")},
        {"other exception", []() -> int { throw 7; }, std::unexpected("task panicked")},
    };
    for (const auto& c : cases) {
        std::promise<std::expected<int, std::string>> got;
        auto fut = got.get_future();
        rt.spawn_task([](Runtime& rt, std::function<int()> fn, std::promise<std::expected<int, std::string>>& got)
                          -> asio::awaitable<void> { got.set_value(co_await rt.run_blocking(fn)); }(rt, c.fn, got));
        EXPECT_EQ(await_future(fut), c.want) << c.name;
    }
}

TEST(Runtime, RunBlockingRunsOffTheTaskThreadAndResumesOnIt) {
    Runtime rt({.task_threads = 1});
    std::promise<std::vector<std::thread::id>> got;
    auto fut = got.get_future();
    rt.spawn_task([](Runtime& rt, std::promise<std::vector<std::thread::id>>& got) -> asio::awaitable<void> {
        const auto before = std::this_thread::get_id();
        // Move-only results and void work both come back.
        auto owned =
            co_await rt.run_blocking([] { return std::make_unique<std::thread::id>(std::this_thread::get_id()); });
        auto nothing = co_await rt.run_blocking([] {});
        EXPECT_TRUE(nothing.has_value());
        // Arguments are bound in at once, copied or moved: texts past the small-string size and
        // move-only values arrive whole.
        const std::string root = "C:\\Users\\someone\\Zephlin installation folder";
        auto suffix = std::make_unique<std::string>(" (checked)");
        auto joined = co_await rt.run_blocking(
            [](std::string r, std::unique_ptr<std::string> s) { return r + *s; }, root, std::move(suffix));
        EXPECT_EQ(joined, root + " (checked)");
        EXPECT_EQ(Runtime::current(), &rt);
        got.set_value({before, **owned, std::this_thread::get_id()});
    }(rt, got));
    const auto ids = await_future(fut);
    EXPECT_NE(ids[0], ids[1]);  // the blocking work ran elsewhere
    EXPECT_EQ(ids[0], ids[2]);  // one task thread: resumed on it
}

TEST(Runtime, LongBlockingWorkStarvesNeitherTasksNorOtherBlockingWork) {
    Runtime rt({.task_threads = 2});
    constexpr int kLong = 64;  // far more than task threads
    Gate release;
    Counter started;
    Counter finished;
    for (int i = 0; i < kLong; ++i) {
        rt.spawn_task([](Runtime& rt, Gate& release, Counter& started, Counter& finished) -> asio::awaitable<void> {
            auto r = co_await rt.run_blocking([&] {
                started.add();
                release.wait();  // stands for minutes of engine commands
                return true;
            });
            EXPECT_TRUE(r.value_or(false));
            finished.add();
        }(rt, release, started, finished));
    }
    ASSERT_TRUE(started.wait_for_at_least(kLong));  // every one of them runs at once

    // While all of that blocks, a plain task and one more blocking job still finish.
    std::promise<int> quick;
    auto quick_done = quick.get_future();
    rt.spawn_task([](std::promise<int>& quick) -> asio::awaitable<void> {
        quick.set_value(1);
        co_return;
    }(quick));
    EXPECT_EQ(await_future(quick_done), 1);

    std::promise<int> extra;
    auto extra_done = extra.get_future();
    rt.spawn_task([](Runtime& rt, std::promise<int>& extra) -> asio::awaitable<void> {
        extra.set_value((co_await rt.run_blocking([] { return 5; })).value_or(-1));
    }(rt, extra));
    EXPECT_EQ(await_future(extra_done), 5);
    EXPECT_GE(rt.blocking_workers_for_testing(), static_cast<std::size_t>(kLong + 1));

    release.open();
    EXPECT_TRUE(finished.wait_for_at_least(kLong));
}

TEST(Runtime, AtTheCapJobsQueueAndShutdownCancelsTheQueuedOnes) {
    Runtime rt({.task_threads = 2, .blocking_cap = 1, .shutdown_grace = 30s});
    Gate release;
    Counter first_started;
    std::promise<std::expected<int, std::string>> first, second;
    auto first_done = first.get_future();
    auto second_done = second.get_future();
    auto job = [](Runtime& rt, Gate* release, Counter* started, int value,
                  std::promise<std::expected<int, std::string>>& out) -> asio::awaitable<void> {
        out.set_value(co_await rt.run_blocking([=] {
            if (started != nullptr) started->add();
            if (release != nullptr) release->wait();
            return value;
        }));
    };
    rt.spawn_task(job(rt, &release, &first_started, 1, first));
    ASSERT_TRUE(first_started.wait_for_at_least(1));
    rt.spawn_task(job(rt, nullptr, nullptr, 2, second));
    EXPECT_EQ(second_done.wait_for(50ms), std::future_status::timeout);  // queued behind the one worker

    std::thread stopper([&] { rt.shutdown(); });
    // The queued job never starts; its task still resumes, with the cancelled text.
    EXPECT_EQ(await_future(second_done), std::unexpected(std::string(cancelled_text)));
    release.open();
    EXPECT_EQ(await_future(first_done), 1);  // running work finishes within the grace period
    stopper.join();

    EXPECT_FALSE(rt.spawn_task([]() -> asio::awaitable<void> { co_return; }()));
}

TEST(Runtime, ShutdownDestroysTasksThatStillWait) {
    // A task parked on a timer keeps its frame; shutdown after the grace period must destroy it
    // so that whatever the frame owns (such as an unanswered call) is released.
    struct Flag {
        std::shared_ptr<std::atomic<bool>> destroyed;
        explicit Flag(std::shared_ptr<std::atomic<bool>> d) : destroyed(std::move(d)) {}
        Flag(Flag&& other) noexcept : destroyed(std::move(other.destroyed)) {}
        ~Flag() {
            if (destroyed) destroyed->store(true);
        }
    };
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    {
        Runtime rt({.task_threads = 1, .shutdown_grace = 10ms});
        Counter parked;
        rt.spawn_task([](Flag flag, Counter& parked) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            parked.add();
            co_await timer.async_wait(asio::use_awaitable);
            (void)flag;
        }(Flag{destroyed}, parked));
        ASSERT_TRUE(parked.wait_for_at_least(1));
    }
    EXPECT_TRUE(destroyed->load());
}

TEST(Runtime, AFailingTaskIsContainedAndIdleWorkersEnd) {
    Runtime rt({.task_threads = 1, .blocking_idle_timeout = 20ms});
    rt.spawn_task([]() -> asio::awaitable<void> {
        throw std::runtime_error("bad body");
        co_return;
    }());
    std::promise<int> later;
    auto later_done = later.get_future();
    rt.spawn_task([](Runtime& rt, std::promise<int>& later) -> asio::awaitable<void> {
        later.set_value((co_await rt.run_blocking([] { return 3; })).value_or(-1));
    }(rt, later));
    EXPECT_EQ(await_future(later_done), 3);

    const auto deadline = std::chrono::steady_clock::now() + kSafety;
    while (rt.blocking_workers_for_testing() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(rt.blocking_workers_for_testing(), 0u);
}

TEST(Runtime, TheDefaultRuntimeStartsOnFirstUse) {
    std::promise<int> got;
    auto fut = got.get_future();
    ASSERT_TRUE(spawn_task([](std::promise<int>& got) -> asio::awaitable<void> {
        EXPECT_EQ(Runtime::current(), &default_runtime());
        got.set_value((co_await run_blocking([] { return 9; })).value_or(-1));
    }(got)));
    EXPECT_EQ(await_future(fut), 9);
}

// ---- the process's end (forks: POSIX only) -----------------------------------------------------
#ifndef _WIN32

// Threads whose thread-local clean-ups have run, which is where a thread frees what it holds for
// libraries (libcrypto's per-thread records among it).
std::atomic<int> threads_cleaned_up{0};

// Work that leaves libcrypto's per-thread records on the thread that ran it, as digests, random
// names and sign-in secrets do, and a mark that counts the thread's clean-ups.
void use_libcrypto() {
    (void)crypto::sha256(std::string_view("abc"));
    (void)crypto::random_bytes(16);
    struct Mark {
        ~Mark() { threads_cleaned_up.fetch_add(1); }
    };
    thread_local Mark mark;
    (void)&mark;
}

// Forks `runs` processes that each start a runtime as the default one starts (never destroyed,
// shut down from exit()) and exit while eight of its workers are inside blocking work that uses
// libcrypto, held until exit() has begun: the runtime's exit handler lets that work end, and
// libcrypto must still be there for it. Once that handler returns every worker must have wholly
// ended: the handlers after it (libcrypto's clean-up last) free what a worker still ending frees
// too. Ends this process: 0 when each fork exited with 0.
[[noreturn]] void exit_after_forks_that_exit_during_blocking_work(int runs) {
    int unclean = 0;
    std::string first;
    for (int run = 0; run < runs; ++run) {
        std::fflush(nullptr);  // or the child's exit writes this process's pending output again
        const pid_t child = ::fork();
        if (child < 0) std::_Exit(2);
        if (child == 0) {
            constexpr int jobs = 8;
            std::atexit([] {  // runs after the shutdown below
                if (threads_cleaned_up.load() != jobs) std::_Exit(4);
            });
            static Runtime* exiting = nullptr;
            exiting = new Runtime();
            std::atexit([] { exiting->shutdown(); });
            static auto& exit_began = *new Gate;
            std::atexit([] { exit_began.open(); });  // runs before the shutdown above
            Counter started;
            for (int i = 0; i < jobs; ++i) {
                exiting->spawn_task([](Counter& started) -> asio::awaitable<void> {
                    (void)co_await runtime::run_blocking([&] {
                        use_libcrypto();
                        started.add();
                        exit_began.wait();
                        use_libcrypto();
                    });
                }(started));
            }
            if (!started.wait_for_at_least(jobs)) std::_Exit(2);
            std::exit(0);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child) std::_Exit(2);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
        if (unclean++ == 0) {
            first = WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status))
                                        : fmt::format("exit code {}", WEXITSTATUS(status));
        }
    }
    std::fprintf(stderr, "%d of %d processes ended uncleanly%s\n", unclean, runs,
                 unclean == 0 ? "" : (", the first by " + first).c_str());
    std::exit(unclean == 0 ? 0 : 1);
}

// Under a sanitizer each fork's exit runs the leak check (about 1.4 s against 0.3 s, and four
// times that beside both trees' suites), so fewer forks look for the same fault there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int exit_forks = 25;
#else
constexpr int exit_forks = 100;
#endif

TEST(RuntimeDeathTest, BlockingWorkThatExitLetsEndStillHasLibcrypto) {
    // The forks come from a fresh copy of this program: the fork of a process whose default
    // runtime has started meets that runtime, without its threads, in exit().
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_after_forks_that_exit_during_blocking_work(exit_forks), ::testing::ExitedWithCode(0),
                fmt::format("0 of {} processes ended uncleanly", exit_forks));
}
#endif

}  // namespace
}  // namespace zephlin::runtime
