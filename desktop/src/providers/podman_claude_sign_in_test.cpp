// The Claude sign-in against this machine's real Podman: a busybox image whose tool is a shell
// script that speaks like the vendor's (an OSC 8 link, a cursor-position query it checks, a prompt
// drawn with cursor moves, the code read in raw mode up to a carriage return).

#include "providers/plan_sign_in.h"

#include "platform/process/process.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <string>

namespace zephlin::providers {
namespace {

const std::string prefix = "tk-test01-";
const std::string token = prefix + "AbCdEfGhIjKlMnOpQrStUvWxYz_0123";
const std::string link = "https://claude.test/oauth/authorize?code=true&state=s";
const std::string tool_path = "/usr/local/lib/python3.12/site-packages/claude_agent_sdk/_bundled/claude";

const char* tool_script = R"SH(#!/bin/sh
mode=$(cat /mode)
printf 'Use the url below:\r\n\033]8;;LINK\007LINK\033]8;;\007\r\n'
stty raw -echo
printf '\033[6n'
reply=$(dd bs=1 count=6 2>/dev/null)
[ "$reply" = "$(printf '\033[1;1R')" ] || { printf 'bad cursor answer'; exit 3; }
printf '\033[2K\033[1GPaste\033[1Ccode\033[1Chere\033[1Cif\033[1Cprompted\033[1C>\033[1C'
cr=$(printf '\r')
code=""
while c=$(dd bs=1 count=1 2>/dev/null); [ "$c" != "$cr" ]; do code="$code$c"; done
case "$mode" in
  token) [ "$code" = CODE ] && printf '\r\nLong-lived token:\r\n\r\nTOKEN\r\n' ;;
  refused) printf '\r\nOAuthError: invalid_grant\r\n' ;;
esac
)SH";

process::Output podman(std::vector<std::string> args) {
    process::Command command;
    command.argv = {"podman"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.time_limit = std::chrono::seconds(120);
    auto output = process::run(command);
    EXPECT_TRUE(output) << (output ? "" : output.error());
    return output ? *output : process::Output{};
}

class PodmanClaudeSignIn : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A private store and this machine's container limits, as the other Podman suites use.
        world = new zephlin::testing::TempDir();
        const auto conf = world->write("containers.conf",
                                       "[containers]\ndefault_ulimits = [\"nofile=8192:8192\",\"nproc=8192:8192\"]\n"
                                       "[engine]\nruntime = \"runc\"\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"file\"\n");
        const auto storage = world->write("storage.conf", "[storage]\ndriver = \"vfs\"\nrunroot = \"" +
                                                              (*world / "storage-run").string() + "\"\ngraphroot = \"" +
                                                              (*world / "storage").string() + "\"\n");
        for (auto [name, value] : {std::pair{"CONTAINERS_CONF", conf.string()},
                                   std::pair{"CONTAINERS_STORAGE_CONF", storage.string()},
                                   std::pair{"XDG_RUNTIME_DIR", (*world / "run").string()}}) {
            env.push_back(new zephlin::testing::ScopedEnv(name, value));
        }
        std::string script = tool_script;
        for (auto at = script.find("LINK"); at != std::string::npos; at = script.find("LINK", at)) script.replace(at, 4, link);
        script.replace(script.find("TOKEN"), 5, token);
        for (const char* mode : {"token", "refused", "nothing"}) {
            zephlin::testing::TempDir dir;
            std::filesystem::create_directories(dir / "tree/bin");
            std::filesystem::copy_file("/bin/busybox", dir / "tree/bin/busybox");
            for (const char* applet : {"sh", "cat", "stty", "dd", "printf"})
                std::filesystem::create_symlink("busybox", dir / "tree/bin" / applet);
            dir.write("tree/mode", mode);
            const auto tool = dir.write("tree" + tool_path, script);
            std::filesystem::permissions(tool, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                   std::filesystem::perms::others_read);
            process::Command tar;
            tar.argv = {"tar", "-C", (dir / "tree").string(), "-cf", (dir / "image.tar").string(), "."};
            ASSERT_TRUE(process::run(tar));
            auto imported = podman({"import", (dir / "image.tar").string(), image(mode)});
            ASSERT_TRUE(imported.status.success()) << imported.err;
        }
    }
    static void TearDownTestSuite() {
        for (const char* mode : {"token", "refused", "nothing"}) podman({"rmi", "-f", image(mode)});
        while (!env.empty()) {
            delete env.back();
            env.pop_back();
        }
        delete world;
    }
    static inline zephlin::testing::TempDir* world = nullptr;
    static inline std::vector<zephlin::testing::ScopedEnv*> env;
    static std::string image(const std::string& mode) { return "localhost/zephlin-test-claude-tool:" + mode; }

    void SetUp() override {
        PlanSignInSettings settings;
        settings.claude_token_prefix = prefix;
        settings.claude_authorize_host = "claude.test";
        settings.link_wait = std::chrono::seconds(60);
        settings.prompt_wait = std::chrono::seconds(60);
        settings.token_wait = std::chrono::seconds(10);
        set_plan_sign_in_settings_for_testing(settings);
    }
    void TearDown() override {
        set_plan_sign_in_settings_for_testing(std::nullopt);
        const auto left = podman({"ps", "-a", "--format", "{{.Names}}"});
        EXPECT_EQ(left.out.find("zephlin-claude-sign-in-"), std::string::npos) << left.out;
    }

    const engine::ContainerRuntime runtime{engine::Engine::podman, std::nullopt, std::nullopt};
};

TEST_F(PodmanClaudeSignIn, TheCodeTypedGivesTheToken) {
    auto begun = begin_claude_plan_sign_in(runtime, image("token"));
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ(begun->link, link);
    auto finished = finish_claude_plan_sign_in(std::move(begun->sign_in), " CODE\n");
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(*finished, token);
}

TEST_F(PodmanClaudeSignIn, ARefusedCodeAndASilentToolGiveTheirSentences) {
    auto refused = begin_claude_plan_sign_in(runtime, image("refused"));
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(finish_claude_plan_sign_in(std::move(refused->sign_in), "CODE").error(),
              "That code was refused. A code can only be used once and does not last long, so start the sign-in again "
              "and bring back a fresh one.");
    auto silent = begin_claude_plan_sign_in(runtime, image("nothing"));
    ASSERT_TRUE(silent) << silent.error();
    EXPECT_EQ(finish_claude_plan_sign_in(std::move(silent->sign_in), "CODE").error(),
              "That sign-in did not finish. Start it again and approve the request in your browser.");
}

TEST_F(PodmanClaudeSignIn, ADiscardedSignInLeavesNoContainer) {
    auto begun = begin_claude_plan_sign_in(runtime, image("token"));
    ASSERT_TRUE(begun) << begun.error();
    begun->sign_in.reset();
}

}  // namespace
}  // namespace zephlin::providers
