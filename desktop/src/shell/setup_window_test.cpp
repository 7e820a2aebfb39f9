/*
 * Checks the setup page's address, the navigation to it, the height rules and the page commands
 * against the in-memory application. Address and fit rules run as tables of cases, each giving the
 * input and the exact result. Tests that need the Shell or the managed manifest build a
 * `ShellApp`, whose flag decides whether start-up also runs the loop. The fit tests for the setup
 * window use a bare fake window instead, because `fit_setup_window` needs nothing else. Failures
 * are injected by operation name, so error texts can be checked one step at a time.
 */
#include "shell/setup_window.h"

#include "shell/shell_test_support.h"
#include "shell/window_commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zephlin::shell {
namespace {

using app::fake::FakeWindowState;
using testing::ShellApp;

// Starts from the program's real manifest and overrides its first window, so the other fields keep
// their usual values. Passing another `label` leaves the manifest without a `main` window,
// provided no later entry has that label.
manifest::AppManifest manifest_with(manifest::WindowPage page, std::optional<std::string> frontend = std::nullopt,
                                    std::string label = "main") {
    auto m = manifest::build_app_manifest();
    // A function that returns a value cannot use `ASSERT_TRUE`, so a failed build is only recorded
    // here.
    EXPECT_TRUE(m);
    m->windows.at(0).label = std::move(label);
    m->windows.at(0).url = std::move(page);
    m->frontend_url = std::move(frontend);
    return *m;
}

TEST(SetupPageUrl, FromTheManifestsMainWindow) {
    struct Case {
        manifest::AppManifest manifest;
        // On failure this holds just the start of the expected message, since the URL parser's own
        // text follows it.
        std::expected<std::string, std::string> url;
    };
    // The flag in each page is `outside`: true takes the text as a complete address, false
    // resolves it as a page path. The two frontend cases differ in what is kept: `index.html`
    // returns the frontend address unchanged, while `page.html` is appended to its `/ui/` folder.
    const Case cases[] = {
        {manifest_with({false, "index.html"}), "zephlin://localhost/"},
        {manifest_with({false, "setup/page.html"}), "zephlin://localhost/setup/page.html"},
        {manifest_with({false, "/other.html#x"}), "zephlin://localhost/other.html#x"},
        {manifest_with({true, "http://127.0.0.1:3020/"}), "http://127.0.0.1:3020/"},
        {manifest_with({false, "index.html"}, "http://localhost:3020/"), "http://localhost:3020/"},
        {manifest_with({false, "page.html"}, "http://localhost:3020/ui/"), "http://localhost:3020/ui/page.html"},
        {manifest_with({false, "index.html"}, std::nullopt, "other"),
         std::unexpected("the Zephlin setup window is not configured")},
        {manifest_with({true, "no url"}), std::unexpected("invalid setup URL: ")},
    };
    for (const auto& c : cases) {
        auto url = setup_page_url(c.manifest);
        if (c.url) {
            ASSERT_TRUE(url) << url.error();
            EXPECT_EQ(url->serialize(), *c.url);
        } else {
            ASSERT_FALSE(url);
            EXPECT_TRUE(url.error().starts_with(c.url.error())) << url.error();
        }
    }
}

TEST(SetupPageUrl, KeptAtStartUpAndReadBack) {
    ShellApp fx;
    // Start-up has already recorded the address, so this reads the Shell directly before the
    // lookup function is tried.
    EXPECT_EQ(fx.shell().setup_page_url.get(), "zephlin://localhost/");
    EXPECT_EQ(current_setup_page_url(*fx.app)->serialize(), "zephlin://localhost/");
    // A kept text that no longer parses is reported, not repaired.
    fx.shell().setup_page_url.set("::bad");
    auto bad = current_setup_page_url(*fx.app);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("::bad is not a URL: ")) << bad.error();

    // A manifest without `main` keeps nothing and fails the same way on every read.
    ShellApp bare(false);
    // The fixture was built without running the loop, so no address has been kept yet. Renaming
    // the window through the shared manifest takes effect for the calls below.
    auto& m = *managed_manifest(*bare.app);
    m.windows.at(0).label = "elsewhere";
    EXPECT_EQ(record_setup_page_url(*bare.app).error(), "the Zephlin setup window is not configured");
    EXPECT_FALSE(bare.shell().setup_page_url.get());
    EXPECT_EQ(current_setup_page_url(*bare.app).error(), "the Zephlin setup window is not configured");
}

TEST(ShowSetup, NavigatesWithoutShowingAndShowMainWindowBringsItForward) {
    ShellApp fx;
    auto main = fx.window();
    // Hidden and minimized first, so that the later checks show `show_main_window` changing the
    // state and not merely finding it that way.
    ASSERT_TRUE(main->hide());
    ASSERT_TRUE(main->minimize());
    ASSERT_TRUE(show_setup(*fx.app));
    EXPECT_EQ(main->navigations().back(), "zephlin://localhost/");
    // The page has been navigated but the window is still hidden, which separates `show_setup`
    // from `show_main_window`.
    EXPECT_FALSE(main->state().visible);

    ASSERT_TRUE(show_main_window(*fx.app));
    EXPECT_TRUE(main->state().visible);
    EXPECT_FALSE(main->state().minimized);
    EXPECT_TRUE(main->state().focused);

    struct Case {
        std::string op;
        std::string error;
    };
    // Listed in the order in which `show_main_window` performs the steps; each case needs the
    // earlier steps to succeed in order to reach its own.
    const Case cases[] = {
        {"navigate", "could not go back to setup: boom"},
        {"show", "could not show setup: boom"},
        {"unminimize", "could not unminimize setup: boom"},
        {"set_focus", "could not focus setup: boom"},
    };
    for (const auto& c : cases) {
        main->fail(c.op, "boom");
        EXPECT_EQ(show_main_window(*fx.app).error(), c.error);
        // The failure is lifted before the next case. A navigation that still failed would hide
        // the errors of show, unminimize and focus.
        main->fail(c.op, "");
    }
}

// A window on a monitor whose work area starts at (0, `work_top`), sizes in physical pixels.
std::shared_ptr<app::fake::FakeWindow> window_on(double scale, std::uint32_t work_top, std::uint32_t work_height,
                                                 std::uint32_t frame, std::uint32_t inner_height, std::int32_t top) {
    FakeWindowState state;
    state.scale_factor = scale;
    // The width is 1000 logical pixels at any scale, while the heights and `top` are passed in as
    // physical pixels.
    state.inner = {static_cast<std::uint32_t>(1000 * scale), inner_height};
    state.frame_height = frame;
    state.position = {100, top};
    // The monitor is far taller than the work areas used, so a fit that measured the full monitor
    // would give different results.
    state.monitor = app::Monitor{"m", scale, {0, 0}, {3840, 4000}, {0, static_cast<std::int32_t>(work_top)},
                                 {3840, work_height}};
    return std::make_shared<app::fake::FakeWindow>("main", state);
}

TEST(FitSetupWindow, GrowsToTheContentWithinTheWorkArea) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        double scale;
        std::uint32_t work_top, work_height, frame, inner, top;
        double content;
        // Results are physical pixels, as the fake window stores them, while `content` is logical,
        // as the page reports it.
        std::uint32_t inner_after;
        std::int32_t top_after;
    };
    // In the scaled limit case, 2080 and 64 physical become 1040 and 32 logical, the limit is 960,
    // and the window moves to 24; stored again at scale 2 these are 1920 and 48. In the plain
    // scaled case 700.5 rounds up to 701, hence 1402, and the bottom at 100 + 32 + 701 = 833 stays
    // above 1016, so there is no move.
    const Case cases[] = {
        {"rounds up a fraction", 1, 0, 1040, 32, 600, 100, 600.4, 601, 100},
        {"never shrinks", 1, 0, 1040, 32, 600, 100, 599.2, 600, 100},
        {"not a number", 1, 0, 1040, 32, 600, 100, nan, 600, 100},
        {"infinity", 1, 0, 1040, 32, 600, 100, std::numeric_limits<double>::infinity(), 600, 100},
        // 1040 - 32 - 48 = 960; its bottom passes 1016, so it moves to 24 below the top.
        {"limit and move", 1, 0, 1040, 32, 600, 100, 2000, 960, 24},
        {"limit, already high enough", 1, 0, 1040, 32, 600, 10, 2000, 960, 10},
        {"work area lower down", 1, 40, 1000, 32, 600, 300, 2000, 920, 64},
        // Logical pixels: scale 2 doubles every physical figure.
        {"scaled", 2, 0, 2080, 64, 1200, 200, 700.5, 1402, 200},
        {"scaled limit", 2, 0, 2080, 64, 1200, 200, 5000, 1920, 48},
    };
    for (const auto& c : cases) {
        auto w = window_on(c.scale, c.work_top, c.work_height, c.frame, c.inner, static_cast<std::int32_t>(c.top));
        fit_setup_window(*w, c.content);
        EXPECT_EQ(w->state().inner.height, c.inner_after) << c.name;
        // The resize passes the width back through the scale, so this catches a width left in the
        // wrong unit.
        EXPECT_EQ(w->state().inner.width, static_cast<std::uint32_t>(1000 * c.scale)) << c.name;
        EXPECT_EQ(w->state().position.y, c.top_after) << c.name;
    }
}

TEST(FitSetupWindow, LeavesMaximizedFullScreenAndUnmeasurableWindowsAlone) {
    for (std::string what : {"maximized", "fullscreen", "no monitor", "failed query"}) {
        // The content height of 900 used below is under this window's limit of 960, so it would
        // grow if the condition being tested did not stop it.
        auto w = window_on(1, 0, 1040, 32, 600, 100);
        auto state = w->state();
        if (what == "maximized") state.maximized = true;
        if (what == "fullscreen") state.fullscreen = true;
        if (what == "no monitor") state.monitor.reset();
        w->set_state(state);
        // Set after the state because this case makes the query itself fail while the window is
        // otherwise ordinary.
        if (what == "failed query") w->fail("is_maximized", "gone");
        fit_setup_window(*w, 900);
        EXPECT_EQ(w->state().inner.height, 600u) << what;
    }
}

TEST(FitMainWindowToMonitor, OnlyShrinksATallWindow) {
    ShellApp fx(false);
    // Runs the loop without the setup hook: the window exists, and the fit is exercised by the
    // direct calls below.
    ASSERT_EQ(fx.app->run(nullptr, nullptr), 0);
    struct Case {
        std::uint32_t inner, work_height, frame;
        std::uint32_t after;
    };
    // The second case guards the difference from `fit_setup_window`: a window below the limit must
    // not grow towards it.
    const Case cases[] = {
        {800, 1040, 32, 800},  // fits
        {500, 1040, 32, 500},  // smaller than the limit: unchanged too
        {800, 700, 30, 622},   // 700 - 30 - 48
    };
    for (const auto& c : cases) {
        auto state = fx.window()->state();
        state.inner = {1000, c.inner};
        state.frame_height = c.frame;
        // At the top of the screen no case passes the bottom limit, so the height is the only
        // thing under test.
        state.position = {0, 0};
        state.monitor = app::Monitor{"m", 1, {0, 0}, {1920, 1080}, {0, 0}, {1920, c.work_height}};
        fx.window()->set_state(state);
        fit_main_window_to_monitor(*fx.app);
        EXPECT_EQ(fx.window()->state().inner.height, c.after);
    }
}

TEST(WindowCommands, AnswerTheSetupPagesOnly) {
    ShellApp fx;
    auto main = fx.window();
    const std::string page = "zephlin://localhost/index.html";
    // The arguments are the calling window, its origin, its page address, the command and the JSON
    // arguments. A command without a result answers `null`.
    auto fit = fx.app->call("main", "zephlin://localhost", page, "fit_setup_window", R"({"contentHeight":900})");
    ASSERT_TRUE(fit);
    EXPECT_TRUE(fit->ok);
    EXPECT_EQ(fit->json_text, "null");
    EXPECT_EQ(main->state().inner.height, 900u);

    auto root = fx.app->call("main", "zephlin://localhost", page, "default_root");
    ASSERT_TRUE(root);
    // The fixture points HOME at its private folder, so the default root must be that folder's
    // `Zephlin`, quoted as a JSON string.
    EXPECT_EQ(root->json_text, app::json_string_text((fx.root()).string()));

    // Success replaces the calling document, so only the navigation shows it.
    const auto navigations = main->navigations().size();
    fx.app->deliver_call("main", "zephlin://localhost", page, "show_setup");
    EXPECT_EQ(main->navigations().size(), navigations + 1);
    // A refused navigation leaves the calling page in place, so the command can answer with the
    // error.
    main->fail("navigate", "refused");
    auto failed = fx.app->call("main", "zephlin://localhost", page, "show_setup");
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(failed->json_text, app::json_string_text("could not go back to setup: refused"));

    // A height of the wrong JSON type must come back as a failed answer.
    auto bad = fx.app->call("main", "zephlin://localhost", page, "fit_setup_window", R"({"contentHeight":"tall"})");
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->ok);

    // The product app on loopback cannot reach them.
    auto outside = fx.app->call("main", "http://127.0.0.1:3010", "http://127.0.0.1:3010/", "default_root");
    // The refusal is itself an answer with an error text, so the caller is not left waiting.
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->json_text, app::json_string_text(app::not_allowed_text("default_root")));
}

}  // namespace
}  // namespace zephlin::shell
