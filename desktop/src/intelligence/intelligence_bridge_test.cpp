// The plug-in `zephlin-intelligence` on the fake application shell: the grant of its two
// permissions, `watch` and `open`, with the fake back-end tool behind the opening.
#include "intelligence/intelligence_bridge.h"

#include "intelligence/local_eval_record.h"
#include "platform/app/fake/fake_app.h"
#include "state/shell.h"
#include "testing/fake_back_end_tool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace zephlin::intelligence {
namespace {

using namespace std::chrono_literals;
using app::fake::FakeApp;
using Json = nlohmann::json;

// A loopback address with a port over plain http, the form that allow_app_page grants.
constexpr std::string_view app_origin = "http://127.0.0.2:5173";
const std::string app_url = std::string(app_origin) + "/";

// Outcomes arrive from the opening thread, so the tests poll for them. The condition is tried
// before the deadline is looked at, which means at least once even with a tiny limit.
template <class Condition>
bool bridge_eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The tool's answer as one JSON object. A completed login adds the browser flag and the stack id;
// a reason goes under `nextAction`, as in {"nextAction":{"reason":"docker_unavailable"}}, and is
// left out when null.
Json login_answer(const std::string& status = "completed", Json reason = nullptr) {
    Json answer = {{"version", 1}, {"command", "local login"}, {"status", status}};
    if (status == "completed") {
        answer["browserOpened"] = true;
        answer["stackId"] = "stack-1";
    }
    if (!reason.is_null()) answer["nextAction"] = {{"reason", reason}};
    return answer;
}

// Runs the plug-in in a fake application with one window, "main", whose page has already been
// granted the two commands. Tests act as that page through `call` and read what it was sent
// through `states`; `offer` makes an opening possible, and `open_and_wait` follows one to its end.
class IntelligenceBridge : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root);
        app::AppConfig config;
        config.info = {"ai.quorvantis.zephlin.desktop", "Zephlin", "0.3.2"};
        app::WindowSettings main;
        main.label = "main";
        main.url = app_url;
        config.windows = {main};
        app = FakeApp::create(config);
        ASSERT_TRUE(state::register_shell(*app));
        ASSERT_TRUE(app->register_plugin(build_intelligence_plugin()));
        ASSERT_EQ(app->run(nullptr, nullptr), 0);
        // Has to come before the grant, which does nothing while this flag is false.
        shell().setup_complete.store(true);
        allow_app_page(*app, app_url);
    }

    app::fake::PageAnswer call(std::string_view command, const Json& args = Json::object(),
                               std::string_view origin = app_origin) {
        const std::string url = std::string(origin) + "/";
        // The origin is passed with the call, so a test can speak as a page that was granted
        // nothing. A refusal is still an answer, with `ok` false; only a call without any answer
        // fails the check below.
        auto answer = app->call("main", origin, url, "plugin:zephlin-intelligence|" + std::string(command), args.dump());
        EXPECT_TRUE(answer) << command;
        return answer.value_or(app::fake::PageAnswer{false, "no answer"});
    }
    Json watch_args(int channel) const { return {{"onOffer", {{"__zephlinChannel", channel}}}}; }
    std::vector<std::string> states(int channel) const { return app->fake_window("main")->channel_messages(channel); }
    state::Shell& shell() { return state::shell_state(*app); }
    void offer() {
        // The record on disk is what log_in_to_stack later reads the stack id from; the offer in
        // the Shell only names the root. Publishing afterwards lets a watcher see the new state.
        ASSERT_TRUE(save_local_eval_record(root, "stack-1", LocalEvalOwnership::created, std::string(64, 'd')));
        shell().intelligence_offer.set(state::IntelligenceOffer{root});
        publish_offer_state(*app, read_offer_state(*app));
    }
    // Opens and waits for the opening to end; the states the watcher got from it.
    std::vector<std::string> open_and_wait(int channel) {
        // An opening pushes two states, "opening" and its outcome. Counting from here keeps
        // earlier messages out of the wait and out of the result.
        const auto before = states(channel).size();
        EXPECT_EQ(call("open").json_text, "null");
        EXPECT_TRUE(bridge_eventually([&] { return states(channel).size() >= before + 2; })) << "no outcome";
        const auto all = states(channel);
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }

    // Members are built in this order and destroyed in reverse: `use` and `root` need the tool,
    // and the application is gone before the tool is.
    testing::FakeBackEndTool tool;
    testing::UseFakeBackEndTool use{tool};
    std::filesystem::path root = tool.scratch() / "root";
    std::shared_ptr<FakeApp> app;
};

TEST_F(IntelligenceBridge, OnlyLoopbackAddressOriginsWithAPortAreGrantedAndOnlyAfterStartUp) {
    EXPECT_TRUE(call("watch", watch_args(1)).ok);
    // Each address breaks one condition: a host name in place of an address, no port, https, and
    // an address that is not loopback.
    for (const char* refused : {"http://localhost:5174/", "http://127.0.0.3/", "https://127.0.0.4:5175/",
                                "http://192.168.1.2:5176/"}) {
        allow_app_page(*app, refused);
    }
    // The last origin has an acceptable form but was never granted, so its call is refused as
    // well.
    for (const char* origin : {"http://localhost:5174", "http://127.0.0.3", "https://127.0.0.4:5175",
                               "http://192.168.1.2:5176", "http://127.0.0.9:5177"}) {
        auto answer = call("watch", watch_args(2), origin);
        EXPECT_FALSE(answer.ok) << origin;
    }
    EXPECT_EQ(*shell().intelligence_origins.lock(), std::vector<std::string>{std::string(app_origin)});
    shell().setup_complete.store(false);
    allow_app_page(*app, "http://127.0.0.9:5177/x");
    EXPECT_EQ(shell().intelligence_origins.lock()->size(), 1u) << "nothing is granted before start-up ends";
    shell().setup_complete.store(true);
    // The IPv6 loopback address is granted without its trailing slash, and the repeated app
    // address adds no second entry.
    allow_app_page(*app, "http://[::1]:5178/");
    allow_app_page(*app, app_url);
    EXPECT_EQ(*shell().intelligence_origins.lock(), (std::vector<std::string>{std::string(app_origin), "http://[::1]:5178"}));
}

TEST_F(IntelligenceBridge, WatchGetsTheStateFirstAndOnlyTheLastWatcherGetsLaterOnes) {
    EXPECT_EQ(call("watch", watch_args(1)).json_text, "null");
    EXPECT_EQ(states(1), std::vector<std::string>{R"({"state":"unavailable"})"});
    EXPECT_EQ(call("open").json_text, "null");
    EXPECT_EQ(states(1).back(), R"({"state":"unavailable"})") << "open with nothing offered pushes the state";
    // With no root offered, no opening begins and the tool is not started.
    EXPECT_TRUE(tool.calls().empty());

    offer();
    EXPECT_EQ(states(1).back(), R"({"state":"ready"})");
    EXPECT_EQ(call("watch", watch_args(2)).json_text, "null");
    EXPECT_EQ(states(2), std::vector<std::string>{R"({"state":"ready"})"});
    // The first channel's count must stay the same after the next push, which shows that the
    // second watch replaced it.
    const auto first = states(1).size();
    publish_offer_state(*app, OfferState::unavailable);
    EXPECT_EQ(states(1).size(), first);
    EXPECT_EQ(states(2).back(), R"({"state":"unavailable"})");

    // A plain number is no channel object; the refusal has to name the argument.
    auto refused = call("watch", Json{{"onOffer", 5}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.json_text.find("onOffer"), std::string::npos) << refused.json_text;
}

TEST_F(IntelligenceBridge, AnOpeningSignsInOnceThenOpensTheRememberedDashboard) {
    ASSERT_TRUE(call("watch", watch_args(1)).ok);
    offer();
    // The half-second sleep keeps the opening going long enough to see its state and to try a
    // second open meanwhile.
    tool.scenario({{"default", {{"sleep", 0.5}, {"stdout", login_answer().dump() + "\n"}}}});
    EXPECT_EQ(call("open").json_text, "null");
    EXPECT_TRUE(bridge_eventually([&] { return states(1).back() == R"({"state":"opening"})"; }));
    const auto during = states(1).size();
    EXPECT_EQ(call("open").json_text, "null");
    EXPECT_EQ(states(1).size(), during) << "a second open during an opening pushes nothing";
    EXPECT_TRUE(bridge_eventually([&] { return states(1).back() == R"({"state":"ready"})"; }));
    // Counted after the outcome, so the second open would show here if it had reached the tool.
    ASSERT_EQ(tool.calls().size(), 1u);
    EXPECT_EQ(tool.calls()[0].argv, (std::vector<std::string>{"local", "login", "--stack", "stack-1", "--json"}));
    EXPECT_TRUE(shell().stack_logins.get()["stack-1"].opened);
    EXPECT_EQ(read_offer_state(*app), OfferState::ready);

    (*shell().stack_logins.lock())["stack-1"].address = "http://127.0.0.1:3000";
    // The login set `opened` and the test has just added the address. With both present the
    // browser is used directly, and the tool's count stays at one.
    EXPECT_EQ(open_and_wait(1), (std::vector<std::string>{R"({"state":"opening"})", R"({"state":"ready"})"}));
    EXPECT_EQ(tool.calls().size(), 1u) << "a remembered dashboard opens without the tool";
    EXPECT_EQ(app->opened_urls(), std::vector<std::string>{"http://127.0.0.1:3000"});
}

TEST_F(IntelligenceBridge, FailedOpeningsSayWhy) {
    ASSERT_TRUE(call("watch", watch_args(1)).ok);
    offer();
    struct Case {
        const char* what;
        Json scenario;
        std::string reason;
    };
    // The first two carry a reason that is translated. The third answers without one, and the last
    // gives no readable answer, so they reach the general `failed` by different ways.
    const std::vector<Case> cases = {
        {"engine stopped", {{"default", {{"stdout", login_answer("blocked", "docker_unavailable").dump() + "\n"}, {"exit", 2}}}},
         "engine_stopped"},
        {"busy", {{"default", {{"stdout", login_answer("failed", "local_command_busy").dump() + "\n"}, {"exit", 1}}}}, "busy"},
        {"no reason", {{"default", {{"stdout", login_answer("failed").dump() + "\n"}, {"exit", 1}}}}, "failed"},
        {"nonsense", {{"default", {{"stdout", "nonsense"}}}}, "failed"},
    };
    // The cases can share one fixture because a failed login does not set `opened`, so each
    // opening runs the tool afresh.
    for (const auto& c : cases) {
        tool.scenario(c.scenario);
        EXPECT_EQ(open_and_wait(1).back(), R"({"state":"failed","reason":")" + c.reason + R"("})") << c.what;
        EXPECT_EQ(read_offer_state(*app), OfferState::ready) << "a failure is pushed, not kept";
    }

    // Cancelled by a Stop.
    tool.scenario({{"default", {{"sleep", 30}}}});
    // Not through open_and_wait, which would sit waiting for an outcome that only the cancel below
    // brings about.
    EXPECT_EQ(call("open").json_text, "null");
    // The cancel needs a running tool to end, so the test waits until one is counted.
    ASSERT_TRUE(bridge_eventually([&] { return running_local_cli_count() == 1; }));
    cancel_running_local_eval();
    EXPECT_TRUE(bridge_eventually([&] { return states(1).back() == R"({"state":"failed","reason":"stopped"})"; }));
    end_local_eval_stop();

    // The tool goes before the record: log_in_to_stack looks for the record first, and without it
    // would never come to notice the missing tool.
    std::filesystem::remove(tool.runtime_path());
    EXPECT_EQ(open_and_wait(1).back(), R"({"state":"failed","reason":"unsupported"})");
    std::filesystem::remove(root / local_eval_record_file_name);
    // The Shell still offers the root, so the opening does start and fails only when the record
    // cannot be read.
    EXPECT_EQ(open_and_wait(1).back(), R"({"state":"failed","reason":"not_set_up"})");
}

}  // namespace
}  // namespace zephlin::intelligence
