/*
 * Runs deliveries against a fake intake on a real store in a temporary folder. The tests script or
 * hold back the intake's answers, then compare three things: the requests that arrived, the queue
 * as saved on disk and the captured log lines. Events carry distinct durations where their order
 * matters. The last tests overlap a background delivery with a second caller to show how the
 * delivery lock divides the work.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "telemetry/telemetry.h"
#include "telemetry/test_helpers.h"
#include "testing/fake_intake.h"
#include "testing/temp_home.h"

namespace zephlin::telemetry {
namespace {

using namespace std::chrono_literals;
using test::env_of;
using test::LogCapture;
using test::sample_context;
using zephlin::testing::ClosedLoopbackPort;
using zephlin::testing::FakeIntake;
using zephlin::testing::RecordedRequest;
using zephlin::testing::read_file;
using zephlin::testing::TempDir;

// A store posting to `endpoint`, with its lines captured.
struct DeliveryFixture {
    // Declared before the store, so the folder is removed only after the fixture has let go of the
    // store.
    TempDir dir;
    LogCapture log;
    std::shared_ptr<TelemetryStore> store;

    // A store that fails to open leaves the pointer null after a failed expectation, which is why
    // the destructor tests it.
    explicit DeliveryFixture(std::optional<std::string> endpoint) {
        auto opened = open_telemetry_store(dir / "telemetry", sample_context(),
                                           TelemetryConfig{.endpoint = std::move(endpoint)},
                                           StoreHooks{.env = env_of({}), .log = log.sink()});
        EXPECT_TRUE(opened.has_value()) << opened.error().text();
        if (opened) store = *opened;
    }
    ~DeliveryFixture() {
        if (store) {
            // Background threads hold their own reference to the store and write into the folder,
            // so they must be done before the members go away.
            EXPECT_TRUE(store->wait_for_delivery_threads_for_testing(10s));
        }
    }

    // The ASSERT leaves only this helper; the test that called it goes on with its failure noted.
    void record(const EventData& data) { ASSERT_TRUE(enqueue_setup_event(*store, data)); }
    std::string file() const { return read_file(store->state_path()); }
    std::vector<Event> queue() const {
        // Read back from the file and not from memory, so the queue checks prove what a restart
        // would find.
        auto state = read_persisted_state(file());
        EXPECT_TRUE(state.has_value());
        return state ? state->queue : std::vector<Event>{};
    }
};

std::uint64_t duration_of(const RecordedRequest& request) {
    return nlohmann::json::parse(request.body)["properties"]["duration_ms"].get<std::uint64_t>();
}

TEST(TelemetryDelivery, TenQueuedEventsGoOutOldestFirstInOneRun) {
    FakeIntake intake;
    DeliveryFixture f(intake.url());
    // The index doubles as the duration, which lets the requests be told apart and their order
    // checked below.
    for (std::uint64_t i = 0; i < 10; ++i) f.record(ImagePull{Outcome::Success, i, i * 100});

    ASSERT_TRUE(deliver_telemetry(*f.store, 0s));
    const auto requests = intake.requests();
    ASSERT_EQ(requests.size(), 10u);
    for (std::uint64_t i = 0; i < 10; ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].path, "/ingest");
        EXPECT_EQ(duration_of(requests[i]), i);
    }
    EXPECT_TRUE(f.queue().empty());
    // Successful deliveries write no log line.
    EXPECT_TRUE(f.log.lines().empty());
}

TEST(TelemetryDelivery, ErrorStatusesAndRedirectsKeepTheEventFirst) {
    FakeIntake intake;
    // Only the first two answers are scripted; the requests after them are accepted, as the last
    // run shows.
    intake.script({500, 301});
    DeliveryFixture f(intake.url());
    f.record(StepViewed{Step::Account});
    f.record(StepViewed{Step::Model});
    const std::string before = f.file();

    for (std::size_t run = 1; run <= 2; ++run) {
        ASSERT_TRUE(deliver_telemetry(*f.store, 0s));
        // One request for each run although two events wait: the first bad answer ends the run
        // instead of moving on to the second event.
        ASSERT_EQ(intake.request_count(), run);
        // Compared as whole text, so even a rewrite of the state with other content would show.
        EXPECT_EQ(f.file(), before);
    }
    // The redirect was not followed: both requests came to the intake, for the same first event.
    const auto requests = intake.requests();
    EXPECT_EQ(requests[0].body, requests[1].body);
    EXPECT_EQ(requests[1].path, "/ingest");
    EXPECT_TRUE(f.log.lines().empty());

    ASSERT_TRUE(deliver_telemetry(*f.store, 0s));
    // The third run sends both events, 2 + 2 = 4 requests, and empties the queue.
    EXPECT_EQ(intake.request_count(), 4u);
    EXPECT_TRUE(f.queue().empty());
}

TEST(TelemetryDelivery, MalformedRefusalsDropTheEventOtherAnswersKeepIt) {
    struct Case {
        int status;
        bool dropped;
    };
    // Only the three statuses that refuse the body itself drop the event. 404 and 429 are also
    // client errors, but they keep it, as does the redirect.
    for (const auto& c : std::vector<Case>{{400, true}, {413, true}, {422, true}, {404, false}, {429, false},
                                           {503, false}, {307, false}}) {
        SCOPED_TRACE(c.status);
        FakeIntake intake;
        intake.script({c.status});
        DeliveryFixture f(intake.url());
        f.record(ImagePull{Outcome::Failure, 1, std::nullopt});
        f.record(ImagePull{Outcome::Success, 2, std::nullopt});

        ASSERT_TRUE(deliver_telemetry(*f.store, 0s));
        const auto requests = intake.requests();
        if (c.dropped) {
            // Dropped with one line, and the next event went out in the same run.
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(duration_of(requests[1]), 2u);
            EXPECT_TRUE(f.queue().empty());
            // Exactly one line for the dropped event, and none for the one accepted after it.
            EXPECT_EQ(f.log.lines(), std::vector<std::string>{std::string(refused_event_line)});
        } else {
            ASSERT_EQ(requests.size(), 1u);
            ASSERT_EQ(f.queue().size(), 2u);
            // The event with duration 1 is still in front, so the next run tries the same event
            // again.
            EXPECT_EQ(std::get<ImagePull>(f.queue().front().data).duration_ms, 1u);
            EXPECT_TRUE(f.log.lines().empty());
        }
    }
}

TEST(TelemetryDelivery, NoIntakeListeningDefersAndLeavesTheQueue) {
    ClosedLoopbackPort closed;
    DeliveryFixture f(closed.url());
    f.record(SetupFailed{Step::Install, SetupErrorClass::EngineInstallFailed});
    // Kept to show that neither the direct call nor the thread changes the saved state.
    const std::string before = f.file();

    auto delivered = deliver_telemetry(*f.store, 0s);
    // A request that gets no answer is an error, unlike an error status, after which the delivery
    // returns success.
    ASSERT_FALSE(delivered.has_value());
    EXPECT_EQ(delivered.error().kind, TelemetryErrorKind::Http);

    // The thread says so in its one line.
    ASSERT_TRUE(start_telemetry_thread(f.store));
    ASSERT_TRUE(f.store->wait_for_delivery_threads_for_testing(10s));
    // One line after two attempts: the direct call reports its failure through the return value,
    // and only the thread turns it into a log line.
    EXPECT_EQ(f.log.lines(), std::vector<std::string>{std::string(deferred_line)});
    EXPECT_EQ(f.file(), before);
}

TEST(TelemetryDelivery, BlankOrBadEndpointsSendNothingAndKeepEverything) {
    // No endpoint, an empty one and ones of mere white space all mean that delivery is off:
    // success, no request, and the event stays queued.
    for (const std::optional<std::string>& endpoint :
         std::vector<std::optional<std::string>>{std::nullopt, "", "   ", "\t\n"}) {
        DeliveryFixture f(endpoint);
        f.record(StepViewed{Step::Install});
        ASSERT_TRUE(deliver_telemetry(*f.store, 0s));
        EXPECT_EQ(f.queue().size(), 1u);
    }
    // Text that is not blank counts as an endpoint, so this gets as far as the HTTP client and
    // fails there.
    DeliveryFixture f(std::string("not a url"));
    f.record(StepViewed{Step::Install});
    auto delivered = deliver_telemetry(*f.store, 0s);
    ASSERT_FALSE(delivered.has_value());
    EXPECT_EQ(delivered.error().kind, TelemetryErrorKind::Http);
    EXPECT_EQ(f.queue().size(), 1u);
}

TEST(TelemetryDelivery, ExitFlushRecordsTheAbandonedStepAndSendsEverything) {
    FakeIntake intake;
    DeliveryFixture f(intake.url());
    f.record(StepViewed{Step::Account});
    f.record(HarnessChosen{Harness::Langgraph});

    ASSERT_TRUE(flush_telemetry_at_exit(*f.store));
    const auto requests = intake.requests();
    // Two recorded events plus the abandoned step that the flush adds behind them.
    ASSERT_EQ(requests.size(), 3u);
    // The step is the account view recorded first; the harness choice after it did not replace it.
    EXPECT_EQ(nlohmann::json::parse(requests[2].body)["properties"],
              nlohmann::json::parse(R"({"kind":"setup_abandoned","step":"account"})"));
    EXPECT_TRUE(f.queue().empty());
    // Cleared once it is reported, so a second flush finds no step to report.
    EXPECT_FALSE(snapshot_telemetry_state(*f.store)->last_step.has_value());

    // Nothing more to report at a second flush.
    ASSERT_TRUE(flush_telemetry_at_exit(*f.store));
    EXPECT_EQ(intake.request_count(), 3u);
}

TEST(TelemetryDelivery, ExitFlushWaitsForARunningDeliveryAndSendsNothingTwice) {
    FakeIntake intake;
    // Answers are held back so that the background delivery is caught in the middle of its first
    // request.
    intake.hold_answers();
    DeliveryFixture f(intake.url());
    f.record(ImagePull{Outcome::Success, 1, std::nullopt});
    f.record(ImagePull{Outcome::Success, 2, std::nullopt});

    ASSERT_TRUE(start_telemetry_thread(f.store));
    ASSERT_TRUE(intake.wait_for_requests(1));
    // The thread now holds the delivery lock while its first request waits for an answer.
    auto flush = std::async(std::launch::async, [&] { return flush_telemetry_at_exit(*f.store); });
    // Still waiting after 50 ms, several retries of the lock, which shows that the flush did not
    // give up at once.
    EXPECT_EQ(flush.wait_for(50ms), std::future_status::timeout);
    // Saved while the first event is in flight; this works only because the state lock is free
    // during a request.
    f.record(ImagePull{Outcome::Success, 3, std::nullopt});
    intake.release_answers();

    ASSERT_TRUE(flush.get());
    ASSERT_TRUE(f.store->wait_for_delivery_threads_for_testing(10s));
    std::vector<std::uint64_t> sent;
    for (const auto& request : intake.requests()) sent.push_back(duration_of(request));
    // Whichever of the two deliveries sent the later events, each duration arrives once and in
    // order.
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_TRUE(f.queue().empty());
}

TEST(TelemetryDelivery, AThreadThatFindsADeliveryRunningGivesUpAtOnce) {
    FakeIntake intake;
    intake.hold_answers();
    DeliveryFixture f(intake.url());
    f.record(StepViewed{Step::Install});
    ASSERT_TRUE(start_telemetry_thread(f.store));
    ASSERT_TRUE(intake.wait_for_requests(1));

    // Wait 0: one try at the lock, then success without a request, while the thread still waits
    // for its answer.
    ASSERT_TRUE(deliver_telemetry(*f.store, 0s));
    // A wait of 0 ms only asks whether the thread is done; it is not, so the success above came
    // from giving up.
    EXPECT_FALSE(f.store->wait_for_delivery_threads_for_testing(0ms));
    intake.release_answers();
    ASSERT_TRUE(f.store->wait_for_delivery_threads_for_testing(10s));
    // Still a single request after the thread has finished: the second caller sent nothing of its
    // own.
    EXPECT_EQ(intake.request_count(), 1u);
    EXPECT_TRUE(f.queue().empty());
}

}  // namespace
}  // namespace zephlin::telemetry
