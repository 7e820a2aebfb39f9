#include "intelligence/back_end_tool.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "engine/remembered_endpoint.h"
#include "engine/test_helpers.h"
#include "platform/crypto/crypto.h"
#include "testing/fake_back_end_tool.h"

namespace zephlin::intelligence {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::FakeBackEndTool;
using testing::UseFakeBackEndTool;

// 1 MiB of output and 20 s, for runs that neither limit should end. The byte-for-byte test also
// uses it as its exact boundary, so changing the first number means changing that test's line
// count.
constexpr CliLimits roomy{1'048'576, 20s};

// This flag is in no registry, so a stop, a quit or a cancel by name does not reach it; only a
// holder of the pointer can set it.
CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Waits for a condition the test cannot be told about directly; the limit is only a safety net.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
    // The steady clock keeps the wait right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the deadline is looked at, so one that already holds succeeds
    // even with a limit of zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Gives 0 when the file is missing or does not begin with a number.
long read_pid(const std::filesystem::path& file) {
    long pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

// Gives each test its own tool folder, which `locate_cli_bundle` then uses in place of the one
// beside the test program.
class BackEndToolRun : public ::testing::Test {
protected:
    // Must stay ahead of `use`, which is built from it and has to be destroyed before it.
    FakeBackEndTool tool;
    UseFakeBackEndTool use{tool};
};

// ---- locating and verifying ----------------------------------------------------------------------

TEST_F(BackEndToolRun, TheBundleIsRefusedUnlessBothFilesAreRegularAndMatchTheirDigests) {
    namespace fs = std::filesystem;
    // Goes through the source the fixture has put in place, not through the test program's own
    // folder.
    const auto located = locate_cli_bundle();
    ASSERT_TRUE(located.has_value());
    // Equality covers the two paths and the runtime's digest; the held files are not compared.
    EXPECT_EQ(*located, tool.bundle());

    // Each case spoils one file of an otherwise correct bundle, so the reported fault can only
    // come from that change.
    const struct {
        const char* name;
        std::function<void(const FakeBackEndTool&)> change;
        ToolFileFault fault;
    } cases[] = {
        {"runtime missing", [](const FakeBackEndTool& t) { fs::remove(t.runtime_path()); }, ToolFileFault::missing},
        {"runtime a link to a correct copy",
         [](const FakeBackEndTool& t) {
             // The link's target has the right content and would pass the digest, so only the
             // refusal to follow links can reject it.
             fs::copy_file(t.runtime_path(), t.scratch() / "node");
             fs::remove(t.runtime_path());
             fs::create_symlink(t.scratch() / "node", t.runtime_path());
         },
         ToolFileFault::not_a_file},
        {"script a folder",
         [](const FakeBackEndTool& t) {
             // The file has to go first, because a folder cannot be created over an existing file.
             fs::remove(t.script_path());
             fs::create_directory(t.script_path());
         },
         ToolFileFault::not_a_file},
        {"script changed by one byte", [](const FakeBackEndTool& t) { std::ofstream(t.script_path(), std::ios::app) << "\n"; },
         ToolFileFault::digest_mismatch},
    };
    for (const auto& c : cases) {
        // A new bundle for each case keeps one case's damage out of the next.
        FakeBackEndTool changed;
        c.change(changed);
        // Comparing with `std::unexpected` also fails when a bundle comes back, so no separate
        // check for a value is needed.
        EXPECT_EQ(locate_cli_bundle_in(changed.source()), std::unexpected(LocalEvalFailure(LocalEvalError::unverified, c.fault)))
            << c.name;
    }

    // The files are still correct here; an empty expected digest alone is enough for a refusal.
    auto no_digest = tool.source();
    no_digest.script_sha256.clear();
    EXPECT_EQ(locate_cli_bundle_in(no_digest), std::unexpected(LocalEvalFailure(LocalEvalError::unverified, ToolFileFault::no_digest)));
    // Upper-case hexadecimal names the same digest but is treated as none at all: the expected
    // text has to be in lower case.
    auto upper = tool.source();
    // The cast to `unsigned char` is needed because `std::toupper` is undefined for negative
    // values.
    for (auto& c : upper.runtime_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(locate_cli_bundle_in(upper), std::unexpected(LocalEvalFailure(LocalEvalError::unverified, ToolFileFault::no_digest)));
    auto windows = tool.source();
    // The full qualification is needed because `fs` means `std::filesystem` inside this test.
    windows.system = zephlin::fs::HostSystem::windows;  // looks for runtime/node.exe
    EXPECT_EQ(locate_cli_bundle_in(windows), std::unexpected(LocalEvalFailure(LocalEvalError::unverified, ToolFileFault::missing)));
}

// Does not use the fixture, since that would put a test source in place of the lookup under test.
TEST(BackEndToolBundle, WithoutATestSourceTheBundleIsLookedForBesideTheRunningProgram) {
    set_cli_bundle_source_for_testing(std::nullopt);
    ASSERT_TRUE(running_program_folder().has_value());
    // Finding the test program by its file name shows that the folder is really the executable's
    // own and not, say, the working folder.
    EXPECT_TRUE(std::filesystem::exists(*running_program_folder() / "intelligence_tests"));
    // The test binary has no cli-bundle beside it.
    const auto located = locate_cli_bundle();
    ASSERT_FALSE(located.has_value());
    // The folder is known and only the files are absent, so the kind is unverified; unavailable is
    // kept for a program folder that cannot be found.
    EXPECT_EQ(located.error().kind, LocalEvalError::unverified);
}

// ---- the environment a run sees ----------------------------------------------------------------

constexpr std::array<std::string_view, 36> passed_names = {
    "PATH", "HOME", "USER", "LOGNAME", "TMPDIR", "LANG", "LC_ALL", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
    "XDG_CACHE_HOME", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy",
    "DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_CONFIG", "DO_NOT_TRACK", "QUORVANTIS_TELEMETRY_DISABLED", "SystemRoot",
    "SystemDrive", "windir", "ComSpec", "PATHEXT", "USERPROFILE", "HOMEDRIVE", "HOMEPATH", "APPDATA",
    "LOCALAPPDATA", "ProgramData", "ProgramFiles", "ProgramFiles(x86)", "TEMP", "TMP"};

// Sets up a process environment with names on both sides of the list, so a test can tell a
// variable that was copied from one that was dropped, replaced or removed for an engine.
class BackEndToolEnvironment : public BackEndToolRun {
protected:
    // The fake engine tools own PATH and HOME; the rest is set here.
    engine::testing::FakeTools engine_tools;
    // This and `DOCKER_CONTEXT` are on the list and reach the tool unless the engine's own
    // settings replace or remove them.
    testing::ScopedEnv docker_host{"DOCKER_HOST", "tcp://127.0.0.1:2375"};
    testing::ScopedEnv docker_context{"DOCKER_CONTEXT", "desktop-linux"};
    // This and `CONTAINER_CONNECTION` are not on the list. If the tool sees them, the value must
    // have come from the remembered endpoint and never from here.
    testing::ScopedEnv container_host{"CONTAINER_HOST", "unix:///run/other.sock"};
    testing::ScopedEnv container_connection{"CONTAINER_CONNECTION", "other"};
    // Stands for any variable nobody listed; the name check in the first test below would report
    // it.
    testing::ScopedEnv secret{"ZEPHLIN_TEST_SECRET", "must-not-leak"};
    testing::ScopedEnv proxy{"HTTPS_PROXY", "http://proxy.test:3128"};
    testing::ScopedEnv lang{"LANG", "C.UTF-8"};

    std::map<std::string, std::string> run_and_read_env(std::vector<std::string> arguments = {"local", "status"}) {
        tool.answer("{}\n");
        auto ran = run_local_cli(tool.bundle(), arguments, std::nullopt, roomy, fresh_flag());
        EXPECT_TRUE(ran.has_value());
        const auto calls = tool.calls();
        EXPECT_FALSE(calls.empty());
        // Guards `back()` on an empty list. The empty map then makes a later `at` throw, which
        // fails the test instead of reading nonsense.
        return calls.empty() ? std::map<std::string, std::string>{} : calls.back().env;
    }

    // Installs a podman that answers `machine inspect <name>` with this machine. The object is
    // wrapped in an array because the real command prints a list even for one machine.
    void podman_machine(const std::string& name, const Json& machine) {
        engine_tools.install("podman");
        engine_tools.scenario("podman", {{"rules", {engine::testing::answer({"machine", "inspect", name},
                                                                            Json::array({machine}).dump())}}});
    }
};

TEST_F(BackEndToolEnvironment, WithoutAnEndpointOnlyTheListedVariablesPassAndNoEngineIsNamed) {
    const auto env = run_and_read_env();
    // Checks only what arrived, so a listed variable that this system does not set is no failure.
    for (const auto& [name, value] : env) {
        EXPECT_NE(std::find(passed_names.begin(), passed_names.end(), name), passed_names.end()) << name << " leaked";
    }
    EXPECT_EQ(env.at("HOME"), engine_tools.home().string());
    EXPECT_EQ(env.at("HTTPS_PROXY"), "http://proxy.test:3128");
    EXPECT_EQ(env.at("DOCKER_HOST"), "tcp://127.0.0.1:2375");
    EXPECT_EQ(env.at("PATH"), engine_tools.bin().string());  // no engine found: the copied PATH
    EXPECT_EQ(env.count("QUORVANTIS_LOCAL_ENGINE"), 0u);
    EXPECT_EQ(env.count("CONTAINER_HOST"), 0u);
}

TEST_F(BackEndToolEnvironment, DockerKeepsTheProgramsOwnDockerVariables) {
    engine_tools.install("docker");
    // Remembering the endpoint is what switches the engine settings on; with docker merely
    // installed, no engine would be named.
    engine::remember_container_endpoint(engine::ContainerRuntime{.engine = engine::Engine::docker});
    const auto env = run_and_read_env();
    EXPECT_EQ(env.at("QUORVANTIS_LOCAL_ENGINE"), "docker");
    EXPECT_EQ(env.at("DOCKER_HOST"), "tcp://127.0.0.1:2375");
    EXPECT_EQ(env.at("DOCKER_CONTEXT"), "desktop-linux");
    EXPECT_EQ(env.count("CONTAINER_HOST"), 0u);
    EXPECT_EQ(env.count("CONTAINER_CONNECTION"), 0u);
    // Only the beginning is compared, because the engine's folder goes in front and other folders
    // may follow it.
    EXPECT_TRUE(env.at("PATH").starts_with(engine_tools.bin().string())) << env.at("PATH");
    // Preparing the environment for docker asks docker nothing; podman, in contrast, has to be
    // asked for its machine.
    EXPECT_TRUE(engine_tools.argv_of("docker").empty());
}

TEST_F(BackEndToolEnvironment, PodmanPointsTheToolAtTheMachineAndItsRootfulConnection) {
    podman_machine("zephlin", {{"Name", "zephlin"},
                               {"Rootful", true},
                               {"ConnectionInfo", {{"PodmanPipe", {{"Path", "\\\\.\\pipe\\podman-zephlin"}}}}}});
    engine::remember_container_endpoint(engine::ContainerRuntime{.engine = engine::Engine::podman, .connection = "zephlin"});
    const auto env = run_and_read_env();
    EXPECT_EQ(env.at("QUORVANTIS_LOCAL_ENGINE"), "podman");
    EXPECT_EQ(env.at("CONTAINER_HOST"), "npipe:////./pipe/podman-zephlin");
    // The value inherited from the fixture, a TCP address, has been replaced, so both kinds of
    // client reach the same machine.
    EXPECT_EQ(env.at("DOCKER_HOST"), "npipe:////./pipe/podman-zephlin");
    // The connection is the machine's name with `-root` added, its rootful twin.
    EXPECT_EQ(env.at("CONTAINER_CONNECTION"), "zephlin-root");
    EXPECT_EQ(env.count("DOCKER_CONTEXT"), 0u);
    EXPECT_TRUE(env.at("PATH").starts_with(engine_tools.bin().string())) << env.at("PATH");
    // One run costs exactly one podman call.
    EXPECT_EQ(engine_tools.argv_of("podman"), (std::vector<std::vector<std::string>>{{"machine", "inspect", "zephlin"}}));
}

TEST_F(BackEndToolEnvironment, PodmanWithoutAMachineAddressRemovesTheEngineVariables) {
    engine_tools.install("podman");  // no scenario: every podman command fails
    engine::remember_container_endpoint(engine::ContainerRuntime{.engine = engine::Engine::podman, .connection = "zephlin"});
    const auto env = run_and_read_env({"local", "start"});  // a failed inspection counts as rootful
    EXPECT_EQ(env.at("QUORVANTIS_LOCAL_ENGINE"), "podman");
    // The fixture sets all four of these in this process, so their absence shows that they were
    // withheld and not merely unset. The two docker names would otherwise pass by the list and
    // lead the tool to another engine.
    for (const char* name : {"CONTAINER_HOST", "DOCKER_HOST", "CONTAINER_CONNECTION", "DOCKER_CONTEXT"}) {
        EXPECT_EQ(env.count(name), 0u) << name;
    }
}

TEST_F(BackEndToolEnvironment, ARootlessMachineMayBeAskedButNotSetUpStartedOrUpdated) {
    podman_machine("zephlin", {{"Name", "zephlin"},
                               {"Rootful", false},
                               {"ConnectionInfo", {{"PodmanSocket", {{"Path", "/run/podman.sock"}}}}}});
    engine::remember_container_endpoint(engine::ContainerRuntime{.engine = engine::Engine::podman, .connection = "zephlin"});
    // Asking for the status changes nothing on the machine, so it is let through and still gets
    // the machine's address.
    const auto env = run_and_read_env({"local", "status"});
    EXPECT_EQ(env.at("CONTAINER_HOST"), "unix:///run/podman.sock");
    EXPECT_EQ(env.count("CONTAINER_CONNECTION"), 0u);  // only a Windows pipe has a rootful twin
    // The refusal depends on the first two arguments; the `--json` after them makes no difference.
    for (const char* verb : {"setup", "start", "update"}) {
        EXPECT_EQ(run_local_cli(tool.bundle(), {"local", verb, "--json"}, std::nullopt, roomy, fresh_flag()),
                  std::unexpected(LocalEvalFailure(LocalEvalError::rootless_podman)))
            << verb;
    }
    // The one call is the status query above: the three refused commands never started the tool.
    EXPECT_EQ(tool.calls().size(), 1u);
}

// ---- limits, cancellation and process trees ----------------------------------------------------

TEST_F(BackEndToolRun, ARunGivesTheExitCodeAndOutputFromTheWorkingFolder) {
    // Mixes both line endings, writes to standard error and exits with 7. A non-zero exit is still
    // an answer and not a failure, the line endings stay as they are and the noise does not appear
    // in the output.
    tool.scenario({{"default", {{"stdout", "{\"a\":1}\r\nsecond line\n"}, {"stderr", "noise\n"}, {"exit", 7}}}});
    const auto ran = run_local_cli(tool.bundle(), {"local", "list", "--json"}, tool.scratch(), roomy, fresh_flag());
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(*ran, (CliOutput{7, "{\"a\":1}\r\nsecond line\n"}));
    ASSERT_EQ(tool.calls().size(), 1u);
    EXPECT_EQ(tool.calls()[0].argv, (std::vector<std::string>{"local", "list", "--json"}));
    EXPECT_EQ(std::filesystem::path(tool.calls()[0].cwd), tool.scratch());
    // The count is back to zero by the time the call returns, which the quit's wait relies on.
    EXPECT_EQ(running_local_cli_count(), 0u);
}

TEST_F(BackEndToolRun, OutputUpToTheLimitPassesAndOneByteMoreIsRefused) {
    // 4096 divides evenly by the 16-byte text below, so 256 repeats fill the limit exactly.
    constexpr std::uint64_t limit = 4096;
    const Json sixteen = {{"text", "0123456789abcde\n"}, {"count", limit / 16}};
    // "over" writes one extra byte before the same 4096, and "one-line" writes 4096 characters
    // plus a line feed. Both come to 4097, so the line feed counts like any other byte.
    tool.scenario({{"rules",
                    {{{"args", {"exact"}}, {"stdout_repeat", sixteen}},
                     {{"args", {"over"}}, {"stdout", "x"}, {"stdout_repeat", sixteen}},
                     {{"args", {"one-line"}}, {"lines", {{{"text", std::string(limit, 'x') + "\n"}}}}}}}});
    const auto exact = run_local_cli(tool.bundle(), {"exact"}, std::nullopt, {limit, 20s}, fresh_flag());
    // Has to stop the test on failure, because reading the output of a failed result is undefined.
    ASSERT_TRUE(exact.has_value()) << ::testing::PrintToString(exact.error());
    EXPECT_EQ(exact->output.size(), limit);
    EXPECT_EQ(run_local_cli(tool.bundle(), {"over"}, std::nullopt, {limit, 20s}, fresh_flag()),
              std::unexpected(LocalEvalFailure(LocalEvalError::output_limit)));
    EXPECT_EQ(run_local_cli(tool.bundle(), {"one-line"}, std::nullopt, {limit, 20s}, fresh_flag()),
              std::unexpected(LocalEvalFailure(LocalEvalError::output_limit)));
}

TEST_F(BackEndToolRun, ExactlyTheLimitWithoutAFinalLineFeedComesBackByteForByte) {
    // 174,762 lines of six bytes and four loose bytes: 1,048,576 in all.
    std::string lines;
    for (int i = 0; i < 174'762; ++i) lines += "line\r\n";
    // The loose bytes are a zero, a byte that is never valid in UTF-8, a lone carriage return and
    // an "A". They would show up any text decoding, line-ending conversion or cut at a zero byte.
    // The second rule adds one byte more.
    tool.scenario({{"rules",
                    {{{"args", {"exact"}}, {"lines", {{{"text", lines}}}}, {"stdout_hex", "00ff0d41"}},
                     {{"args", {"over"}}, {"lines", {{{"text", lines}}}}, {"stdout_hex", "00ff0d4142"}}}}});
    const auto exact = run_local_cli(tool.bundle(), {"exact"}, std::nullopt, roomy, fresh_flag());
    ASSERT_TRUE(exact.has_value()) << ::testing::PrintToString(exact.error());
    ASSERT_EQ(exact->output.size(), 1'048'576u);
    // The explicit length of 4 is needed, since without it the string would end at its leading
    // zero byte. Comparing inside `EXPECT_TRUE` keeps a mismatch from printing two texts of a
    // megabyte each.
    EXPECT_TRUE(exact->output == lines + std::string("\x00\xff\rA", 4));
    EXPECT_EQ(run_local_cli(tool.bundle(), {"over"}, std::nullopt, roomy, fresh_flag()),
              std::unexpected(LocalEvalFailure(LocalEvalError::output_limit)));
}

TEST_F(BackEndToolRun, OutputWithoutLineFeedsMeetsTheLimitAsItArrives) {
    // 2 MiB in one piece, then the tool hangs on: the limit ends it, not the time limit.
    tool.scenario({{"default", {{"lines", {{{"text", std::string(2 * 1'048'576, 'x')}}, {{"text", ""}, {"delay", 120}}}}}}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_local_cli(tool.bundle(), {"local", "setup"}, std::nullopt, {1'048'576, 120s}, fresh_flag()),
              std::unexpected(LocalEvalFailure(LocalEvalError::output_limit)));
    // The tool would hang for 120 s and the time limit is just as long, so an end within 60 s can
    // only come from the output limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    ASSERT_EQ(tool.calls().size(), 1u);
    EXPECT_TRUE(eventually([&] { return !testing::process_alive(tool.calls()[0].pid); }, 5s));
    EXPECT_EQ(running_local_cli_count(), 0u);
}

TEST_F(BackEndToolRun, EveryWayOfEndingARunningToolEndsItsChildrenToo) {
    const auto pid_file = tool.scratch() / "child.pid";
    // 200 lines of 1001 bytes make 200,200 in all. The 50,000 limit is passed during the 50th line
    // (50 x 1001 = 50,050), while the tool is still writing.
    Json flood = Json(200, {{"text", std::string(1000, 'x') + "\n"}, {"delay", 0.001}});
    flood.push_back({{"text", ""}, {"delay", 60}});  // then it hangs on
    // Both rules make the tool start a child and note its process number in the file; that child
    // is what must not outlive the run.
    tool.scenario({{"rules",
                    {{{"args", {"slow"}}, {"child_pid_file", pid_file.string()}, {"sleep", 60}},
                     {{"args", {"flood"}}, {"child_pid_file", pid_file.string()}, {"lines", flood}}}}});

    const struct {
        const char* name;
        std::vector<std::string> arguments;
        CliLimits limits;
        bool cancel;
        LocalEvalError error;
    } cases[] = {
        // Long enough for the tool to start its child on a busy machine: in the sanitizer tree
        // beside another run, 2 s ended the tool before its child was there to be looked at.
        {"time limit", {"slow"}, {1'048'576, 8s}, false, LocalEvalError::timeout},
        {"cancel", {"slow"}, roomy, true, LocalEvalError::cancelled},
        {"output limit while running", {"flood"}, {50'000, 20s}, false, LocalEvalError::output_limit},
    };
    for (const auto& c : cases) {
        // A file left by the previous case would satisfy the wait below at once and hand over the
        // number of a child that is already dead.
        std::filesystem::remove(pid_file);
        const auto calls_before = tool.calls().size();
        const auto flag = fresh_flag();
        // The run blocks until its tool has ended, so it needs its own thread. Capturing by
        // reference is sound because the future from `std::async` waits in its destructor, even
        // when an assertion leaves the loop early.
        auto run = std::async(std::launch::async, [&] {
            return run_local_cli(tool.bundle(), c.arguments, std::nullopt, c.limits, flag);
        });
        // From here on there is a real tree to end; cancelling sooner could stop the tool before
        // it had a child.
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); })) << c.name;
        const long child = read_pid(pid_file);
        if (c.cancel) flag->store(true);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run.get(), std::unexpected(LocalEvalFailure(c.error))) << c.name;
        // Well below the 60 s the tool would hang, and above the 8 s of the time-limit case.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << c.name;
        const auto calls = tool.calls();
        ASSERT_EQ(calls.size(), calls_before + 1) << c.name;
        // The run waits for the tool itself, so that is checked once below. The child belongs to
        // the tool and may take a moment to disappear from the system, hence the wait here.
        EXPECT_TRUE(eventually([&] { return !testing::process_alive(child); }, 5s)) << c.name << ": child " << child;
        EXPECT_FALSE(testing::process_alive(calls.back().pid)) << c.name;
        EXPECT_EQ(running_local_cli_count(), 0u) << c.name;
    }
}

TEST_F(BackEndToolRun, AZeroTimeLimitOrABrokenRuntimeFailsWithoutAnAnswer) {
    tool.answer("{}\n");
    // With no time at all the answer is timeout, although the tool is fine and would reply at
    // once.
    EXPECT_EQ(run_local_cli(tool.bundle(), {"x"}, std::nullopt, {1024, 0s}, fresh_flag()),
              std::unexpected(LocalEvalFailure(LocalEvalError::timeout)));
    // A bundle put together by hand holds no verified files, so nothing runs.
    const CliBundle by_hand{tool.runtime_path(), tool.script_path(), tool.runtime_sha256()};
    EXPECT_EQ(run_local_cli(by_hand, {"x"}, std::nullopt, roomy, fresh_flag()),
              std::unexpected(LocalEvalFailure(LocalEvalError::spawn)));
    // Neither of the two runs above got as far as a recorded call.
    EXPECT_TRUE(tool.calls().empty());
    // A verified runtime that cannot be started.
    FakeBackEndTool broken;
    std::filesystem::remove(broken.runtime_path());
    std::ofstream(broken.runtime_path()) << "not a program\n";
    auto source = broken.source();
    // The digest is taken again from the changed file, so the check passes and the failure comes
    // only when the system tries to start it.
    source.runtime_sha256 = crypto::sha256_file_hex(broken.runtime_path()).value();
    const auto located = locate_cli_bundle_in(source);
    ASSERT_TRUE(located.has_value());
    EXPECT_EQ(run_local_cli(*located, {"x"}, std::nullopt, roomy, fresh_flag()),
              std::unexpected(LocalEvalFailure(LocalEvalError::spawn)));
    // A flag set before the call counts just like one set during the run.
    auto set = fresh_flag();
    set->store(true);
    EXPECT_EQ(run_local_cli(tool.bundle(), {"x"}, std::nullopt, roomy, set),
              std::unexpected(LocalEvalFailure(LocalEvalError::cancelled)));
}

// ---- what runs is what was verified -------------------------------------------------------------

// Puts `from`'s content at `path` in one step (a new name for it, renamed over the path).
void swap_in(const std::filesystem::path& from, const std::filesystem::path& path) {
    // The new name is in the same folder because a rename replaces its target in one step only
    // within one file system.
    const auto next = path.parent_path() / (path.filename().string() + ".next");
    // Creating a link fails when the name is taken. One can be left over, since POSIX lets a
    // rename between two links to the same file succeed without doing anything.
    std::filesystem::remove(next);
    // A link brings content and permissions along without copying, so no half-written file is ever
    // visible at the path.
    std::filesystem::create_hard_link(from, next);
    std::filesystem::rename(next, path);
}

TEST_F(BackEndToolRun, AFileSwappedAfterItsCheckNeverRuns) {
    namespace fs = std::filesystem;
    tool.answer("{}\n");
    // Either bad file appends to this one when it is executed, so its mere existence proves that
    // something unverified ran.
    const auto marker = tool.scratch() / "a-swapped-file-ran";
    const auto good_runtime = tool.scratch() / "good-node";
    const auto good_script = tool.scratch() / "good-index.js";
    const auto bad_runtime = tool.scratch() / "bad-node";
    const auto bad_script = tool.scratch() / "bad-index.js";
    // The good copies are taken before the swapping starts, while the originals are still in
    // place.
    fs::copy_file(tool.runtime_path(), good_runtime);
    fs::copy_file(tool.script_path(), good_script);
    std::ofstream(bad_runtime) << "#!/bin/sh\necho runtime >> '" << marker.string() << "'\n";
    // Without the execute permission a swapped-in runtime could not start, and the test would pass
    // without proving anything.
    fs::permissions(bad_runtime, fs::perms::owner_all);
    std::ofstream(bad_script) << "open('" << marker.string() << "', 'a').write('script\\n')\n";

    std::atomic<bool> done{false};
    std::thread swapper([&] {
        // Even rounds put the good pair in place and odd rounds the bad one. Good spells last
        // (round % 7) x 700 microseconds: 2,800 in round 4, 4,200 in round 6 and none in round 14,
        // so the swaps drift against the checks.
        for (unsigned round = 0; !done.load(); ++round) {
            const bool bad = round % 2 == 1;
            // The two files are swapped one after the other, so a check can also meet a mixed
            // pair, which has to be refused as well.
            swap_in(bad ? bad_runtime : good_runtime, tool.runtime_path());
            swap_in(bad ? bad_script : good_script, tool.script_path());
            // Short bad spells, so that most checks pass and swaps keep landing just after them.
            std::this_thread::sleep_for(bad ? std::chrono::microseconds(300) : std::chrono::microseconds(round % 7 * 700));
        }
    });
    // 300 runs of a bundle that passed its check; the checks that catch a swapped file are extra.
    int ran = 0;
    int refused = 0;
    // The upper bound ends the test even if nearly every check is refused; the count after the
    // loop then reports it.
    for (int attempt = 0; ran < 300 && attempt < 100'000; ++attempt) {
        // The check is repeated for every run, because the held files are what ties a run to its
        // own check.
        const auto bundle = locate_cli_bundle_in(tool.source());
        if (!bundle) {
            ++refused;
            continue;
        }
        (void)run_local_cli(*bundle, {"x"}, std::nullopt, roomy, fresh_flag());
        // Counts the run whatever it answered: the question is only whether a bad file was
        // executed.
        ++ran;
    }
    // Must come before the join, since the swapping thread ends only when it sees this.
    done.store(true);
    swapper.join();
    EXPECT_EQ(ran, 300);
    EXPECT_GT(refused, 0);  // the swaps were there to be caught
    EXPECT_FALSE(fs::exists(marker)) << "a file that was not verified ran";
}

// ---- attempts, stops and the quit ----------------------------------------------------------------

TEST_F(BackEndToolRun, AnEarlyCancelIsWaitingForItsAttempt) {
    cancel_local_eval("attempt-1");
    // Takes over the flag the early cancel left behind, so the command starts out cancelled and
    // need not run at all.
    const auto cancelled = register_local_eval_attempt("attempt-1", true);
    EXPECT_TRUE(cancelled->load());
    release_local_eval_attempt(cancelled);
    EXPECT_FALSE(register_local_eval_attempt("attempt-1", true)->load());  // the early entry was taken over

    // Opting out of stops does not protect a command from being cancelled by its own name.
    const auto running = register_local_eval_attempt("attempt-2", false);
    EXPECT_FALSE(running->load());
    cancel_local_eval("attempt-2");
    EXPECT_TRUE(running->load());
}

TEST_F(BackEndToolRun, OnlyTheOldestEarlyCancelMakesRoomNeverARegisteredCommand) {
    // Registered before all the early cancels, so this entry would be the first to go if age alone
    // decided.
    const auto live = register_local_eval_attempt("live", true);
    // Counting from 0 to 64 gives one more than the 64 that are kept, so exactly one has to make
    // room.
    for (int i = 0; i <= 64; ++i) cancel_local_eval("early-" + std::to_string(i));  // 65 early cancels
    EXPECT_FALSE(register_local_eval_attempt("early-0", true)->load());  // dropped as the oldest
    EXPECT_TRUE(register_local_eval_attempt("early-1", true)->load());
    // Still reaches the flag only because the entry was not pushed out.
    cancel_local_eval("live");
    EXPECT_TRUE(live->load());
}

TEST_F(BackEndToolRun, AStopCancelsCommandsUntilItsEndIsCalled) {
    const auto before = register_local_eval_attempt("before", true);
    const auto own_stop = register_local_eval_attempt("stop-of-back-end", false);
    cancel_running_local_eval();
    EXPECT_TRUE(before->load());
    // A command that arrives in the middle of a stop must not start work the stop would miss; one
    // registered with false is exempt.
    EXPECT_TRUE(register_local_eval_attempt("during", true)->load());
    EXPECT_FALSE(register_local_eval_attempt("back-end-stop", false)->load());

    cancel_running_local_eval();  // a second stop overlaps the first
    // The count was raised to 2 by the overlapping stops and is 1 after this call, so new commands
    // still start cancelled. The next end brings it to 0 and lets them run.
    end_local_eval_stop();
    EXPECT_TRUE(register_local_eval_attempt("between", true)->load());
    end_local_eval_stop();
    EXPECT_FALSE(register_local_eval_attempt("after", true)->load());
    end_local_eval_stop();  // an extra end does not wrap the count
    EXPECT_FALSE(register_local_eval_attempt("later", true)->load());
    (void)own_stop;
}

TEST_F(BackEndToolRun, TheQuitCancelsRunningToolsWaitsForThemAndStaysInForce) {
    const auto pid_file = tool.scratch() / "child.pid";
    tool.scenario({{"default", {{"child_pid_file", pid_file.string()}, {"sleep", 60}}}});
    // The flag has to come from the registry, because the quit reaches only registered commands.
    const auto flag = register_local_eval_attempt("running", true);
    auto run = std::async(std::launch::async, [&] {
        return run_local_cli(tool.bundle(), {"local", "start"}, std::nullopt, roomy, flag);
    });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
    const auto start = std::chrono::steady_clock::now();
    shut_down_local_eval();
    EXPECT_EQ(running_local_cli_count(), 0u);
    // The quit gives up waiting after 10 s, so returning within 9 s shows that it stopped because
    // the tool was gone.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
    EXPECT_EQ(run.get(), std::unexpected(LocalEvalFailure(LocalEvalError::cancelled)));

    const auto quick = std::chrono::steady_clock::now();
    shut_down_local_eval();  // nothing runs: back at once
    EXPECT_LT(std::chrono::steady_clock::now() - quick, 1s);
    // Ending a stop lowers only the stop count; the quit's latch is separate and stays set.
    end_local_eval_stop();
    EXPECT_TRUE(register_local_eval_attempt("after-quit", true)->load());
    EXPECT_FALSE(register_local_eval_attempt("back-end-stop", false)->load());
}

// ---- the sign-in page ------------------------------------------------------------------------------

std::string event(std::string_view url, std::string_view code) {
    // Built without a line feed, which callers add when they need a complete line.
    return Json{{"type", "authentication_url"}, {"url", url}, {"user_code", code}}.dump();
}

TEST(BackEndSignInEvents, OnlySafeAddressesCarryingTheirCodeQualify) {
    const struct {
        std::string line;
        bool ok;
    } cases[] = {
        {event("https://auth.example.test/device?user_code=AB-12", "AB-12"), true},
        {event("https://auth.example.test/device?x=1&user_code=AB%2D12", "AB-12"), true},
        {event("http://127.0.0.1:8123/device?user_code=ab", "ab"), true},
        {event("http://localhost/device?user_code=ab", "ab"), true},
        {event("http://[::1]:80/d?user_code=ab", "ab"), true},
        {event("http://auth.example.test/device?user_code=ab", "ab"), false},
        {event("https://user@auth.example.test/device?user_code=ab", "ab"), false},
        {event("https://:secret@auth.example.test/device?user_code=ab", "ab"), false},
        {event("https://auth.example.test/device", "ab"), false},
        {event("https://auth.example.test/device?user_code=ab", "AB"), false},
        {event("https://auth.example.test/device?code=ab", "ab"), false},
        {event("https://auth.example.test/d?user_code=" + std::string(33, 'a'), std::string(33, 'a')), false},
        {event("https://auth.example.test/d?user_code=a_b", "a_b"), false},
        {event("https://auth.example.test/d?user_code=ab&pad=" + std::string(2048, 'p'), "ab"), false},
        {event("ftp://auth.example.test/d?user_code=ab", "ab"), false},
        {Json{{"type", "progress"}, {"url", "https://a.test/?user_code=ab"}, {"user_code", "ab"}}.dump(), false},
        {Json{{"type", "authentication_url"}, {"url", "https://a.test/?user_code=ab"}}.dump(), false},
        {"[\"authentication_url\"]", false},
        {"Open https://a.test/?user_code=ab", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_sign_in_event_line(c.line).has_value(), c.ok) << c.line;
}

TEST(BackEndSignInEvents, TheFirstQualifyingCompleteLineIsThePage) {
    const auto first = event("https://a.test/d?user_code=FIRST", "FIRST");
    const auto second = event("https://a.test/d?user_code=SECOND", "SECOND");
    // Lines that are not events are skipped, a carriage return before the line feed does no harm,
    // and the earlier of two valid events wins.
    EXPECT_EQ(scan_sign_in_event("noise\r\n" + first + "\r\n" + second + "\n"),
              (SignInPage{"https://a.test/d?user_code=FIRST", "FIRST"}));
    EXPECT_EQ(scan_sign_in_event(first), std::nullopt);                 // no line feed yet
    EXPECT_EQ(scan_sign_in_event("x\n" + first), std::nullopt);         // the event's line is not complete
    EXPECT_EQ(scan_sign_in_event("\xff\n" + first + "\n"), std::nullopt);  // not UTF-8
}

TEST_F(BackEndToolRun, ARunWithAPageSinkRecordsTheAnnouncedPageWhileTheToolRuns) {
    const auto first = event("https://a.test/d?user_code=FIRST", "FIRST");
    const auto second = event("https://a.test/d?user_code=SECOND", "SECOND");
    // The first event is of another type and the third comes too late to count. The tool then
    // hangs for 60 s, so a page seen before the cancel was recorded during the run.
    tool.scenario({{"default",
                    {{"lines",
                      {{{"text", "{\"type\":\"started\"}\n"}}, {{"text", first + "\n"}}, {{"text", second + "\n"}},
                       {{"text", ""}, {"delay", 60}}}}}}});
    const auto flag = fresh_flag();
    // The attempt name is the key under which the page can be queried. The sink must outlive the
    // run, which writes to it from the other thread.
    PageSink sink{"sign-in-1", std::nullopt};
    auto run = std::async(std::launch::async, [&] {
        return run_local_cli(tool.bundle(), {"login", "--json"}, std::nullopt, roomy, flag, &sink);
    });
    ASSERT_TRUE(eventually([] { return quorvantis_sign_in_page("sign-in-1").has_value(); }));
    const SignInPage page{"https://a.test/d?user_code=FIRST", "FIRST"};
    EXPECT_EQ(quorvantis_sign_in_page("sign-in-1"), page);
    // A page is given out only for the attempt it belongs to.
    EXPECT_EQ(quorvantis_sign_in_page("another"), std::nullopt);
    flag->store(true);
    EXPECT_EQ(run.get(), std::unexpected(LocalEvalFailure(LocalEvalError::cancelled)));
    // Read only after `run.get()`, which guarantees that the other thread has finished writing. It
    // still holds the first page, so the second event did not replace it.
    EXPECT_EQ(sink.last, page);
    EXPECT_EQ(quorvantis_sign_in_page("sign-in-1"), page);  // the verb forgets it, not the runner
    forget_sign_in_page("sign-in-1");
    EXPECT_EQ(quorvantis_sign_in_page("sign-in-1"), std::nullopt);
}

}  // namespace
}  // namespace zephlin::intelligence
