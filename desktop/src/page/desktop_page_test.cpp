/*
 * Drives the desktop page's plug-in through a fake app and checks the JSON that comes back for its
 * commands. The fixture registers the shell state and then the plug-in, `grant` adds the
 * permissions, and `call` sends one command as the page in `main` and returns its answer. A test
 * that wants a handler to run calls `grant` first, because without it the app refuses the command.
 * The looks and stops that the fixture records show whether a service was reached, and the
 * environment variables point into a temporary folder so that written files land there. The last
 * test checks `page_attempt_id` without an app.
 */
#include "page/desktop_page.h"

#include "manifest/app_manifest.h"
#include "page/speech.h"
#include "platform/app/fake/fake_app.h"
#include "platform/speech/scripted_speech.h"
#include "self_update/app_update.h"
#include "state/shell.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

namespace zephlin::page {
namespace {

using namespace std::chrono_literals;
using app::fake::FakeApp;

constexpr std::string_view app_origin = "http://127.0.0.1:3010";
constexpr std::string_view app_url = "http://127.0.0.1:3010/";

// Speech on a computer with an English recognizer and a microphone, for the commands' sake.
class ScriptedSpeechGuard {
public:
    // The scripted API is installed for the whole process, so a test must let its speech session
    // finish listening before this guard goes out of scope.
    ScriptedSpeechGuard() { use_speech_api_for_testing(&api_); }
    ~ScriptedSpeechGuard() { use_speech_api_for_testing(nullptr); }

private:
    speech::ScriptedSpeech api_;
};

struct SavedLook {
    std::string window;
    bool dark = false;
};

// The product page in `main`, the plug-in registered as the shell registers it.
class DesktopPage : public ::testing::Test {
protected:
    // The order matters: the shell state is registered before the plug-in, and the app runs last
    // with both in place. The environment variables are already redirected here, because they are
    // members and so are set before SetUp begins.
    void SetUp() override {
        app::AppConfig config;
        config.info = {"ai.example.test", "Test", "1.0.0"};
        app::WindowSettings main;
        main.label = "main";
        main.url = std::string(app_url);
        config.windows = {main};
        app = FakeApp::create(config);
        ASSERT_TRUE(state::register_shell(*app));
        DesktopPageShell shell;
        shell.save_appearance = [this](app::App&, app::Window& window, bool dark) {
            // The lock is here because the hook may be called from another thread than the test's.
            std::lock_guard guard(lock);
            saved.push_back({window.label(), dark});
        };
        shell.stop_zephlin_from_status = [this](app::AppHandle) { ++stops; };
        ASSERT_TRUE(app->register_plugin(build_desktop_plugin(shell)));
        ASSERT_EQ(app->run(nullptr, nullptr), 0);
    }

    // Permits the page's origin, with any path, to use each command the manifest lists. The
    // command names come from the manifest, so a newly listed command is granted without a change
    // here.
    void grant() {
        app::Capability capability{"zephlin-app-window-0", {"main"}, false, {std::string(app_origin) + "/*"}, {}};
        for (const auto& name : manifest::desktop_plugin_commands()) {
            std::string permission = "zephlin-desktop:allow-" + name;
            // The prefix `zephlin-desktop:allow-` is 22 characters long, so only the command's own
            // part is rewritten: `speech_start` becomes `zephlin-desktop:allow-speech-start`.
            std::replace(permission.begin() + 22, permission.end(), '_', '-');
            capability.permissions.emplace_back(permission);
        }
        ASSERT_TRUE(app->add_capability(std::move(capability)));
    }

    app::fake::PageAnswer call(std::string_view command, std::string_view args = "{}") {
        auto answer = app->call("main", app_origin, app_url, "plugin:zephlin-desktop|" + std::string(command), args);
        // A missing answer fails the test but does not stop it; the caller gets a failed answer in
        // its place and goes on.
        EXPECT_TRUE(answer) << command << " was never answered";
        return answer.value_or(app::fake::PageAnswer{false, "no answer"});
    }

    std::shared_ptr<FakeApp> app;
    std::mutex lock;
    std::vector<SavedLook> saved;
    std::atomic<int> stops{0};
    // Declared before the variables that use its path, since members are built in this order and
    // destroyed in reverse.
    testing::TempDir home;
    testing::ScopedEnv home_env{"HOME", home.path().string()};
    testing::ScopedEnv log_env{"LOCALAPPDATA", (home / "local").string()};
    testing::ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").string()};
};

// For answers that are one JSON string, such as error sentences. Other JSON, for instance an
// object or null, makes `get` throw.
std::string text_of(const app::fake::PageAnswer& answer) {
    return nlohmann::json::parse(answer.json_text).get<std::string>();
}

TEST_F(DesktopPage, BeforeTheGrantEveryCommandIsRefused) {
    // Walks the manifest's list, so a command added there is checked for refusal too.
    for (const auto& name : manifest::desktop_plugin_commands()) {
        auto answer = call(name);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(text_of(answer), "command plugin:zephlin-desktop|" + name + " is not allowed for this page");
    }
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(stops, 0);
}

TEST_F(DesktopPage, EachCommandAnswersAsThePageExpects) {
    grant();
    ScriptedSpeechGuard speech;

    EXPECT_EQ(call("appearance", R"({"dark":true})").json_text, "null");
    // The answer alone would not prove the change, so the window's theme and the saved look are
    // checked as well.
    EXPECT_EQ(app->fake_window("main")->state().explicit_theme, app::Theme::dark);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].window, "main");
    EXPECT_TRUE(saved[0].dark);

    // No stack is held in this test, so `restart_held_stack` stops before any engine command.
    auto restart = call("restart");
    EXPECT_FALSE(restart.ok);
    EXPECT_EQ(text_of(restart), "Zephlin is not running.");

    EXPECT_EQ(call("stop").json_text, "null");
    EXPECT_EQ(stops, 1);

    auto intelligence = call("intelligence", R"({"action":"status"})");
    EXPECT_FALSE(intelligence.ok);
    EXPECT_EQ(intelligence.json_text, "\"unavailable\"");

    auto offer = call("update_offer");
    EXPECT_TRUE(offer.ok);
    EXPECT_EQ(offer.json_text, R"({"version":null,"current":"1.0.0","installing":null})");

    auto dismissed = call("dismiss_update", R"({"version":"not a version"})");
    EXPECT_FALSE(dismissed.ok);
    EXPECT_EQ(dismissed.json_text, "\"That isn't a version of Zephlin.\"");
    // A pre-release version passes the version check that the text above fails.
    EXPECT_EQ(call("dismiss_update", R"({"version":"9.1.0-rc.1"})").json_text, "null");

    auto install = call("install_update");
    EXPECT_FALSE(install.ok);
    EXPECT_EQ(install.json_text, "\"This build of Zephlin can't update itself.\"");

    EXPECT_EQ(call("speech_available", R"({"language":"en-US"})").json_text, "\"available\"");
    EXPECT_EQ(call("speech_available", R"({"language":"xx"})").json_text, "\"unavailable\"");

    // Channel 7 is where the session's events are sent; the same number reads them back below.
    auto started = call("speech_start", R"({"language":"en-US","onEvent":{"__zephlinChannel":7}})");
    ASSERT_TRUE(started.ok) << started.json_text;
    const auto session = std::stoull(started.json_text);
    EXPECT_GE(session, 1u);
    // This number belongs to no session, so the stop is answered with null and changes nothing.
    // The abort that follows names the real session.
    EXPECT_EQ(call("speech_stop", R"({"session":)" + std::to_string(session + 1000) + "}").json_text, "null");
    EXPECT_EQ(call("speech_abort", R"({"session":)" + std::to_string(session) + "}").json_text, "null");
    auto main = app->fake_window("main");
    std::vector<std::string> messages;
    // Waits at most 500 times 10 ms, about 5 seconds. The session sends `end` only after
    // recognition has returned, so once it is seen the scripted API is no longer in use for
    // listening.
    for (int i = 0; i < 500; ++i) {
        messages = main->channel_messages(7);
        if (!messages.empty() && messages.back() == R"({"type":"end"})") break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(messages.empty());
    // An abort that arrives early cannot displace `start`: it waits in the queue, and recognition
    // sends `start` before it first looks there.
    EXPECT_EQ(messages.front(), R"({"type":"start"})");
    EXPECT_EQ(messages.back(), R"({"type":"end"})");
}

TEST_F(DesktopPage, UpdateCommandsOfferDismissAndInstallThroughTheAppUpdate) {
    grant();
    // A reference into the app's own state, so what the test sets here is what the commands read.
    auto& update = state::shell_state(*app).app_update;
    // The folder below the redirected configuration home is the app's identifier from SetUp.
    const auto dismissed_file = home / "config" / "ai.example.test" / "app-update.json";
    auto offer = [&] {
        auto answer = call("update_offer");
        EXPECT_TRUE(answer.ok);
        return answer.json_text;
    };
    EXPECT_EQ(offer(), R"({"version":null,"current":"1.0.0","installing":null})");
    // What the background check found is offered until the user dismisses it.
    update.available.set("9.1.0");
    EXPECT_EQ(offer(), R"({"version":"9.1.0","current":"1.0.0","installing":null})");
    EXPECT_EQ(call("dismiss_update", R"({"version":"9.1.0"})").json_text, "null");
    EXPECT_EQ(testing::read_file(dismissed_file), R"({"dismissed":"9.1.0"})");
    EXPECT_EQ(offer(), R"({"version":null,"current":"1.0.0","installing":null})");
    update.available.set("9.2.0");
    // Dismissal holds for one version: 9.1.0 stays on file as dismissed, yet 9.2.0 is offered.
    EXPECT_EQ(offer(), R"({"version":"9.2.0","current":"1.0.0","installing":null})");

    // Failures reach the page as the sentence alone.
    auto refused = call("dismiss_update", R"({"version":"v9.2.0"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json_text, "\"That isn't a version of Zephlin.\"");
    // The refused version left the earlier dismissal as it was.
    EXPECT_EQ(testing::read_file(dismissed_file), R"({"dismissed":"9.1.0"})");
    // A folder with something in it takes the file's place, so the dismissal cannot be written and
    // the command has to report the failure.
    std::filesystem::remove(dismissed_file);
    std::filesystem::create_directories(dismissed_file / "x");
    auto unremembered = call("dismiss_update", R"({"version":"9.2.0"})");
    EXPECT_FALSE(unremembered.ok);
    EXPECT_TRUE(text_of(unremembered).starts_with("Zephlin couldn't remember that: ")) << unremembered.json_text;

    // An install in progress shows in the offer; this manifest-less program cannot install.
    self_update::begin_install_progress(update);
    self_update::add_downloaded(update, 15, 100);
    EXPECT_EQ(offer(), R"({"version":"9.2.0","current":"1.0.0","installing":{"downloaded":15,"total":100,"restarting":false}})");
    // Progress is cleared first, so the refusal below is not about an install already under way.
    self_update::clear_install_progress(update);
    auto install = call("install_update");
    EXPECT_FALSE(install.ok);
    EXPECT_EQ(text_of(install), "This build of Zephlin can't update itself.");
}

TEST_F(DesktopPage, StatusAnswersARecordOrTheSharedFailure) {
    grant();
    // No engine tools to find: the probe answers from what it sees, quickly.
    testing::TempDir empty;
    testing::ScopedEnv path("PATH", empty.path().string());
    // An absent, a null and a false `memory` are all accepted.
    for (std::string_view args : {"{}", R"({"memory":null})", R"({"memory":false})"}) {
        auto status = call("status", args);
        SCOPED_TRACE(args);
        // Either outcome is right, as it depends on the computer. A failure has to carry the
        // prefix that `run_status_task` puts before the cause.
        if (status.ok) {
            EXPECT_TRUE(nlohmann::json::parse(status.json_text).contains("zephlinRunning")) << status.json_text;
        } else {
            EXPECT_TRUE(text_of(status).starts_with("the status could not be read: ")) << status.json_text;
        }
    }
}

TEST_F(DesktopPage, BadArgumentsAreRefusedBeforeAnyServiceRuns) {
    grant();
    // Covers missing fields, wrong types such as the text "true" for a boolean, an action outside
    // the accepted ones, and session numbers that are negative, fractional or quoted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"appearance", R"({"dark":"true"})"},
        {"appearance", "{}"},
        {"status", R"({"memory":"yes"})"},
        {"intelligence", R"({"action":"restart"})"},
        {"intelligence", "{}"},
        {"dismiss_update", R"({"version":1})"},
        {"speech_available", R"({"language":5})"},
        {"speech_start", R"({"language":"en-US"})"},
        {"speech_start", R"({"language":"en-US","onEvent":"channel"})"},
        {"speech_stop", R"({"session":-1})"},
        {"speech_stop", R"({"session":1.5})"},
        {"speech_abort", R"({"session":"1"})"},
        {"speech_abort", "{}"},
    };
    for (const auto& [command, args] : cases) {
        SCOPED_TRACE(command + " " + args);
        auto answer = call(command, args);
        EXPECT_FALSE(answer.ok);
        const auto text = text_of(answer);
        // A refusal comes in one of two wordings, and both must name the command.
        EXPECT_TRUE(text.find("command " + command) != std::string::npos || text.find("for command `" + command + "`") != std::string::npos)
            << text;
    }
    // The `appearance` cases would have left a saved look or a theme if their arguments had got
    // through.
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(app->fake_window("main")->state().explicit_theme, std::nullopt);
}

TEST_F(DesktopPage, NamesAreMatchedExactly) {
    grant();
    // No permission names them, so the shell refuses them first; the handler itself lets them go
    // untouched, for the shell's not-found answer.
    auto plugin = build_desktop_plugin({});
    for (std::string_view name : {"Appearance", "STOP", "speech-start", "statuss", "stop ", ""}) {
        bool answered = false;
        app::Call call;
        call.name = std::string(name);
        call.payload = nlohmann::json::object();
        call.answer = app::AnswerChannel([&](bool, std::string) { answered = true; }, std::string(name));
        // Called on the plug-in directly, past the permission check. False means the name is not
        // in its table, and the call must then keep both its name and its unanswered channel.
        EXPECT_FALSE(plugin.invoke(call)) << name;
        EXPECT_EQ(call.name, name);
        EXPECT_FALSE(call.answer.answered());
        // Replacing the channel destroys the old one, which answers when it goes unanswered. That
        // proves the handler had not taken it away.
        call.answer = app::AnswerChannel();
        EXPECT_TRUE(answered) << "the untouched call still holds its answer";
    }
    // A name of the table, given by the shell's own routing, is found.
    std::atomic<bool> done{false};
    app::Call stop;
    stop.name = "stop";
    stop.payload = nlohmann::json::object();
    stop.app = app;
    stop.answer = app::AnswerChannel([&](bool ok, std::string json) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(json, "null");
        done = true;
    });
    EXPECT_TRUE(plugin.invoke(stop));
    // The answer may come from another thread after `invoke` returns, so the test polls for up to
    // 60 seconds.
    for (const auto until = std::chrono::steady_clock::now() + 60s; !done && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(done);
}

TEST_F(DesktopPage, ANameInAnotherLetterCaseIsNotFoundOnAGrantedPage) {
    grant();
    for (std::string_view name : {"Status", "STATUS", "Speech_Stop", "status "}) {
        auto answer = call(name);
        EXPECT_FALSE(answer.ok) << name;
        // This differs from the "is not allowed for this page" answer that a listed command gets
        // before the grant.
        EXPECT_EQ(text_of(answer), "command plugin:zephlin-desktop|" + std::string(name) + " not found");
    }
    // The exact name reaches the probe as before.
    testing::TempDir empty;
    testing::ScopedEnv path("PATH", empty.path().string());
    auto status = call("status", R"({"memory":false})");
    if (status.ok) {
        EXPECT_TRUE(nlohmann::json::parse(status.json_text).contains("zephlinRunning")) << status.json_text;
    } else {
        EXPECT_TRUE(text_of(status).starts_with("the status could not be read: ")) << status.json_text;
    }
}

TEST(PageAttemptId, IsNanosecondsSince1970) {
    using namespace std::chrono;
    // The epoch itself gives 0. Seconds and nanoseconds are joined in one number, so 1,700,000,000
    // s and 5 ns end in 000000005, and a time before the epoch gives 0 instead of a negative
    // number.
    EXPECT_EQ(page_attempt_id(system_clock::time_point{}), "page-0");
    EXPECT_EQ(page_attempt_id(system_clock::time_point{} + nanoseconds(42)), "page-42");
    EXPECT_EQ(page_attempt_id(system_clock::time_point{} + seconds(1'700'000'000) + nanoseconds(5)),
              "page-1700000000000000005");
    EXPECT_EQ(page_attempt_id(system_clock::time_point{} - seconds(1)), "page-0");
}

}  // namespace
}  // namespace zephlin::page
