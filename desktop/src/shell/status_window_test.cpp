/*
 * Runs open_status_window against a fake app and reads back the windows, navigations and stderr
 * text it leaves. The cases cover a first build with later reuse, the fallback when the marker
 * exists but no stack answers, and a window build that fails. Each case makes its own ShellApp, so
 * no window carries over.
 */
#include "shell/status_window.h"

#include "shell/shell_test_support.h"

#include <gtest/gtest.h>

namespace zephlin::shell {
namespace {

using testing::ShellApp;

TEST(StatusWindow, BuiltOnceThenShownAgain) {
    ShellApp fx;
    ::testing::internal::CaptureStderr();
    open_status_window(*fx.app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    auto status = fx.window("status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state().url, "zephlin://localhost/#status");
    EXPECT_EQ(status->state().title, "Zephlin Status");
    EXPECT_EQ(status->state().inner.width, 640u);
    EXPECT_EQ(status->state().inner.height, 720u);
    ASSERT_TRUE(status->state().min_inner);
    EXPECT_EQ(status->state().min_inner->width, 520);
    EXPECT_EQ(status->state().min_inner->height, 480);

    // Closing only hides it; the next "Status…" shows the same window with its page intact.
    fx.app->fire_window_event("status", app::WindowEventKind::close_requested);
    // Hidden and minimized together, so reopening has to undo both.
    ASSERT_TRUE(status->minimize());
    EXPECT_FALSE(status->state().visible);
    fx.app->fire_menu_event("status");
    EXPECT_TRUE(status->state().visible);
    EXPECT_FALSE(status->state().minimized);
    // No navigation means the page was kept, not loaded again.
    EXPECT_TRUE(status->navigations().empty());
    // `main` and `status`; a third would mean a second build.
    EXPECT_EQ(fx.app->windows().size(), 2u);
}

TEST(StatusWindow, MarkerWithoutAnAnsweringStackFallsBackQuietly) {
    ShellApp fx;
    fx.home.write(std::filesystem::path("Zephlin") / settings_page_marker, "export {}");
    // Counted beforehand, so loads made while the fixture was set up do not matter.
    const auto main_navigations = fx.window()->navigations().size();
    ::testing::internal::CaptureStderr();
    open_status_window(*fx.app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fx.window("status"));
    EXPECT_EQ(fx.window()->navigations().size(), main_navigations);
}

TEST(StatusWindow, FailedBuildIsReported) {
    ShellApp fx;
    fx.app->fail_next("create_window", "no more windows");
    ::testing::internal::CaptureStderr();
    open_status_window(*fx.app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[status] could not open the Status window: no more windows\n");
    // The failed build leaves no window behind under the label.
    EXPECT_FALSE(fx.window("status"));
}

}  // namespace
}  // namespace zephlin::shell
