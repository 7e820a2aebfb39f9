/*
 * Checks how a URL is split, which hosts count as loopback and which proxy a request ends up with.
 * The `choose_proxy` tests are tables: a row holds the settings, a URL and the expected proxy, and
 * a loop runs the rows and prints the row's name on a mismatch. Environment and system settings
 * are passed in as plain values, so neither the real environment nor the registry affects the
 * result. One table varies the environment with no system settings, the other varies the system
 * settings with an empty environment, and the last checks combine both.
 */
#include "platform/http/proxy.h"

#include "platform/http/url.h"

#include <gtest/gtest.h>

#include <map>

namespace zephlin::http {
namespace {

// Turns a map into an environment lookup. The closure owns the map, so the lookup stays usable
// after this returns. Names match exactly, case included, so `http_proxy` and `HTTP_PROXY` can
// hold different values at once.
fs::EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        // The map's default ordering compares only `std::string` keys, so the view has to be
        // converted first.
        auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        // A variable set to "" comes back as an empty string, not as none; treating it as unset is
        // left to `choose_proxy`, which the "empty lower case is unset" row relies on.
        return it->second;
    };
}

TEST(ParseUrl, GivesSchemeHostAndPort) {
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. No port is given here, so 80 comes from the scheme.
    EXPECT_EQ(parse_url("http://Example.COM/x"), (UrlParts{"http", "example.com", 80}));
    EXPECT_EQ(parse_url("HTTPS://example.com:8443/"), (UrlParts{"https", "example.com", 8443}));
    EXPECT_EQ(parse_url("http://[::1]:9/"), (UrlParts{"http", "::1", 9}));
    EXPECT_EQ(parse_url("not a url"), std::nullopt);
    EXPECT_EQ(parse_url("/relative/path"), std::nullopt);
}

TEST(IsLoopbackHost, KnowsEveryFormOfThisMachine) {
    for (std::string_view host : {"localhost", "LOCALHOST", "localhost.", "app.localhost", "127.0.0.1", "127.255.3.4",
                                  "::1", "[::1]", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(is_loopback_host(host)) << host;
    }
    // Near misses that a plain prefix or suffix comparison would let through: `notlocalhost` ends
    // in `localhost` without a dot before it, and `127.0.0.1.example.com` starts like an address
    // but is a name.
    for (std::string_view host : {"example.com", "localhost.example.com", "notlocalhost", "128.0.0.1", "10.0.0.1",
                                  "127.0.0.1.example.com", "::2", "::ffff:10.0.0.1", "", "1270.0.0.1"}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
}

TEST(ChooseProxy, ReadsTheEnvironmentInEitherCaseAndHonoursNoProxy) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string url;
        // None means a direct connection.
        std::optional<std::string> proxy;
    };
    // The proxy expected to win. Rows with a competing setting give it another address, so picking
    // the wrong variable shows up as a different string.
    const std::string p = "http://proxy:3128";
    const Case cases[] = {
        {"lower-case http", {{"http_proxy", p}}, "http://example.com/", p},
        {"upper-case http", {{"HTTP_PROXY", p}}, "http://example.com/", p},
        {"lower case wins", {{"http_proxy", p}, {"HTTP_PROXY", "http://other:1"}}, "http://example.com/", p},
        {"empty lower case is unset", {{"http_proxy", ""}, {"HTTP_PROXY", p}}, "http://example.com/", p},
        {"https has its own", {{"http_proxy", "http://plain:1"}, {"HTTPS_PROXY", p}}, "https://example.com/", p},
        {"http proxy is not for https", {{"http_proxy", p}}, "https://example.com/", std::nullopt},
        {"all_proxy as fallback", {{"all_proxy", p}}, "https://example.com/", p},
        {"ALL_PROXY as fallback", {{"ALL_PROXY", p}}, "http://example.com/", p},
        {"scheme proxy before all_proxy", {{"all_proxy", "http://all:1"}, {"http_proxy", p}}, "http://example.com/", p},
        {"nothing set", {}, "http://example.com/", std::nullopt},
        {"no_proxy exact", {{"http_proxy", p}, {"no_proxy", "example.com"}}, "http://example.com/", std::nullopt},
        {"NO_PROXY suffix", {{"http_proxy", p}, {"NO_PROXY", "other.org, example.com"}}, "http://a.example.com/",
         std::nullopt},
        {"leading dot suffix", {{"http_proxy", p}, {"no_proxy", ".example.com"}}, "http://a.b.example.com/",
         std::nullopt},
        {"suffix needs a dot boundary", {{"http_proxy", p}, {"no_proxy", "example.com"}}, "http://badexample.com/", p},
        {"no_proxy star", {{"https_proxy", p}, {"no_proxy", "*"}}, "https://anything.net/", std::nullopt},
        {"no_proxy case-insensitive", {{"http_proxy", p}, {"no_proxy", "EXAMPLE.com"}}, "http://Example.COM/",
         std::nullopt},
        {"no_proxy port matches", {{"http_proxy", p}, {"no_proxy", "example.com:8080"}}, "http://example.com:8080/",
         std::nullopt},
        {"no_proxy port differs", {{"http_proxy", p}, {"no_proxy", "example.com:8080"}}, "http://example.com/", p},
        {"no_proxy address", {{"http_proxy", p}, {"no_proxy", "10.1.2.3"}}, "http://10.1.2.3/", std::nullopt},
        {"address is no suffix", {{"http_proxy", p}, {"no_proxy", "2.3"}}, "http://10.1.2.3/", p},
        {"no_proxy range", {{"http_proxy", p}, {"no_proxy", "10.0.0.0/8"}}, "http://10.200.3.4/", std::nullopt},
        {"outside the range", {{"http_proxy", p}, {"no_proxy", "10.0.0.0/8"}}, "http://11.0.0.1/", p},
        {"no_proxy ipv6", {{"http_proxy", p}, {"no_proxy", "[fd00::1]"}}, "http://[fd00::1]/", std::nullopt},
        // Loopback is never proxied, whatever the environment says.
        {"loopback address", {{"http_proxy", p}, {"all_proxy", p}}, "http://127.0.0.1:9/", std::nullopt},
        {"loopback name", {{"HTTP_PROXY", p}}, "http://localhost:9/", std::nullopt},
        {"loopback ipv6", {{"https_proxy", p}}, "https://[::1]:9/", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_proxy(c.url, env_of(c.env), std::nullopt), c.proxy) << c.name;
    }
}

TEST(ChooseProxy, FallsBackToTheSystemSettings) {
    struct Case {
        const char* name;
        SystemProxySettings system;
        std::string url;
        std::optional<std::string> proxy;
    };
    const Case cases[] = {
        {"one server for all", {true, "proxy.corp:8080", ""}, "https://example.com/", "http://proxy.corp:8080"},
        {"disabled", {false, "proxy.corp:8080", ""}, "http://example.com/", std::nullopt},
        {"per scheme http", {true, "http=h:1;https=s:2", ""}, "http://example.com/", "http://h:1"},
        {"per scheme https", {true, "http=h:1; https=s:2", ""}, "https://example.com/", "http://s:2"},
        {"scheme missing, socks instead", {true, "http=h:1;socks=k:3", ""}, "https://example.com/", "socks4://k:3"},
        {"scheme missing, nothing", {true, "http=h:1", ""}, "https://example.com/", std::nullopt},
        {"explicit scheme kept", {true, "https://secure-proxy:443", ""}, "http://example.com/", "https://secure-proxy:443"},
        {"empty server", {true, "", ""}, "http://example.com/", std::nullopt},
        {"bypass <local>", {true, "p:1", "<local>"}, "http://intranet/", std::nullopt},
        {"<local> is not dotted names", {true, "p:1", "<local>"}, "http://intranet.corp/", "http://p:1"},
        {"bypass wildcard", {true, "p:1", "*.corp.example;<local>"}, "http://wiki.corp.example/", std::nullopt},
        {"bypass wildcard case", {true, "p:1", "*.CORP.example"}, "http://Wiki.corp.example/", std::nullopt},
        {"bypass address pattern", {true, "p:1", "10.*"}, "http://10.9.8.7/", std::nullopt},
        {"bypass does not match", {true, "p:1", "*.corp.example"}, "http://corp.example.org/", "http://p:1"},
        {"loopback never", {true, "p:1", ""}, "http://127.0.0.1:5/", std::nullopt},
    };
    for (const auto& c : cases) {
        // With an empty environment, only the row's system settings can supply a proxy or a
        // bypass.
        EXPECT_EQ(choose_proxy(c.url, env_of({}), c.system), c.proxy) << c.name;
    }

    // The environment comes first, and no_proxy bypasses the system proxy too.
    const SystemProxySettings system{true, "system:1", ""};
    EXPECT_EQ(choose_proxy("http://example.com/", env_of({{"http_proxy", "http://env:2"}}), system), "http://env:2");
    EXPECT_EQ(choose_proxy("http://example.com/", env_of({{"no_proxy", "example.com"}}), system), std::nullopt);
}

}  // namespace
}  // namespace zephlin::http
