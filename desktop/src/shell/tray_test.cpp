/*
 * Checks the tray's menu, icon, event handling and connection hand-over. The first tests call the
 * pure builders directly; the later ones use a ShellApp fixture, whose app records menus,
 * navigations and exit requests and can be told to fail a named call. Main-thread tasks run there
 * only when a test asks for it, so a test can look at the state before and after a queued rebuild.
 */
#include "shell/tray.h"

#include "commands/build_info.h"
#include "shell/icons.h"
#include "shell/shell_test_support.h"
#include "testing/build_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zephlin::shell {
namespace {

using testing::ShellApp;

// The size must exceed the eight signature bytes, so a bare signature does not pass, and
// std::equal never reads beyond a shorter buffer.
bool is_png(const std::vector<std::uint8_t>& bytes) {
    static const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    return bytes.size() > signature.size() && std::equal(signature.begin(), signature.end(), bytes.begin());
}

// Goes through all four pairs of running and dark, since the state text depends on the one and the
// icons on the other.
TEST(TrayMenu, ItemsInOrderInLightAndDark) {
    for (bool dark : {false, true}) {
        for (bool running : {false, true}) {
            const auto menu = tray_menu(running, dark);
            // An assertion rather than an expectation, because the loop below indexes eight items.
            ASSERT_EQ(menu.items.size(), 8u);
            using K = app::MenuItemKind;
            struct Want {
                K kind;
                std::string id, text;
                bool enabled, icon;
                std::optional<std::string> accelerator;
            };
            const Want want[] = {
                {K::item, "state", running ? "Running" : "Not running", false, false, std::nullopt},
                {K::separator, "", "", true, false, std::nullopt},
                {K::item, "open", "Show Window", true, true, std::nullopt},
                {K::item, "status", "Status\u2026", true, true, std::nullopt},
                {K::separator, "", "", true, false, std::nullopt},
                {K::about, "", "About", true, false, std::nullopt},
                {K::separator, "", "", true, false, std::nullopt},
                {K::item, "quit", "Quit", true, true, "CmdOrCtrl+KeyQ"},
            };
            for (std::size_t i = 0; i < 8; ++i) {
                const auto& item = menu.items[i];
                EXPECT_EQ(item.kind, want[i].kind) << i;
                EXPECT_EQ(item.id, want[i].id) << i;
                // The text of a separator is not compared, and the enabled flag further down only
                // for plain items; those columns of the table are fillers for the other kinds.
                if (item.kind != K::separator) {
                    EXPECT_EQ(item.text, want[i].text) << i;
                }
                if (item.kind == K::item) {
                    EXPECT_EQ(item.enabled, want[i].enabled) << i;
                }
                EXPECT_EQ(!item.icon_png.empty(), want[i].icon) << i;
                if (want[i].icon) {
                    EXPECT_TRUE(is_png(item.icon_png)) << i;
                }
                EXPECT_EQ(item.accelerator, want[i].accelerator) << i;
            }
            const auto other = tray_menu(running, !dark);
            // These are the positions of Show Window, Status and Quit, the items with an icon.
            // Comparing with the opposite theme shows that the flag really selects another image,
            // and the second check that it is the right one.
            for (std::size_t i : {2u, 3u, 7u}) {
                EXPECT_NE(menu.items[i].icon_png, other.items[i].icon_png) << "the icon sets differ at " << i;
                EXPECT_EQ(menu.items[i].icon_png, menu_icon_png(i == 2 ? MenuIcon::show_window
                                                               : i == 3 ? MenuIcon::status
                                                                        : MenuIcon::quit,
                                                                dark));
            }
            EXPECT_EQ(menu.items[5].about.name, "Zephlin");
        }
    }
}

TEST(TrayMenu, AboutCarriesTheBuildLine) {
    // A build of a checkout carries its commit and the commit's time; outside one the code's own.
    const auto about = about_metadata();
    // Worked out by the test support instead of being written here, so the test holds for
    // whichever commit is built.
    const auto expected = zephlin::testing::expected_build();
    EXPECT_EQ(about.version, expected.commit);
    // The same literal stands in about_metadata, so a new release number has to be entered in both
    // places.
    EXPECT_EQ(about.short_version, "0.3.2");
    EXPECT_EQ(about.comments, expected.line);
    EXPECT_EQ(about.credits, about.comments);
    EXPECT_TRUE(about.copyright.empty());
    EXPECT_TRUE(about.website.empty());
}

TEST(TrayIcon, ImageAndPngs) {
    const auto spec = tray_icon_spec();
    EXPECT_EQ(spec.id, "zephlin");
    EXPECT_EQ(spec.tooltip, "Zephlin");
    EXPECT_EQ(spec.width, 64u);
    EXPECT_EQ(spec.height, 64u);
    // 64 * 64 pixels of four bytes each.
    EXPECT_EQ(spec.rgba.size(), 16384u);
    EXPECT_FALSE(spec.icon_as_template);
    // The encoder's frame: IHDR with width, height, 8-bit RGBA, then IDAT and IEND.
    const std::vector<std::uint8_t> pixel = {1, 2, 3, 4};
    const auto png = encode_png_rgba(1, 1, pixel);
    ASSERT_TRUE(is_png(png));
    // The signature takes bytes 0 to 7 and the chunk length 8 to 11, so the chunk's type starts at
    // 12 and its data at 16.
    EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
    // PNG stores numbers with the high byte first, so a width of 1 shows in the last of its four
    // bytes, 16 to 19; the height follows in 20 to 23.
    EXPECT_EQ(png[16 + 3], 1);   // width 1
    EXPECT_EQ(png[20 + 3], 1);   // height 1
    EXPECT_EQ(png[24], 8);       // bit depth
    EXPECT_EQ(png[25], 6);       // RGBA
    // The closing chunk has no data: four bytes of length, four of type and four of checksum,
    // which puts the type at eight bytes from the end.
    EXPECT_EQ(std::string(png.end() - 8, png.end() - 4), "IEND");
}

TEST(BuildTray, StateLineAndIconsFollowTheShellAndTheTheme) {
    ShellApp fx;
    auto menu = fx.app->tray_menu("zephlin");
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->items[0].text, "Not running");
    EXPECT_EQ(menu->items[2].icon_png, menu_icon_png(MenuIcon::show_window, false));

    // A held root shows only once the menu is rebuilt; a dark `main` takes the dark icons.
    fx.shell().held_root.set(fx.root());
    // Setting the root alone leaves the old text in place; nothing watches held_root on the menu's
    // behalf.
    EXPECT_EQ(fx.app->tray_menu("zephlin")->items[0].text, "Not running");
    ASSERT_TRUE(fx.window()->set_theme(app::Theme::dark));
    refresh_menus(*fx.app);
    // The count of 1 shows that refresh_menus only queued its rebuild and that this call ran it.
    EXPECT_EQ(fx.app->run_main_thread_tasks(), 1u);
    menu = fx.app->tray_menu("zephlin");
    EXPECT_EQ(menu->items[0].text, "Running");
    EXPECT_EQ(menu->items[2].icon_png, menu_icon_png(MenuIcon::show_window, true));

    // A theme that cannot be read gives the light icons.
    fx.window()->fail("theme", "gone");
    // The window is still set to dark here, so light icons can only come from the failed read of
    // its theme.
    ASSERT_TRUE(build_tray(*fx.app));
    EXPECT_EQ(fx.app->tray_menu("zephlin")->items[2].icon_png, menu_icon_png(MenuIcon::show_window, false));

    // A failed rebuild keeps the old menu and says so.
    fx.app->fail_next("set_tray_menu", "no menu today");
    ::testing::internal::CaptureStderr();
    // Called directly, so the message is written while stderr is being captured.
    rebuild_menus(*fx.app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[menu] could not update the menus: no menu today\n");
    // A loop that ended takes no rebuild, and nothing fails.
    fx.app->stop_main_thread();
    // The refused task is dropped without an error; the test passes by getting through this call.
    refresh_menus(*fx.app);
}

TEST(BuildTray, WithoutATrayNothingIsSet) {
    ShellApp fx(false);
    ASSERT_EQ(fx.app->run(nullptr, nullptr), 0);
    // Success although no menu was set: a missing tray is not an error for build_tray.
    EXPECT_TRUE(build_tray(*fx.app));
    EXPECT_FALSE(fx.app->tray_menu("zephlin"));
}

TEST(MenuEvents, QuitShowAndStatus) {
    ShellApp fx;
    // Show Window with the stack down: the setup page, brought forward.
    fx.app->fire_page_load("main", "https://example.com/", app::PageLoadEvent::started);
    // Hidden first, so that the visible check below proves that the menu event showed the window.
    ASSERT_TRUE(fx.window()->hide());
    fx.app->fire_menu_event("open");
    EXPECT_EQ(fx.window()->navigations().back(), "zephlin://localhost/");
    EXPECT_TRUE(fx.window()->state().visible);

    fx.app->fire_menu_event("status");
    EXPECT_TRUE(fx.window("status"));
    fx.app->fire_menu_event("unknown");
    // Checked before quit is sent, so that the requests counted later can only stem from that
    // event.
    EXPECT_TRUE(fx.app->exit_requests().empty());

    // Last, since the quit's clean-up then runs on its own thread until the program ends.
    fx.app->fire_menu_event("quit");
    ASSERT_GE(fx.app->exit_requests().size(), 1u);
    EXPECT_EQ(fx.app->exit_requests()[0].code, 0);
    // The exit code arrives from another thread, so the test polls every 5 ms and gives up after
    // 20 seconds instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fx.app->exit_code() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(fx.app->exit_code());
}

TEST(ShowConnectionRefresh, TakesTheFailureOverOncePerRootAndStopCount) {
    ShellApp fx;
    auto& shell = fx.shell();
    const auto count = shell.stop_counter.load();
    // Not applicable: no held root, another root, a stale count.
    EXPECT_EQ(show_connection_refresh(*fx.app, fx.root(), count, commands::ProblemConnection::model), false);
    shell.held_root.set(fx.root());
    EXPECT_EQ(show_connection_refresh(*fx.app, fx.home / "Other", count, commands::ProblemConnection::model), false);
    // The count only has to differ from the Shell's to be refused, so one above it serves as well
    // as an old one.
    EXPECT_EQ(show_connection_refresh(*fx.app, fx.root(), count + 1, commands::ProblemConnection::model), false);
    EXPECT_FALSE(shell.kept_failure.get());

    ASSERT_TRUE(fx.window()->hide());
    fx.app->fire_page_load("main", "http://127.0.0.1:3010/", app::PageLoadEvent::started);
    // Appending an empty part adds a trailing separator, so this also checks that the root is
    // compared as a path and not as text.
    EXPECT_EQ(show_connection_refresh(*fx.app, fx.root() / "", count, commands::ProblemConnection::intelligence), true);
    auto kept = shell.kept_failure.get();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->said, "Your Quorvantis connection was refused. Refresh it to continue using your existing Zephlin.");
    EXPECT_EQ(kept->connection, commands::ProblemConnection::intelligence);
    EXPECT_FALSE(kept->detail);
    EXPECT_EQ(shell.root_mark.get()->connection, commands::ProblemConnection::intelligence);
    EXPECT_EQ(fx.window()->navigations().back(), "zephlin://localhost/");
    EXPECT_TRUE(fx.window()->state().visible);

    // The same root and count again: handled, nothing changes.
    const auto navigations = fx.window()->navigations().size();
    // Reported with another kind on purpose: the answer is still true, but the kept problem must
    // go on naming the first kind.
    EXPECT_EQ(show_connection_refresh(*fx.app, fx.root(), count, commands::ProblemConnection::model), true);
    EXPECT_EQ(shell.kept_failure.get()->connection, commands::ProblemConnection::intelligence);
    EXPECT_EQ(fx.window()->navigations().size(), navigations);
}

TEST(ShowConnectionRefresh, GivesTheWindowFailureAfterKeepingTheProblem) {
    ShellApp fx;
    fx.shell().held_root.set(fx.root());
    fx.window()->fail("navigate", "refused");
    // The literal 0 relies on a new Shell's stop counter starting there; with any other value the
    // call would return false before reaching the window.
    auto result = show_connection_refresh(*fx.app, fx.root(), 0, commands::ProblemConnection::installation);
    // This asks whether the result holds an error, not whether its bool is false: a plain false
    // answer would fail here.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "could not go back to setup: refused");
    EXPECT_EQ(fx.shell().kept_failure.get()->said,
              "Part of Zephlin has to be installed again. Zephlin does that, then you can continue using your existing "
              "Zephlin.");
}

}  // namespace
}  // namespace zephlin::shell
