/*
 * Runs the Claude plan sign-in end to end against a fake podman whose "run" starts a small Python
 * script on the sign-in's terminal. The fixture writes that script, tells it through environment
 * variables how to behave, and overrides the process-wide sign-in settings until the test ends.
 * Each sign-in is begun, which yields the link and a handle, and the handle is then moved into the
 * finish call with the pasted code. Two plain tests at the end cover the pipe reader's handling of
 * split characters and the rule for which links may be opened.
 */
#include "providers/plan_sign_in.h"

#include "engine/test_helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace zephlin::providers {
namespace {

const std::string claude_prefix = "tk-test01-";
// Built from the same prefix that SetUp hands over as claude_token_prefix, so the two cannot drift
// apart.
const std::string token = claude_prefix + "AbCdEfGhIjKlMnOpQrStUvWxYz_0123";
const std::string claude_link = "https://claude.test/oauth/authorize?code=true&state=s";

// The vendor's tool as the terminal shows it: an OSC 8 link, a cursor-position query whose answer
// it checks, a prompt drawn with cursor moves, the code read up to a carriage return, then (by
// TOOL_MODE) the token, the vendor's error, or nothing.
const char* tool_script = R"PY(import os, sys, termios, tty
mode = os.environ.get("TOOL_MODE", "token")
fd = sys.stdin.fileno()
tty.setraw(fd)
def say(text):
    os.write(1, text.encode())
say("Browser didn't open? Use the url below:\r\n\x1b]8;;LINK\x07LINK\x1b]8;;\x07\r\n\x1b[6n")
reply = b""
while not reply.endswith(b"R"):
    reply += os.read(fd, 1)
if reply != b"\x1b[1;1R":
    say("bad cursor answer")
    sys.exit(3)
say("\x1b[2K\x1b[1GPaste\x1b[1Ccode\x1b[1Chere\x1b[1Cif\x1b[1Cprompted\x1b[1C>\x1b[1C")
code = b""
while not code.endswith(b"\r"):
    code += os.read(fd, 1)
with open(os.environ["TOOL_CODE_FILE"], "wb") as f:
    f.write(code)
if mode == "token":
    say("\r\n\x1b[32mLong-lived token:\x1b[0m\r\n\r\nTOKEN\r\n")
elif mode == "refused":
    say("\r\nOAuth\x1b[1Cerror: invalid_grant\r\n")
)PY";

// The environment, the podman rules and the settings must all be in place before a test begins a
// sign-in, because the script reads its mode as it starts.
class ClaudeSignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        tools.install("podman");
        std::string script = tool_script;
        // The script holds LINK twice, as the link's target and as its visible text. Searching
        // again from the same position ends because the inserted address does not contain LINK.
        for (auto at = script.find("LINK"); at != std::string::npos; at = script.find("LINK", at)) script.replace(at, 4, claude_link);
        script.replace(script.find("TOKEN"), 5, token);
        tool = dir.write("tool.py", script);
        tools.set("TOOL_CODE_FILE", (dir / "code").string());
        tools.set("TOOL_MODE", "token");
        tools.set("ZEPHLIN_SIGNIN_TRANSCRIPT", std::nullopt);
        // Rules match on the leading arguments: "rm -f" succeeds at once, while "run" executes the
        // script in place of a container.
        tools.scenario("podman", {{"rules",
                                   {{{"prefix", {"rm", "-f"}}, {"exit", 0}},
                                    {{"prefix", {"run"}}, {"exec", {"@python", tool.string()}}}}}});
        PlanSignInSettings settings;
        settings.claude_token_prefix = claude_prefix;
        settings.claude_authorize_host = "claude.test";
        settings.link_wait = std::chrono::seconds(20);
        settings.prompt_wait = std::chrono::seconds(20);
        // The wait ends when the tool does; the limit is only a safety net.
        settings.token_wait = std::chrono::seconds(30);
        set_plan_sign_in_settings_for_testing(settings);
    }
    // The override outlives the fixture object, so it is cleared here or the next test would
    // inherit it.
    void TearDown() override { set_plan_sign_in_settings_for_testing(std::nullopt); }

    // Keeps the order of the recorded calls, so back() is the latest one even when a test signs in
    // several times.
    std::vector<std::vector<std::string>> runs(const std::string& verb) {
        std::vector<std::vector<std::string>> out;
        for (auto& argv : tools.argv_of("podman"))
            if (!argv.empty() && argv[0] == verb) out.push_back(argv);
        return out;
    }

    zephlin::testing::TempDir dir;
    engine::testing::FakeTools tools;
    std::filesystem::path tool;
    const engine::ContainerRuntime podman{engine::Engine::podman, std::nullopt, std::nullopt};
};

TEST_F(ClaudeSignInTest, OffersTheLinkTypesTheCodeAndReturnsTheToken) {
    auto begun = begin_claude_plan_sign_in(podman, "registry.test/claude:1");
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ(begun->link, claude_link);
    // Copied now because the handle that owns the name is moved into the finish call below.
    const std::string name = begun->sign_in->container;
    EXPECT_TRUE(name.starts_with("zephlin-claude-sign-in-" + std::to_string(::getpid()) + "-")) << name;
    EXPECT_EQ(runs("run").back(),
              (std::vector<std::string>{"run", "--pull=never", "--rm", "--name", name, "-i", "-t", "registry.test/claude:1",
                                        "/usr/local/lib/python3.12/site-packages/claude_agent_sdk/_bundled/claude",
                                        "setup-token"}));
    auto finished = finish_claude_plan_sign_in(std::move(begun->sign_in), " CODE\n");
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(*finished, token);
    // The space and the newline around the pasted code are gone, and one carriage return stands
    // for Enter. The script's terminal is raw, so it would wait on for a "\r" if another line
    // ending were sent.
    EXPECT_EQ(zephlin::testing::read_file(dir / "code"), "CODE\r");
    EXPECT_EQ(runs("rm").back(), (std::vector<std::string>{"rm", "-f", name}));
}

// "nothing" matches neither branch of the script, which then exits after reading the code without
// printing more. Both endings must also leave the container removed and a transcript behind.
TEST_F(ClaudeSignInTest, ARefusedCodeAndASilentEndGiveTheirSentencesAndRemoveTheContainer) {
    struct Case {
        const char* mode;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"refused", "That code was refused. A code can only be used once and does not last long, so start the sign-in "
                    "again and bring back a fresh one."},
        {"nothing", "That sign-in did not finish. Start it again and approve the request in your browser."},
    };
    for (const auto& c : cases) {
        tools.set("TOOL_MODE", c.mode);
        tools.set("ZEPHLIN_SIGNIN_TRANSCRIPT", (dir / (std::string(c.mode) + ".txt")).string());
        auto begun = begin_claude_plan_sign_in(podman, "registry.test/claude:1");
        ASSERT_TRUE(begun) << begun.error();
        const std::string name = begun->sign_in->container;
        auto finished = finish_claude_plan_sign_in(std::move(begun->sign_in), "CODE");
        ASSERT_FALSE(finished) << c.mode;
        EXPECT_EQ(finished.error(), c.said) << c.mode;
        EXPECT_EQ(runs("rm").back(), (std::vector<std::string>{"rm", "-f", name})) << c.mode;
        const auto transcript = dir / (std::string(c.mode) + ".txt");
        // Looks for the link together with its escape bytes, which shows that the transcript keeps
        // the raw terminal output and not a cleaned text.
        EXPECT_NE(zephlin::testing::read_file(transcript).find("\x1b]8;;" + claude_link), std::string::npos) << c.mode;
        struct stat info{};
        ASSERT_EQ(::stat(transcript.c_str(), &info), 0);
        // The mask drops the file type bits and leaves the permissions: 0600 lets the owner alone
        // read and write.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << "the transcript holds the code";
    }
}

TEST_F(ClaudeSignInTest, AToolThatNeverOffersALinkFailsWithoutATranscriptWhenNoneIsAsked) {
    tools.scenario("podman", {{"rules", {{{"prefix", {"rm"}}}, {{"prefix", {"run"}}, {"stdout", "no link\r\n"}}}}});
    auto begun = begin_claude_plan_sign_in(podman, "registry.test/claude:1");
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error(), "The sign-in never offered a link to open.");
    // A failed begin returns no handle, so it has to remove the container itself, and exactly
    // once.
    EXPECT_EQ(runs("rm").size(), 1u);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
    // SetUp wrote tool.py; the script did not run under this scenario, so no code file is expected
    // either.
    EXPECT_EQ(left, std::vector<std::string>{"tool.py"}) << "no transcript without ZEPHLIN_SIGNIN_TRANSCRIPT";
}

TEST(PlanOutputPump, ACharacterSplitAtTheReadSizeBecomesTwoReplacementCharacters) {
    // The output is 8,191 + 2 + 1 = 8,194 bytes. The first read of 8,192 ends after 0xC3 (octal
    // 303), and the second starts with 0xA9 (octal 251), so each half is an invalid sequence on
    // its own and becomes one U+FFFD, the bytes EF BF BD.
    auto started = pty::spawn_piped({"sh", "-c", "head -c 8191 /dev/zero | tr '\\0' a; printf '\\303\\251z'"});
    ASSERT_TRUE(started) << started.error();
    // Everything is in the pipe before the first read, so each read takes a full 8,192 bytes.
    ASSERT_TRUE(started->child.wait());
    auto shared = std::make_shared<SharedText>();
    pump_relay_pipe(std::move(started->out), shared);
    EXPECT_EQ(shared->text, std::string(8191, 'a') + "\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(ClaudeLink, OnlyTheConfiguredHttpsPageMayBeOpened) {
    PlanSignInSettings settings;
    settings.claude_authorize_host = "claude.test";
    set_plan_sign_in_settings_for_testing(settings);
    EXPECT_TRUE(claude_link_may_open("https://claude.test/oauth/authorize?x=1"));
    EXPECT_FALSE(claude_link_may_open("http://claude.test/oauth/authorize"));
    EXPECT_FALSE(claude_link_may_open("file:///etc/oauth/authorize"));
    // The configured host is a mere prefix of this one, so the comparison has to cover the whole
    // host name.
    EXPECT_FALSE(claude_link_may_open("https://claude.test.evil.test/oauth/authorize"));
    EXPECT_FALSE(claude_link_may_open("https://claude.test:8443/oauth/authorize"));
    settings.claude_authorize_host.clear();
    set_plan_sign_in_settings_for_testing(settings);
    EXPECT_FALSE(claude_link_may_open("https://claude.test/oauth/authorize")) << "a build without the host opens nothing";
    // There is no fixture to restore the settings here. The checks above are EXPECTs, which carry
    // on after a failure, so this line is still reached.
    set_plan_sign_in_settings_for_testing(std::nullopt);
}

}  // namespace
}  // namespace zephlin::providers
