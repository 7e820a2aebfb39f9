/*
 * Drives the two start commands through a fake application, exactly as the window would call them:
 * a JSON payload goes in, and a success flag with the answer's text comes back. Most tests first
 * set flags, roots or a pending offer in the shared shell state, then check both the sentence
 * refused with and what the refusal left behind. Those left-behind values (menu refreshes, start
 * generation, selected root) show how far a start got before it ended. The last tests call the
 * offer matching, the token maker and the failure report directly, without an application.
 */
#include "start/start_stack.h"

#include "platform/app/fake/fake_app.h"
#include "start/leftover_data.h"
#include "state/shell.h"
#include "testing/command_table.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>

namespace zephlin::start {
namespace {

using Json = nlohmann::json;
using zephlin::testing::TempDir;

// The program's state in a fake application, with the start's commands in the table.
class StartCommands : public ::testing::Test {
protected:
    void SetUp() override {
        app = app::fake::FakeApp::create();
        ASSERT_TRUE(state::register_shell(*app));
        app->set_invoke_handler(commands::invoke_handler, app::CommandGate{{"main"}, true, {}});
        ASSERT_EQ(app->run(nullptr, nullptr), 0);
        // The callback captures this fixture, so TearDown must clear it before the fixture goes
        // away, or a later start would count into a dead object. The counter is atomic because a
        // start does its work on the blocking pool.
        set_menus_refresh([this](app::App&) { ++refreshes; });
    }
    void TearDown() override { set_menus_refresh({}); }

    state::Shell& shell() { return state::shell_state(*app); }

    // Ok and the answer's text.
    std::pair<bool, std::string> call(const std::string& name, Json payload) {
        // Shared with the answer callback, so an answer that arrives after the wait below has
        // given up still finds a live promise.
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto answer = promise->get_future();
        app::Call c;
        c.name = name;
        c.app = app;
        c.payload = std::move(payload);
        c.answer = app::AnswerChannel(
            [promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); }, name);
        // Stays in scope until the answer has been read, so the commands remain in the table while
        // the call is still running.
        zephlin::testing::ScopedCommandTable table(commands());
        EXPECT_TRUE(commands::invoke_handler(c));
        // A command that never answers comes back as a failure whose text is not JSON, so `said`
        // throws on parsing it and the test fails instead of hanging.
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, "no answer"};
        return answer.get();
    }
    std::string said(const std::pair<bool, std::string>& answer) {
        EXPECT_FALSE(answer.first) << answer.second;
        return Json::parse(answer.second).value("said", "");
    }

    // A payload complete enough to be read as arguments, so that a refusal comes from the state or
    // the field a test changes.
    Json start_args(const std::string& root) const {
        return {{"root", root},
                {"apiUrl", "http://127.0.0.1:9"},
                {"gatewayWsUrl", "ws://127.0.0.1:9"},
                {"model", {{"provider", "openai"}, {"login", "api-key"}, {"apiKey", "sk"}}}};
    }

    std::shared_ptr<app::fake::FakeApp> app;
    std::atomic<int> refreshes{0};
    TempDir dir;
};

TEST_F(StartCommands, RefusalsBeforeTheSequenceLeaveMenusAlone) {
    shell().updating.store(true);
    EXPECT_EQ(said(call("start_stack", start_args(dir.path().string()))),
              "Zephlin is updating. Wait for it to finish before starting.");
    shell().updating.store(false);

    dir.write("root/.zephlin-previous/keep", "");
    std::filesystem::create_directories(dir / "root");
    // A previous-version folder, with white space around the root text.
    EXPECT_EQ(said(call("start_stack", start_args("  " + (dir / "root").string() + " \n"))),
              last_update_unfinished_sentence);
    // Neither refusal entered the sequence: no menu refresh, and the generation is still 0. The
    // next test's refusal comes from inside it and moves both to 1.
    EXPECT_EQ(refreshes.load(), 0);
    EXPECT_EQ(shell().start_generation.load(), 0u);
}

TEST_F(StartCommands, AnotherInstallationsStackRefusesBeforeAnythingIsRemembered) {
    shell().running_stack.set(state::HeldStack{dir / "A", {}});
    EXPECT_EQ(said(call("start_stack", start_args((dir / "B").string()))), other_installation_sentence);
    // The root check comes before the selected root is stored, so refusing B does not make it the
    // chosen installation.
    EXPECT_EQ(shell().selected_root.get(), std::nullopt);
    EXPECT_EQ(refreshes.load(), 1);  // the sequence ran, so the menus follow
    EXPECT_FALSE(shell().starting.load());
    EXPECT_EQ(shell().start_generation.load(), 1u);
}

TEST_F(StartCommands, TheSameRootWithASeparatorGoesOnToTheModelCheck) {
    shell().running_stack.set(state::HeldStack{dir / "A", {}});
    auto args = start_args((dir / "A").string() + "/");
    // A provider and login pair that is refused, which ends the start at the model check, before
    // the engine is touched. Reaching this refusal proves that "A/" was accepted as the running
    // "A".
    args["model"] = {{"provider", "google"}, {"login", "endpoint"}};
    const auto answer = call("start_stack", args);
    EXPECT_EQ(said(answer), "google cannot be connected by endpoint, which is not a way in that screen offers.");
    EXPECT_EQ(Json::parse(answer.second).value("connection", ""), "model");
    // The root is remembered as given, separator included: as paths, "A/" and "A" do not compare
    // equal, so the root check cannot be a plain path comparison.
    EXPECT_EQ(shell().selected_root.get(), dir / "A/");
}

TEST_F(StartCommands, ResetRefusalsInOrder) {
    const auto root = (dir / "R").string();
    auto reset = [&](Json volumes, Json containers, bool confirmed, std::string root_text) {
        return said(call("reset_leftover_database",
                         {{"root", root_text}, {"volumes", volumes}, {"containers", containers}, {"confirmed", confirmed}}));
    };
    // Unconfirmed: refused before the starting flag or the lock.
    shell().starting.store(true);
    {
        // Held across the call, so a reset that waited for this lock could not answer until the
        // wait in `call` ran out.
        std::lock_guard held(shell().lifecycle);
        EXPECT_EQ(reset({"v1"}, Json::array(), false, root), confirm_reset_sentence);
    }
    EXPECT_EQ(reset({"v1"}, Json::array(), true, root),
              "Zephlin is already starting or finishing a cancelled startup. Wait for it to finish, then try again.");
    shell().starting.store(false);

    shell().running_stack.set(state::HeldStack{root, {}});
    EXPECT_EQ(reset({"v1"}, Json::array(), true, root), still_running_sentence);
    shell().running_stack.set(std::nullopt);
    // A held root is enough to refuse by itself, with no running stack recorded. Each state is
    // cleared before the next check, so that each sentence has one cause.
    shell().held_root.set(std::filesystem::path(root));
    EXPECT_EQ(reset({"v1"}, Json::array(), true, root), still_running_sentence);
    shell().held_root.set(std::nullopt);

    // No offer is pending yet, and the answer still names the other root, so the folder is checked
    // before the offer.
    shell().selected_root.set(dir / "other");
    EXPECT_EQ(reset({"v1"}, Json::array(), true, root), other_root_sentence);
    shell().selected_root.set(std::filesystem::path(root));

    const LeftoverOffer offer{{}, root, {"a_vol", "b_vol"}, {"c1", "c2"}};
    shell().pending_leftover_reset.set(offer);
    // The names must match the offer as a whole: one volume missing, one extra and one container
    // missing are each refused, so nothing is removed that the user was not shown.
    EXPECT_EQ(reset({"a_vol"}, {"c1", "c2"}, true, root), offer_changed_sentence);
    EXPECT_EQ(reset({"a_vol", "b_vol", "x"}, {"c1", "c2"}, true, root), offer_changed_sentence);
    EXPECT_EQ(reset({"a_vol", "b_vol"}, {"c2"}, true, root), offer_changed_sentence);
    // Reordered names match, and the root is trimmed: the removal runs (and here finds nothing to
    // match), so the offer stays for another try.
    const auto matched = reset({"b_vol", "a_vol"}, {"c2", "c1"}, true, " " + root + " ");
    EXPECT_NE(matched, offer_changed_sentence);
    // A removal that fails must keep the offer, or the user's second try would be refused as
    // changed.
    EXPECT_EQ(shell().pending_leftover_reset.get(), offer);
    EXPECT_FALSE(shell().starting.load());
}

// A match returns the stored offer, and "/r/" counts as "/r". The last case agrees in every field
// but is still no match, because an offer without volumes has nothing to reset.
TEST(MatchLeftoverOffer, NeedsTheSameFolderAndNonEmptyVolumes) {
    const LeftoverOffer offer{{}, "/r", {"v"}, {}};
    EXPECT_EQ(match_leftover_offer(offer, "/r/", {"v"}, {}), offer);
    EXPECT_EQ(match_leftover_offer(offer, "/other", {"v"}, {}), std::nullopt);
    EXPECT_EQ(match_leftover_offer(std::nullopt, "/r", {"v"}, {}), std::nullopt);
    EXPECT_EQ(match_leftover_offer(LeftoverOffer{{}, "/r", {}, {}}, "/r", {}, {}), std::nullopt);
}

TEST(HostToken, FortyThreeUrlSafeCharactersNewEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const auto token = make_host_token();
        // 32 bytes are 256 bits; at 6 bits a character that is 42 full characters and a 43rd for
        // the last 4 bits.
        ASSERT_EQ(token.size(), 43u);
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        seen.insert(token);
    }
    // The set drops duplicates, so 20 entries mean that no token came up twice.
    EXPECT_EQ(seen.size(), 20u);
}

// Each secret value is replaced by its name, so "kek-secret" becomes "<KEY_ENCRYPTION_KEY>", while
// the value of APP_PORT is not a secret and "port 3010" stays readable. The broker key is in both
// maps and is still masked just once.
TEST(StartFailureReport, MasksSecretsTheTokenAndAppConnectorKeys) {
    const stack::EnvValues environment = {{"KEY_ENCRYPTION_KEY", "kek-secret"},
                                          {"ZEPHLIN_DESKTOP_HOST_TOKEN", "tok-123"},
                                          {"ZEPHLIN_BROKER_KEY", "apps-key-9"},
                                          {"APP_PORT", "3010"}};
    const auto problem = start_failure_report(
        "the API is not answering on port 3001",
        "Last from the server container (up to 40 lines):\nkey=kek-secret token=tok-123 apps=apps-key-9 port 3010",
        environment, {{"ZEPHLIN_BROKER_KEY", "apps-key-9"}});
    EXPECT_EQ(problem.said, "Zephlin could not finish starting. Try Start again, or share the details below for help.");
    EXPECT_EQ(problem.detail,
              "the API is not answering on port 3001\nLast from the server container (up to 40 lines):\n"
              "key=<KEY_ENCRYPTION_KEY> token=<ZEPHLIN_DESKTOP_HOST_TOKEN> apps=<ZEPHLIN_BROKER_KEY> port 3010");
}

}  // namespace
}  // namespace zephlin::start
