/*
 * Checks the Shell's shared state: which root folder counts as current, when a root mark is valid,
 * what a restart records, and how the Shell is registered and found. The root tests work on a
 * plain `Shell` with no application. The restart and registration tests use a `ShellApp` that is
 * configured but not run, so they see the state before the setup hook.
 */
#include "state/shell.h"

#include "shell/shell_test_support.h"

#include <gtest/gtest.h>

namespace zephlin::shell {
namespace {

using testing::ShellApp;

// Each step adds a source without removing the earlier ones, so every result shows the new source
// overriding those already set.
TEST(ResolveCurrentRoot, HeldThenRunningThenSelectedThenFallback) {
    state::Shell shell;
    const std::filesystem::path fallback = "/fallback";
    EXPECT_EQ(state::resolve_current_root(shell, fallback), fallback);
    state::remember_selected_root(shell, "/selected");
    EXPECT_EQ(state::resolve_current_root(shell, fallback), "/selected");
    shell.running_stack.set(state::HeldStack{"/running", {}});
    EXPECT_EQ(state::resolve_current_root(shell, fallback), "/running");
    shell.held_root.set(std::filesystem::path("/held"));
    EXPECT_EQ(state::resolve_current_root(shell, fallback), "/held");
}

TEST(RootMark, SameFolderAndNotFromTheFuture) {
    state::Shell shell;
    shell.stop_counter.store(3);
    // A mark equal to the counter is valid: 3 against 3 holds, while the 4 set further down is
    // ahead of the counter and does not.
    state::set_root_mark(shell, "/home/u/Zephlin", 3);
    EXPECT_TRUE(state::has_root_mark(shell, "/home/u/Zephlin/"));
    EXPECT_TRUE(state::has_root_mark(shell, "/home/u//./Zephlin"));
    EXPECT_FALSE(state::has_root_mark(shell, "/home/u/zephlin"));  // letters compare exactly
    EXPECT_FALSE(state::has_root_mark(shell, "/home/u/Other"));
    state::set_root_mark(shell, "/home/u/Zephlin", 4);  // a mark newer than the counter
    EXPECT_FALSE(state::has_root_mark(shell, "/home/u/Zephlin"));
}

TEST(RootMark, ClearingAnotherRootKeepsMarkAndFailure) {
    state::Shell shell;
    // A fresh Shell's counter is 0, so mark 0 is already valid.
    state::set_root_mark(shell, "/a", 0);
    shell.kept_failure.set(commands::make_problem("kept"));
    state::clear_root_mark(shell, "/b");
    EXPECT_TRUE(state::has_root_mark(shell, "/a"));
    EXPECT_TRUE(shell.kept_failure.get());
    // The trailing slash still names the marked folder, so the mark and the kept failure are
    // cleared together.
    state::clear_root_mark(shell, "/a/");
    EXPECT_FALSE(state::has_root_mark(shell, "/a"));
    EXPECT_FALSE(shell.kept_failure.get());
    // Without a mark the kept failure stays.
    shell.kept_failure.set(commands::make_problem("kept"));
    state::clear_root_mark(shell, "/a");
    EXPECT_TRUE(shell.kept_failure.get());
}

TEST(RestartAfterUpdate, MarksTheQuitRecordAndRestarts) {
    ShellApp fx(false);
    state::restart_after_update(*fx.app);
    // A copy of the quit record is taken after the call, so both fields come from the same moment.
    const auto state = fx.shell().quit->state.get();
    EXPECT_EQ(state.state, 2u);
    EXPECT_EQ(state.exit_code, 2147483647);
    EXPECT_EQ(fx.app->restart_count(), 1u);
}

TEST(ShellState, RegisteredOnceAndFoundByEveryCaller) {
    ShellApp fx(false);
    // The fixture's configuration has already registered the Shell, so a second registration is
    // refused and the first object stays in use.
    EXPECT_FALSE(state::register_shell(*fx.app));
    // Comparing addresses shows that both lookups reach one object and not equal copies.
    EXPECT_EQ(&state::shell_state(*fx.app), fx.app->state<state::Shell>().get());
    auto& shell = fx.shell();
    EXPECT_EQ(shell.stop_counter.load(), 0u);
    EXPECT_EQ(shell.start_generation.load(), 0u);
    EXPECT_FALSE(shell.updating.load());
    EXPECT_FALSE(shell.setup_complete.load());
    EXPECT_EQ(shell.quit->progress.get().seq, 0u);
}

TEST(ShellStateDeathTest, LookupBeforeRegistrationStopsTheProcess) {
    // Created without the fixture, because `ShellApp` would register the Shell. The lookup runs in
    // a child process, whose error output must contain the text.
    auto bare = app::fake::FakeApp::create();
    EXPECT_DEATH(state::shell_state(*bare), "looked up before start-up registered it");
}

}  // namespace
}  // namespace zephlin::shell
