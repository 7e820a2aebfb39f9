/*
 * Checks the ticket rules on a bare Shell by setting its flags and generation directly. The
 * begin_startup tests cover the refusals, the pass for an update's own steps and the single
 * clearing of the starting flag across moves. The ticket tests play a Stop by raising the
 * generation by hand, once between two checks and once while another thread asks for the lifecycle
 * lock.
 */
#include "state/start_ticket.h"

#include "state/shell.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace zephlin::state {
namespace {

TEST(BeginStartup, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        bool updating;
        bool stopped_during_update;
        bool starting;
        StartUnder under;
        std::string_view said;
    };
    // The release_update row shows that a Stop during an update binds the update's own steps too.
    // In the last row the Stop mark has no running update beside it, so it is ignored and the open
    // ticket decides the answer.
    const Case cases[] = {
        {"an update runs and Stop was pressed since", true, true, false, StartUnder::command, cancelled_by_stop_sentence},
        {"the same, for the update's own steps", true, true, false, StartUnder::release_update, cancelled_by_stop_sentence},
        {"another ticket is open", false, false, true, StartUnder::command, already_starting_sentence},
        {"an update runs", true, false, false, StartUnder::command, updating_sentence},
        {"a Stop mark without an update", false, true, true, StartUnder::command, already_starting_sentence},
    };
    for (const auto& c : cases) {
        Shell shell;
        shell.updating.store(c.updating);
        shell.stopped_during_update.store(c.stopped_during_update);
        shell.starting.store(c.starting);
        // Not zero, so that a raise to 42 and a reset to 0 would both show.
        shell.start_generation.store(41);
        auto refused = begin_startup(shell, c.under);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), commands::make_problem(std::string(c.said))) << c.name;
        EXPECT_EQ(shell.starting.load(), c.starting) << c.name;
        EXPECT_EQ(shell.start_generation.load(), 41u) << c.name;
    }
}

TEST(BeginStartup, ARunningUpdateLetsItsOwnStepsStart) {
    Shell shell;
    shell.updating.store(true);
    auto held = begin_startup(shell, StartUnder::release_update);
    ASSERT_TRUE(held);
    EXPECT_TRUE(shell.starting.load());
    // A fresh Shell counts from 0, so its first ticket is 1.
    EXPECT_EQ(held->ticket().generation, 1u);
}

TEST(BeginStartup, TheHolderClearsTheStartingFlagExactlyOnce) {
    Shell shell;
    shell.start_generation.store(7);
    {
        auto held = begin_startup(shell);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->ticket().generation, 8u);
        EXPECT_EQ(held->ticket().shell, &shell);
        EXPECT_TRUE(shell.starting.load());
        EXPECT_FALSE(begin_startup(shell)) << "a second start while the first holds the flag";

        // Moving hands the duty over; the moved-from holder clears nothing.
        HeldStartTicket moved = std::move(*held);
        // Replacing the value destroys the moved-from holder inside held, and the flag must
        // survive that.
        held = std::unexpected(commands::make_problem("moved"));
        EXPECT_TRUE(shell.starting.load());

        moved.end();
        EXPECT_FALSE(shell.starting.load());
        // Someone else's ticket now; the old holder's drop must not clear it.
        auto next = begin_startup(shell);
        ASSERT_TRUE(next);
        // The first ticket was 7 + 1 = 8 and this one is 8 + 1 = 9, so the refused second start in
        // between raised nothing.
        EXPECT_EQ(next->ticket().generation, 9u);
        // Ended a second time while another ticket is open, the case in which a repeated clear
        // would do harm.
        moved.end();
        EXPECT_TRUE(shell.starting.load());
    }
    EXPECT_FALSE(shell.starting.load()) << "dropping the second holder clears its flag";
}

TEST(StartTicket, AStopCancelsEveryLaterCheck) {
    Shell shell;
    auto held = begin_startup(shell);
    ASSERT_TRUE(held);
    const StartTicket copy = held->ticket();
    EXPECT_TRUE(check_start_ticket(copy));
    {
        auto lock = lock_start_ticket(copy);
        ASSERT_TRUE(lock);
        EXPECT_TRUE(lock->owns_lock());
        // The lifecycle lock is held: a Stop would wait here.
        auto tried = std::async(std::launch::async, [&] { return shell.lifecycle.try_lock(); });
        // The try ran on another thread because calling try_lock on a std::mutex that the same
        // thread owns is undefined.
        EXPECT_FALSE(tried.get());
    }
    // A Stop raises the generation: checks fail from now on, and the lock is not kept.
    shell.start_generation.fetch_add(1);
    auto checked = check_start_ticket(copy);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), commands::make_problem(std::string(cancelled_by_stop_sentence)));
    auto locked = lock_start_ticket(copy);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().said, cancelled_by_stop_sentence);
    ASSERT_TRUE(shell.lifecycle.try_lock()) << "a refused lock_start_ticket releases the lifecycle lock";
    shell.lifecycle.unlock();
    // The cancelled holder still holds the starting flag until it unwinds.
    EXPECT_EQ(begin_startup(shell).error().said, already_starting_sentence);
    held->end();
    auto again = begin_startup(shell);
    ASSERT_TRUE(again);
    EXPECT_TRUE(check_start_ticket(again->ticket()));
    // The copy holds 1, the Stop made it 2 and the new ticket holds 3; the count only goes up, so
    // it does not come back to 1.
    EXPECT_FALSE(check_start_ticket(copy)) << "old tickets never become valid again";
}

TEST(StartTicket, ALockWaitingBehindAStopIsRefused) {
    Shell shell;
    auto held = begin_startup(shell);
    ASSERT_TRUE(held);
    const StartTicket ticket = held->ticket();
    // The Stop holds the lifecycle lock and raises the generation; the holder that waits for the
    // lock meanwhile must not go on once it gets it.
    std::unique_lock stop(shell.lifecycle);
    auto waiting = std::async(std::launch::async, [ticket] { return lock_start_ticket(ticket).has_value(); });
    // Raised before the unlock, so the outcome does not depend on timing: whether or not the other
    // thread has reached the lock yet, it cannot get it while the generation still matches.
    shell.start_generation.fetch_add(1);
    stop.unlock();
    EXPECT_FALSE(waiting.get());
}

}  // namespace
}  // namespace zephlin::state
