/*
 * Checks the app's own update check from the bottom up: version order, one feed body, the fetch
 * over several addresses, the six-hour schedule, the checker loop and the rules for starting its
 * thread. Feed bodies are built as JSON text and handed straight to the parser or served by a fake
 * HTTP host on this machine, whose request counts show whether a check went out. Time comes from a
 * clock the tests move, so no test sleeps through an interval. Captured standard error serves as
 * the expected output where a failure has no other result.
 */
#include "self_update/app_update.h"
#include "self_update/update_feed.h"
#include "self_update/update_test_support.h"

#include "platform/app/fake/fake_app.h"

#include <gtest/gtest.h>

#include <deque>

namespace zephlin::self_update {
namespace {

using testing::FakeUpdateHost;
using testing::Served;

// A bad text marks the test failed but does not stop it: the fatal assertions need a void
// function, so a default version is returned in place of reading an empty result.
SemanticVersion version(std::string_view text) {
    auto parsed = parse_semantic_version(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(SemanticVersion{});
}

// The extra `notes` key is there in every built feed, so each case that finds a version also shows
// that unknown keys are tolerated.
std::string feed(std::string_view version_text, const nlohmann::json& platforms) {
    return nlohmann::json{{"version", version_text}, {"notes", "whatever"}, {"platforms", platforms}}.dump();
}

// Both parameters are JSON values rather than strings so that a case can pass the wrong type, as
// the "numeric url" row does with 7.
nlohmann::json entry(nlohmann::json url = "https://example.invalid/z.msi", nlohmann::json signature = "c2ln") {
    return {{"url", url}, {"signature", signature}};
}

TEST(SemanticVersions, ParseAndOrder) {
    // Pre-release and build metadata must survive the round trip, because the text form is what
    // other tests compare.
    EXPECT_EQ(version("1.2.3-rc.1+7").text(), "1.2.3-rc.1+7");
    // Each text breaks one rule: too few or too many parts, leading zeros (also in a numeric
    // pre-release part), an empty pre-release, a prefix, a letter. The last has twenty nines, more
    // than 64 bits can hold, and must fail rather than wrap.
    for (auto bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3", "1.2.x", "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
    // The offered version comes first, the running one second.
    EXPECT_TRUE(is_newer_release(version("0.4.0"), version("0.3.2")));
    // Stricter than the plain order: build metadata alone is no new release, although the
    // comparison below ranks 0.4.0 under 0.4.0+1.
    EXPECT_FALSE(is_newer_release(version("0.3.2+7"), version("0.3.2")));
    // A running pre-release is not offered its own final release, even though the final one ranks
    // higher.
    EXPECT_FALSE(is_newer_release(version("0.3.2"), version("0.3.2-rc.1")));
    EXPECT_TRUE(compare_versions(version("0.4.0-beta.1"), version("0.4.0")) < 0);
    // Numeric parts compare as numbers: 2 is below 11, while as text "11" would come first.
    EXPECT_TRUE(compare_versions(version("0.4.0-beta.2"), version("0.4.0-beta.11")) < 0);
    // A numeric pre-release part ranks below an alphabetic one.
    EXPECT_TRUE(compare_versions(version("0.4.0-1"), version("0.4.0-alpha")) < 0);
    EXPECT_TRUE(compare_versions(version("0.4.0"), version("0.4.0+1")) < 0);
    // Build metadata breaks ties only; the patch number has already decided here.
    EXPECT_TRUE(compare_versions(version("0.4.1"), version("0.4.0+9")) > 0);
}

TEST(UpdateFeed, OneBodyTable) {
    struct Case {
        std::string name;
        std::string body;
        std::optional<std::string> found;  // the version, or none for no update
        std::string failure;               // non-empty: the check fails with this text
    };
    // Three outcomes are kept apart: a version, a well-formed feed with nothing to offer, and a
    // failure. An unusable platform entry or a version that is not newer belongs to the second, a
    // body without the expected shape to the third.
    const std::vector<Case> cases = {
        {"v prefix and windows entry", feed("v0.4.0", {{"windows-x86_64", entry()}}), "0.4.0", ""},
        {"suffixed entry counts", feed("0.4.0", {{"windows-x86_64-nsis", entry()}}), "0.4.0", ""},
        {"glued suffix", feed("0.4.0", {{"windows-x86_64nsis", entry()}}), std::nullopt, ""},
        {"another processor", feed("0.4.0", {{"windows-aarch64", entry()}}), std::nullopt, ""},
        {"empty signature", feed("0.4.0", {{"windows-x86_64", entry("https://x/z.msi", "")}}), std::nullopt, ""},
        {"numeric url", feed("0.4.0", {{"windows-x86_64", entry(7)}}), std::nullopt, ""},
        {"pre-release", feed("0.4.0-beta.1", {{"windows-x86_64", entry()}}), std::nullopt, ""},
        {"equal", feed("0.3.2", {{"windows-x86_64", entry()}}), std::nullopt, ""},
        {"build metadata only", feed("0.3.2+7", {{"windows-x86_64", entry()}}), std::nullopt, ""},
        {"not JSON", "{", std::nullopt, "the feed is not JSON: "},
        {"not an object", "[1]", std::nullopt, "the feed names no version"},
        {"numeric version", R"({"version":4,"platforms":{}})", std::nullopt, "the feed names no version"},
        {"bad version", R"({"version":"vv\"1","platforms":{}})", std::nullopt, R"(the feed's version "vv\"1" is not a version: )"},
        {"no platforms", R"({"version":"0.4.0","platforms":[]})", std::nullopt, "the feed lists no platforms"},
    };
    for (const auto& c : cases) {
        // Every row runs as 0.3.2 on the plain Windows key. A suffix counts only after a hyphen,
        // so `-nsis` matches and a glued `nsis` does not.
        auto result = check_update_feed(c.body, version("0.3.2"), "windows-x86_64");
        if (!c.failure.empty()) {
            ASSERT_FALSE(result) << c.name;
            // Only the start is compared, since some failures end in a detail from the JSON or
            // version parser.
            EXPECT_TRUE(result.error().starts_with(c.failure)) << c.name << ": " << result.error();
            continue;
        }
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        // The outer result tells whether the check worked, the inner optional whether it found an
        // update. The text is the parsed version's, so a feed saying v0.4.0 yields 0.4.0.
        EXPECT_EQ(*result ? std::optional((*result)->text()) : std::nullopt, c.found) << c.name;
    }
}

TEST(UpdateFeed, EndpointsKeepOnlyUsableAddressesInOrder) {
    nlohmann::json settings = {{"endpoints", {"https://A.example/latest.json", 5, "http://b.example/x", "ftp://c.example/f",
                                              "file:///etc/passwd", "not a url", "https://d.example:443/y"}}};
    // Two of seven entries remain, in their parsed form: the host is in lower case and the default
    // port 443 is gone.
    EXPECT_EQ(update_endpoints(settings),
              (std::vector<std::string>{"https://a.example/latest.json", "https://d.example/y"}));
    // The flag admits the http entry, making three; the ftp and file entries stay out.
    settings["dangerousInsecureTransportProtocol"] = true;
    EXPECT_EQ(update_endpoints(settings).size(), 3u);
    // The flag must be the boolean true; the string "true" leaves http off.
    settings["dangerousInsecureTransportProtocol"] = "true";
    EXPECT_EQ(update_endpoints(settings).size(), 2u);
    // A single string instead of an array yields no endpoints, not a list of one.
    EXPECT_TRUE(update_endpoints(nlohmann::json{{"endpoints", "https://a.example/"}}).empty());
    EXPECT_EQ(update_platform_key(fs::HostSystem::windows), "windows-x86_64");
    EXPECT_EQ(update_platform_key(fs::HostSystem::linux), "linux-x86_64");
}

TEST(UpdateFeed, FetchOverLoopbackTable) {
    FakeUpdateHost host;
    const std::string good = feed("0.4.0", {{"windows-x86_64", entry()}});
    host.serve("/good", {200, good});
    host.serve("/broken", {500, "no"});
    host.serve("/teapot", {599, ""});
    host.serve("/missing-json", {200, "{"});
    // A feed padded to exactly the limit with blanks after the object, and one byte more.
    std::string at_limit = good + std::string(max_feed_bytes - good.size(), ' ');
    // Blanks after a JSON document are legal, so the padded feed still parses and size alone
    // separates this route from the next.
    host.serve("/at-limit", {200, at_limit});
    host.serve("/over-limit", {200, at_limit + " "});
    // HTTP chunked transfer announces no total length, so the limit must hold while the body is
    // being read.
    host.serve("/over-limit-chunked", {200, at_limit + " ", "", true});
    // The third field is the redirect's target. The fetches below allow insecure endpoints, yet a
    // redirect to http is still refused: the flag covers the listed addresses, not where they
    // lead.
    host.serve("/to-http", {302, "", host.url("/good")});
    host.serve("/to-https-loopback", {302, "", "https://127.0.0.1:1/good"});
    const auto running = version("0.3.2");
    struct Case {
        std::vector<std::string> paths;
        std::optional<std::string> found;
        std::string failure;
    };
    // Addresses are tried in order and the first readable feed wins, so a broken one after a good
    // one does no harm. If all fail, the error is that of the last: broken then teapot reports
    // 599, the reverse reports 500.
    const std::vector<Case> cases = {
        {{"/good"}, "0.4.0", ""},
        {{"/broken", "/good"}, "0.4.0", ""},
        {{"/at-limit"}, "0.4.0", ""},
        {{"/over-limit"}, std::nullopt, host.url("/over-limit") + ": the feed is larger than any feed"},
        {{"/over-limit-chunked"}, std::nullopt, host.url("/over-limit-chunked") + ": the feed is larger than any feed"},
        {{"/good", "/broken"}, "0.4.0", ""},
        {{"/broken", "/teapot"}, std::nullopt, host.url("/teapot") + ": answered 599 <unknown status code>"},
        {{"/teapot", "/broken"}, std::nullopt, host.url("/broken") + ": answered 500 Internal Server Error"},
        {{"/nowhere"}, std::nullopt, host.url("/nowhere") + ": answered 404 Not Found"},
        {{"/missing-json"}, std::nullopt, host.url("/missing-json") + ": the feed is not JSON: "},
        {{"/to-http"}, std::nullopt, host.url("/to-http") + ": redirected to " + host.url("/good") + ", which is not https"},
        {{"/to-https-loopback"}, std::nullopt, host.url("/to-https-loopback") + ": redirected to https://127.0.0.1:1/good on the loopback interface"},
        {{}, std::nullopt, "no feed address"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> endpoints;
        for (const auto& path : c.paths) endpoints.push_back(host.url(path));
        auto result = fetch_update_feed(endpoints, running, "windows-x86_64", true);
        // The empty row has no first path, and calling `front` on an empty vector is undefined.
        const std::string name = c.paths.empty() ? "none" : c.paths.front();
        if (!c.failure.empty()) {
            ASSERT_FALSE(result) << name;
            EXPECT_TRUE(result.error().starts_with(c.failure)) << name << ": " << result.error();
            continue;
        }
        ASSERT_TRUE(result) << name << ": " << result.error();
        EXPECT_EQ(*result ? std::optional((*result)->text()) : std::nullopt, c.found) << name;
    }
    EXPECT_EQ(host.accept_header("/good"), "application/json");
    // Without the insecure flag an http address is never requested.
    const int before = host.total_requests();
    EXPECT_FALSE(fetch_update_feed({host.url("/good")}, running, "windows-x86_64", false));
    // The failed result alone could come from a request that went wrong; the unchanged count shows
    // that none was sent.
    EXPECT_EQ(host.total_requests(), before);
}

// A redirect to this machine is refused whatever spelling names it; the client hands every
// Location on in its parsed form, so each row is sent through a real redirect.
TEST(UpdateFeed, RedirectsToThisMachineAreRefusedInEverySpelling) {
    FakeUpdateHost host;
    const std::vector<std::string> targets = {
        "https://127.0.0.2:1/good",        "https://127.1:1/good",           "https://2130706433:1/good",
        "https://0x7f.1:1/good",           "https://0177.0.0.1:1/good",      "https://[::1]:1/good",
        "https://0.0.0.0:1/good",          "https://0:1/good",               "https://[::]:1/good",
        "https://[::ffff:127.0.0.1]:1/good", "https://[::ffff:7f00:1]:1/good", "https://[::ffff:0.0.0.0]:1/good",
        "https://[0:0:0:0:0:ffff:127.9.9.9]:1/good", "https://[::127.0.0.1]:1/good",
        "https://[::ffff:0:127.0.0.1]:1/good", "https://[0::1]:1/good",   "https://LOCALHOST:1/good",
        "https://localhost.:1/good",       "https://a.localhost:1/good",
    };
    for (std::size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(targets[i]);
        // One route per target, so that each row follows its own redirect.
        const std::string path = "/to-" + std::to_string(i);
        host.serve(path, {302, "", targets[i]});
        auto result = fetch_update_feed({host.url(path)}, version("0.3.2"), "windows-x86_64", true);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(host.url(path) + ": redirected to ")) << result.error();
        // Start and end are checked separately because the address between them is in parsed form
        // and may not match the row's spelling.
        EXPECT_TRUE(result.error().ends_with(" on the loopback interface")) << result.error();
    }
    // Hosts elsewhere stay allowed (not requested here: nothing off this machine is reachable).
    for (const char* elsewhere : {"10.0.0.1", "128.0.0.1", "1.0.0.127", "::2", "[::ffff:10.0.0.1]", "fe80::1",
                                  "2001:db8::127.0.0.1", "example.com", "localhost.example.com", "mylocalhost"}) {
        EXPECT_FALSE(is_local_update_host(elsewhere)) << elsewhere;
    }
}

TEST(UpdateSchedule, DueRules) {
    using namespace std::chrono;
    const system_clock::time_point t{seconds(1'000'000)};
    CheckSchedule schedule;
    // A schedule that has never checked is due. Asking is not a pure query: a yes also records the
    // time as the last check.
    EXPECT_TRUE(update_is_due(schedule, t));
    EXPECT_EQ(schedule.last_check, t);
    // One nanosecond short of 21,600 s, which is six hours, is not yet due.
    EXPECT_FALSE(update_is_due(schedule, t + seconds(21'599) + nanoseconds(999'999'999)));
    // A no leaves the record alone; otherwise frequent wake-ups would keep pushing the next check
    // away.
    EXPECT_EQ(schedule.last_check, t);
    EXPECT_TRUE(update_is_due(schedule, t + seconds(21'600)));
    // The clock went back: due at once.
    EXPECT_TRUE(update_is_due(schedule, t));
    // The backward check moved the record back to `t`. Had it stayed at t + 21,600 s, this time
    // would also lie before it and be due again.
    EXPECT_FALSE(update_is_due(schedule, t + seconds(300)));
}

TEST(UpdateSchedule, RecordKeepsAFoundVersionThroughFailures) {
    state::AppUpdateState state;
    record_check_result(state, CheckOutcome(std::optional(version("0.4.0"))));
    EXPECT_EQ(available_update(state), "0.4.0");
    // A failed check says nothing about releases, so the known version stays.
    record_check_result(state, CheckOutcome(std::unexpected(std::string("down"))));
    EXPECT_EQ(available_update(state), "0.4.0");
    // A check that worked and found nothing clears it.
    record_check_result(state, CheckOutcome(std::optional<SemanticVersion>()));
    EXPECT_EQ(available_update(state), std::nullopt);
}

// The checker thread's loop on a clock the test moves: the thread body runs on this thread.
struct TestClock {
    std::chrono::system_clock::time_point now{std::chrono::seconds(5'000'000)};
    std::deque<std::chrono::seconds> steps;  // added to `now` at each wake-up; empty ends the loop
    // Both functions hold a pointer to this object, so it must outlive the loop and stay in place
    // while the loop runs.
    CheckerClock clock() {
        return {[this] { return now; },
                [this](std::chrono::seconds slept) {
                    EXPECT_EQ(slept, checker_wake_interval);
                    // Returning false is what ends the checker's loop; without it the call would
                    // not return to the test.
                    if (steps.empty()) return false;
                    now += steps.front();
                    steps.pop_front();
                    return true;
                }};
    }
};

TEST(UpdateChecker, FailedCheckWaitsTheWholeIntervalAndABackwardClockChecksAtOnce) {
    FakeUpdateHost host;
    host.serve("/feed", {500, ""});
    // The last value allows http, which the fake host speaks.
    CheckerInputs inputs{version("0.3.2"), {host.url("/feed")}, "windows-x86_64", true};
    state::AppUpdateState state;
    TestClock clock;
    // 71 wake-ups of 300 s: 21,300 s, all before T + 21,600 s; then one more reaches it.
    for (int i = 0; i < 71; ++i) clock.steps.push_back(std::chrono::seconds(300));
    ::testing::internal::CaptureStderr();
    check_for_app_update(state, inputs, clock.clock());
    // The one request is the check at the start. A failure still counts as a check for the
    // schedule, so none of the 71 wake-ups retries it.
    EXPECT_EQ(host.requests("/feed"), 1);
    clock.steps = {std::chrono::seconds(300)};
    check_for_app_update(state, inputs, clock.clock());  // a fresh schedule checks at once
    // One more from the second run's start; its single wake-up, 300 s later, is not due.
    EXPECT_EQ(host.requests("/feed"), 2);
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[app update] could not read the update feed: " + host.url("/feed") +
                       ": answered 500 Internal Server Error\n"),
              std::string::npos)
        << err;

    // Due after exactly the interval, and after a clock set back by an hour.
    host.serve("/feed", {200, feed("0.4.0", {{"windows-x86_64", entry()}})});
    TestClock later;
    for (int i = 0; i < 72; ++i) later.steps.push_back(std::chrono::seconds(300));
    later.steps.push_back(-std::chrono::hours(1));
    const int before = host.requests("/feed");
    check_for_app_update(state, inputs, later.clock());
    // One at the start, one at the 72nd wake-up (72 * 300 = 21,600 s), one when the clock drops by
    // an hour.
    EXPECT_EQ(host.requests("/feed") - before, 3);
    EXPECT_EQ(available_update(state), "0.4.0");
}

TEST(UpdateChecker, StartRules) {
    FakeUpdateHost host;
    // The feed is keyed for the system this test was built on, because the starter below is given
    // no platform key.
    host.serve("/feed", {200, feed("0.4.0", {{update_platform_key(fs::build_host_system()), entry()}})});
    auto manifest = manifest::build_app_manifest();
    ASSERT_TRUE(manifest);
    auto app = app::fake::FakeApp::create();
    // The shell state must be registered first; the found version is read back from it at the end.
    ASSERT_TRUE(state::register_shell(*app));
    int started = 0;
    // Counts the start and drops the thread body, so the table tests the decision to start without
    // running a check.
    ThreadStarter starter = [&](std::string name, std::function<void()>) -> std::expected<void, std::string> {
        EXPECT_EQ(name, "zephlin-app-update");
        ++started;
        return {};
    };
    struct Case {
        std::string version;
        nlohmann::json plugins;
        int starts;
        std::string err;
    };
    const nlohmann::json usable = {{"updater", {{"endpoints", {host.url("/feed")}}, {"dangerousInsecureTransportProtocol", true}}}};
    // No thread starts for a pre-release build, which says so, or when no usable endpoint remains,
    // which stays silent: no updater settings, null settings, endpoints that are not an array, or
    // an http address without the flag.
    const std::vector<Case> cases = {
        {"0.3.2-rc.1", usable, 0, "[app update] 0.3.2-rc.1 is a pinned build; no update check\n"},
        {"0.3.2", nlohmann::json::object(), 0, ""},
        {"0.3.2", {{"updater", nullptr}}, 0, ""},
        {"0.3.2", {{"updater", {{"endpoints", "https://a.example/"}}}}, 0, ""},
        {"0.3.2", {{"updater", {{"endpoints", {host.url("/feed")}}}}}, 0, ""},
        {"0.3.2", usable, 1, ""},
    };
    for (const auto& c : cases) {
        started = 0;
        manifest->version = c.version;
        manifest->plugins = c.plugins;
        ::testing::internal::CaptureStderr();
        start_update_checker(*app, *manifest, starter);
        // Compared in full, so the silent rows must print nothing at all.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.version << c.plugins.dump();
        EXPECT_EQ(started, c.starts) << c.plugins.dump();
    }
    EXPECT_EQ(host.requests("/feed"), 0);
    ThreadStarter refusing = [](std::string, std::function<void()>) -> std::expected<void, std::string> {
        return std::unexpected(std::string("Resource temporarily unavailable"));
    };
    ::testing::internal::CaptureStderr();
    // The manifest still holds the table's last row, the one that starts, so this call gets as far
    // as the refusing starter.
    start_update_checker(*app, *manifest, refusing);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[app update] could not start checking for updates: Resource temporarily unavailable\n");

    // A started thread checks at once and keeps the version in the shell.
    TestClock clock;
    std::thread thread;
    // The clock has no steps, so the body checks once, its first wait returns false and the thread
    // ends by itself.
    ThreadStarter real = [&](std::string, std::function<void()> body) -> std::expected<void, std::string> {
        thread = std::thread(std::move(body));
        return {};
    };
    start_update_checker(*app, *manifest, real, clock.clock());
    // Joining before the read ensures the version has been stored, and keeps the thread from
    // outliving the clock it points to.
    thread.join();
    EXPECT_EQ(available_update(state::shell_state(*app).app_update), "0.4.0");
}

}  // namespace
}  // namespace zephlin::self_update
