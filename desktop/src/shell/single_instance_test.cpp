/*
 * Runs the restore on the in-memory shell, where no stack answers, so each target worked out here
 * is the setup page. Most of the cases call the restore on the test's own thread and compare the
 * window's recorded navigations and state; the last goes through the second-start callback and has
 * to wait for its thread.
 */
#include "shell/single_instance.h"

#include "shell/shell_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zephlin::shell {
namespace {

using testing::ShellApp;

TEST(RestoreMainWindow, StackDownGoesBackToTheSetupPage) {
    ShellApp fx;
    auto main = fx.window();
    // Gives `main` an origin other than the setup page's, so the restore has a reason to navigate.
    fx.app->fire_page_load("main", "http://127.0.0.1:3010/", app::PageLoadEvent::started);
    ASSERT_TRUE(main->hide());
    restore_main_window(*fx.app);
    EXPECT_EQ(main->navigations().back(), "zephlin://localhost/");
    EXPECT_TRUE(main->state().visible);
    EXPECT_TRUE(main->state().focused);

    // Already on the setup page (any fragment): not reloaded.
    fx.app->fire_page_load("main", "zephlin://localhost/index.html#status", app::PageLoadEvent::started);
    // Counted after the reported load, so only the restore below could change the number.
    const auto navigations = main->navigations().size();
    restore_main_window(*fx.app);
    EXPECT_EQ(main->navigations().size(), navigations);
}

TEST(RestoreMainWindow, NeverWaitsBehindAStop) {
    ShellApp fx;
    auto main = fx.window();
    fx.app->fire_page_load("main", "http://127.0.0.1:3010/", app::PageLoadEvent::started);
    ASSERT_TRUE(main->minimize());
    const auto navigations = main->navigations().size();
    std::lock_guard stop(fx.shell().lifecycle);
    restore_main_window(*fx.app);
    // Setup would have been the target with the stack down, but without the lock none is worked
    // out.
    EXPECT_EQ(main->navigations().size(), navigations);
    EXPECT_FALSE(main->state().minimized);
    EXPECT_TRUE(main->state().focused);
}

TEST(RestoreMainWindow, UnreadablePortsBecomeTheKeptFailure) {
    ShellApp fx;
    // A folder where `.env` should be.
    std::filesystem::create_directories(fx.root() / ".env");
    fx.app->fire_page_load("main", "https://example.com/", app::PageLoadEvent::started);
    restore_main_window(*fx.app);
    auto kept = fx.shell().kept_failure.get();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->said, "Zephlin could not read its local ports.");
    EXPECT_TRUE(kept->detail);
    EXPECT_EQ(fx.window()->navigations().back(), "zephlin://localhost/");
}

TEST(RestoreMainWindow, AShutdownNoticeMarksTheRootAndShowsSetup) {
    ShellApp fx;
    fx.home.write("Zephlin/.zephlin-quit-cleanup-notice", R"({"version":1,"failures":["containers"]})");
    fx.app->fire_page_load("main", "https://example.com/", app::PageLoadEvent::started);
    restore_main_window(*fx.app);
    EXPECT_EQ(fx.window()->navigations().back(), "zephlin://localhost/");
    // The mark comes from looking for the notice: `has_quit_cleanup_notice` sets it when it finds
    // the file.
    EXPECT_TRUE(state::has_root_mark(fx.shell(), fx.root()));
}

TEST(SecondInstance, HandsOverToTheRestoreThread) {
    ShellApp fx;
    auto main = fx.window();
    ASSERT_TRUE(main->hide());
    ASSERT_TRUE(fx.app->start_second_instance({"zephlin-desktop", "--whatever"}, "/"));
    // The hand-over returns at once; the window comes forward from the restore thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Focusing is the restore's last step, so once it is seen the window has been shown too. The
    // deadline turns a restore that never arrives into a failed expectation instead of a hang.
    while (!main->state().focused && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(main->state().visible);
    EXPECT_TRUE(main->state().focused);
    // The second copy's arguments are not taken as addresses to open.
    EXPECT_TRUE(fx.app->opened_urls().empty());
}

}  // namespace
}  // namespace zephlin::shell
