/*
 * Tests the events that report set-up and download steps. The test emits through the free
 * functions in state, then reads the events the fake app gathered, checking target, exact JSON and
 * order. An observer installed around the test notes how many events had gone out when telemetry
 * heard of a failure, which pins the order of those two effects.
 */
#include "state/progress.h"

#include "shell/shell_test_support.h"
#include "shell/telemetry_calls.h"

#include <gtest/gtest.h>

#include <vector>

namespace zephlin::shell {
namespace {

using state::emit_image_download_progress;
using state::emit_step_done;
using state::emit_step_done_owned;
using state::emit_step_running;

using testing::ShellApp;

class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The observer captures this, so TearDown must take it out again before the fixture dies.
        // The count covers every emitted event, not just the progress ones.
        observe_setup_failed_for_testing([this](SetupErrorClass c) {
            // What had gone out when telemetry was told: it must come before the event.
            recorded.push_back({c, fx.app->emitted_events().size()});
        });
    }
    void TearDown() override { observe_setup_failed_for_testing(nullptr); }

    std::vector<app::fake::EmittedEvent> progress_events() {
        std::vector<app::fake::EmittedEvent> out;
        for (auto& e : fx.app->emitted_events())
            if (e.event == "setup:progress") out.push_back(e);
        return out;
    }

    struct Recorded {
        SetupErrorClass error_class;
        std::size_t events_before;
    };
    ShellApp fx{false};
    std::vector<Recorded> recorded;
};

TEST_F(ProgressTest, EventsAreBroadcastWithTheStepAsPayload) {
    state::emit_step_running(*fx.app, "engine", "Checking the engine.");
    state::emit_step_running(*fx.app, "images", "Pulling.", 42);
    state::emit_step_done(*fx.app, "engine", true, "Ready.");
    state::emit_step_done_owned(*fx.app, "ports", false, "taken");
    commands::DownloadProgress zero;
    zero.done = 1;
    // bytes is left at its default here, which gives the case with downloads but no downloadBytes;
    // the copy below changes that field alone.
    zero.total = 5;
    state::emit_image_download_progress(*fx.app, zero);
    commands::DownloadProgress some = zero;
    some.bytes = 7;
    state::emit_image_download_progress(*fx.app, some);

    const auto events = progress_events();
    ASSERT_EQ(events.size(), 6u);
    for (const auto& e : events) {
        EXPECT_EQ(e.target, "*");
    }
    EXPECT_EQ(events[0].payload_json, R"({"step":"engine","ok":true,"detail":"Checking the engine.","running":true})");
    EXPECT_EQ(events[1].payload_json, R"({"step":"images","ok":true,"detail":"Pulling.","running":true,"downloadBytes":42})");
    EXPECT_EQ(events[2].payload_json, R"({"step":"engine","ok":true,"detail":"Ready.","running":false})");
    EXPECT_EQ(events[3].payload_json, R"({"step":"ports","ok":false,"detail":"taken","running":false})");
    // No downloadBytes for 0 bytes, but the downloads still go along.
    EXPECT_EQ(events[4].payload_json.find("downloadBytes"), std::string::npos);
    EXPECT_NE(events[4].payload_json.find(R"("detail":"Downloading local software.","running":true,"downloads":{)"),
              std::string::npos)
        << events[4].payload_json;
    EXPECT_NE(events[5].payload_json.find(R"("downloadBytes":7,"downloads":{)"), std::string::npos);

    // Only the failed step told telemetry, with its class, before its event went out.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].error_class, SetupErrorClass::InvalidConfiguration);
    // Three events had gone out by then: engine running, images running and engine done. The
    // failed ports step is the fourth, so a 4 here would mean telemetry was told after the event.
    EXPECT_EQ(recorded[0].events_before, 3u);
}

}  // namespace
}  // namespace zephlin::shell
