#include "shell/busy_guard.h"

#include "shell/shell.h"
#include "shell/shell_test_support.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

namespace zephlin::shell {
namespace {

using testing::ShellApp;

TEST(BusyGuard, RefusedWhileAStartHoldsTheStartingFlag) {
    ShellApp fx(false);
    fx.shell().starting.store(true);
    auto refused = acquire_busy_guard(fx.app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), commands::make_problem("Wait for the current startup or installation to finish."));
    EXPECT_FALSE(fx.shell().updating.load());

    // With an update running as well, the starting flag still decides the text.
    fx.shell().updating.store(true);
    auto both = acquire_busy_guard(fx.app);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().said, "Wait for the current startup or installation to finish.");
}

TEST(BusyGuard, TwoAtOnceExactlyOneWins) {
    ShellApp fx(false);
    for (int round = 0; round < 20; ++round) {
        std::barrier start(2);
        std::vector<std::expected<BusyGuard, commands::Problem>> results;
        results.reserve(2);
        std::mutex results_mutex;
        std::vector<std::jthread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                auto guard = acquire_busy_guard(fx.app);
                std::lock_guard lock(results_mutex);
                results.push_back(std::move(guard));
            });
        }
        threads.clear();
        ASSERT_EQ(results.size(), 2u);
        const int won = static_cast<int>(results[0].has_value()) + static_cast<int>(results[1].has_value());
        EXPECT_EQ(won, 1);
        for (const auto& r : results)
            if (!r) {
                EXPECT_EQ(r.error(), commands::make_problem("Zephlin is already updating."));
            }
        EXPECT_TRUE(fx.shell().updating.load());
        results.clear();  // drops the winner
        EXPECT_FALSE(fx.shell().updating.load());
    }
}

TEST(BusyGuard, DroppingClearsTheFlagAndAcquiringClearsTheStopMark) {
    ShellApp fx(false);
    fx.shell().stopped_during_update.store(true);
    {
        auto guard = acquire_busy_guard(fx.app);
        ASSERT_TRUE(guard);
        EXPECT_TRUE(fx.shell().updating.load());
        EXPECT_FALSE(fx.shell().stopped_during_update.load());
        // A Stop during the update marks it again until the next acquisition.
        fx.shell().stopped_during_update.store(true);
        // Moving the guard moves the duty to clear the flag, exactly once.
        BusyGuard moved = std::move(*guard);
        guard = std::unexpected(commands::make_problem("gone"));
        EXPECT_TRUE(fx.shell().updating.load());
    }
    EXPECT_FALSE(fx.shell().updating.load());
    EXPECT_TRUE(fx.shell().stopped_during_update.load());
    auto again = acquire_busy_guard(fx.app);
    EXPECT_TRUE(again);
    EXPECT_FALSE(fx.shell().stopped_during_update.load());
}

}  // namespace
}  // namespace zephlin::shell
