/*
 * Checks that a channel delivers exactly one answer whether it is answered, dropped, moved or
 * raced for, and that the failure texts have their exact wording. A recording sink appends each
 * delivery to a vector, so the number and order of entries show who answered and when.
 */
#include "platform/app/call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zephlin::app {
namespace {

struct Sent {
    bool ok;
    std::string json_text;
};

// The sink keeps a reference to `sent`, and the channel's destructor may still write to it.
// Declare the vector before the channel so that it is destroyed later.
AnswerChannel recording(std::vector<Sent>& sent, std::string command = {}) {
    return AnswerChannel([&sent](bool ok, std::string text) { sent.push_back({ok, std::move(text)}); },
                         std::move(command));
}

TEST(AnswerChannel, TakesExactlyOneAnswerAndPassesItUnchanged) {
    std::vector<Sent> sent;
    {
        AnswerChannel channel = recording(sent, "providers");
        EXPECT_FALSE(channel.answered());
        // The uneven spacing and the key order b, a would be lost if the text were parsed and
        // written again.
        EXPECT_TRUE(channel.succeed(R"({"b":1, "a":[2]})"));
        EXPECT_TRUE(channel.answered());
        EXPECT_FALSE(channel.fail(R"("too late")"));
        EXPECT_FALSE(channel.succeed("null"));
    }  // answered: destruction adds nothing
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].ok);
    EXPECT_EQ(sent[0].json_text, R"({"b":1, "a":[2]})");
}

TEST(AnswerChannel, AnUnansweredChannelStillAnswersWhenItGoesAway) {
    std::vector<Sent> sent;
    { AnswerChannel channel = recording(sent, "start_stack"); }
    {
        AnswerChannel first = recording(sent);
        // Three answers arrive in a fixed order: start_stack at the end of its block, the nameless
        // channel during this assignment, and show_setup when `moved` is destroyed. `first` is
        // destroyed after `moved` but has a null state by then, so no fourth entry appears.
        first = recording(sent, "show_setup");  // overwriting drops the first one's duty: it answers
        AnswerChannel moved = std::move(first);  // the moved-from channel answers nothing
    }
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_FALSE(sent[0].ok);
    EXPECT_EQ(sent[0].json_text, R"("command start_stack ended without an answer")");
    EXPECT_EQ(sent[1].json_text, R"("the command ended without an answer")");
    EXPECT_EQ(sent[2].json_text, R"("command show_setup ended without an answer")");
}

TEST(AnswerChannel, RacingAnswersDeliverOne) {
    std::atomic<int> delivered{0};
    AnswerChannel channel([&](bool, std::string) { ++delivered; });
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Even values of i try to succeed and odd ones to fail, four threads each. `won`
            // counts the callers that were told their answer was taken.
            if (i % 2 == 0 ? channel.succeed("true") : channel.fail("false")) ++won;
        });
    }
    for (auto& t : threads) t.join();
    // Both counters are needed: `won` would miss a sink that ran twice for one winner, and
    // `delivered` would miss two callers both told true.
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(delivered.load(), 1);
}

TEST(ShellTexts, NameTheCommandAndTheKey) {
    EXPECT_EQ(not_found_text("Providers"), "command Providers not found");
    EXPECT_EQ(missing_key_text("start_stack", "model"), "command start_stack missing required key model");
    EXPECT_EQ(bytes_payload_text("stop_stack", "root"),
              "command stop_stack expected a value for key root but the IPC call used a bytes payload");
    EXPECT_EQ(invalid_args_text("start_stack", "model", "missing field `provider`"),
              "invalid args `model` for command `start_stack`: missing field `provider`");
    // Texts go to the page as JSON strings; a name with quotes or controls stays one string.
    EXPECT_EQ(json_string_text("a\"b\n\x01"), R"("a\"b\n\u0001")");

    std::vector<Sent> sent;
    Call call;
    call.name = "no \"such\" command";
    // The channel being replaced was default-constructed, so overwriting it sends nothing and the
    // single entry below comes from answer_not_found().
    call.answer = recording(sent);
    answer_not_found(call);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].ok);
    EXPECT_EQ(sent[0].json_text, R"("command no \"such\" command not found")");
}

}  // namespace
}  // namespace zephlin::app
