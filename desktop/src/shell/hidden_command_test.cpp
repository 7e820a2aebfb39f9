/*
 * Runs small shell scripts through run_hidden_command and checks the exact failure texts, that
 * large output does not block, and that arguments arrive unchanged.
 */
#include "shell/hidden_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_home.h"

namespace zephlin::shell {
namespace {

using zephlin::testing::ScopedEnv;
using zephlin::testing::TempDir;

// Fake tools on a PATH of their own, found by bare name as the registration names them.
class HiddenCommandTest : public ::testing::Test {
protected:
    void tool(const std::string& name, const std::string& body) {
        auto path = dir_.write("bin/" + name, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
    }

    // Declared before path_, whose initialiser reads it; members are built in declaration order.
    TempDir dir_;
    ScopedEnv path_{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"};
};

TEST_F(HiddenCommandTest, FailureTexts) {
    tool("only-stdout", "echo 'this never shows'; exit 1\n");
    // Standard error carries colour codes, carriage returns and a compose provider line; the
    // cleaned text keeps just "Error: boom". The line sent to standard output must not appear.
    tool("noisy", "printf '\\033[31mError:\\033[0m boom\\r\\n>>>> Executing external compose provider x\\r\\n' >&2; "
                  "echo hidden; exit 2\n");
    // $$ is the script's own process id, so it ends by signal and not by an exit code.
    tool("killed", "kill -9 $$\n");
    struct Case {
        std::vector<std::string> command;
        std::string error;
    };
    // The last two never start: one name is not on PATH, the other is a folder, which cannot be
    // executed.
    const Case cases[] = {
        {{}, "an empty command"},
        {{"only-stdout"}, "only-stdout exited with exit code: 1: "},
        {{"noisy", "an arg"}, "noisy exited with exit code: 2: Error: boom"},
        {{"killed"}, "killed exited with signal: 9: "},
        {{"no-such-tool"}, "No such file or directory (os error 2)"},
        {{(dir_ / "bin").string()}, "Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        auto result = run_hidden_command(c.command);
        // An empty command has no front() to print.
        ASSERT_FALSE(result) << (c.command.empty() ? "(empty)" : c.command.front());
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST_F(HiddenCommandTest, SuccessDropsOutputAndGivesNoInput) {
    // `cat` would wait forever on any input but the null device; a mebibyte on each stream must
    // not block the tool either.
    tool("chatty", "cat; head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; exit 0\n");
    auto result = run_hidden_command({"chatty"});
    EXPECT_TRUE(result) << result.error();
}

TEST_F(HiddenCommandTest, EachTextIsOneArgument) {
    // The script writes its argument count and then one argument per line to a file next to
    // itself.
    tool("record", "printf '%s\\n' \"$#\" \"$@\" > \"$0.args\"\n");
    auto result = run_hidden_command({"record", "HKCU\\Software\\Some Key", "/v", "", "a;b $HOME"});
    ASSERT_TRUE(result) << result.error();
    // The count is 4 because the empty text still counts and shows as a blank line. The semicolon
    // and $HOME come through untouched, which a shell in between would have changed.
    EXPECT_EQ(zephlin::testing::read_file(dir_ / "bin/record.args"),
              "4\nHKCU\\Software\\Some Key\n/v\n\na;b $HOME\n");
}

}  // namespace
}  // namespace zephlin::shell
