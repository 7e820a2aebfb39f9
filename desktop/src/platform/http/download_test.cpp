/*
 * Pins the retry, error text, redirect and user agent behaviour of the downloader with real
 * requests to a fake host. A test queues answers for a path, downloads from it, then checks both
 * the result and the requests the host recorded, since the request count is what reveals a retry.
 * The retry tests use short waits, except one that runs the real ones and compares arrival times.
 * The redirect rules are also checked as plain string functions without a host, which lets them
 * cover https addresses.
 */
#include "platform/http/download.h"

#include "testing/fake_intake.h"
#include "testing/fake_release_host.h"

#include <gtest/gtest.h>

namespace zephlin::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeReleaseHost;
using testing::HostAnswer;

// Short waits for the retry rules; one test below keeps the real ones.
const std::vector<std::chrono::milliseconds> quick_waits = {20ms, 60ms};

// An answer with no extra headers and no fourth field, which the tests of broken-off bodies set by
// hand.
HostAnswer status(int code, std::string body = "") { return HostAnswer{code, std::move(body), {}, std::nullopt}; }

TEST(DownloadBytes, ReturnsTheWholeBodyWithTheProgramsUserAgent) {
    FakeReleaseHost host;
    // The length is explicit because the literal holds a NUL: without it the string would end
    // after "zero". 4 + 1 + 4 + 1 + 5 = 15 bytes, so the test also shows that NUL and non-UTF-8
    // bytes arrive unchanged.
    const std::string body("zero\0byte\xFF tail", 15);
    host.serve_body("/file.bin", body);

    auto got = download_bytes(host.url("/file.bin"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, body);
    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("user-agent"), "zephlin-desktop");
}

TEST(DownloadBytes, RetriesOnlyWhatMayBeRetried) {
    struct Case {
        const char* name;
        std::vector<HostAnswer> answers;
        // How many requests the host must have seen, which equals the attempts made as no case
        // here follows a redirect.
        std::size_t requests;
        // An empty optional selects the failure checks below, so the 204 case has to say "" to
        // mean a successful download of nothing.
        std::optional<std::string> body;      // success
        std::string failure_after_url;        // failure: the text after the URL
    };
    // A list shorter than the attempts made relies on the host repeating its last answer: {503}
    // alone has to serve three requests. Final statuses expect one request and no " (3 attempts)"
    // suffix.
    const Case cases[] = {
        {"404 is final", {status(404)}, 1, std::nullopt, " answered 404 Not Found"},
        {"403 is final", {status(403)}, 1, std::nullopt, " answered 403 Forbidden"},
        {"a redirect without a location is an answer", {status(302)}, 1, std::nullopt, " answered 302 Found"},
        {"503 then 200 succeeds on attempt 2", {status(503), status(200, "ok")}, 2, "ok", ""},
        {"500 then 502 then 200", {status(500), status(502), status(200, "third")}, 3, "third", ""},
        {"503 three times", {status(503)}, 3, std::nullopt, " answered 503 Service Unavailable (3 attempts)"},
        {"429 is retried", {status(429)}, 3, std::nullopt, " answered 429 Too Many Requests (3 attempts)"},
        {"a 5xx without a reason phrase", {status(599)}, 3, std::nullopt, " answered 599 (3 attempts)"},
        {"an empty body is a body", {status(204)}, 1, "", ""},
    };
    for (const auto& c : cases) {
        // A new host for each case keeps the request count from including those of earlier cases.
        FakeReleaseHost host;
        host.serve("/x", c.answers);
        const auto url = host.url("/x");
        // Two waits mean three attempts, the same number as in `download_bytes`, so the expected
        // texts match the real ones.
        auto got = download_bytes_with_waits_for_testing(url, quick_waits);
        EXPECT_EQ(host.requests().size(), c.requests) << c.name;
        if (c.body) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, *c.body) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), url + c.failure_after_url) << c.name;
        }
    }
}

// Goes through `download_bytes` itself, so this test takes at least the real 1 s + 3 s.
TEST(DownloadBytes, WaitsOneThenThreeSecondsBetweenAttempts) {
    FakeReleaseHost host;
    host.serve("/busy", {status(503)});
    const auto url = host.url("/busy");

    auto got = download_bytes(url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), url + " answered 503 Service Unavailable (3 attempts)");
    const auto requests = host.requests_for("/busy");
    ASSERT_EQ(requests.size(), 3u);
    const auto first_gap = requests[1].at - requests[0].at;
    const auto second_gap = requests[2].at - requests[1].at;
    EXPECT_GE(first_gap, 1s);
    // The upper bound tells the two waits apart: with their order swapped the first gap would be 3
    // s or more and fail here. It leaves 2 s of slack for a slow machine.
    EXPECT_LT(first_gap, 3s);
    EXPECT_GE(second_gap, 3s);
}

TEST(DownloadBytes, NoAnswerIsRetriedAndNamed) {
    testing::ClosedLoopbackPort closed;
    const std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/release.tar.gz";
    auto got = download_bytes_with_waits_for_testing(url, quick_waits);
    ASSERT_FALSE(got);
    // Compares the whole text, so the wording of the cause is pinned along with the URL and the
    // attempt count.
    EXPECT_EQ(got.error(), "could not reach " + url + ": connection refused (3 attempts)");
}

TEST(DownloadBytes, ABodyThatBreaksOffIsRetried) {
    FakeReleaseHost host;
    // The body has 9 bytes while the fourth field says 4096, which makes the first answer a
    // broken-off one. The result must be exactly "whole": bytes kept from the first attempt would
    // show up in front of it.
    host.serve("/cut", {HostAnswer{200, "only part", {}, std::size_t{4096}}, status(200, "whole")});
    auto got = download_bytes_with_waits_for_testing(host.url("/cut"), quick_waits);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "whole");

    host.serve("/always-cut", {HostAnswer{200, "part", {}, std::size_t{4096}}});
    auto broken = download_bytes_with_waits_for_testing(host.url("/always-cut"), quick_waits);
    ASSERT_FALSE(broken);
    // The cause in the middle is left open; the test pins just the text before it and the attempt
    // count after it.
    EXPECT_TRUE(broken.error().starts_with("the download did not finish: ")) << broken.error();
    EXPECT_TRUE(broken.error().ends_with(" (3 attempts)")) << broken.error();
    EXPECT_EQ(host.requests_for("/always-cut").size(), 3u);
}

TEST(DownloadBytes, FollowsRedirectsOnTheSameScheme) {
    FakeReleaseHost host;
    // The first hop gives a bare path and the second an absolute URL, so both forms of Location
    // are followed over real requests.
    host.serve("/archive/v1.tar.gz", {HostAnswer{302, "moved", {{"Location", "/codeload/v1.tar.gz"}}, std::nullopt}});
    host.serve("/codeload/v1.tar.gz",
               {HostAnswer{307, "", {{"Location", host.url("/final/v1.tar.gz")}}, std::nullopt}});
    host.serve_body("/final/v1.tar.gz", "archive bytes");

    auto got = download_bytes(host.url("/archive/v1.tar.gz"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "archive bytes");
    // One request per hop: a redirect that was followed must not count as a failed attempt and
    // start the chain again.
    EXPECT_EQ(host.requests().size(), 3u);
}

TEST(DownloadBytes, RefusesAnAddressItCannotFetch) {
    // One text without a scheme and two URLs with schemes other than http and https. They must
    // fail while the download is being prepared, not as an unreachable host.
    for (const std::string url : {"not a url", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
        auto got = download_bytes(url);
        ASSERT_FALSE(got) << url;
        EXPECT_TRUE(got.error().starts_with("could not prepare the download: ")) << got.error();
    }
}

TEST(DownloadRedirects, ResolvesLocationsAndNeverLeavesHttps) {
    struct Case {
        const char* base;
        const char* location;
        const char* resolved;
        bool allowed;
    };
    const Case cases[] = {
        {"https://host.test/a/b/c.tar.gz", "https://cdn.test/x", "https://cdn.test/x", true},
        {"https://host.test/a/b/c.tar.gz", "//cdn.test/x", "https://cdn.test/x", true},
        {"https://host.test/a/b/c.tar.gz", "/other/y", "https://host.test/other/y", true},
        {"https://host.test/a/b/c.tar.gz?q=1", "d.tar.gz", "https://host.test/a/b/d.tar.gz", true},
        {"https://host.test", "file", "https://host.test/file", true},
        {"https://host.test:8443/a?x", "?y=2", "https://host.test:8443/a?y=2", true},
        {"https://host.test/a", "http://host.test/a", "http://host.test/a", false},
        {"https://host.test/a", "HTTP://host.test/a", "HTTP://host.test/a", false},
        {"https://host.test/a", "ftp://host.test/a", "ftp://host.test/a", false},
        {"http://127.0.0.1:9/a", "https://host.test/a", "https://host.test/a", true},
        {"http://127.0.0.1:9/a", "http://127.0.0.1:10/b", "http://127.0.0.1:10/b", true},
    };
    for (const auto& c : cases) {
        const auto resolved = resolve_redirect(c.base, c.location);
        ASSERT_TRUE(resolved) << c.base << " + " << c.location;
        EXPECT_EQ(*resolved, c.resolved) << c.base << " + " << c.location;
        EXPECT_EQ(redirect_allowed(c.base, *resolved), c.allowed) << c.base << " -> " << *resolved;
    }
    EXPECT_FALSE(resolve_redirect("no url", "/x"));
}

}  // namespace
}  // namespace zephlin::http
