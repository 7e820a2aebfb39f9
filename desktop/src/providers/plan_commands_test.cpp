/*
 * Sends the sign-in commands through the command table as the page in the main window would, and
 * checks the JSON answers together with what they leave in the shell state and on disk. The
 * fixture starts a fake window app, and `call` delivers a command and waits for its answer. No
 * engine is on the PATH, so plan sign-ins fail while being prepared, whereas model sign-ins can
 * run to the end.
 */
#include "providers/plan_commands.h"
#include "providers/provider_commands.h"

#include "engine/test_helpers.h"
#include "platform/app/fake/fake_app.h"
#include "providers/sign_in_test_fixture.h"
#include "testing/command_table.h"
#include "testing/setup_window_app.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace zephlin::providers {
namespace {

using Json = nlohmann::json;

// The members are built before SetUp runs, so the command table and the empty tool path are in
// place when the window app starts.
class SignInCommandsTest : public test::SignInTest {
protected:
    void SetUp() override {
        test::SignInTest::SetUp();
        window_app = zephlin::testing::start_setup_window_app();
        ASSERT_TRUE(window_app);
    }

    // Waits up to 20 s for the answer. If none comes, the failure is recorded under the command's
    // name and an empty answer is returned, so the caller's checks still run.
    app::fake::PageAnswer call(const std::string& name, const Json& args = Json::object()) {
        const auto id = window_app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"), name, args.dump());
        auto window = window_app->fake_window("main");
        EXPECT_TRUE(window->wait_for_answer(id, std::chrono::seconds(20))) << name;
        return window->answer(id).value_or(app::fake::PageAnswer{});
    }

    engine::testing::FakeTools tools;  // no engine at all on PATH
    std::shared_ptr<app::fake::FakeApp> window_app;
    zephlin::testing::ScopedCommandTable table{commands()};
};

// Neither case nor surrounding spaces are forgiven in the provider, unlike in the root, which the
// next test passes with spaces and a line break around it.
TEST_F(SignInCommandsTest, AProviderNameIsTakenExactlyAsWritten) {
    for (const char* provider : {"Google", " google", "google ", "XAI"}) {
        const auto answer = call("begin_model_oauth", {{"root", root.path().string()}, {"provider", provider}});
        EXPECT_FALSE(answer.ok) << provider;
        EXPECT_EQ(answer.json_text, "\"That provider does not support this sign-in flow.\"") << provider;
    }
}

TEST_F(SignInCommandsTest, AGoogleSignInIsBegunFinishedAndSavedThroughTheTable) {
    const auto begun = call("begin_model_oauth", {{"root", "  " + root.path().string() + "\n"}, {"provider", "google"}});
    ASSERT_TRUE(begun.ok) << begun.json_text;
    const auto start = Json::parse(begun.json_text);
    EXPECT_EQ(start["userCode"], nullptr);
    // Delivered without waiting, because the browser visit that completes the sign-in comes only
    // afterwards; using `call` here would block before that visit could happen.
    const auto finish = window_app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"),
                                                 "finish_model_oauth",
                                                 Json{{"attemptId", start["attemptId"]}}.dump());
    auto page = test::browse(start["url"].get<std::string>());
    ASSERT_TRUE(page) << page.error();
    auto window = window_app->fake_window("main");
    ASSERT_TRUE(window->wait_for_answer(finish, std::chrono::seconds(20)));
    EXPECT_EQ(window->answer(finish)->json_text, "null");
    // Loading from the plain path shows that the spaces and the line break around the root were
    // trimmed before saving.
    EXPECT_TRUE(load_model_oauth(root.path(), "google"));
    EXPECT_EQ(state::shell_state(*window_app).selected_root.get(), std::nullopt) << "model sign-ins remember no root";
}

TEST_F(SignInCommandsTest, ACancelIsAnsweredAtOnceAndEndsTheAttempt) {
    const auto begun = call("begin_model_oauth", {{"root", root.path().string()}, {"provider", "google"}});
    ASSERT_TRUE(begun.ok) << begun.json_text;
    const auto id = Json::parse(begun.json_text)["attemptId"];
    const auto cancel = call("cancel_model_oauth", {{"attemptId", id}});
    EXPECT_TRUE(cancel.ok);
    EXPECT_EQ(cancel.json_text, "null");
    // The finish is sent after the cancel was answered, so it has to fail, and nothing may have
    // been saved.
    const auto finish = call("finish_model_oauth", {{"attemptId", id}});
    EXPECT_FALSE(finish.ok);
    EXPECT_FALSE(saved_anything());
}

TEST_F(SignInCommandsTest, PlanSignInsWithNothingRunningOrNoEngineSayWhy) {
    auto& shell = state::shell_state(*window_app);
    // Has to come before the begin calls below, which store a root and so end the use of the
    // default folder.
    EXPECT_EQ(current_root_or_default(shell), tools.home() / "Zephlin");
    for (const char* name : {"finish_chatgpt_sign_in"}) {
        const auto answer = call(name);
        EXPECT_EQ(answer.json_text, "\"That sign-in is no longer running. Start it again.\"") << name;
    }
    const auto finish = call("finish_claude_sign_in", {{"code", "CODE"}});
    EXPECT_EQ(finish.json_text, "\"That sign-in is no longer running. Start it again.\"");
    const auto cancel = call("cancel_chatgpt_sign_in");
    EXPECT_TRUE(cancel.ok);
    EXPECT_EQ(cancel.json_text, "null");

    for (const char* name : {"begin_claude_sign_in", "begin_chatgpt_sign_in"}) {
        const auto begun = call(name, {{"root", " " + root.path().string() + " "}});
        EXPECT_FALSE(begun.ok) << name;
        EXPECT_EQ(Json::parse(begun.json_text)["said"],
                  "Finish installing Zephlin's local software before signing in or starting. Return to Install and try "
                  "again.")
            << name;
        EXPECT_EQ(current_root_or_default(shell), root.path()) << "the plan sign-ins remember their root first";
    }
    // Both begin calls failed before there was a link, so the browser was not asked to open
    // anything.
    EXPECT_TRUE(window_app->opened_urls().empty());
}

}  // namespace
}  // namespace zephlin::providers
