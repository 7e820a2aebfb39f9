/*
 * Runs real shell commands through the terminal and the piped child and checks what comes back.
 * The terminal tests open a terminal, spawn on it, then talk to the child through separate writer
 * and reader handles until an expected word appears. They also cover the exit code after a normal
 * end, a kill and a missing program. The piped test checks that the two outputs stay apart and
 * unchanged.
 */
#include "platform/pty/pty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace zephlin::pty {
namespace {

// Everything the terminal prints until `want` shows or the child's side closes.
std::string read_until(Reader& reader, const std::string& want) {
    std::string seen;
    char buffer[512];
    // Searches everything collected so far, so a word split across two reads is still found.
    while (seen.find(want) == std::string::npos) {
        auto got = reader.read(buffer, sizeof buffer);
        if (!got || *got == 0) break;
        seen.append(buffer, *got);
    }
    return seen;
}

TEST(PseudoTerminal, RunsAChildOnATerminalOfItsSizeThatReadsTypedKeys) {
    auto terminal = open_terminal({48, 200});
    ASSERT_TRUE(terminal) << terminal.error();
    auto child = terminal->spawn({"sh", "-c", "stty size; [ -t 0 ] && echo tty; read line; echo got:$line"});
    ASSERT_TRUE(child) << child.error();
    auto writer = terminal->writer();
    auto reader = terminal->reader();
    ASSERT_TRUE(writer && reader);
    EXPECT_NE(read_until(*reader, "tty").find("48 200"), std::string::npos);
    // Enter sends a carriage return, which the terminal turns into the line end that `read` waits
    // for.
    ASSERT_TRUE(writer->write("CODE\r"));
    ASSERT_TRUE(writer->flush());
    EXPECT_NE(read_until(*reader, "got:CODE").find("got:CODE"), std::string::npos);
    EXPECT_EQ(child->wait(), 0);
    // The child was collected by wait, so this answer comes from the stored code.
    EXPECT_EQ(child->try_wait().value(), std::optional<int>(0));
}

TEST(PseudoTerminal, KillsAChildThatWaitsForInputAndReportsAMissingProgram) {
    auto terminal = open_terminal({24, 80});
    ASSERT_TRUE(terminal);
    auto child = terminal->spawn({"sh", "-c", "read line"});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->try_wait().value(), std::optional<int>());
    ASSERT_TRUE(child->kill());
    EXPECT_EQ(child->wait(), 128 + 9);

    auto other = open_terminal({24, 80});
    ASSERT_TRUE(other);
    auto missing = other->spawn({"zephlin-no-such-program"});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST(PipedChild, HandsBothOutputsOverRaw) {
    auto started = spawn_piped({"sh", "-c", "printf 'out\\r'; printf err >&2; exit 3"});
    ASSERT_TRUE(started) << started.error();
    char buffer[64];
    auto out = started->out.read(buffer, sizeof buffer);
    ASSERT_TRUE(out);
    // A terminal could have altered the carriage return; a pipe hands it over as it is.
    EXPECT_EQ(std::string(buffer, *out), "out\r");
    auto err = started->err.read(buffer, sizeof buffer);
    ASSERT_TRUE(err);
    EXPECT_EQ(std::string(buffer, *err), "err");
    EXPECT_EQ(started->child.wait(), 3);
    EXPECT_FALSE(spawn_piped({"zephlin-no-such-program"}));
}

}  // namespace
}  // namespace zephlin::pty
