/*
 * Checks how an engine's command line, executable and PATH are worked out, and how the resulting
 * processes are probed, watched and cut short. The first tests are pure: each describes a
 * Computer, turns it into an EngineHost and compares the answer, so Windows and Linux layouts are
 * covered without the real disk or environment. The EngineProbe tests start fake docker and podman
 * tools as real processes that follow a JSON scenario. These share the probe limit and the compose
 * silence limit, which stay set until changed, so a test that shortens one has to put it back for
 * the next.
 */
#include "engine/command.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <set>

#include "engine/test_helpers.h"

namespace zephlin::engine {
namespace {

using fs::HostSystem;
using Kind = EndpointSelector::Kind;

// A computer described in full: its variables, its files and where its links lead.
struct Computer {
    HostSystem system = HostSystem::windows;
    std::map<std::string, std::string> env;
    std::set<std::string> files;
    // Maps a path to its canonical form. Links are consulted before `files`, so a target such as
    // `D:\real\bin\docker.exe` need not be listed as a file.
    std::map<std::string, std::string> links;
    std::optional<std::string> bin_dir;

    // Each callback captures its own copy of the data, so the host stays usable after this
    // Computer is gone. Changes made to the Computer later do not reach a host already built,
    // which is why tests finish the fields before calling this.
    EngineHost host() const {
        EngineHost host;
        host.system = system;
        // An unset variable gives nullopt and one set to "" gives an empty string, so both kinds
        // of missing PATH can be tested. Names match by exact case, even for a Windows computer.
        host.env = [env = env](std::string_view name) -> std::optional<std::string> {
            auto found = env.find(std::string(name));
            if (found == env.end()) return std::nullopt;
            return found->second;
        };
        host.bin_dir = bin_dir;
        // Paths compare as plain strings: the code under test has to build the listed path
        // character for character, separators included.
        host.is_regular_file = [files = files](const std::string& path) { return files.contains(path); };
        host.canonical = [links = links, files = files](const std::string& path) -> std::optional<std::string> {
            if (auto found = links.find(path); found != links.end()) return found->second;
            if (files.contains(path)) return path;
            return std::nullopt;
        };
        return host;
    }
};

// Nullopt means the command does not set PATH at all, which the tests keep apart from setting it
// to an empty string.
std::optional<std::string> path_of(const process::Command& command) {
    auto found = command.environment.set.find("PATH");
    if (found == command.environment.set.end()) return std::nullopt;
    return found->second;
}

TEST(EngineCommand, EveryKindOfRuntimeGivesExecutableThenEndpointFlagsThenArguments) {
    Computer windows;
    windows.env["PATH"] = R"(C:\Windows;C:\Tools)";
    // Both engines sit in the second PATH folder, so each lookup has to pass over `C:\Windows`
    // first and still pick the file of the right engine.
    windows.files = {R"(C:\Tools\podman.exe)", R"(C:\Tools\docker.exe)"};
    const std::vector<std::string> args = {"compose", "ps"};
    struct Case {
        const char* name;
        ContainerRuntime runtime;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {"docker default", {.engine = Engine::docker}, {R"(C:\Tools\docker.exe)", "compose", "ps"}},
        {"docker context",
         {.engine = Engine::docker, .selector = EndpointSelector{Kind::docker_context, "work"}},
         {R"(C:\Tools\docker.exe)", "--context", "work", "compose", "ps"}},
        {"docker host",
         {.engine = Engine::docker, .selector = EndpointSelector{Kind::docker_host, "tcp://10.0.0.2:2375"}},
         {R"(C:\Tools\docker.exe)", "--host", "tcp://10.0.0.2:2375", "compose", "ps"}},
        {"podman default", {.engine = Engine::podman}, {R"(C:\Tools\podman.exe)", "compose", "ps"}},
        {"podman connection",
         {.engine = Engine::podman, .connection = "zephlin-root"},
         {R"(C:\Tools\podman.exe)", "--connection", "zephlin-root", "compose", "ps"}},
        {"podman url",
         {.engine = Engine::podman, .selector = EndpointSelector{Kind::podman_url, "unix:///run/podman.sock"}},
         {R"(C:\Tools\podman.exe)", "--url", "unix:///run/podman.sock", "compose", "ps"}},
        {"connection before selector",
         {.engine = Engine::podman, .connection = "zephlin", .selector = EndpointSelector{Kind::podman_url, "ssh://me@h/x"}},
         {R"(C:\Tools\podman.exe)", "--connection", "zephlin", "--url", "ssh://me@h/x", "compose", "ps"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine_command(c.runtime, args, windows.host()).argv, c.argv) << c.name;
        // `engine_invocation` has to settle on the same executable that `engine_command` puts
        // first in argv, or the two ways of starting an engine would drift apart.
        const auto invocation = engine_invocation(c.runtime, windows.host());
        EXPECT_EQ(invocation.executable, c.argv.front()) << c.name;
    }
    // Machine commands never carry endpoint flags.
    EXPECT_EQ(engine_tool_command(Engine::podman, {"machine", "list"}, windows.host()).argv,
              (std::vector<std::string>{R"(C:\Tools\podman.exe)", "machine", "list"}));
}

TEST(EngineCommand, AnEngineThatIsNotInstalledIsRunByItsBareNameFromOurOwnPath) {
    // No files are listed, so the lookup of docker finds nothing and the bare name is all that is
    // left to run.
    Computer linux_box{.system = HostSystem::linux, .env = {{"PATH", "/usr/bin"}}, .bin_dir = "/home/u/Zephlin/zephlin-engine/bin"};
    const auto command = engine_command({.engine = Engine::docker}, {"version"}, linux_box.host());
    EXPECT_EQ(command.argv, (std::vector<std::string>{"docker", "version"}));
    // The bare name is looked up where this process would find it, not in the engine bin folder.
    EXPECT_EQ(command.search_path, "/usr/bin");
    // The child still gets the bin folder in front, so its PATH and `search_path` differ here. The
    // host is Linux, so the two parts are joined with a colon.
    EXPECT_EQ(path_of(command), "/home/u/Zephlin/zephlin-engine/bin:/usr/bin");
}

TEST(EngineCommand, FindsTheExecutableOnPathThenInTheUsualInstallFolders) {
    struct Case {
        const char* name;
        Engine engine;
        std::map<std::string, std::string> env;
        std::set<std::string> files;
        std::optional<std::string> found;
    };
    // Where an earlier and a later place both hold the file, the expected path shows which one
    // wins: `C:\b` on PATH beats the per-user folder, and the per-user folder beats Program Files.
    // In the unset variable case the only file is `\Programs\Podman\podman.exe`, the path that
    // would result from treating an unset LOCALAPPDATA as empty text, so finding it would be
    // wrong.
    const Case cases[] = {
        {"PATH wins over the install folders", Engine::podman,
         {{"PATH", R"(C:\a;C:\b)"}, {"LOCALAPPDATA", R"(C:\Users\u\AppData\Local)"}},
         {R"(C:\b\podman.exe)", R"(C:\Users\u\AppData\Local\Programs\Podman\podman.exe)"}, R"(C:\b\podman.exe)"},
        {"podman per user", Engine::podman,
         {{"LOCALAPPDATA", R"(C:\Users\u\AppData\Local)"}, {"ProgramFiles", R"(C:\Program Files)"}},
         {R"(C:\Users\u\AppData\Local\Programs\Podman\podman.exe)", R"(C:\Program Files\Podman\podman.exe)"},
         R"(C:\Users\u\AppData\Local\Programs\Podman\podman.exe)"},
        {"podman for all users", Engine::podman, {{"ProgramFiles", R"(C:\Program Files)"}},
         {R"(C:\Program Files\Podman\podman.exe)"}, R"(C:\Program Files\Podman\podman.exe)"},
        {"podman under its vendor folder", Engine::podman, {{"ProgramFiles", R"(C:\Program Files)"}},
         {R"(C:\Program Files\RedHat\Podman\podman.exe)"}, R"(C:\Program Files\RedHat\Podman\podman.exe)"},
        {"docker desktop per user", Engine::docker, {{"LOCALAPPDATA", R"(C:\L)"}},
         {R"(C:\L\Programs\DockerDesktop\resources\bin\docker.exe)"}, R"(C:\L\Programs\DockerDesktop\resources\bin\docker.exe)"},
        {"docker desktop for all users", Engine::docker, {{"ProgramFiles", R"(C:\P)"}},
         {R"(C:\P\Docker\Docker\resources\bin\docker.exe)"}, R"(C:\P\Docker\Docker\resources\bin\docker.exe)"},
        {"an unset variable skips its place", Engine::podman, {}, {R"(\Programs\Podman\podman.exe)"}, std::nullopt},
        {"another engine's file is not it", Engine::docker, {{"PATH", R"(C:\a)"}}, {R"(C:\a\podman.exe)"}, std::nullopt},
    };
    for (const auto& c : cases) {
        Computer computer{.env = c.env, .files = c.files};
        EXPECT_EQ(find_engine_executable(c.engine, computer.host()), c.found) << c.name;
    }
    // On Linux the PATH splits at colons and the file has no `.exe`: `/opt/x` holds nothing, so
    // the second entry gives `/usr/bin/podman`.
    Computer linux_box{.system = HostSystem::linux, .env = {{"PATH", "/opt/x:/usr/bin"}}, .files = {"/usr/bin/podman"}};
    EXPECT_EQ(find_engine_executable(Engine::podman, linux_box.host()), "/usr/bin/podman");
}

TEST(EngineCommand, SearchPathPutsTheEngineBinFolderFirstAndDockerDesktopsFoldersInFront) {
    const std::string docker = R"(C:\Program Files\Docker\Docker\resources\bin\docker.exe)";
    const std::string docker_folder = R"(C:\Program Files\Docker\Docker\resources\bin)";
    const std::string bin = R"(C:\Users\u\Zephlin\zephlin-engine\bin)";
    struct Case {
        const char* name;
        Engine engine;
        std::map<std::string, std::string> env;
        std::map<std::string, std::string> links;
        std::optional<std::string> bin_dir;
        // Nullopt expects the command to leave PATH unset, not to set an empty one.
        std::optional<std::string> path;
    };
    // In the last case the inherited entry ends in a backslash and docker's folder does not, yet
    // they count as the same folder. Nothing is added for docker, and the entry keeps its place
    // and spelling behind the bin folder. The empty PATH case guards against a stray separator
    // after the bin folder.
    const Case cases[] = {
        {"podman: bin folder then inherited", Engine::podman, {{"PATH", R"(C:\Windows)"}}, {}, bin, bin + R"(;C:\Windows)"},
        {"podman: no inherited PATH gives exactly the bin folder", Engine::podman, {}, {}, bin, bin},
        {"podman: empty inherited PATH gives exactly the bin folder", Engine::podman, {{"PATH", ""}}, {}, bin, bin},
        {"nothing recorded and nothing inherited: no PATH", Engine::podman, {}, {}, std::nullopt, std::nullopt},
        {"nothing recorded: the inherited PATH", Engine::podman, {{"PATH", R"(C:\Windows)"}}, {}, std::nullopt,
         R"(C:\Windows)"},
        {"docker: its folder in front", Engine::docker, {{"PATH", R"(C:\Windows)"}}, {}, bin,
         docker_folder + ";" + bin + R"(;C:\Windows)"},
        {"docker: its canonical folder before its own folder", Engine::docker, {{"PATH", R"(C:\Windows)"}},
         {{docker, R"(D:\real\bin\docker.exe)"}}, bin, R"(D:\real\bin;)" + docker_folder + ";" + bin + R"(;C:\Windows)"},
        {"docker: a folder already on PATH is not added twice", Engine::docker,
         {{"PATH", R"(C:\Windows;C:\Program Files\Docker\Docker\resources\bin\)"}}, {}, bin,
         bin + R"(;C:\Windows;C:\Program Files\Docker\Docker\resources\bin\)"},
    };
    for (const auto& c : cases) {
        // Both files exist in every case, but `C:\Tools` is on none of the PATHs, so podman runs
        // by its bare name and adds no folder. Docker is found in its install folder under Program
        // Files, which is what brings its folders into play.
        Computer computer{.env = c.env, .files = {docker, R"(C:\Tools\podman.exe)"}, .links = c.links, .bin_dir = c.bin_dir};
        computer.env.emplace("ProgramFiles", R"(C:\Program Files)");
        const auto command = engine_command({.engine = c.engine}, {}, computer.host());
        EXPECT_EQ(path_of(command), c.path) << c.name;
        // Each command reads the inherited PATH afresh: a second one is the same, nothing piles up.
        EXPECT_EQ(path_of(engine_command({.engine = c.engine}, {}, computer.host())), c.path) << c.name;
    }
}

TEST(EngineCommand, PathWithDirsAppendsTheEnginesFoldersAfterTheInheritedEntries) {
    // Docker is found under `C:\P` and its folder is new, so it is appended. Podman is found in
    // `C:\Tools`, which PATH already has, so only the folder its link leads to, `E:\podman`, is
    // added. The inherited entries stay first, unlike in the PATH a command gets.
    Computer computer{.env = {{"PATH", R"(C:\Windows;C:\Tools)"}, {"ProgramFiles", R"(C:\P)"}},
                      .files = {R"(C:\Tools\podman.exe)", R"(C:\P\Docker\Docker\resources\bin\docker.exe)"},
                      .links = {{R"(C:\Tools\podman.exe)", R"(E:\podman\podman.exe)"}}};
    const Engine both[] = {Engine::docker, Engine::podman};
    EXPECT_EQ(path_with_dirs(both, computer.host()),
              R"(C:\Windows;C:\Tools;C:\P\Docker\Docker\resources\bin;E:\podman)");
    EXPECT_EQ(docker_path_value(computer.host()), R"(C:\Windows;C:\Tools;C:\P\Docker\Docker\resources\bin)");
    Computer bare{.env = {{"PATH", R"(C:\Windows)"}}};
    // With neither engine found there is nothing to append, and the answer is nullopt rather than
    // the unchanged PATH.
    EXPECT_EQ(path_with_dirs(both, bare.host()), std::nullopt);
}

// ---- the runner, with real processes ---------------------------------------------------------------

// A probe that must answer has the ordinary limit: under both trees' suites a fake tool took over
// 1.5 s to start and answer. Only a case whose client hangs is cut at the short one it tests.
class EngineProbe : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so a short limit cannot leak into the next test. The 20 s
    // match what `probe_limit(false)` sets.
    void TearDown() override { set_probe_time_limit_for_testing(std::chrono::seconds(20)); }
    // Called for each case of a loop, because TearDown runs only once the whole test is over and a
    // short limit from one case would otherwise cut off the next.
    static void probe_limit(bool hangs) {
        set_probe_time_limit_for_testing(hangs ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(20'000));
    }
    testing::FakeTools tools;
};

TEST_F(EngineProbe, VersionAnswersOnlyWithOutputAndExitZero) {
    tools.install("docker");
    struct Case {
        const char* name;
        nlohmann::json rule;
        bool answers;
        bool hangs = false;
    };
    // The hanging client would print a good version in the end, so the probe limit is the only
    // thing that can turn its answer into false.
    const Case cases[] = {
        {"an API version", testing::answer(testing::version_args, "1.43\n"), true},
        {"exit 0 without output", testing::answer(testing::version_args, ""), false},
        {"a daemon that is down", testing::fail(testing::version_args, "Cannot connect to the Docker daemon"), false},
        {"a client that hangs", {{"args", testing::version_args}, {"sleep", 300}, {"stdout", "1.43"}}, false, true},
    };
    for (const auto& c : cases) {
        tools.scenario("docker", {{"rules", {c.rule}}});
        probe_limit(c.hangs);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(engine_answers({.engine = Engine::docker}), c.answers) << c.name;
        // A hung client is killed at the probe limit instead of keeping the caller waiting the 300 s
        // it sleeps.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(150)) << c.name;
    }
    EXPECT_FALSE(engine_answers({.engine = Engine::podman})) << "no podman installed: it cannot start";
}

TEST_F(EngineProbe, ComposeV2AsksTheRuntimesOwnEndpointAndRunsWithTheBinFolderFirst) {
    tools.install("podman");
    // The only rule needs the connection flags in front, so a call without them finds no match.
    // Its empty output is enough for Compose, where exit zero decides, while a version probe also
    // needs output.
    tools.scenario("podman", {{"rules", {testing::answer({"--connection", "zephlin", "compose", "version"}, "")}}});
    EngineHost host = EngineHost::current();
    host.bin_dir = (tools.root() / "engine-bin").string();
    EXPECT_TRUE(has_compose_v2({.engine = Engine::podman, .connection = "zephlin"}, host));
    EXPECT_FALSE(has_compose_v2({.engine = Engine::podman}, host));
    const auto calls = tools.calls();
    // Must stop the test on a mismatch, since the next line indexes the first call.
    ASSERT_EQ(calls.size(), 2u);
    // The child saw the bin folder followed by the inherited PATH, here just the folder of the
    // fake tools.
    EXPECT_EQ(calls[0].path, host.bin_dir.value() + ":" + tools.bin().string());
}

TEST_F(EngineProbe, TheRunnerKillsAChildAtItsTimeLimitAndReportsIt) {
    tools.install("podman");
    tools.scenario("podman", {{"default", {{"sleep", 30}}}});
    auto output = run_engine_command(engine_tool_command(Engine::podman, {"machine", "list"}), std::chrono::milliseconds(300));
    // A timeout is not an error of the call: the output still comes back, and `timed_out` tells
    // that the child was ended early, here after 300 ms of its 30 s.
    ASSERT_TRUE(output.has_value());
    EXPECT_TRUE(output->timed_out);
    EXPECT_FALSE(output->status.success());
}

// A compose command that goes quiet is ended only when the engine does not answer either; a Stop
// ends it at once. The fake compose and engine are real processes; the probe limit is 1.5 s where
// the engine is frozen, and the ordinary one where it must answer.
TEST_F(EngineProbe, AWatchedComposeEndsOnlyWhenItAndTheEngineFallSilentOrOnCancel) {
    tools.install("docker");
    const nlohmann::json compose_silent = {{"prefix", {"compose", "up"}}, {"sleep", 30}};
    // Answers properly, but only after 30 s. With the probe limit at 1.5 s the engine therefore
    // counts as frozen.
    const nlohmann::json version_hangs = {{"args", testing::version_args}, {"sleep", 30}, {"stdout", "1.43"}};
    struct Case {
        const char* name;
        nlohmann::json rules;
        bool cancel = false;
        bool timed_out = false;
        bool cancelled = false;
    };
    // The first compose stays quiet for longer than the 300 ms silence limit between its two
    // lines, so it survives only because the engine answers the version probe. The second has the
    // same kind of silence but a frozen engine, so it is ended. The third has a live engine, which
    // leaves the cancellation as the only thing that can end it early.
    const Case cases[] = {
        {"quiet compose on a live engine runs to its end",
         {{{"prefix", {"compose", "up"}}, {"lines", {{{"text", "creating\n"}, {"delay", 0}}, {{"text", "up\n"}, {"delay", 1.2}}}}},
          testing::answer(testing::version_args, "1.43\n")}},
        {"silent compose on a frozen engine is ended", {compose_silent, version_hangs}, false, true},
        {"a cancellation ends it at once", {compose_silent, testing::answer(testing::version_args, "1.43\n")}, true,
         false, true},
    };
    set_compose_silence_limit_for_testing(std::chrono::milliseconds(300));
    for (const auto& c : cases) {
        tools.scenario("docker", {{"rules", c.rules}});
        probe_limit(c.timed_out);
        const auto started = std::chrono::steady_clock::now();
        // Told from half the limit's silence on, before the limit ends it.
        std::vector<std::chrono::seconds> told;
        // The cancel callback turns true after 200 ms, before the 300 ms silence limit is reached,
        // so a cancelled run is not mistaken for a silent one.
        auto output = run_watched_compose(
            engine_command({.engine = Engine::docker}, {"compose", "up"}), {.engine = Engine::docker},
            [&] { return c.cancel && std::chrono::steady_clock::now() - started > std::chrono::milliseconds(200); },
            [&](std::chrono::seconds silent) { told.push_back(silent); });
        ASSERT_TRUE(output.has_value()) << c.name << ": " << output.error();
        // A cancelled run may end before any silence is reported, so nothing is expected of `told`
        // there.
        if (!c.cancelled) {
            ASSERT_FALSE(told.empty()) << c.name;
            // Half the limit is only 150 ms, yet the first report is 1 and not 0, because 0 is
            // what tells the caller that the silence has started over.
            EXPECT_EQ(told.front(), std::chrono::seconds(1)) << c.name;
        }
        // A live engine's answer starts the silence over, and the caller hears of it.
        if (!c.timed_out && !c.cancelled) {
            EXPECT_NE(std::find(told.begin(), told.end(), std::chrono::seconds(0)), told.end()) << c.name;
        }
        EXPECT_EQ(output->timed_out, c.timed_out) << c.name;
        EXPECT_EQ(output->cancelled, c.cancelled) << c.name;
        EXPECT_EQ(output->status.success(), !c.timed_out && !c.cancelled) << c.name;
        // Only a run that reached its end has the whole text; both lines prove that the output
        // before and after the quiet stretch was kept.
        if (output->status.success()) {
            EXPECT_EQ(output->out, "creating\nup\n") << c.name;
        }
    }
    // TearDown restores only the probe limit, so the silence limit goes back to five minutes here.
    set_compose_silence_limit_for_testing(std::chrono::minutes(5));
}

// What a start, a reset or an update asks under the lifecycle lock: an engine that stopped answering
// ends it with the engine's own sentence, which its callers pass on as it stands; on a live engine
// the command's output comes back within the caps it set, as a plain run keeps it.
TEST_F(EngineProbe, AGuardedCommandSaysTheEngineStoppedAnsweringAndKeepsItsCaps) {
    tools.install("docker");
    struct Case {
        const char* name;
        nlohmann::json rule;
        // Chooses both the engine's reply to the version probe and the probe limit, so that a
        // frozen engine is given up on quickly and a live one has time to answer.
        bool frozen = false;
        std::optional<std::size_t> out_cap;
        std::string out;
        bool out_truncated = false;
    };
    // In the capped case `first\n` takes 6 bytes and `second\n` would bring it to 13, past the cap
    // of 8. Only the first line is expected, with no piece of the second, and `out_truncated` has
    // to say that something was dropped.
    const Case cases[] = {
        {"silent listing on a frozen engine", {{"prefix", {"volume", "ls"}}, {"sleep", 30}}, true},
        {"listing on a live engine", {{"prefix", {"volume", "ls"}}, {"stdout", "a\nb\n"}, {"stderr", "note\n"}}, false,
         std::nullopt, "a\nb\n"},
        {"listing past its cap", {{"prefix", {"volume", "ls"}}, {"stdout", "first\nsecond\nthird\n"}, {"stderr", "note\n"}},
         false, 8, "first\n", true},
    };
    for (const auto& c : cases) {
        tools.scenario("docker", {{"rules", {c.rule, c.frozen ? nlohmann::json{{"args", testing::version_args}, {"sleep", 30}}
                                                               : testing::answer(testing::version_args, "1.43\n")}}});
        probe_limit(c.frozen);
        auto command = engine_command({.engine = Engine::docker}, {"volume", "ls"});
        // The cap belongs to the command, so it has to be set before the command is moved into the
        // guarded run.
        command.out_cap = c.out_cap;
        auto output = run_guarded_command(std::move(command), {.engine = Engine::docker});
        if (c.frozen) {
            // Unlike the watched compose, which returns an output marked `timed_out`, a guarded
            // command reports a frozen engine as an error, so there is no output to look at.
            ASSERT_FALSE(output.has_value()) << c.name;
            EXPECT_EQ(output.error(), engine_stopped_answering_sentence) << c.name;
            // The sentence has to be recognised behind a prefix as well, since a caller may put
            // its own words in front.
            EXPECT_TRUE(is_engine_silence("could not list the volumes: " + output.error())) << c.name;
            continue;
        }
        ASSERT_TRUE(output.has_value()) << c.name << ": " << output.error();
        EXPECT_TRUE(output->status.success()) << c.name;
        EXPECT_EQ(output->out, c.out) << c.name;
        EXPECT_EQ(output->out_truncated, c.out_truncated) << c.name;
        EXPECT_EQ(output->err, "note\n") << c.name;
        // Ordinary error output of a live engine must not be taken for the engine's silence.
        EXPECT_FALSE(is_engine_silence(output->err)) << c.name;
    }
}

}  // namespace
}  // namespace zephlin::engine
