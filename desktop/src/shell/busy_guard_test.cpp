/*
 * Checks that a start and an update exclude each other, using two flags on the shared shell:
 * `starting`, held by a start ticket, and `updating`, held by a busy guard. Some tests set a flag
 * by hand and read the refusal, others race real threads or force one exact interleaving through a
 * hook. Ownership carries the result: a flag stays set while its ticket or guard lives, so the
 * tests keep winners in outer variables and drop them deliberately before reading the flags again.
 */
#include "state/busy_guard.h"

#include "shell/shell_test_support.h"
#include "state/shell.h"
#include "state/start_ticket.h"
#include "testing/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace zephlin::shell {
namespace {

using testing::ShellApp;

TEST(BusyGuard, RefusedWhileAStartHoldsTheStartingFlag) {
    ShellApp fx(false);
    fx.shell().starting.store(true);
    auto refused = state::acquire_busy_guard(fx.app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), commands::make_problem("Wait for the current startup or installation to finish."));
    // A refused update must leave this flag alone: the caller gets no guard, so nothing would
    // later clear it.
    EXPECT_FALSE(fx.shell().updating.load());

    // With an update running as well, the starting flag still decides the text.
    fx.shell().updating.store(true);
    auto both = state::acquire_busy_guard(fx.app);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().said, "Wait for the current startup or installation to finish.");
}

TEST(BusyGuard, AnInstallationHoldingTheLifecycleLockRefusesWithoutWaitingForIt) {
    ShellApp fx(false);
    // As an installation does while its images download: the starting flag and the lock.
    fx.shell().starting.store(true);
    // Held by the test's own thread for the whole test, so the question has to come from a second
    // thread; a thread that already owns the lock could not show whether the call waits for it.
    std::unique_lock held(fx.shell().lifecycle);
    // Filled in place by the asking thread. The join below orders that write before the reads, so
    // no lock is needed around it.
    std::optional<std::expected<state::BusyGuard, commands::Problem>> answer;
    std::jthread asker([&] { answer.emplace(state::acquire_busy_guard(fx.app)); });
    asker.join();  // would never return if the guard waited for the lock
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error().said, "Wait for the current startup or installation to finish.");
}

TEST(BusyGuard, TwoAtOnceExactlyOneWins) {
    ShellApp fx(false);
    for (int round = 0; round < 20; ++round) {
        std::barrier start(2);
        std::vector<std::expected<state::BusyGuard, commands::Problem>> results;
        results.reserve(2);
        std::mutex results_mutex;
        // Declared last, so an early exit destroys and joins the threads before the barrier, mutex
        // and results they use by reference.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&] {
                // Both threads must arrive before either goes on, which makes the two acquisitions
                // overlap as closely as possible.
                start.arrive_and_wait();
                auto guard = state::acquire_busy_guard(fx.app);
                std::lock_guard lock(results_mutex);
                // The winning guard has to outlive its thread. If it were dropped when the lambda
                // returned, the flag would clear and the slower thread could win too, giving two
                // winners without any overlap.
                results.push_back(std::move(guard));
            });
        }
        // Destroying a jthread joins it, so from here the results are read without the mutex.
        threads.clear();
        ASSERT_EQ(results.size(), 2u);
        const int won = static_cast<int>(results[0].has_value()) + static_cast<int>(results[1].has_value());
        // One success and one refusal add up as 1 + 0; 0 would mean both were refused, 2 that the
        // flag was taken twice.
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
        // The inner scope ends the life of the guard, so the flag can be read after the drop.
        auto guard = state::acquire_busy_guard(fx.app);
        ASSERT_TRUE(guard);
        EXPECT_TRUE(fx.shell().updating.load());
        EXPECT_FALSE(fx.shell().stopped_during_update.load());
        // A Stop during the update marks it again until the next acquisition.
        fx.shell().stopped_during_update.store(true);
        // Moving the guard moves the duty to clear the flag, exactly once.
        state::BusyGuard moved = std::move(*guard);
        // Destroys the moved-from guard while `moved` is still alive. The flag must survive this,
        // or an update would lose its protection as soon as its guard was handed on.
        guard = std::unexpected(commands::make_problem("gone"));
        EXPECT_TRUE(fx.shell().updating.load());
    }
    EXPECT_FALSE(fx.shell().updating.load());
    // Dropping a guard leaves the stop mark as it was, so the stop can still be seen after the
    // update ends; the next acquisition resets it.
    EXPECT_TRUE(fx.shell().stopped_during_update.load());
    auto again = state::acquire_busy_guard(fx.app);
    EXPECT_TRUE(again);
    EXPECT_FALSE(fx.shell().stopped_during_update.load());
}

TEST(BusyGuard, AStartAndAnUpdateNeverBothWin) {
    ShellApp fx(false);
    state::Shell& shell = fx.shell();
    constexpr int threads_per_side = 4;
    for (int round = 0; round < 100; ++round) {
        using Outcome = std::variant<std::monostate, state::HeldStartTicket, state::BusyGuard, commands::Problem>;
        // One slot for each thread, sized up front, so threads write different elements and need
        // no lock. A slot starts as monostate and then owns the ticket, guard or refusal.
        std::vector<Outcome> outcomes(2 * threads_per_side);
        zephlin::testing::Gate gate;
        std::atomic<int> waiting{0};
        {
            std::vector<std::jthread> threads;
            for (int i = 0; i < 2 * threads_per_side; ++i) {
                threads.emplace_back([&, i] {
                    // Counted before the wait, so a total of 8 means each thread is at the gate or
                    // about to reach it.
                    ++waiting;
                    gate.wait();
                    // Even indexes start and odd ones update: of threads 0 to 7, 0, 2, 4 and 6 ask
                    // for a ticket and the rest for a guard.
                    if (i % 2 == 0) {
                        auto held = state::begin_startup(shell);
                        if (held) outcomes[i].emplace<state::HeldStartTicket>(std::move(*held));
                        else outcomes[i] = std::move(held.error());
                    } else {
                        auto guard = state::acquire_busy_guard(fx.app);
                        if (guard) outcomes[i].emplace<state::BusyGuard>(std::move(*guard));
                        else outcomes[i] = std::move(guard.error());
                    }
                });
            }
            while (waiting.load() < 2 * threads_per_side) std::this_thread::yield();
            gate.open();
        }
        int tickets = 0;
        int guards = 0;
        for (const auto& outcome : outcomes) {
            if (std::holds_alternative<state::HeldStartTicket>(outcome)) ++tickets;
            if (std::holds_alternative<state::BusyGuard>(outcome)) ++guards;
            if (const auto* refused = std::get_if<commands::Problem>(&outcome)) {
                EXPECT_TRUE(refused->said == state::already_starting_sentence || refused->said == state::updating_sentence ||
                            refused->said == state::wait_for_start_sentence || refused->said == "Zephlin is already updating.")
                    << refused->said;
            }
        }
        // At most one, not exactly one: a round without a winner is accepted, because a start and
        // an update that meet may each see the other's flag and back out.
        ASSERT_LE(tickets, 1) << "round " << round;
        ASSERT_LE(guards, 1) << "round " << round;
        ASSERT_FALSE(tickets == 1 && guards == 1) << "a start and an update both won in round " << round;
        // The flags must match the surviving owners. With no winner both read false, which also
        // shows that backing out left nothing set.
        EXPECT_EQ(shell.starting.load(), tickets == 1);
        EXPECT_EQ(shell.updating.load(), guards == 1);
        outcomes.clear();  // the winner lets go
        EXPECT_FALSE(shell.starting.load());
        EXPECT_FALSE(shell.updating.load());
    }
}

TEST(BusyGuard, AStartInTheGapBeforeTheUpdatingFlagWins) {
    // The gap the threads above rarely hit: the guard has looked at the starting flag, and a start
    // takes it before the guard sets the updating flag. The start sees no update and goes on, so
    // the guard must look again and back out.
    ShellApp fx(false);
    // Keeps the ticket alive to the end of the test, so the start still holds its flag when the
    // guard looks again.
    std::optional<std::expected<state::HeldStartTicket, commands::Problem>> started;
    state::set_after_start_check_for_testing([&] {
        // Starts only on the first call; a repeated call of the hook would otherwise replace the
        // stored result with that of a second start.
        if (!started) started = state::begin_startup(fx.shell());
    });
    auto guard = state::acquire_busy_guard(fx.app);
    // Removed before the assertions, since a failed ASSERT returns at once and would leave a hook
    // that refers to dead local variables.
    state::set_after_start_check_for_testing({});
    ASSERT_TRUE(started && *started);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error(), commands::make_problem(std::string(state::wait_for_start_sentence)));
    EXPECT_FALSE(fx.shell().updating.load());
    EXPECT_TRUE(fx.shell().starting.load());
}

TEST(BusyGuard, RefusedWhileATicketIsOpenAndAStartRefusedWhileAGuardIsHeld) {
    ShellApp fx(false);
    {
        // The ticket is dropped at the end of this scope, which is what lets the acquisition after
        // it succeed.
        auto held = state::begin_startup(fx.shell());
        ASSERT_TRUE(held);
        auto refused = state::acquire_busy_guard(fx.app);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), commands::make_problem(std::string(state::wait_for_start_sentence)));
        EXPECT_FALSE(fx.shell().updating.load());
    }
    auto guard = state::acquire_busy_guard(fx.app);
    ASSERT_TRUE(guard);
    auto refused = state::begin_startup(fx.shell());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().said, state::updating_sentence);
    EXPECT_FALSE(fx.shell().starting.load());
    // The update's own installation and start run under its guard.
    EXPECT_TRUE(state::begin_startup(fx.shell(), state::StartUnder::release_update));
}

}  // namespace
}  // namespace zephlin::shell
