/*
 * Drives the shell's general commands the way a page would: each test sends a named command with
 * JSON arguments through a fake app and compares the JSON text that comes back. Some tests also
 * call the functions behind a command directly, or read the shell's state, to see what a command
 * left behind. The cases are mostly refusals and troubles, set up by putting files into a
 * temporary home, so no real stack is needed.
 */
#include "shell/general_commands.h"

#include "intelligence/local_eval_record.h"
#include "page/pending_services.h"
#include "shell/shell_test_support.h"
#include "shell/shutdown_notices.h"
#include "testing/build_line.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace zephlin::shell {
namespace {

using testing::ShellApp;
using zephlin::testing::ScopedEnv;
using zephlin::testing::TempDir;

class GeneralCommands : public ::testing::Test {
protected:
    // Two results are kept apart here: the outer one says the call was delivered and must hold,
    // while `ok` inside the answer is the command's own verdict and may be false. An undelivered
    // call is reported as a test failure and gives an empty answer, so the test carries on without
    // a crash.
    app::fake::PageAnswer call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
        auto answer = fx.app->call("main", app::embedded_origin, app::embedded_url("index.html"), name, args.dump());
        EXPECT_TRUE(answer) << name;
        return answer.value_or(app::fake::PageAnswer{});
    }
    // A back-end record the offer accepts, in `root`.
    static void write_back_end_record(const std::filesystem::path& root) {
        // The folders come first because an ofstream does not create them, and a failed open would
        // go unnoticed.
        std::filesystem::create_directories(root);
        // The stream is a temporary, so the file is flushed and closed before the function
        // returns. The hash is 64 characters long, the length of a SHA-256 in hex.
        std::ofstream(root / intelligence::local_eval_record_file_name)
            << R"({"version":1,"stack":"zephlin-local","ownership":"created","cliSha256":")" << std::string(64, 'a')
            << R"(","phase":"installed"})";
    }

    ShellApp fx;
};

// The steps run against one app, so each starts from the offer the step before it left. The
// counter may rise only when the offered root really changes.
TEST_F(GeneralCommands, TheOfferPublishesOncePerChange) {
    TempDir other;
    write_back_end_record(fx.root());
    write_back_end_record(other.path());
    int published = 0;
    const auto count = [&](app::App&) { ++published; };
    struct Step {
        std::string root;
        bool offered;
        int published_after;
        // Empty when nothing may be offered after the step, even if the step asked for an offer.
        std::optional<std::filesystem::path> offered_root;
    };
    // Order matters, since the counts are running totals. From one offered root to another is a
    // single change (1 to 2), and so is losing the offer because the new root has no record (2 to
    // 3). Withdrawing what is already gone leaves 3.
    const std::vector<Step> steps = {
        {fx.root().string(), false, 0, std::nullopt},                          // none to none
        {fx.root().string(), true, 1, fx.root()},                              // offered
        {fx.root().string(), true, 1, fx.root()},                              // the same again
        {"  " + fx.root().string() + "/ ", true, 1, fx.root()},                // the same folder, written apart
        {other.path().string(), true, 2, other.path()},                        // another root
        {(fx.home.path() / "no-record").string(), true, 3, std::nullopt},      // no record: nothing offered
        {(fx.home.path() / "no-record").string(), false, 3, std::nullopt},     // still nothing
        {fx.root().string(), true, 4, fx.root()},
        {fx.root().string(), false, 5, std::nullopt},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        offer_local_intelligence(*fx.app, steps[i].root, steps[i].offered, count);
        EXPECT_EQ(published, steps[i].published_after) << i;
        const auto offer = fx.shell().intelligence_offer.get();
        EXPECT_EQ(offer.has_value(), steps[i].offered_root.has_value()) << i;
        if (offer && steps[i].offered_root) {
            // Compared as paths, not as text, because the fourth step passes the root with spaces
            // around it and a trailing slash.
            EXPECT_TRUE(state::is_same_path(offer->root, *steps[i].offered_root)) << i;
        }
    }
    // Through the table: null whatever happens.
    EXPECT_EQ(call("offer_local_intelligence", {{"root", fx.root().string()}, {"offered", true}}).json_text, "null");
    // Leaving out `offered` is refused as a bad argument, unlike an offer that merely finds no
    // record.
    EXPECT_FALSE(call("offer_local_intelligence", {{"root", fx.root().string()}}).ok);
}

// Recording must not disturb setup: an event of an unknown kind, of the wrong JSON type or null
// still succeeds with null.
TEST_F(GeneralCommands, SetupEventsAlwaysAnswerNull) {
    const std::vector<nlohmann::json> events = {
        {{"kind", "step_viewed"}, {"step", "welcome"}},
        nlohmann::json::array({"step_viewed", "welcome"}),
        {{"kind", "setup_failed"}, {"step", "install"}, {"error_class", "unknown"}},
        "a text",
        nlohmann::json::object(),
        {{"kind", "no_such_kind"}},
        nullptr,
    };
    for (const auto& event : events) {
        auto answer = call("record_setup_event", {{"event", event}});
        EXPECT_TRUE(answer.ok) << event.dump();
        EXPECT_EQ(answer.json_text, "null") << event.dump();
    }
    // Only the missing `event` argument is an error; an `event` that is present but null was
    // accepted above.
    EXPECT_FALSE(call("record_setup_event").ok);
}

TEST_F(GeneralCommands, SelectedRootAndLastFailureStartEmpty) {
    EXPECT_EQ(call("selected_root").json_text, "null");
    EXPECT_EQ(call("last_failure").json_text, "null");
    // Set directly in the shell's state, to show that the command reads the same place.
    state::remember_selected_root(fx.shell(), fx.root());
    // The expected text is built with dump(), so quotes and escapes match the command's JSON.
    EXPECT_EQ(call("selected_root").json_text, nlohmann::json(fx.root().string()).dump());
}

// The same sentence answers three situations: no held root, a held root whose running stack
// belongs to another folder, and a held root with no running stack.
TEST_F(GeneralCommands, RestartNeedsAHeldRootAndItsRunningStack) {
    // No engine on PATH: a restart that reached the engine would fail with another text.
    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    auto answer = call("restart_zephlin");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json_text, R"("Zephlin is not running.")");

    fx.shell().held_root.set(fx.root());
    fx.shell().running_stack.set(state::HeldStack{fx.home.path() / "other", {}});
    // Called directly, the function gives the bare sentence; through the command table above it
    // came back as a quoted JSON string.
    EXPECT_EQ(page::restart_held_stack(*fx.app), std::unexpected(std::string("Zephlin is not running.")));
    fx.shell().running_stack.set(std::nullopt);
    EXPECT_EQ(page::restart_held_stack(*fx.app), std::unexpected(std::string("Zephlin is not running.")));
}

// Each case makes one obstacle in the root and expects its own sentence. The two port cases show
// that the app's port comes from APP_PORT, and is 3010 when .env does not name one.
TEST_F(GeneralCommands, ShowRefusesBeforeItTouchesAnything) {
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string said;
    };
    // No stack answers on these ports.
    const std::vector<Case> cases = {
        {"previous version",
         [&] { std::filesystem::create_directories(fx.root() / ".zephlin-previous"); },
         std::string(previous_version_sentence)},
        {"recovery needed", [&] { fx.home.write("Zephlin/.zephlin-quit-cleanup-notice", "{}"); },
         std::string(needs_recovery_sentence)},
        {"no APP_PORT in .env", [&] { fx.home.write("Zephlin/.env", "SERVER_PORT=9\n"); },
         "Zephlin could not verify its app on port 3010 belongs to this installation. Try starting Zephlin again."},
        {"APP_PORT in .env", [&] { fx.home.write("Zephlin/.env", "SERVER_PORT=9\nAPP_PORT=9\n"); },
         "Zephlin could not verify its app on port 9 belongs to this installation. Try starting Zephlin again."},
        {"unreadable ports", [&] { std::filesystem::create_directories(fx.root() / ".env"); },
         "Zephlin could not read its local ports."},
    };
    for (const auto& c : cases) {
        // Every case starts without a root folder and without a root mark, so what one case wrote
        // cannot decide the next.
        std::filesystem::remove_all(fx.root());
        fx.shell().root_mark.set(std::nullopt);
        c.make();
        auto answer = call("show_zephlin");
        EXPECT_FALSE(answer.ok) << c.name;
        // A problem without `said` reads as an empty text and fails the comparison.
        EXPECT_EQ(nlohmann::json::parse(answer.json_text).value("said", ""), c.said) << c.name << ": " << answer.json_text;
    }
    // Checked once after the loop: had a refused attempt kept the root as held, it would still
    // show here.
    EXPECT_FALSE(fx.shell().held_root.get());
}

// Trouble is an answer here, not an error: the command succeeds with false. The third case uses
// 70000, which is above 65535, the highest port number.
TEST_F(GeneralCommands, AlreadyRunningIsFalseForEveryTrouble) {
    struct Case {
        std::string name;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"a shutdown notice", [&] { fx.home.write("Zephlin/.zephlin-quit-cleanup-notice", "{}"); }},
        {"unreadable .env", [&] { std::filesystem::create_directories(fx.root() / ".env"); }},
        {"a port that is no port", [&] { fx.home.write("Zephlin/.env", "APP_PORT=70000\n"); }},
        {"nothing answers", [&] { fx.home.write("Zephlin/.env", "APP_PORT=9\nSERVER_PORT=9\n"); }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(fx.root());
        // Cleared along with the folder, for the same reason as in the test above.
        fx.shell().root_mark.set(std::nullopt);
        c.make();
        auto answer = call("already_running", {{"root", " " + fx.root().string()}});
        EXPECT_TRUE(answer.ok) << c.name;
        EXPECT_EQ(answer.json_text, "false") << c.name;
    }
    // The call fails only when `root` itself is missing.
    EXPECT_FALSE(call("already_running").ok);
}

// A missing, null or false `memory` is accepted, while the text "yes" is refused and not read as
// true.
TEST_F(GeneralCommands, StatusReadsItsMemoryFlagStrictly) {
    // Asked of git before the PATH below hides it.
    const auto expected = zephlin::testing::expected_build();
    TempDir empty;
    // Stays in force to the end of the test, so the status must give its version and build line
    // with no tools on PATH.
    ScopedEnv path("PATH", empty.path().string());
    for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"memory", nullptr}}, nlohmann::json{{"memory", false}}}) {
        auto answer = call("desktop_status", args);
        // Asserted, not expected, because parsing an error text as a status would only hide the
        // real failure.
        ASSERT_TRUE(answer.ok) << answer.json_text;
        const auto status = nlohmann::json::parse(answer.json_text);
        EXPECT_EQ(status["version"], "0.3.2");
        EXPECT_EQ(status["build"], expected.line);
    }
    auto refused = call("desktop_status", {{"memory", "yes"}});
    EXPECT_FALSE(refused.ok);
    // The refusal must name the argument at fault.
    EXPECT_NE(refused.json_text.find("memory"), std::string::npos);
}

}  // namespace
}  // namespace zephlin::shell
