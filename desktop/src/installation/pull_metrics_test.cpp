#include "installation/pull_metrics.h"

#include "platform/app/fake/fake_app.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zephlin::installation {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const MetricsClock::time_point t0 = MetricsClock::time_point() + 1000h;

TEST(TransferRate, SpansTheLastFiveSecondsAndNeedsHalfASecond) {
    std::deque<RateSample> samples;
    EXPECT_EQ(transfer_rate(samples, t0, 0), std::nullopt);
    EXPECT_EQ(transfer_rate(samples, t0 + 499ms, 400), std::nullopt);
    EXPECT_EQ(transfer_rate(samples, t0 + 500ms, 1000), 2000u);
    // 3 bytes over 2 s: 1.5 rounds away from zero.
    std::deque<RateSample> halves;
    transfer_rate(halves, t0, 0);
    EXPECT_EQ(transfer_rate(halves, t0 + 2s, 3), 2u);
    // A sample exactly 5 s old stays; one older goes.
    EXPECT_EQ(transfer_rate(samples, t0 + 5s, 10'000), 2000u);
    EXPECT_EQ(samples.front().at, t0);
    EXPECT_EQ(transfer_rate(samples, t0 + 5s + 1ns, 10'000), 2133u);  // 9600 bytes over 4.5 s
    EXPECT_EQ(samples.front().at, t0 + 499ms);
    // Fewer bytes than the oldest sample's (a restarted count) is no negative rate.
    std::deque<RateSample> falling;
    transfer_rate(falling, t0, 500);
    EXPECT_EQ(transfer_rate(falling, t0 + 1s, 100), 0u);
    // A clock reading before the oldest sample counts as no time at all.
    EXPECT_EQ(transfer_rate(falling, t0 - 1s, 900), std::nullopt);
}

TEST(TransferRate, FallsToZeroWithinTheWindowOnceBytesStopGrowing) {
    std::deque<RateSample> samples;
    auto now = t0;
    std::optional<std::uint64_t> rate;
    for (std::uint64_t bytes = 0; bytes <= 4'000'000; bytes += 1'000'000, now += 500ms) rate = transfer_rate(samples, now, bytes);
    EXPECT_EQ(rate, 2'000'000u);
    // The ticker's samples every 500 ms with the same count.
    for (int tick = 0; tick < 9; ++tick, now += 500ms) rate = transfer_rate(samples, now, 4'000'000);
    EXPECT_GT(*rate, 0u);
    rate = transfer_rate(samples, now, 4'000'000);
    EXPECT_EQ(rate, 0u);
    EXPECT_LE(samples.size(), 11u);
}

TEST(ImageDisplayName, KeepsTheLastPathPartWithoutTagOrDigest) {
    const std::pair<const char*, const char*> cases[] = {
        {"ghcr.example/quorvantis/zephlin-server:v0.3.2@sha256:0123456789abcdef0123456789abcdef", "Zephlin server"},
        {"ghcr.example/quorvantis/zephlin-worker:v0.3.2", "worker"},
        {"registry.example:5000/team/zephlin-agent-computer:1", "agent-computer"},
        {"127.0.0.1:5000/zephlin:latest", "Zephlin server"},
        {"server", "Zephlin server"},
        {"postgres:16-alpine", "postgres"},
        {"library/zephlin-:1", ""},
        {"a/b@sha256:00", "b"},
        {"", ""},
    };
    for (const auto& [reference, name] : cases) EXPECT_EQ(image_display_name(reference), name) << reference;
}

// A pull state of three images with a clock the test moves, and the events the window got.
class Metrics : public ::testing::Test {
protected:
    void SetUp() override {
        metrics.set_clock_for_testing([this] { return now; });
        state.phase.assign(names.size(), PullPhase::waiting);
        state.progress.assign(names.size(), ImageProgress{});
    }
    void compute() { compute_pull_metrics(state, names, metrics, *app); }
    std::vector<Json> downloads() const {
        std::vector<Json> out;
        for (const auto& event : app->emitted_events()) {
            EXPECT_EQ(event.event, "setup:progress");
            const auto step = Json::parse(event.payload_json);
            EXPECT_EQ(step["step"], "images");
            EXPECT_EQ(step["detail"], "Downloading local software.");
            EXPECT_EQ(step["running"], true);
            EXPECT_EQ(step.contains("downloadBytes"), step["downloads"]["bytes"] != 0) << step.dump();
            out.push_back(step["downloads"]);
        }
        return out;
    }

    std::vector<std::string> names = {"Zephlin server", "worker", "postgres"};
    MetricsClock::time_point now = t0;
    PullState state;
    PullMetrics metrics;
    std::shared_ptr<app::fake::FakeApp> app = app::fake::FakeApp::create();
};

TEST_F(Metrics, TheFirstEventShowsNothingDoneAndLaterOnesAreThrottled) {
    compute();
    ASSERT_EQ(downloads().size(), 1u);
    EXPECT_EQ(downloads()[0], Json::parse(R"({"done":0,"total":3,"bytes":0,"pulling":[]})"));

    state.phase = {PullPhase::pulling, PullPhase::waiting, PullPhase::pulling};
    state.progress[0] = {1000, 400};
    now += 100ms;
    compute();
    EXPECT_EQ(downloads().size(), 1u) << "100 ms after the last event, with done unchanged";

    state.progress[2] = {std::nullopt, 100};
    now += 150ms;
    compute();
    ASSERT_EQ(downloads().size(), 2u);
    // Pulling images in list order; a size only where one is known; a rate once samples span 0.5 s.
    EXPECT_EQ(downloads()[1], Json::parse(R"({"done":0,"total":3,"bytes":500,"pulling":[)"
                                          R"({"name":"Zephlin server","bytes":400,"size":1000},{"name":"postgres","bytes":100}]})"));

    // A finished image always gives an event, even 10 ms later.
    state.phase[0] = PullPhase::finished;
    state.done = 1;
    now += 10ms;
    compute();
    ASSERT_EQ(downloads().size(), 3u);
    EXPECT_EQ(downloads()[2]["done"], 1);

    now += 740ms;
    compute();
    ASSERT_EQ(downloads().size(), 4u);
    EXPECT_EQ(downloads()[3]["bytesPerSecond"], 500) << downloads()[3].dump();  // 500 bytes over 1 s
}

}  // namespace
}  // namespace zephlin::installation
