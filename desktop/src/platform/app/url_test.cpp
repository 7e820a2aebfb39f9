#include "platform/app/url.h"

#include <gtest/gtest.h>

namespace zephlin::app {
namespace {

TEST(Url, ParsesAndNormalizesAsThePageSeesIt) {
    struct Case {
        std::string_view input;
        std::string_view serialized;
        std::string_view origin;
    };
    const Case cases[] = {
        {"zephlin://localhost/index.html", "zephlin://localhost/index.html", "zephlin://localhost"},
        {"zephlin://localhost", "zephlin://localhost/", "zephlin://localhost"},
        {"HTTP://LocalHost:80/a/../b/./c?q=1#frag", "http://localhost/b/c?q=1#frag", "http://localhost"},
        {"http://127.0.0.1:3000", "http://127.0.0.1:3000/", "http://127.0.0.1:3000"},
        {"http://127.1:3000/x", "http://127.0.0.1:3000/x", "http://127.0.0.1:3000"},
        {"http://0x7f.1/", "http://127.0.0.1/", "http://127.0.0.1"},
        {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/", "http://[::1]:8080"},
        {"https://[2001:db8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/", "https://[2001:db8::1:0:0:1]"},
        {"https://example.com:443/", "https://example.com/", "https://example.com"},
        {"https:\\\\example.com\\a", "https://example.com/a", "https://example.com"},
        {"  https://example.com/\t\n  ", "https://example.com/", "https://example.com"},
        {"http://user:pw@evil.example/", "http://user:pw@evil.example/", "http://evil.example"},
        {"http://127.0.0.1:3000@evil.example/", "http://127.0.0.1:3000@evil.example/", "http://evil.example"},
        {"mailto:someone@example.com", "mailto:someone@example.com", "null"},
        {"about:blank", "about:blank", "null"},
        {"file:///etc/passwd", "file:///etc/passwd", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->serialize(), c.serialized);
        EXPECT_EQ(url->origin(), c.origin);
        // Serializing is a fixed point: parsing the output gives the same URL.
        auto again = Url::parse(url->serialize());
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *url);
    }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
    for (std::string_view input : {"", "index.html", "/index.html", "://x", "1http://x", "http://", "http://a b/",
                                   "http://host:99999/", "http://host:12a/", "http://[::1/", "http://[1:2:3]/",
                                   "http://256.0.0.1/", "http://1.2.3.4.5/"}) {
        EXPECT_FALSE(Url::parse(input)) << input;
    }
}

TEST(Url, PortsAndChangedParts) {
    auto url = Url::parse("http://127.0.0.1:3000/app?x=1#top");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->port(), 3000);
    EXPECT_EQ(url->host(), "127.0.0.1");
    url->set_path("settings/this-computer");
    url->set_fragment("status");
    EXPECT_EQ(url->serialize(), "http://127.0.0.1:3000/settings/this-computer?x=1#status");
    url->set_fragment(std::nullopt);
    url->set_query(std::nullopt);
    EXPECT_EQ(url->serialize(), "http://127.0.0.1:3000/settings/this-computer");

    auto https = Url::parse("https://example.com/");
    ASSERT_TRUE(https);
    EXPECT_EQ(https->port(), std::nullopt);
    EXPECT_EQ(https->port_or_known_default(), 443);
    EXPECT_EQ(Url::parse("zephlin://localhost/")->port_or_known_default(), std::nullopt);
}

TEST(GlobMatch, StarMatchesAnyRunAndTheRestIsLiteral) {
    struct Case {
        std::string_view pattern, text;
        bool match;
    };
    const Case cases[] = {
        {"main", "main", true},          {"main", "main2", false},
        {"*", "", true},                 {"*", "anything/at/all", true},
        {"https://*", "https://example.com/a", true},
        {"https://*", "http://example.com/", false},
        {"https://*", "https:example", false},
        {"http://127.0.0.1:3000/*", "http://127.0.0.1:3000/", true},
        {"http://127.0.0.1:3000/*", "http://127.0.0.1:30001/", false},
        {"http://127.0.0.1:3000/*", "http://127.0.0.1:3000@evil.example/", false},
        {"a*b*c", "aXXbYYc", true},      {"a*b*c", "aXXbYY", false},
        {"?", "x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace zephlin::app
