/*
 * Checks how the desktop shell sorts pages by address and what it gives to, or keeps from, each
 * sort. The first tests run address tables through the plain rules; the later ones drive a fake
 * app through loads, navigations and window events, then read back the scripts, opened addresses
 * and grants it recorded. Tests of app pages depend on an order: the compose file is put in place,
 * the origin is allowed, and then the page loads, since a load before the origin is allowed grants
 * nothing. State builds up inside a test, so many expectations compare with a count or list left
 * by earlier steps.
 */
#include "shell/page_load.h"

#include "page/desktop_page.h"
#include "shell/appearance.h"
#include "shell/page_scripts.h"
#include "shell/setup_window.h"
#include "shell/shell_test_support.h"
#include "shell/tray.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zephlin::shell {
namespace {

using app::PageLoadEvent;
using testing::ShellApp;

// The address must parse: a failed expectation names it in the output but does not end the test,
// and the value is read right after. Tables with an unparsable row therefore pass their text
// straight to the function under test.
app::Url url(std::string_view text) {
    auto parsed = app::Url::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return *parsed;
}

constexpr std::string_view app_page = "http://127.0.0.1:3010/bots?x=1";

TEST(SameOrigin, Table) {
    struct Case {
        std::string_view a, b;
        bool same;
    };
    const Case cases[] = {
        {"zephlin://localhost/", "zephlin://localhost/index.html#status", true},
        {"http://127.0.0.1:3010/", "http://127.0.0.1:3010/deep/page?q=1#f", true},
        {"http://127.0.0.1/", "http://127.0.0.1:80/", true},  // the scheme's known default
        {"http://127.0.0.1:3010/", "https://127.0.0.1:3010/", false},
        {"http://127.0.0.1:3010/", "http://127.0.0.1:3011/", false},
        {"http://127.0.0.1:3010/", "http://localhost:3010/", false},
        {"zephlin://localhost/", "about:blank", false},  // b without a host
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_origin(url(c.a), url(c.b)), c.same) << c.a << " vs " << c.b;
    }
}

TEST(LoopbackHttpOrigin, Table) {
    struct Case {
        std::string_view address;
        std::optional<std::string> origin;
    };
    const Case cases[] = {
        {"http://127.0.0.1:3010/", "http://127.0.0.1:3010"},
        {"http://127.0.0.1:3010/deep/page?x#y", "http://127.0.0.1:3010"},
        {"http://127.8.9.10:4000", "http://127.8.9.10:4000"},
        {"http://[::1]:3010/", "http://[::1]:3010"},
        {"http://localhost:3010/", std::nullopt},  // a host name, not an IP literal
        {"http://127.0.0.1/", std::nullopt},       // no explicit port
        {"http://127.0.0.1:80/", std::nullopt},    // the default port is no explicit port
        {"https://127.0.0.1:3010/", std::nullopt},
        {"http://10.0.0.1:3010/", std::nullopt},
        {"http://[::2]:3010/", std::nullopt},
        {"http://example.com:3010/", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::loopback_http_origin(c.address), c.origin) << c.address;
    }
}

TEST(IsOutsideUrl, Table) {
    struct Case {
        std::string_view url;
        bool outside;
    };
    const Case cases[] = {
        {"https://example.com/", true},      {"http://accounts.example.org/x", true},
        {"http://127.0.0.1:9/", false},      {"http://localhost/", false},
        {"http://[::1]:5/", false},          {"http://app.localhost/", false},
        {"mailto:someone@example.com", false}, {"zephlin://localhost/", false},
        {"ftp://example.com/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_outside_url(url(c.url)), c.outside) << c.url;
    }
}

// The kind of an app page rests on two things, the allowed origins and the installation's compose
// file, so both are set up before the table runs. The end of the test then changes only the file.
TEST(ClassifyPage, Table) {
    ShellApp fx;
    fx.install_current_layout();
    allow_app_origin(*fx.app, "http://127.0.0.1:3010/");
    allow_app_origin(*fx.app, "http://[::1]:3020/");
    struct Case {
        std::string_view page;
        PageKind kind;
    };
    const Case cases[] = {
        {"zephlin://localhost/", PageKind::SetupPage},
        {"zephlin://localhost/index.html#status", PageKind::SetupPage},
        {"http://127.0.0.1:3010/", PageKind::AppPage},
        {"http://127.0.0.1:3010/settings/this-computer", PageKind::AppPage},
        {"http://[::1]:3020/x", PageKind::AppPage},
        {"https://127.0.0.1:3010/", PageKind::OtherPage},  // https is never an app page
        {"http://127.0.0.2:3010/", PageKind::OtherPage},   // loopback, but not one of the three hosts
        {"http://127.0.0.1:3011/", PageKind::OtherPage},   // not an allowed origin
        {"http://localhost:3010/", PageKind::OtherPage},
        {"https://example.com/", PageKind::OtherPage},
        {"not a url", PageKind::OtherPage},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_page(*fx.app, c.page), c.kind) << c.page;
    }

    // The same origin on an installation whose compose file runs the server on the host, or has none.
    fx.home.write("Zephlin/docker-compose.yml", "services:\n  app:\n    image: a\n");
    // Nothing is loaded or allowed again between these calls, yet the answer moves from AppPage to
    // LegacyAppPage. The compose file as it stands at the time of the call decides, not a result
    // kept from earlier.
    EXPECT_EQ(classify_page(*fx.app, "http://127.0.0.1:3010/"), PageKind::LegacyAppPage);
    std::filesystem::remove(fx.root() / "docker-compose.yml");
    EXPECT_EQ(classify_page(*fx.app, "http://127.0.0.1:3010/"), PageKind::LegacyAppPage);
}

// Five addresses leave two origins, in the order they first came. The second shortens to the same
// origin as the first, the third has a host name and the fourth no port, so only the first and the
// last add an entry.
TEST(AllowAppOrigin, KeepsEachOriginOnceAndOnlyLoopbackLiterals) {
    ShellApp fx;
    for (auto address : {"http://127.0.0.1:3010/", "http://127.0.0.1:3010/deep", "http://localhost:3010/",
                         "http://127.0.0.1/", "http://[::1]:3010/"})
        allow_app_origin(*fx.app, address);
    EXPECT_EQ(fx.shell().allowed_app_origins.get(),
              (std::vector<std::string>{"http://127.0.0.1:3010", "http://[::1]:3010"}));
}

// One folder goes through four states: no file, a folder under the file's name, the current
// compose text, and a text with a different service layout. Only the third counts as current.
TEST(HasCurrentComposeLayout, NeedsARegularFileOfTheCurrentGeneration) {
    zephlin::testing::TempDir dir;
    EXPECT_FALSE(has_current_compose_layout(dir.path()));
    std::filesystem::create_directories(dir / "docker-compose.yml");  // a folder in its place
    EXPECT_FALSE(has_current_compose_layout(dir.path()));
    // The folder has to go first, as a file cannot be written over it.
    std::filesystem::remove(dir / "docker-compose.yml");
    dir.write("docker-compose.yml", testing::current_compose);
    EXPECT_TRUE(has_current_compose_layout(dir.path()));
    dir.write("docker-compose.yml", "services:\n  server:\n    image: s\n");
    EXPECT_FALSE(has_current_compose_layout(dir.path()));
}

// A page call of the product app (as the bridge stamps it) to a command its window capability
// grants.
std::optional<app::fake::PageAnswer> app_page_calls(ShellApp& fx, std::string_view page, std::string_view command) {
    const auto origin = url(page).origin();
    // The same arguments go with whichever command is named. They are the appearance command's;
    // the show_setup call only has to be refused, so they do not matter there.
    return fx.app->call("main", origin, page, command, R"({"dark":true})");
}

TEST(AppPageGrant, AnAllowedOriginGetsOneWindowCapabilityHoweverOftenItLoads) {
    ShellApp fx;
    fx.install_current_layout();
    // Before its origin was allowed the app page gets nothing: no grant, no app scripts.
    fx.load_in_main(std::string(app_page));
    // A refusal is still an answer: ok is false and the text is a JSON string that names the
    // command. The test checks that the optional is filled before it reads either.
    auto refused = app_page_calls(fx, app_page, "plugin:zephlin-desktop|appearance");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->json_text, app::json_string_text(app::not_allowed_text("plugin:zephlin-desktop|appearance")));
    EXPECT_TRUE(fx.shell().granted_app_windows.get().empty());

    allow_app_origin(*fx.app, "http://127.0.0.1:3010/");
    // The middle load goes to another path of the same origin, so neither a repeated page nor a
    // new path may add a second entry.
    for (int i = 0; i < 3; ++i) fx.load_in_main(i == 1 ? "http://127.0.0.1:3010/other" : std::string(app_page));
    EXPECT_EQ(fx.shell().granted_app_windows.get(), std::vector<std::string>{"http://127.0.0.1:3010"});
    auto allowed = app_page_calls(fx, app_page, "plugin:zephlin-desktop|appearance");
    ASSERT_TRUE(allowed);
    EXPECT_TRUE(allowed->ok) << allowed->json_text;
    // The capability is for the window `main` only, and never opens the setup commands.
    auto setup_command = app_page_calls(fx, app_page, "show_setup");
    ASSERT_TRUE(setup_command);
    EXPECT_FALSE(setup_command->ok);
    // A second origin is granted too, next in line.
    allow_app_origin(*fx.app, "http://127.0.0.1:4010/");
    fx.load_in_main("http://127.0.0.1:4010/");
    EXPECT_EQ(fx.shell().granted_app_windows.get(),
              (std::vector<std::string>{"http://127.0.0.1:3010", "http://127.0.0.1:4010"}));
}

// Allowing an origin before setup records no intelligence origin. After setup, allowing the same
// one twice records it once, and the localhost address, which is no loopback literal, adds
// nothing.
TEST(AppPageGrant, IntelligencePermissionsOncePerOriginAfterSetup) {
    ShellApp before_setup(false);
    allow_app_origin(*before_setup.app, "http://127.0.0.1:3010/");
    EXPECT_TRUE(before_setup.shell().intelligence_origins.get().empty());

    ShellApp fx;
    for (int i = 0; i < 2; ++i) allow_app_origin(*fx.app, "http://127.0.0.1:3010/");
    allow_app_origin(*fx.app, "http://localhost:3010/");
    EXPECT_EQ(fx.shell().intelligence_origins.get(), std::vector<std::string>{"http://127.0.0.1:3010"});
    // Granted: the call gets past the capabilities (and finds no command in this build).
    auto answer = fx.app->call("main", "http://127.0.0.1:3010", "http://127.0.0.1:3010/", "plugin:zephlin-intelligence|open");
    ASSERT_TRUE(answer);
    // The text is compared, not ok: what matters is that the answer is something other than the
    // capability refusal.
    EXPECT_NE(answer->json_text, app::json_string_text(app::not_allowed_text("plugin:zephlin-intelligence|open")));
}

TEST(AppPageGrant, AFailedAdditionIsTriedAgainAtTheNextFinishedLoad) {
    // A shell without the page bridge's plug-in cannot resolve the grant's permissions.
    auto manifest = manifest::build_app_manifest();
    ASSERT_TRUE(manifest);
    // The app is put together by hand here so that the plug-in can be left out at first and
    // registered halfway through.
    auto bare = app::fake::FakeApp::create(manifest::app_config(*manifest));
    ASSERT_TRUE(state::register_shell(*bare));
    ASSERT_TRUE(register_manifest(*bare, *manifest));
    bare->set_page_load_handler(on_page_load);
    ASSERT_EQ(bare->run(nullptr, nullptr), 0);
    zephlin::testing::TempDir home;
    // HOME points to an empty temporary folder for the rest of the test, which keeps the files of
    // whoever runs it out of the result.
    zephlin::testing::ScopedEnv env("HOME", home.path().string());
    allow_app_origin(*bare, "http://127.0.0.1:3010/");

    ::testing::internal::CaptureStderr();
    bare->fire_page_load("main", app_page, PageLoadEvent::finished);
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[window] could not let the app page drag the window: "), std::string::npos) << err;
    // A failed grant must not be recorded. The list holds the origins already served, so an entry
    // here would keep the next load from trying again.
    EXPECT_TRUE(state::shell_state(*bare).granted_app_windows.get().empty());

    // With the plug-in registered the permissions resolve, and the same load now succeeds without
    // the origin being allowed again.
    ASSERT_TRUE(bare->register_plugin(page::build_desktop_plugin({save_appearance})));
    bare->fire_page_load("main", app_page, PageLoadEvent::finished);
    EXPECT_EQ(state::shell_state(*bare).granted_app_windows.get(), std::vector<std::string>{"http://127.0.0.1:3010"});
}

// The context-menu script goes out on each event, even for a failed load. An app page also gets
// the outside-links script on both events, and the theme scripts wait for a load that finished
// well.
TEST(OnPageLoad, ScriptsByPageKindAndEvent) {
    ShellApp fx;
    fx.install_current_layout();
    allow_app_origin(*fx.app, "http://127.0.0.1:3010/");
    const std::string menu(context_menu_script()), links(outside_links_script()), theme(theme_sync_script());
    // The setup page learns the window's theme once it has loaded (the fake window is light).
    const std::string window_theme = window_theme_script(false);
    struct Case {
        std::string page;
        PageLoadEvent event;
        bool ok;
        std::vector<std::string> scripts;
    };
    const Case cases[] = {
        {"zephlin://localhost/", PageLoadEvent::started, true, {menu}},
        {"zephlin://localhost/", PageLoadEvent::finished, true, {menu, window_theme}},
        {"zephlin://localhost/#status", PageLoadEvent::finished, true, {menu, window_theme}},
        {"zephlin://localhost/", PageLoadEvent::finished, false, {menu}},
        {std::string(app_page), PageLoadEvent::started, true, {menu, links}},
        {std::string(app_page), PageLoadEvent::finished, true, {menu, links, theme}},
        {"http://127.0.0.1:3999/", PageLoadEvent::finished, true, {menu}},  // not allowed: OtherPage
        {"https://example.com/", PageLoadEvent::finished, true, {menu}},
        // A refused navigation ends as a failed load; the app page it left is still shown.
        {"https://example.com/", PageLoadEvent::finished, false, {menu}},
    };
    for (const auto& c : cases) {
        // The cases share one window whose list of scripts keeps growing, so each case compares
        // only what was added after this count.
        const auto before = fx.window()->evals().size();
        fx.app->fire_page_load("main", c.page, c.event, c.ok);
        const auto evals = fx.window()->evals();
        EXPECT_EQ(std::vector<std::string>(evals.begin() + static_cast<std::ptrdiff_t>(before), evals.end()), c.scripts)
            << c.page << (c.event == PageLoadEvent::started ? " started" : " finished");
    }
}

TEST(GuardNavigation, OutsideTargetsFromAppPagesGoToTheDefaultHandler) {
    ShellApp fx;
    fx.install_current_layout();
    allow_app_origin(*fx.app, "http://127.0.0.1:3010/");
    // The guard goes by the page the window shows, so the app page has to be loaded before a
    // navigation is fired. The result is true when the navigation may go ahead.
    fx.load_in_main(std::string(app_page));
    // An outside "_blank" target (the outside-links script turns it into this navigation).
    EXPECT_FALSE(fx.app->fire_navigation("main", "https://accounts.example.com/consent?x=1"));
    EXPECT_EQ(fx.app->opened_urls(), std::vector<std::string>{"https://accounts.example.com/consent?x=1"});
    EXPECT_EQ(*fx.window()->url(), app_page);  // the page stays
    // Targets on this computer, or other schemes, are the page's own business.
    EXPECT_TRUE(fx.app->fire_navigation("main", "http://127.0.0.1:3010/elsewhere"));
    EXPECT_TRUE(fx.app->fire_navigation("main", "http://app.localhost/"));
    EXPECT_TRUE(fx.app->fire_navigation("main", "mailto:someone@example.com"));
    EXPECT_EQ(fx.app->opened_urls().size(), 1u);

    // A failed open is ignored and the navigation still refused.
    fx.app->fail_next("open_url", "no browser");
    EXPECT_FALSE(fx.app->fire_navigation("main", "https://example.org/"));

    // The setup page, or any other window, navigates freely.
    fx.load_in_main("zephlin://localhost/");
    EXPECT_TRUE(fx.app->fire_navigation("main", "https://example.com/"));
    // The menu event opens the status window that the next lines need.
    fx.app->fire_menu_event("status");
    ASSERT_TRUE(fx.window("status"));
    EXPECT_TRUE(fx.app->fire_navigation("status", "https://example.com/"));
    // Still one address: the failed open was not recorded, and the two free navigations never
    // reached the default handler.
    EXPECT_EQ(fx.app->opened_urls().size(), 1u);
}

TEST(OnWindowEvent, CloseHidesAndThemeChangeRefreshesTheMenuAndColours) {
    ShellApp fx;
    auto closed = fx.app->fire_window_event("main", app::WindowEventKind::close_requested);
    EXPECT_TRUE(closed.prevent_close);
    EXPECT_FALSE(fx.window()->state().visible);

    // Tasks already queued are run first, so the count of 1 below can only come from the theme
    // change.
    fx.app->run_main_thread_tasks();
    fx.app->fire_window_event("main", app::WindowEventKind::theme_changed, app::Theme::dark);
    EXPECT_EQ(fx.app->run_main_thread_tasks(), 1u);  // the menu rebuild
    const auto menu = fx.app->tray_menu("zephlin");
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->items[2].icon_png, tray_menu(false, true).items[2].icon_png);
}

TEST(OnWindowEvent, ThemeChangeTellsTheSetupPageItsWindowTheme) {
    ShellApp fx;
    fx.load_in_main("zephlin://localhost/");
    auto state = fx.window()->state();
    // The event is fired by hand, so the fake window's own theme is set to match it before the
    // script is expected to say dark.
    state.system_theme = app::Theme::dark;
    fx.window()->set_state(state);
    fx.app->fire_window_event("main", app::WindowEventKind::theme_changed, app::Theme::dark);
    EXPECT_EQ(fx.window()->evals().back(), window_theme_script(true));

    // A saved look is the window's theme, whatever the system's.
    fx.home.write(".config/ai.quorvantis.zephlin.desktop/appearance.json", R"({"dark":false})");
    // The event says dark and the saved file says light; the script must say light.
    fx.app->fire_window_event("main", app::WindowEventKind::theme_changed, app::Theme::dark);
    EXPECT_EQ(fx.window()->evals().back(), window_theme_script(false));

    // Another page is not told.
    fx.load_in_main("https://example.com/");
    // The count is compared because loading this page evaluated a script of its own, so the last
    // entry alone would not show that nothing followed.
    const auto before = fx.window()->evals().size();
    fx.app->fire_window_event("main", app::WindowEventKind::theme_changed, app::Theme::light);
    EXPECT_EQ(fx.window()->evals().size(), before);
}

// With no port set by the test, the app port is 3010. The value 70000 lies above 65535, and the
// problem then carries a general sentence in said and the exact rule in detail.
TEST(ReadLocalPorts, ProblemWhenTheEnvFileCannotBeRead) {
    ShellApp fx;
    auto ports = read_local_ports(*fx.app);
    ASSERT_TRUE(ports);
    EXPECT_EQ(ports->app, 3010);
    fx.home.write("Zephlin/.env", "APP_PORT=70000\n");
    auto bad = read_local_ports(*fx.app);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().said, "Zephlin could not read its local ports.");
    EXPECT_EQ(bad.error().detail, "APP_PORT must be a port from 1 to 65535");
}

}  // namespace
}  // namespace zephlin::shell
