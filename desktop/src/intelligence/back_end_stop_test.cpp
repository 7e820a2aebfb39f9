/*
 * Runs the stop against a scripted fake tool and compares the returned text, the recorded calls
 * and the cancel flags. Each fixture test writes a back-end record into a scratch root, since
 * without one the tool is not reached at all. The last test checks attempt names alone and needs
 * no tool.
 */
#include "intelligence/back_end_stop.h"

#include "intelligence/local_eval_record.h"
#include "testing/fake_back_end_tool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>

namespace zephlin::intelligence {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Args = std::vector<std::string>;

const CliLimits limits{1'048'576, 30s};

class StopLocalBackEnd : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(root); }
    void record(LocalEvalOwnership ownership) {
        ASSERT_TRUE(save_local_eval_record(root, "stack-1", ownership, std::string(64, 'c')));
    }
    // A null next leaves nextAction out, which leads to the text without a reason. Only a
    // completed answer carries the stack.
    void stop_answers(const std::string& status, int exit_code, Json next = nullptr) {
        Json answer = {{"version", 1}, {"command", "local stop"}, {"status", status}};
        if (!next.is_null()) answer["nextAction"] = next;
        if (status == "completed") {
            answer["stack"] = {{"id", "stack-1"}, {"installedRelease", "0.16.0"}, {"step", "stopped"},
                               {"urls", {{"api", "http://127.0.0.1:8080"}, {"dashboard", "http://127.0.0.1:3000"},
                                         {"gateway", "ws://127.0.0.1:9000"}}}};
        }
        tool.answer(answer.dump() + "\n", exit_code);
    }

    // Declared first because use and root are both built from it; members are also destroyed in
    // reverse order, so it outlives them.
    testing::FakeBackEndTool tool;
    testing::UseFakeBackEndTool use{tool};
    std::filesystem::path root = tool.scratch() / "root";
};

TEST_F(StopLocalBackEnd, OnlyACreatedBackEndGetsOneStop) {
    stop_answers("completed", 0);
    EXPECT_EQ(stop_local_back_end(limits, root), std::nullopt) << "no record";
    record(LocalEvalOwnership::shared);
    EXPECT_EQ(stop_local_back_end(limits, root), std::nullopt) << "shared";
    EXPECT_TRUE(tool.calls().empty());

    // Saving again replaces the shared record, so the single call counted below can only come from
    // this third stop.
    record(LocalEvalOwnership::created);
    EXPECT_EQ(stop_local_back_end(limits, root), std::nullopt);
    ASSERT_EQ(tool.calls().size(), 1u);
    EXPECT_EQ(tool.calls()[0].argv, (Args{"local", "stop", "--stack", "stack-1", "--json"}));
}

TEST_F(StopLocalBackEnd, EveryOtherEndIsATextNamingIt) {
    record(LocalEvalOwnership::created);
    // The tool's reason is spelled with an underscore, while the text shows the app's own code
    // with a hyphen.
    stop_answers("blocked", 2, {{"reason", "docker_unavailable"}});
    EXPECT_EQ(stop_local_back_end(limits, root),
              "the back end's command-line tool did not stop the back end (blocked: docker-unavailable)");
    stop_answers("failed", 1);
    EXPECT_EQ(stop_local_back_end(limits, root), "the back end's command-line tool did not stop the back end (failed)");
    tool.answer("not json", 0);
    EXPECT_EQ(stop_local_back_end(limits, root),
              "the back end's command-line tool did not stop the back end (invalid-json)");
    // The fake sleeps far longer than the 300 ms allowed below, so the time limit ends the run.
    tool.scenario({{"default", {{"sleep", 5}}}});
    EXPECT_EQ(stop_local_back_end({1'048'576, 300ms}, root),
              "the back end's command-line tool did not stop the back end (timeout)");

    // A changed tool is not a missing one.
    std::ofstream(tool.script_path(), std::ios::app) << "\n";
    // The extra line feed leaves a working script but changes its digest, so the run is refused
    // before it starts.
    EXPECT_EQ(stop_local_back_end(limits, root),
              "the back end's command-line tool did not stop the back end (unverified)");
    // With the file gone the fault is missing rather than a mismatch, which selects the fixed text
    // without brackets.
    std::filesystem::remove(tool.script_path());
    EXPECT_EQ(stop_local_back_end(limits, root), "this build has no command-line tool to stop the back end Zephlin created");
}

TEST_F(StopLocalBackEnd, OtherRunningCommandsAreCancelledAndTheStopItselfIsNot) {
    record(LocalEvalOwnership::created);
    stop_answers("completed", 0);
    // Stands for a command still running elsewhere. Its flag must be raised while the stop still
    // completes, which shows that the stop runs under a flag of its own.
    const CancelFlag other = register_local_eval_attempt("setup-attempt", true);
    EXPECT_EQ(stop_local_back_end(limits, root), std::nullopt);
    EXPECT_TRUE(other->load());
    // The registry is process-wide, so an entry left behind would stay there for later tests.
    release_local_eval_attempt(other);
}

TEST(AttemptNames, APrefixAndSixteenLowerCaseHexDigits) {
    const auto a = make_attempt_name("zephlin-shutdown-");
    EXPECT_TRUE(std::regex_match(a, std::regex("zephlin-shutdown-[0-9a-f]{16}"))) << a;
    EXPECT_NE(a, make_attempt_name("zephlin-shutdown-"));
}

}  // namespace
}  // namespace zephlin::intelligence
