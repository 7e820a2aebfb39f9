/*
 * Runs the appearance code on an in-memory app with a temporary home folder and watches its
 * effects: the text of the saved file, the window's explicit theme, the recorded frame paints and
 * the scripts handed to the page. Paint records live outside the fixture, so a test clears them
 * before a step whose own paint, or lack of one, it wants to see. The fixture gives the main
 * window a native handle, because without one no paint would be recorded.
 */
#include "shell/appearance.h"

#include "shell/page_scripts.h"
#include "shell/shell_test_support.h"
#include "shell/window_frame.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zephlin::shell {
namespace {

using testing::ShellApp;

TEST(ParseAppearance, Table) {
    struct Case {
        std::string_view text;
        Appearance appearance;
    };
    // White space and other members do not matter, but types do: the string "true" and the number
    // 1 read as none, and so does a bare `true`, since the top level must be an object.
    const Case cases[] = {
        {R"({"dark":true})", Appearance::dark},
        {R"({"dark":false})", Appearance::light},
        {R"( { "other": 1, "dark": true, "more": [1] } )", Appearance::dark},
        {R"({"dark":"true"})", Appearance::none},
        {R"({"dark":1})", Appearance::none},
        {R"({})", Appearance::none},
        {R"([true])", Appearance::none},
        {R"(true)", Appearance::none},
        {"not json", Appearance::none},
        {"", Appearance::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_appearance(c.text), c.appearance) << c.text;
    }
}

TEST(FrameColours, ColorrefValues) {
    // Values are in COLORREF order, 0x00BBGGRR, so 0x00F5EDED is red ED, green ED, blue F5.
    // Caption and border share one colour, and the light look's text colour is the dark look's
    // caption colour.
    EXPECT_EQ(frame_colours(Appearance::light), (FrameColours{0x00F5EDED, 0x00F5EDED, 0x00130B0D}));
    EXPECT_EQ(frame_colours(Appearance::dark), (FrameColours{0x00130B0D, 0x00130B0D, 0x00F9F7F7}));
    EXPECT_EQ(frame_colours(Appearance::none), (FrameColours{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}));
}

class AppearanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto state = fx.window()->state();
        // Any handle would do; last_paint expects this same number back, which ties a paint to
        // this window.
        state.native_handle = 77;
        fx.window()->set_state(state);
        // Drops whatever was recorded before the test body starts.
        clear_frame_paints_for_testing();
    }
    // Empty when nothing was painted since the last clear. Only the newest paint is looked at, so
    // an older one can pass for it unless the records are cleared in between.
    std::optional<FrameColours> last_paint() {
        auto paints = frame_paints_for_testing();
        if (paints.empty()) return std::nullopt;
        EXPECT_EQ(paints.back().native_handle, 77u);
        return paints.back().colours;
    }
    void save_file(std::string_view text) { fx.home.write(".config/ai.quorvantis.zephlin.desktop/appearance.json", text); }

    ShellApp fx;
};

TEST_F(AppearanceTest, SavedLookOnTheSetupPage) {
    auto& main = *fx.window();
    // Nothing saved: the system theme, and the frame in the window's current theme.
    auto state = main.state();
    // Dark is chosen because light is also the fallback for an unreadable theme and would prove
    // nothing here.
    state.system_theme = app::Theme::dark;
    main.set_state(state);
    apply_saved_appearance(*fx.app, main, PageKind::SetupPage);
    EXPECT_FALSE(main.state().explicit_theme);
    EXPECT_EQ(last_paint(), frame_colours(Appearance::dark));

    // The saved look now disagrees with the dark system theme, so a light theme and frame can only
    // come from the file.
    save_file(R"({"dark":false})");
    apply_saved_appearance(*fx.app, main, PageKind::SetupPage);
    EXPECT_EQ(main.state().explicit_theme, app::Theme::light);
    EXPECT_EQ(last_paint(), frame_colours(Appearance::light));
}

TEST_F(AppearanceTest, OtherKinds) {
    auto& main = *fx.window();
    // A dark look is saved although none of the kinds below may use it; a dark paint would show
    // that the file was consulted.
    save_file(R"({"dark":true})");
    // An explicit theme is set first, so that a kind which leaves it alone can be told from one
    // which resets it.
    ASSERT_TRUE(main.set_theme(app::Theme::dark));
    clear_frame_paints_for_testing();
    apply_saved_appearance(*fx.app, main, PageKind::AppPage);
    EXPECT_FALSE(last_paint());
    EXPECT_EQ(main.state().explicit_theme, app::Theme::dark);

    apply_saved_appearance(*fx.app, main, PageKind::LegacyAppPage);
    EXPECT_EQ(last_paint(), frame_colours(Appearance::none));
    EXPECT_EQ(main.state().explicit_theme, app::Theme::dark);  // untouched

    // Needed because the next step expects the same colours as the last one, and the old paint
    // would satisfy the check.
    clear_frame_paints_for_testing();
    apply_saved_appearance(*fx.app, main, PageKind::OtherPage);
    EXPECT_EQ(last_paint(), frame_colours(Appearance::none));
    EXPECT_FALSE(main.state().explicit_theme);

    // A window without a native handle is never painted.
    clear_frame_paints_for_testing();
    auto state = main.state();
    state.native_handle.reset();
    main.set_state(state);
    // This kind did paint above, so the lack of a paint comes from the missing handle alone.
    apply_saved_appearance(*fx.app, main, PageKind::LegacyAppPage);
    EXPECT_FALSE(last_paint());
}

TEST_F(AppearanceTest, TheAppPageReportsItsLook) {
    fx.install_current_layout();
    allow_app_origin(*fx.app, "http://127.0.0.1:3010/");
    // The layout, the allowed origin and this load together make the main window show an AppPage,
    // which the frame paint below depends on.
    fx.load_in_main("http://127.0.0.1:3010/");
    const auto file = fx.roaming() / "appearance.json";
    clear_frame_paints_for_testing();

    // The page command sets the window's theme, saves the look and paints the frame.
    auto answer = fx.app->call("main", "http://127.0.0.1:3010", "http://127.0.0.1:3010/",
                               "plugin:zephlin-desktop|appearance", R"({"dark":true})");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->json_text;
    EXPECT_EQ(answer->json_text, "null");
    EXPECT_EQ(zephlin::testing::read_file(file), R"({"dark":true})");
    EXPECT_EQ(fx.window()->state().explicit_theme, app::Theme::dark);
    EXPECT_EQ(last_paint(), frame_colours(Appearance::dark));

    // The same look again leaves the file alone.
    const auto old_time = std::filesystem::last_write_time(file) - std::chrono::hours(1);
    // The file is set back by an hour because two writes close together could carry the same time;
    // a rewrite would now move it visibly.
    std::filesystem::last_write_time(file, old_time);
    save_appearance(*fx.app, *fx.window(), true);
    EXPECT_EQ(std::filesystem::last_write_time(file), old_time);

    // From a page that is no AppPage the look is saved but the frame stays.
    fx.home.write("Zephlin/docker-compose.yml", "services:\n  app:\n    image: a\n");
    // The window still shows the same address. It is the compose file just written that makes the
    // page count as another kind.
    clear_frame_paints_for_testing();
    save_appearance(*fx.app, *fx.window(), false);
    EXPECT_EQ(zephlin::testing::read_file(file), R"({"dark":false})");
    EXPECT_FALSE(last_paint());

    // A bad argument is refused before anything changes.
    auto bad = fx.app->call("main", "http://127.0.0.1:3010", "http://127.0.0.1:3010/",
                            "plugin:zephlin-desktop|appearance", R"({"dark":"yes"})");
    // The call does get an answer; the refusal is inside it as `ok` being false. The file must
    // still hold the `false` saved in the step before.
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->ok);
    EXPECT_EQ(zephlin::testing::read_file(file), R"({"dark":false})");
}

TEST_F(AppearanceTest, AfterADarkReportTheSetupPageOpensDark) {
    save_appearance(*fx.app, *fx.window(), true);
    // Nothing calls apply_saved_appearance directly: the theme, the frame and the script must all
    // follow from the load.
    fx.load_in_main("zephlin://localhost/#status");
    EXPECT_EQ(fx.window()->state().explicit_theme, app::Theme::dark);
    EXPECT_EQ(last_paint(), frame_colours(Appearance::dark));
    // The page itself is told, since the window theme alone does not reach it.
    EXPECT_EQ(fx.window()->evals().back(), window_theme_script(true));
}

TEST_F(AppearanceTest, TheSetupPageIsToldTheWindowTheme) {
    // Nothing saved: the system's theme, whichever it is.
    auto& main = *fx.window();
    // Each round adds a script, so the newest one is compared. Trying both themes rules out a
    // fixed answer.
    for (const auto system : {app::Theme::dark, app::Theme::light}) {
        auto state = main.state();
        state.system_theme = system;
        main.set_state(state);
        show_theme_to_setup_page(main);
        EXPECT_EQ(main.evals().back(), window_theme_script(system == app::Theme::dark));
    }
    // An explicit theme wins over the system's.
    ASSERT_TRUE(main.set_theme(app::Theme::dark));
    // The loop above left the system theme at light, so a dark script can come only from the
    // explicit theme.
    show_theme_to_setup_page(main);
    EXPECT_EQ(main.evals().back(), window_theme_script(true));
    // Pins the exact text, including the line break at its end.
    EXPECT_EQ(window_theme_script(true), "document.documentElement.setAttribute('data-theme', 'dark');\n");
}

TEST_F(AppearanceTest, UnwritableFolderIsIgnored) {
    // A file where the roaming folder should be: nothing can be saved, nothing fails.
    std::filesystem::remove_all(fx.home / ".config");
    // With a plain file in the folder's place, creating the folder reports an error and the write
    // is skipped. Reading then fails too, as no file can be opened beneath a plain file, and that
    // gives none.
    fx.home.write(".config/ai.quorvantis.zephlin.desktop", "in the way");
    save_appearance(*fx.app, *fx.window(), true);
    EXPECT_EQ(read_appearance(*fx.app), Appearance::none);
}

}  // namespace
}  // namespace zephlin::shell
