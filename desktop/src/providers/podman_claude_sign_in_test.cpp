// The Claude sign-in against this machine's real Podman: a busybox image whose tool is a shell
// script that speaks like the vendor's (an OSC 8 link, a cursor-position query it checks, a prompt
// drawn with cursor moves, the code read in raw mode up to a carriage return, byte for byte: the
// token only for exactly "CODE\r" with nothing after it), called below the commands and through
// the command table on an installation prepared from the test release.

#include "providers/plan_sign_in.h"

#include "commands/dispatcher.h"
#include "installation/distribution.h"
#include "installation/release_download.h"
#include "platform/app/fake/fake_app.h"
#include "platform/process/process.h"
#include "providers/provider_commands.h"
#include "release_update/release_update_commands.h"
#include "state/shell.h"
#include "testing/command_table.h"
#include "testing/fake_release_host.h"
#include "testing/podman_suite.h"
#include "testing/setup_window_app.h"
#include "testing/temp_home.h"
#include "testing/test_release.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace zephlin::providers {
namespace {

const std::string prefix = "tk-test01-";
// The 10 prefix characters and 31 more make 41, above the 31 a token needs, and the `_` checks
// that the match does not stop there.
const std::string token = prefix + "AbCdEfGhIjKlMnOpQrStUvWxYz_0123";
// Its host equals the `claude_authorize_host` the fixtures set; the command test that changes that
// setting relies on this to get a link of another host.
const std::string link = "https://claude.test/oauth/authorize?code=true&state=s";
const std::string tool_path = "/usr/local/lib/python3.12/site-packages/claude_agent_sdk/_bundled/claude";

// LINK and TOKEN are filled in by `tool_image_tar`. The cursor answer `ESC[1;1R` is exactly the 6
// bytes `dd` reads, and a wrong one ends the tool with status 3. `byte` turns one byte into two
// hex digits, or into nothing at the end of input, which ends it with status 4. The loop collects
// up to 0d, so "CODE" becomes 434f4445; then the tool waits up to one second for a byte too many.
// A mode the `case` does not name, such as "nothing", ends without a word.
const char* tool_script = R"SH(#!/bin/sh
mode=$(cat /mode)
printf 'Use the url below:\r\n\033]8;;LINK\007LINK\033]8;;\007\r\n'
stty raw -echo
printf '\033[6n'
reply=$(dd bs=1 count=6 2>/dev/null)
[ "$reply" = "$(printf '\033[1;1R')" ] || { printf 'bad cursor answer'; exit 3; }
printf '\033[2K\033[1GPaste\033[1Ccode\033[1Chere\033[1Cif\033[1Cprompted\033[1C>\033[1C'
byte() { dd bs=1 count=1 2>/dev/null | od -An -tx1 | tr -d ' \n'; }
code=""
while c=$(byte); [ "$c" != 0d ]; do [ -n "$c" ] || exit 4; code="$code$c"; done
more=$(timeout 1 dd bs=1 count=1 2>/dev/null | od -An -tx1)
case "$mode" in
  token) [ "$code" = 434f4445 ] && [ -z "$more" ] && printf '\r\nLong-lived token:\r\n\r\nTOKEN\r\n' ;;
  refused) printf '\r\nOAuthError: invalid_grant\r\n' ;;
esac
)SH";

// The tool's image root (busybox and the tool, answering as `mode` says) packed in `dir`.
std::filesystem::path tool_image_tar(const zephlin::testing::TempDir& dir, const std::string& mode) {
    std::string script = tool_script;
    // LINK stands twice in the script, as hyperlink target and as visible text. The search resumes
    // at the replaced spot, so `link` must not contain the word LINK itself or the loop would
    // never end.
    for (auto at = script.find("LINK"); at != std::string::npos; at = script.find("LINK", at)) script.replace(at, 4, link);
    // Replaces a single occurrence; the script must keep its one upper-case TOKEN, because
    // `replace` at `npos` throws.
    script.replace(script.find("TOKEN"), 5, token);
    std::filesystem::create_directories(dir / "tree/bin");
    // The tree gets no shared libraries, so this machine's busybox has to be statically linked to
    // run inside the image.
    std::filesystem::copy_file("/bin/busybox", dir / "tree/bin/busybox");
    // Busybox chooses what to do by the name it is called with. The links are relative, so they
    // also resolve once the tree has become the image's root. A new command in the script needs
    // its name here, unless the shell has it built in.
    for (const char* applet : {"sh", "cat", "stty", "dd", "printf", "od", "tr", "timeout"})
        std::filesystem::create_symlink("busybox", dir / "tree/bin" / applet);
    // The script reads this as `/mode` when it starts, so one script serves all the images.
    dir.write("tree/mode", mode);
    const auto tool = dir.write("tree" + tool_path, script);
    // Sets mode 0744 in place of whatever the file had; without an execute bit in the archive the
    // tool could not be started in the container.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    process::Command tar;
    // `-C` and `.` keep the entries relative to the tree, so `tree/bin/busybox` ends up as
    // `/bin/busybox` in the image.
    tar.argv = {"tar", "-C", (dir / "tree").string(), "-cf", (dir / "image.tar").string(), "."};
    // An `ASSERT_` macro returns without a value and cannot be used in a function that returns a
    // path.
    EXPECT_TRUE(process::run(tar));
    return dir / "image.tar";
}

// Fails the test when the command could not be run, and then returns an empty output so the caller
// can go on. The exit status is a separate matter: callers that depend on it check `status`, as
// the import below does.
process::Output podman(std::vector<std::string> args) {
    process::Command command;
    command.argv = {"podman"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.time_limit = zephlin::testing::world_command_limit;
    auto output = process::run(command);
    EXPECT_TRUE(output) << (output ? "" : output.error());
    return output ? *output : process::Output{};
}

// Calls the sign-in functions directly, without the command table. The store and the images are
// made once for the suite because importing is slow work to repeat; settings are set and left-over
// containers looked for around each test.
class PodmanClaudeSignIn : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A private store and this machine's container limits, as the other Podman suites use.
        world = new zephlin::testing::TempDir();
        const auto conf = world->write("containers.conf",
                                       "[containers]\ndefault_ulimits = [\"nofile=8192:8192\",\"nproc=8192:8192\"]\n"
                                       "[engine]\nruntime = \"runc\"\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"file\"\n");
        // Both storage roots lie in the temporary directory, so the suite's images stay apart from
        // those of the person running it. The vfs driver copies layers as plain directories and
        // needs no overlay support.
        const auto storage = world->write("storage.conf", "[storage]\ndriver = \"vfs\"\nrunroot = \"" +
                                                              (*world / "storage-run").string() + "\"\ngraphroot = \"" +
                                                              (*world / "storage").string() + "\"\n");
        // These have to be in place before the first `podman` call, since each child process takes
        // them from this process's environment.
        for (auto [name, value] : {std::pair{"CONTAINERS_CONF", conf.string()},
                                   std::pair{"CONTAINERS_STORAGE_CONF", storage.string()},
                                   std::pair{"XDG_RUNTIME_DIR", (*world / "run").string()}}) {
            // Held by pointer so that the values last beyond this function, until
            // `TearDownTestSuite` deletes them.
            env.push_back(new zephlin::testing::ScopedEnv(name, value));
        }
        // One image per behaviour of the tool. The archive is only needed until the import is
        // done, so its directory ends with each round.
        for (const char* mode : {"token", "refused", "nothing"}) {
            zephlin::testing::TempDir dir;
            auto imported = podman({"import", tool_image_tar(dir, mode).string(), image(mode)});
            ASSERT_TRUE(imported.status.success()) << imported.err;
        }
    }
    // The order matters: images are removed while the variables still point at the private store,
    // then the variables go, last set first, and the directory they point into goes at the end.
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
    // The mode is the tag: `image("refused")` is `localhost/zephlin-test-claude-tool:refused`.
    static std::string image(const std::string& mode) { return "localhost/zephlin-test-claude-tool:" + mode; }

    void SetUp() override {
        PlanSignInSettings settings;
        settings.claude_token_prefix = prefix;
        settings.claude_authorize_host = "claude.test";
        settings.link_wait = std::chrono::seconds(60);
        settings.prompt_wait = std::chrono::seconds(60);
        // Must stay well above one second, because the script waits that long for a trailing byte
        // before it prints the token.
        settings.token_wait = std::chrono::seconds(10);
        set_plan_sign_in_settings_for_testing(settings);
    }
    void TearDown() override {
        set_plan_sign_in_settings_for_testing(std::nullopt);
        // `-a` lists stopped containers too, so one that has ended but was not removed also fails
        // the test.
        const auto left = podman({"ps", "-a", "--format", "{{.Names}}"});
        EXPECT_EQ(left.out.find("zephlin-claude-sign-in-"), std::string::npos) << left.out;
    }

    const engine::ContainerRuntime runtime{engine::Engine::podman, std::nullopt, std::nullopt};
};

TEST_F(PodmanClaudeSignIn, TheCodeTypedGivesTheToken) {
    auto begun = begin_claude_plan_sign_in(runtime, image("token"));
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ(begun->link, link);
    // The blank and the line feed are there on purpose. The tool wants the bytes of "CODE", one
    // carriage return and nothing more, so the finish has to trim the text and add the carriage
    // return itself.
    auto finished = finish_claude_plan_sign_in(std::move(begun->sign_in), " CODE\n");
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(*finished, token);
}

TEST_F(PodmanClaudeSignIn, ARefusedCodeAndASilentToolGiveTheirSentences) {
    // In this mode the tool prints its error whatever code arrives, so the sentence comes from
    // reading the screen and not from the code's form.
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
    // The check is the one in `TearDown`: destroying an unfinished sign-in must have removed its
    // container by then.
    begun->sign_in.reset();
}

// The commands as the setup page calls them, on an installation prepared from the test release in
// a private Podman, whose Claude harness image is the tool's.
class PodmanClaudeSignInCommands : public zephlin::testing::PodmanSuite<> {
protected:
    static void SetUpTestSuite() {
        // Looks up the reference under which the test release names the Claude harness image; the
        // script's image is imported under that same name.
        for (const auto& [service, reference] : zephlin::testing::test_image_list_entries())
            if (service == claude_service) claude_image = reference;
        auto references = zephlin::testing::test_image_references();
        // Left out of the list given to the world because the import below supplies this one.
        std::erase(references, claude_image);
        if (!start_world(references)) return;
        zephlin::testing::TempDir dir;
        if (auto imported = world_->podman({"import", tool_image_tar(dir, "token").string(), claude_image}); !imported)
            unavailable_.reason = imported.error();
    }
    void SetUp() override {
        PodmanSuite::SetUp();
        // A skip or fatal failure in the base only returns from the base's `SetUp`, so it has to
        // be asked for here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        // Both addresses must lead to the fake host before `prepare_installation` runs, or the
        // release would be looked for elsewhere.
        installation::set_code_host_url_for_testing(host.base_url());
        installation::set_code_host_api_url_for_testing(host.base_url());
        zephlin::testing::serve_test_release(host);
        app = zephlin::testing::start_setup_window_app();
        ASSERT_TRUE(app);

        // The settings are a member so that a test can change one value and set them again.
        settings.claude_token_prefix = prefix;
        settings.claude_authorize_host = "claude.test";
        settings.link_wait = std::chrono::seconds(60);
        settings.prompt_wait = std::chrono::seconds(60);
        settings.token_wait = std::chrono::seconds(10);
        set_plan_sign_in_settings_for_testing(settings);

        root = home / "Zephlin";
        auto prepared = call("prepare_installation", {{"root", root.string()}});
        ASSERT_TRUE(prepared.first) << prepared.second;
    }
    void TearDown() override {
        set_plan_sign_in_settings_for_testing(std::nullopt);
        installation::set_code_host_url_for_testing(std::nullopt);
        installation::set_code_host_api_url_for_testing(std::nullopt);
        // Without a world there is no Podman to ask. The list is taken before the base's
        // `TearDown`, while the world can still be used.
        if (world_) {
            EXPECT_EQ(sign_in_containers(), std::vector<std::string>{});
        }
        PodmanSuite::TearDown();
    }

    // Delivers a command as the main window's page would and waits for its answer. The second
    // value is JSON text, so a string comes back with its quotes, and tests compare it with
    // `nlohmann::json(...).dump()`. A call that times out gives false and "no answer".
    std::pair<bool, std::string> call(const std::string& name, const nlohmann::json& args) {
        const auto id = app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"), name, args.dump());
        const auto window = app->fake_window("main");
        if (!window->wait_for_answer(id, zephlin::testing::podman_answer_limit)) return {false, "no answer"};
        const auto answer = *window->answer(id);
        return {answer.ok, answer.json_text};
    }

    // What `podman ps -a` lists of sign-in containers.
    std::vector<std::string> sign_in_containers() const {
        auto listed = world_->podman({"ps", "-a", "--format", "{{.Names}}"});
        EXPECT_TRUE(listed) << listed.error();
        std::vector<std::string> names;
        std::istringstream lines(listed.value_or(""));
        // The world may hold other containers, so only names with the sign-in prefix count.
        for (std::string name; std::getline(lines, name);)
            if (name.starts_with("zephlin-claude-sign-in-")) names.push_back(name);
        return names;
    }

    static inline std::string claude_image;
    // Declared before the variables below, whose values are built from it; members are also
    // destroyed in reverse, so the directory outlasts them.
    zephlin::testing::TempDir home;
    zephlin::testing::ScopedEnv home_env{"HOME", (home / "home").string()};
    zephlin::testing::ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").string()};
    zephlin::testing::ScopedEnv telemetry_env{"DO_NOT_TRACK", "1"};
    zephlin::testing::FakeReleaseHost host;
    std::shared_ptr<app::fake::FakeApp> app;
    // The release update commands are needed as well, because `SetUp` calls
    // `prepare_installation`, which is not among the providers' commands.
    zephlin::testing::ScopedCommandTable table{[] {
        auto list = release_update::commands();
        for (auto& command : commands()) list.push_back(std::move(command));
        return list;
    }()};
    PlanSignInSettings settings;
    std::filesystem::path root;
};

TEST_F(PodmanClaudeSignInCommands, TheBeginOpensTheLinkAndTheFinishTypesTheCodeAndReturnsTheToken) {
    const auto begun = call("begin_claude_sign_in", {{"root", root.string()}});
    ASSERT_TRUE(begun.first) << begun.second;
    EXPECT_EQ(begun.second, nlohmann::json(link).dump());
    // The begin command opens the page itself, and exactly once.
    EXPECT_EQ(app->opened_urls(), std::vector<std::string>{link});
    EXPECT_EQ(sign_in_containers().size(), 1u);

    const auto finished = call("finish_claude_sign_in", {{"code", " CODE\n"}});
    ASSERT_TRUE(finished.first) << finished.second;
    EXPECT_EQ(finished.second, nlohmann::json(token).dump()) << "the tool gives its token only for exactly CODE\\r";
    EXPECT_EQ(sign_in_containers(), std::vector<std::string>{});
    // The first finish used the sign-in up, so a second one gets a refusal instead of another
    // token. The expected text carries quotes because it is JSON.
    const auto again = call("finish_claude_sign_in", {{"code", "CODE"}});
    EXPECT_EQ(again, std::pair(false, std::string("\"That sign-in is no longer running. Start it again.\"")));
}

TEST_F(PodmanClaudeSignInCommands, ASecondBeginReplacesTheFirstAndALinkOfAnotherHostIsOnlyReturned) {
    ASSERT_TRUE(call("begin_claude_sign_in", {{"root", root.string()}}).first);
    const auto first = sign_in_containers();
    ASSERT_EQ(first.size(), 1u);

    // The image still prints a link to claude.test, so from here on the link's host and the
    // configured one differ.
    settings.claude_authorize_host = "elsewhere.test";
    set_plan_sign_in_settings_for_testing(settings);
    const auto second = call("begin_claude_sign_in", {{"root", root.string()}});
    ASSERT_TRUE(second.first) << second.second;
    EXPECT_EQ(second.second, nlohmann::json(link).dump());
    EXPECT_EQ(app->opened_urls(), std::vector<std::string>{link}) << "the second link is not the configured page";
    const auto now = sign_in_containers();
    ASSERT_EQ(now.size(), 1u);
    // Comparing names shows that a new container runs; the count alone would also fit a first one
    // left in place.
    EXPECT_NE(now.front(), first.front()) << "the replaced sign-in's container is gone";

    // The code has to reach the second sign-in, the only one still running.
    const auto finished = call("finish_claude_sign_in", {{"code", "CODE"}});
    ASSERT_TRUE(finished.first) << finished.second;
    EXPECT_EQ(finished.second, nlohmann::json(token).dump());
}

}  // namespace
}  // namespace zephlin::providers
