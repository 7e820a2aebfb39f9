/*
 * Checks the built manifest and the window settings derived from it, the reading of updater
 * settings, the permission tables of the program's own plug-ins and the version syntax. These are
 * compared with literals, so a change of version, window size or icon count has to be repeated
 * here. The grants are tested differently: the program starts on an in-memory shell and commands
 * are called as if from pages of given windows and origins, which shows what is enforced and not
 * just what is listed.
 */
#include "manifest/app_manifest.h"

#include "platform/app/fake/fake_app.h"
#include "shell/shell_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zephlin::manifest {
namespace {

TEST(AppManifest, IdentityWindowAndSettings) {
    auto m = build_app_manifest();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->product_name, "Zephlin");
    EXPECT_EQ(m->version, "0.3.2");
    EXPECT_EQ(m->identifier, "ai.quorvantis.zephlin.desktop");
    EXPECT_EQ(m->package.description, "Zephlin Desktop");
    EXPECT_EQ(m->package.name, "zephlin-desktop");
    ASSERT_EQ(m->windows.size(), 1u);
    const auto& w = m->windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_FALSE(w.url.outside);
    EXPECT_EQ(w.url.value, "index.html");
    EXPECT_EQ(w.title, "Zephlin");
    EXPECT_EQ(w.width, 1000);
    EXPECT_EQ(w.height, 800);
    EXPECT_EQ(w.min_width, 720);
    EXPECT_EQ(w.min_height, 560);
    EXPECT_FALSE(w.background_throttling);
    EXPECT_FALSE(w.use_https_scheme);
    EXPECT_FALSE(m->frontend_url);
    EXPECT_EQ(m->frontend_dist, "../dist");
    EXPECT_EQ(m->icons.size(), 5u);
    // Updater settings are a build setting this build does not give.
    EXPECT_FALSE(m->plugins.contains("updater"));

    const auto config = app_config(*m);
    EXPECT_EQ(config.info.identifier, "ai.quorvantis.zephlin.desktop");
    ASSERT_EQ(config.windows.size(), 1u);
    EXPECT_EQ(config.windows[0].url, "zephlin://localhost/index.html");
    EXPECT_FALSE(config.windows[0].background_throttling);
    ASSERT_TRUE(config.windows[0].min_size);
    EXPECT_EQ(config.windows[0].min_size->width, 720);
}

TEST(AppManifest, UpdaterSettingsNeedAnAddressAndAKey) {
    // Expected in the result although no argument asks for it.
    const nlohmann::json windows = {{"installMode", "passive"}};
    // The first argument is a list split at white space; the order of the addresses is kept.
    EXPECT_EQ(updater_settings_from("https://a.example/latest/latest.json https://b.example/latest.json", "KEY"),
              (nlohmann::json{{"endpoints", {"https://a.example/latest/latest.json", "https://b.example/latest.json"}},
                              {"pubkey", "KEY"},
                              {"windows", windows}}));
    // Surrounding spaces and tabs leave no empty entries, and a single address still gives an
    // array of one.
    EXPECT_EQ(updater_settings_from("  https://a.example/x.json\t", "KEY")->at("endpoints"),
              (nlohmann::json{"https://a.example/x.json"}));
    // An empty list and a blank one both give no settings at all, not settings with an empty
    // endpoint list; a missing key does the same.
    EXPECT_EQ(updater_settings_from("", "KEY"), std::nullopt);
    EXPECT_EQ(updater_settings_from("   ", "KEY"), std::nullopt);
    EXPECT_EQ(updater_settings_from("https://a.example/x.json", ""), std::nullopt);
    // Only a test build on loopback lets the feed come over plain http.
    EXPECT_FALSE(updater_settings_from("https://a.example/x.json", "KEY")->contains("dangerousInsecureTransportProtocol"));
    EXPECT_EQ(updater_settings_from("http://127.0.0.1:9/x.json", "KEY", true)->at("dangerousInsecureTransportProtocol"), true);
}

TEST(AppManifest, OwnPluginPermissionTables) {
    auto m = build_app_manifest();
    ASSERT_TRUE(m);
    const auto& desktop = m->permissions.at("zephlin-desktop");
    // Each command takes two entries, one allow and one deny, so 24 leaves room for 12 commands,
    // and adding a command with its pair raises the number by two.
    ASSERT_EQ(desktop.size(), 24u);
    auto find = [&](std::string_view id) {
        return std::find_if(desktop.begin(), desktop.end(), [&](const auto& p) { return p.identifier == id; });
    };
    for (const auto& command : desktop_plugin_commands()) {
        // Identifiers are spelled with dashes while the command keeps its underscores: a command
        // `a_b` is looked up as `allow-a-b` and `deny-a-b`.
        std::string dashed = command;
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        auto allow = find("allow-" + dashed);
        auto deny = find("deny-" + dashed);
        // These two checks must stop the test, because the iterators are dereferenced below.
        ASSERT_NE(allow, desktop.end()) << command;
        ASSERT_NE(deny, desktop.end()) << command;
        // Each entry names exactly its own command, in the underscore spelling, and leaves the
        // opposite list empty.
        EXPECT_EQ(allow->allow, std::vector<std::string>{command});
        EXPECT_TRUE(allow->deny.empty());
        EXPECT_EQ(deny->deny, std::vector<std::string>{command});
        EXPECT_TRUE(deny->allow.empty());
    }
    EXPECT_EQ(m->permissions.at("zephlin-intelligence").size(), 4u);
}

// The built-in grants, checked by what pages may and may not call.
TEST(AppManifest, BuiltInGrantsCoverOnlyEventsAndWebLinksOfTheLocalWindows) {
    // The program's own start-up on the in-memory shell, so its plug-ins are there to refuse.
    shell::testing::ShellApp fx;
    auto& app = fx.app;
    // Both new windows show the same local origin, so only the label can explain why `status` is
    // granted something that `other` is not.
    ASSERT_TRUE(app->create_window(app::WindowSettings{.label = "status", .url = "zephlin://localhost/#status"}));
    ASSERT_TRUE(app->create_window(app::WindowSettings{.label = "other", .url = "zephlin://localhost/"}));
    const std::string local = "zephlin://localhost";
    auto call = [&](std::string_view window, std::string_view origin, std::string_view command,
                    std::string_view args) {
        // The origin with a slash added serves as the page's address. A call without an answer is
        // recorded as a failure and replaced by a default answer, so the remaining checks still
        // run.
        auto answer = app->call(window, origin, std::string(origin) + "/", command, args);
        EXPECT_TRUE(answer);
        return answer.value_or(app::fake::PageAnswer{});
    };
    auto allowed = [&](std::string_view window, std::string_view origin, std::string_view command,
                       std::string_view args) {
        // Allowed means only that the reply is not the refusal text for this command. A command
        // that passes the grants and then fails for another reason still counts as allowed, which
        // is why the mailto case below looks at `ok` instead.
        return call(window, origin, command, args).json_text != app::json_string_text(app::not_allowed_text(command));
    };
    const std::string listen = R"({"event":"quit:progress","handler":{"__zephlinChannel":1}})";
    for (auto window : {"main", "status"}) {
        EXPECT_TRUE(allowed(window, local, "plugin:event|listen", listen)) << window;
        EXPECT_TRUE(allowed(window, local, "plugin:opener|open_url", R"({"url":"https://example.com/"})")) << window;
        // Other schemes are refused by the grant's scope.
        EXPECT_FALSE(call(window, local, "plugin:opener|open_url", R"({"url":"mailto:a@example.com"})").ok) << window;
        // The plug-in is present on this shell, so this is a refusal by the grants and not an
        // unknown command.
        EXPECT_FALSE(allowed(window, local, "plugin:zephlin-desktop|status", "{}")) << window;
    }
    // A grant needs both halves to match: here the origin is right and the label wrong, and in the
    // next line it is the other way round.
    EXPECT_FALSE(allowed("other", local, "plugin:event|listen", listen));
    EXPECT_FALSE(allowed("main", "http://127.0.0.1:3010", "plugin:event|listen", listen));
}

TEST(SemanticVersion, Table) {
    for (auto ok : {"0.3.2", "1.0.0", "10.20.30", "1.0.0-alpha.1", "1.0.0+build.5", "1.0.0-rc.1+x"})
        EXPECT_TRUE(is_semantic_version(ok)) << ok;
    // In order: too few numbers, a leading zero, too many numbers, an empty pre-release, a numeric
    // pre-release part with a leading zero, a prefix letter, empty text, and an empty middle
    // number.
    for (auto bad : {"0.3", "01.0.0", "1.0.0.0", "1.0.0-", "1.0.0-01", "v1.0.0", "", "1..0"})
        EXPECT_FALSE(is_semantic_version(bad)) << bad;
}

}  // namespace
}  // namespace zephlin::manifest
