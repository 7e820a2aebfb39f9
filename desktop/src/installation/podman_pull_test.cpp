// Against this machine's real Podman and a real registry (Debian's docker-registry) on 127.0.0.1,
// each in a private folder: nothing of the machine's own images or registry is seen or touched.

#include "installation/pull_scheduler.h"

#include "engine/command.h"
#include "engine/command_output.h"
#include "installation/image_pull.h"
#include "installation/records.h"
#include "platform/app/fake/fake_app.h"
#include "testing/image_pull_events.h"
#include "testing/local_registry.h"
#include "testing/podman_suite.h"
#include "testing/throttling_proxy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <optional>
#include <thread>

namespace zephlin::installation {
namespace {

class PodmanPull : public zephlin::testing::PodmanSuite<zephlin::testing::RegistryWorld> {
protected:
    void SetUp() override {
        PodmanSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        zephlin::testing::start_private_telemetry();
    }

    // Pushed by the test that pulls them only: each test runs in a process of its own.
    static void push_images() {
        for (const char* name : {"zephlin-server", "zephlin-worker", "agent-computer", "postgres"}) {
            auto pushed = world_->push_image(name);
            ASSERT_TRUE(pushed) << pushed.error();
            images_.push_back(*pushed);
        }
    }

    std::expected<void, commands::Problem> pull_all(app::App& app) {
        std::atomic<std::uint64_t> generation{1};
        PullMetrics metrics;
        return pull_images_with_progress(images_, default_pull_parallelism, world_->runtime(), app,
                                         PullCancellation{generation, 1}, metrics);
    }

    static inline std::vector<std::string> images_;
};

TEST_F(PodmanPull, PodmanPullsEveryImageOnceAndASecondRunPullsNothing) {
    ASSERT_NO_FATAL_FAILURE(push_images());
    for (const auto& image : images_) ASSERT_EQ(image_is_present(world_->runtime(), image), false) << image;
    EXPECT_FALSE(all_images_present(world_->runtime(), images_));

    auto app = app::fake::FakeApp::create();
    const auto events_before = zephlin::testing::image_pull_events().size();
    auto pulled = pull_all(*app);
    ASSERT_TRUE(pulled) << commands::describe_problem(pulled.error());
    for (const auto& image : images_) EXPECT_EQ(image_is_present(world_->runtime(), image), true) << image;
    EXPECT_TRUE(all_images_present(world_->runtime(), images_));
    // One absent reference among present ones is a no from the engine, wherever it stands.
    auto with_absent = images_;
    with_absent.insert(with_absent.begin() + 1, world_->registry() + "/absent:1");
    EXPECT_FALSE(all_images_present(world_->runtime(), with_absent));

    const auto last = nlohmann::json::parse(app->emitted_events().back().payload_json);
    EXPECT_EQ(last["downloads"]["done"], images_.size());
    EXPECT_EQ(last["downloads"]["total"], images_.size());
    // Debian's Podman has no compose: plain pulls, one successful event each and no byte count.
    auto events = zephlin::testing::image_pull_events();
    ASSERT_EQ(events.size(), events_before + images_.size());
    for (std::size_t i = events_before; i < events.size(); ++i) {
        EXPECT_EQ(events[i].outcome, telemetry::Outcome::Success);
        EXPECT_EQ(events[i].bytes, std::nullopt);
    }

    auto again = app::fake::FakeApp::create();
    ASSERT_TRUE(pull_all(*again));
    EXPECT_EQ(zephlin::testing::image_pull_events().size(), events.size()) << "the second run started a pull";
    const auto second = nlohmann::json::parse(again->emitted_events().back().payload_json);
    EXPECT_EQ(second["downloads"]["done"], images_.size());
    EXPECT_EQ(second["downloads"]["bytes"], 0);
}

TEST_F(PodmanPull, PodmanReportsAnImageTheRegistryDoesNotHave) {
    const std::vector<std::string> missing = {world_->registry() + "/zephlin-test/never-pushed:1"};
    std::atomic<std::uint64_t> generation{1};
    PullMetrics metrics;
    auto app = app::fake::FakeApp::create();
    auto pulled = pull_images_with_progress(missing, 4, world_->runtime(), *app, PullCancellation{generation, 1}, metrics);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().said, engine::missing_image_sentence) << commands::describe_problem(pulled.error());
    ASSERT_TRUE(pulled.error().detail);
    EXPECT_NE(pulled.error().detail->find("never-pushed"), std::string::npos) << *pulled.error().detail;
}

// A registry that keeps the connection open and stops sending part way into the layer: the pull
// must answer while it is still silent, either at the stall limit or at once after a Stop. Without
// an answer in a minute the relay lets the bytes go, so a pull that only waits ends too, and fails.
struct StalledPullCase {
    const char* name;
    std::chrono::milliseconds stall_limit;
    bool stop = false;
};

class PodmanStalledPull : public PodmanPull, public ::testing::WithParamInterface<StalledPullCase> {};

TEST_P(PodmanStalledPull, PodmanAPullTheRegistryStopsFeedingAnswersWhileItIsSilent) {
    const auto& c = GetParam();
    auto pushed = world_->push_image("stalled-" + std::string(c.name));
    ASSERT_TRUE(pushed) << pushed.error();
    // Manifest and configuration are a few KiB; the busybox layer is far larger than the hold.
    auto proxy = zephlin::testing::ThrottlingProxy::start(
        std::stoi(world_->registry().substr(10)),
        {.bytes_per_second = 0, .round_trip = std::chrono::milliseconds(0), .hold_after_bytes = 256 * 1024});
    ASSERT_TRUE(proxy) << proxy.error();
    world_->allow_insecure((*proxy)->address());
    const std::vector<std::string> images = {(*proxy)->address() + pushed->substr(world_->registry().size())};

    set_pull_stall_limit_for_testing(c.stall_limit);
    std::atomic<std::uint64_t> generation{1};
    auto app = app::fake::FakeApp::create();
    auto answer = std::async(std::launch::async, [&] {
        PullMetrics metrics;
        return pull_images_with_progress(images, 4, world_->runtime(), *app, PullCancellation{generation, 1}, metrics);
    });
    const auto holding_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(*proxy)->holding() && std::chrono::steady_clock::now() < holding_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE((*proxy)->holding()) << "the pull never reached the layer";
    const auto held = std::chrono::steady_clock::now();
    if (c.stop) generation.fetch_add(1);

    const bool answered_while_silent = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - held);
    (*proxy)->release();
    auto pulled = answer.get();
    set_pull_stall_limit_for_testing(std::chrono::seconds(60));
    EXPECT_TRUE(answered_while_silent) << "the pull waited for the registry";
    std::printf("[stall] %s: answered %lld ms after the registry fell silent\n", c.name,
                static_cast<long long>(waited.count()));

    ASSERT_FALSE(pulled);
    if (c.stop) {
        EXPECT_EQ(pulled.error().said, cancelled_by_stop_sentence);
    } else {
        const auto limit_seconds = std::chrono::duration_cast<std::chrono::seconds>(c.stall_limit).count();
        EXPECT_EQ(pulled.error().said, "The registry " + (*proxy)->address() + " stopped sending stalled-" + c.name +
                                           " for " + std::to_string(limit_seconds) +
                                           " seconds, so Zephlin stopped the download. Check your internet "
                                           "connection, proxy or firewall, and try again.");
    }
    EXPECT_EQ(image_is_present(world_->runtime(), images.front()), false);
}

// Podman writes nothing while it copies a layer: a download about twice as long as the stall limit,
// paced but never stopping, must still end well, whether the client copies the layers itself or a
// Podman service does (as on every Podman machine), telling its client nothing until the layer is
// in. The limit is 5 s: on a machine busy with both trees' suites a client's reads can pause while
// it writes to a busy disk, and the download still moves.
TEST_F(PodmanPull, PodmanASlowPullThatKeepsMovingIsNotEnded) {
    for (const bool through_service : {false, true}) {
        SCOPED_TRACE(through_service ? "through a service" : "the client copies");
        const std::string name = through_service ? "slow-service" : "slow";
        auto pushed = world_->push_image(name);
        ASSERT_TRUE(pushed) << pushed.error();
        auto proxy = zephlin::testing::ThrottlingProxy::start(
            std::stoi(world_->registry().substr(10)),
            {.bytes_per_second = 96 * 1024, .round_trip = std::chrono::milliseconds(0)});
        ASSERT_TRUE(proxy) << proxy.error();
        // Before the service starts: it reads the registries once.
        world_->allow_insecure((*proxy)->address());
        const std::vector<std::string> images = {(*proxy)->address() + pushed->substr(world_->registry().size())};

        auto runtime = world_->runtime();
        std::optional<process::RunningProcess> service;
        if (through_service) {
            const auto socket = world_->folder() / "service.sock";
            process::Command command;
            command.argv = {"podman", "system", "service", "--time", "0", "unix://" + socket.string()};
            auto spawned = process::spawn(command);
            ASSERT_TRUE(spawned) << spawned.error();
            service.emplace(std::move(*spawned));
            runtime.selector = engine::EndpointSelector{engine::EndpointSelector::Kind::podman_url, "unix://" + socket.string()};
            bool answers = false;
            for (int attempt = 0; attempt < 600 && !answers; ++attempt) {
                auto probe = engine::run_engine_command(engine::engine_command(runtime, {"images", "-q"}), std::chrono::seconds(10));
                answers = probe && probe->status.success();
                if (!answers) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ASSERT_TRUE(answers) << "the Podman service did not answer";
        }
        EXPECT_EQ(client_downloads_layers(runtime), !through_service);

        set_pull_stall_limit_for_testing(std::chrono::seconds(5));
        std::atomic<std::uint64_t> generation{1};
        auto app = app::fake::FakeApp::create();
        PullMetrics metrics;
        const auto started = std::chrono::steady_clock::now();
        auto pulled = pull_images_with_progress(images, 4, runtime, *app, PullCancellation{generation, 1}, metrics);
        const auto took = std::chrono::steady_clock::now() - started;
        set_pull_stall_limit_for_testing(std::chrono::seconds(60));
        const auto present = image_is_present(runtime, images.front());
        if (service) {
            service->kill_tree();
            (void)service->wait();
        }
        ASSERT_TRUE(pulled) << commands::describe_problem(pulled.error());
        EXPECT_GT(took, std::chrono::seconds(4)) << "the download was not slow enough to show anything";
        EXPECT_EQ(present, true);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PodmanStalledPull,
                         ::testing::Values(StalledPullCase{"limit", std::chrono::seconds(3)},
                                           StalledPullCase{"stop", std::chrono::minutes(10), true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zephlin::installation
