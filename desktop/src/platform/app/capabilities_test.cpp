/*
 * Checks page matching, grant decisions, URL scopes and generated permission names, mostly through
 * tables of cases. The fixture registers three plug-ins and one capability for local pages, and
 * the tests then query it or add capabilities for remote pages. SCOPED_TRACE names the failing
 * row, since the rows of a table share one assertion.
 */
#include "platform/app/capabilities.h"

#include <gtest/gtest.h>

namespace zephlin::app {
namespace {

// The tests rely on this being the same text as `embedded_origin`, as is_local_origin() compares
// the whole string.
constexpr std::string_view local = "zephlin://localhost";
constexpr std::string_view local_url = "zephlin://localhost/index.html";
constexpr std::string_view app_origin = "http://127.0.0.1:3000";
constexpr std::string_view app_url = "http://127.0.0.1:3000/bots?x=1";

TEST(ContextMatches, WindowPatternsAndLocalVersusRemotePages) {
    const std::vector<std::string> windows = {"main", "status"};
    const std::vector<std::string> remote = {"http://127.0.0.1:3000/*"};
    struct Case {
        std::string_view window, origin, url;
        bool local_flag;
        bool match;
    };
    // The app_origin rows match with the flag on or off, since `local` has no say over remote
    // pages. Port 3001 and the https page fail because the remote pattern spells out both scheme
    // and port.
    const Case cases[] = {
        {"main", local, local_url, true, true},
        {"status", local, "zephlin://localhost/#status", true, true},
        {"other", local, local_url, true, false},
        {"main", local, local_url, false, false},  // remote-only capability, local page
        {"main", app_origin, app_url, false, true},
        {"main", app_origin, app_url, true, true},
        {"main", "http://127.0.0.1:3001", "http://127.0.0.1:3001/", true, false},
        {"main", "https://127.0.0.1:3000", "https://127.0.0.1:3000/", true, false},
        // A page claiming the local origin's text in its URL is still judged by its origin.
        {"main", "http://evil.example", "zephlin://localhost/index.html", true, false},
        {"main", "null", "about:blank", true, false},
        {"main", "", "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + std::string(c.url));
        EXPECT_EQ(context_matches(windows, c.local_flag, remote, {c.window, c.origin, c.url}), c.match);
    }
    // A "*" pattern takes any window label, whereas an empty list in the next check takes none,
    // even for a local page with the flag set.
    EXPECT_TRUE(context_matches({"*"}, true, {}, {"anything", local, local_url}));
    EXPECT_FALSE(context_matches({}, true, {}, {"main", local, local_url}));
}

class AuthorityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The manifests have to go in before the capability, whose grants are checked against
        // them. ASSERT stops the set-up at the first failure, so that later checks do not run on a
        // half-filled authority.
        ASSERT_TRUE(authority.add_manifest("core:event", allow_deny_permissions({"listen", "unlisten", "emit"})));
        ASSERT_TRUE(authority.add_manifest("opener", allow_deny_permissions({"open_url"})));
        ASSERT_TRUE(authority.add_manifest("zephlin-desktop", allow_deny_permissions({"status", "speech_start"})));
        // The values are the capability's name, its window patterns, the local flag, the remote
        // URL patterns and the grants. With no remote patterns it can match embedded pages only.
        ASSERT_TRUE(authority.add_capability(Capability{
            "default",
            {"main", "status"},
            true,
            {},
            {"core:event:allow-listen", PermissionGrant("opener:allow-open-url", UrlScope{{"https://*", "http://*"}, {}})},
        }));
    }
    Authority authority;
};

TEST_F(AuthorityTest, GrantsOnlyWhatACapabilityNamesForThatPage) {
    struct Case {
        std::string_view prefix, command, window, origin, url;
        bool allowed;
    };
    // The refusals have different causes: "emit" has a permission that nobody granted, app_origin
    // finds no remote pattern, "popup" is not a listed window, and "zephlin-desktop" is registered
    // but has no grant. The last row names no registered plug-in, so decide() returns before
    // looking at any capability.
    const Case cases[] = {
        {"core:event", "listen", "main", local, local_url, true},
        {"core:event", "listen", "status", local, local_url, true},
        {"core:event", "emit", "main", local, local_url, false},  // not granted
        {"core:event", "listen", "main", app_origin, app_url, false},
        {"core:event", "listen", "popup", local, local_url, false},
        {"zephlin-desktop", "status", "main", local, local_url, false},  // embedded pages get none of it
        {"zephlin-desktop", "status", "main", app_origin, app_url, false},
        {"no-such-plugin", "status", "main", local, local_url, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + "|" + std::string(c.command) + " " + std::string(c.window));
        EXPECT_EQ(authority.decide(c.prefix, c.command, {c.window, c.origin, c.url}).allowed, c.allowed);
    }
}

TEST_F(AuthorityTest, RunTimeGrantsForARemoteOriginAndDenyWins) {
    // decide() reads the stored list on each call, so a capability added after set-up counts from
    // the next call on. The three refusals below change one thing each: the window, the page, and
    // the command.
    ASSERT_TRUE(authority.add_capability(
        Capability{"zephlin-app-window-0", {"main"}, false, {"http://127.0.0.1:3000/*"}, {"zephlin-desktop:allow-status"}}));
    EXPECT_TRUE(authority.decide("zephlin-desktop", "status", {"main", app_origin, app_url}).allowed);
    EXPECT_FALSE(authority.decide("zephlin-desktop", "status", {"status", app_origin, app_url}).allowed);
    EXPECT_FALSE(authority.decide("zephlin-desktop", "status", {"main", local, local_url}).allowed);
    EXPECT_FALSE(authority.decide("zephlin-desktop", "speech_start", {"main", app_origin, app_url}).allowed);

    // Matches the same window and page as the capability before it. decide() therefore meets the
    // allow first and the deny second, and must still refuse.
    ASSERT_TRUE(authority.add_capability(
        Capability{"deny", {"main"}, false, {"http://127.0.0.1:3000/*"}, {"zephlin-desktop:deny-status"}}));
    EXPECT_FALSE(authority.decide("zephlin-desktop", "status", {"main", app_origin, app_url}).allowed);
}

TEST_F(AuthorityTest, AGrantNamingAnUnknownPermissionAddsNothing) {
    // Each name fails a different check in add_capability(): an unknown permission of a known
    // plug-in, an unknown plug-in, and a name without a colon.
    for (std::string_view permission : {"zephlin-desktop:allow-fly", "nobody:allow-status", "allow-status"}) {
        SCOPED_TRACE(permission);
        // The valid grant stands first, so it has passed its check by the time the second one
        // fails. Port 4000 appears in no other capability, so an allowed call below could only
        // come from this one.
        auto added = authority.add_capability(
            Capability{"x", {"main"}, false, {"http://127.0.0.1:4000/*"},
                       {"zephlin-desktop:allow-status", std::string(permission)}});
        EXPECT_FALSE(added);
        // The valid grant beside it did not go in either.
        EXPECT_FALSE(authority.decide("zephlin-desktop", "status", {"main", "http://127.0.0.1:4000", "http://127.0.0.1:4000/"}).allowed);
    }
}

TEST_F(AuthorityTest, OpenerScopeTakesWebLinksOnly) {
    // Takes the scopes from a real decision, so the test also covers their way from the grant in
    // SetUp to check_url_scope().
    const auto decision = authority.decide("opener", "open_url", {"main", local, local_url});
    ASSERT_TRUE(decision.allowed);
    struct Case {
        std::string_view url;
        std::optional<std::string_view> opened;  // none: refused
    };
    const Case cases[] = {
        {"https://example.com/docs", "https://example.com/docs"},
        {"http://example.com", "http://example.com/"},
        {"HTTPS://EXAMPLE.COM/A", "https://example.com/A"},
        {"mailto:someone@example.com", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"zephlin://localhost/index.html", std::nullopt},
        {"//example.com/", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto checked = check_url_scope(c.url, decision.scopes);
        if (c.opened) {
            // The streamed part is evaluated only when the assertion fails, so error() is not
            // called on a result that holds a value.
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_EQ(*checked, *c.opened);
        } else {
            EXPECT_FALSE(checked);
        }
    }
    EXPECT_FALSE(check_url_scope("https://example.com/", {}));
    EXPECT_FALSE(check_url_scope("https://ads.example/", {UrlScope{{"https://*"}, {"https://ads.example/*"}}}));
}

TEST(AllowDenyPermissions, OnePairPerCommandInKebabCase) {
    const auto permissions = allow_deny_permissions({"speech_available", "stop"});
    // Stops the test on a wrong size, because the indexes below would otherwise run past the end.
    // Two commands give four entries, the allow of command i at 2i and its deny at 2i+1, so index
    // 3 is the deny of "stop".
    ASSERT_EQ(permissions.size(), 4u);
    EXPECT_EQ(permissions[0].identifier, "allow-speech-available");
    EXPECT_EQ(permissions[0].allow, std::vector<std::string>{"speech_available"});
    EXPECT_TRUE(permissions[0].deny.empty());
    EXPECT_EQ(permissions[1].identifier, "deny-speech-available");
    EXPECT_EQ(permissions[1].deny, std::vector<std::string>{"speech_available"});
    EXPECT_EQ(permissions[3].identifier, "deny-stop");
}

}  // namespace
}  // namespace zephlin::app
