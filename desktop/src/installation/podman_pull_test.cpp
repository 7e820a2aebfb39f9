// Against this machine's real Podman and a real registry (Debian's docker-registry) on 127.0.0.1,
// each in a private folder: nothing of the machine's own images or registry is seen or touched.

#include "installation/pull_scheduler.h"

#include "engine/command.h"
#include "engine/command_output.h"
#include "installation/records.h"
#include "platform/app/fake/fake_app.h"
#include "testing/image_pull_events.h"
#include "testing/local_registry.h"
#include "testing/podman_suite.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

    auto app = app::fake::FakeApp::create();
    const auto events_before = zephlin::testing::image_pull_events().size();
    auto pulled = pull_all(*app);
    ASSERT_TRUE(pulled) << commands::describe_problem(pulled.error());
    for (const auto& image : images_) EXPECT_EQ(image_is_present(world_->runtime(), image), true) << image;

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

}  // namespace
}  // namespace zephlin::installation
