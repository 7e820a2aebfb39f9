/*
 * Runs engine detection against fake docker and podman tools, whose scenarios decide what each
 * client prints and how it exits. Statuses are compared as exact JSON or by their detail text, and
 * the recorded calls show which client was asked at all. The last test joins the parts: a saved
 * engine, the selected root in the shell state and the telemetry queue.
 */
#include "engine/detection.h"

#include <gtest/gtest.h>

#include "engine/command.h"
#include "engine/machine.h"
#include "engine/saved_engine.h"
#include "engine/test_helpers.h"
#include "platform/app/fake/fake_app.h"
#include "state/shell.h"
#include "telemetry/telemetry.h"

namespace zephlin::engine {
namespace {

using Json = nlohmann::json;
using testing::answer;
using testing::fail;

// Takes `args` by value, so the shared argument lists stay as they are. The flags go in front, as
// in `--connection work` followed by the version arguments.
std::vector<std::string> with_connection(const std::string& connection, std::vector<std::string> args) {
    args.insert(args.begin(), {"--connection", connection});
    return args;
}

// Has to match the arguments `running_machine` passes, or the fake podman would fall through to
// its default and no machine would be found.
const std::vector<std::string> machine_list = {"machine", "list", "--format", "json"};
const std::vector<std::string>& version = testing::version_args;

class Detection : public ::testing::Test {
protected:
    testing::FakeTools tools;
};

// The whole status is compared as text, so field order, explicit nulls and the wording of `detail`
// are all pinned.
TEST_F(Detection, AnswersTheExactStatusForEveryOutcome) {
    struct Case {
        const char* name;
        std::vector<std::string> installed;
        Json docker, podman;
        std::optional<Engine> engine;
        const char* status;
    };
    const Json silent = Json::array({fail(version, "Cannot connect", 1)});
    // "zephlin" is listed second, so choosing it proves the preference by name. The inspected
    // machine is rootful, which makes the connection `zephlin-root`.
    const Json machines = Json::array(
        {fail(version, "Cannot connect to Podman", 125),
         answer(machine_list, R"([{"Name":"work","Running":true},{"Name":"zephlin","Running":true}])"),
         answer({"machine", "inspect", "zephlin"}, R"([{"Name":"zephlin","Rootful":true}])"),
         answer(with_connection("zephlin-root", version), "4.9.3\n")});
    // Here "zephlin" is listed first but stopped, so it is passed over. The inspection of "work"
    // says nothing of rootful, and the connection is the plain name.
    const Json other_machine = Json::array(
        {fail(version, "Cannot connect to Podman", 125),
         answer(machine_list, R"([{"Name":"zephlin","Running":false},{"Name":"work","Running":true}])"),
         answer({"machine", "inspect", "work"}, R"([{"Name":"work"}])"), answer(with_connection("work", version), "4.9.3\n")});
    const Json stopped_machines = Json::array(
        {fail(version, "Cannot connect to Podman", 125), answer(machine_list, R"([{"Name":"zephlin","Running":false}])")});
    // In the last case docker is installed and would answer, but only podman is a candidate and it
    // is not installed. Docker must not even be mentioned, so the result is the same as with
    // nothing installed.
    const Case cases[] = {
        {"both answering: docker wins", {"docker", "podman"}, {answer(version, "1.43\n")}, {answer(version, "4.9.3\n")},
         std::nullopt,
         R"({"engine":"docker","address":{"engine":"docker","connection":null},"responding":true,"engine_socket":null,"detail":"docker is answering."})"},
        {"docker stopped, podman answering", {"docker", "podman"}, silent, {answer(version, "4.9.3\n")}, std::nullopt,
         R"({"engine":"podman","address":{"engine":"podman","connection":null},"responding":true,"engine_socket":null,"detail":"podman is answering."})"},
        {"the machine zephlin is preferred", {"podman"}, silent, machines, std::nullopt,
         R"({"engine":"podman","address":{"engine":"podman","connection":"zephlin-root"},"responding":true,"engine_socket":null,"detail":"podman is answering on zephlin-root."})"},
        {"another running machine when zephlin is stopped", {"podman"}, silent, other_machine, Engine::podman,
         R"({"engine":"podman","address":{"engine":"podman","connection":"work"},"responding":true,"engine_socket":null,"detail":"podman is answering on work."})"},
        {"no machine running", {"podman"}, silent, stopped_machines, std::nullopt,
         R"({"engine":"podman","address":null,"responding":false,"engine_socket":null,"detail":"podman is installed but not answering. Start it and try again."})"},
        {"a silent docker is reported before a silent podman", {"docker", "podman"}, silent, silent, std::nullopt,
         R"({"engine":"docker","address":null,"responding":false,"engine_socket":null,"detail":"docker is installed but not answering. Start it and try again."})"},
        {"nothing installed", {}, silent, silent, std::nullopt,
         R"({"engine":null,"address":null,"responding":false,"engine_socket":null,"detail":"No container engine yet."})"},
        {"a saved podman probes podman only", {"docker"}, {answer(version, "1.43\n")}, silent, Engine::podman,
         R"({"engine":null,"address":null,"responding":false,"engine_socket":null,"detail":"No container engine yet."})"},
    };
    for (const auto& c : cases) {
        // Clears what the previous case installed; removing a tool that is not there does no harm.
        for (const char* tool : {"docker", "podman"}) std::filesystem::remove(tools.bin() / tool);
        for (const auto& tool : c.installed) tools.install(tool);
        // Anything without a rule exits with 1, so a case passes only through the calls it lists.
        tools.scenario("docker", {{"rules", c.docker}, {"default", {{"exit", 1}}}});
        tools.scenario("podman", {{"rules", c.podman}, {"default", {{"exit", 1}}}});
        EXPECT_EQ(zephlin::json::to_json_text(probe_engines(c.engine)), c.status) << c.name;
    }
}

TEST_F(Detection, AChosenRuntimeIsCheckedAsItIs) {
    tools.install("docker");
    tools.install("podman");
    // The rule spells out the full arguments because the host flag has to come before the version
    // command.
    tools.scenario("docker", {{"rules", {fail({"--host", "tcp://10.0.0.9:2375", "version", "--format", "{{.Server.APIVersion}}"}, "refused")}}});
    tools.scenario("podman", {{"rules", {answer(with_connection("zephlin", version), "4.9.3")}}});
    const ContainerRuntime remote{.engine = Engine::docker,
                                  .selector = EndpointSelector{EndpointSelector::Kind::docker_host, "tcp://10.0.0.9:2375"}};
    const auto silent = check_engine_answers(remote);
    EXPECT_FALSE(silent.responding);
    // The address is kept although the engine is silent, unlike in a search, where an engine that
    // is only installed gets none.
    EXPECT_EQ(silent.address, remote);
    EXPECT_EQ(silent.detail, "The original docker runtime is not answering. Start it and try again.");
    EXPECT_EQ(check_engine_answers({.engine = Engine::podman, .connection = "zephlin"}).detail,
              "podman is answering on zephlin.");
}

TEST_F(Detection, ComposeReadinessAsksOnlyAnAnsweringEngine) {
    tools.install("docker");
    tools.scenario("docker", {{"rules", {fail({"compose", "version"}, "docker: 'compose' is not a docker command.")}}});
    const commands::EngineStatus silent{.engine = Engine::docker, .address = ContainerRuntime{}, .responding = false};
    EXPECT_EQ(compose_ready_runtime(silent).value(), std::optional<ContainerRuntime>{});
    // No process was started at all, which proves that the silent status was turned away before
    // the Compose question.
    EXPECT_TRUE(tools.calls().empty());

    const commands::EngineStatus answering{.engine = Engine::docker, .address = ContainerRuntime{}, .responding = true};
    const auto missing = compose_ready_runtime(answering);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), commands::make_problem(compose_v2_hint("docker")));

    // Only the fake's reply changes; the same status now gives its address back, and exit zero is
    // enough without output.
    tools.scenario("docker", {{"rules", {answer({"compose", "version"}, "")}}});
    EXPECT_EQ(compose_ready_runtime(answering).value(), std::optional<ContainerRuntime>{ContainerRuntime{}});
}

TEST_F(Detection, DetectEngineProbesTheSavedEngineOfTheSelectedRootAndRecordsTheEvent) {
    tools.install("docker");
    tools.install("podman");
    // Both engines answer, so the one reported shows whether the saved choice was followed.
    tools.scenario("docker", {{"rules", {answer(version, "1.43\n")}}});
    tools.scenario("podman", {{"rules", {answer(version, "4.9.3\n")}}});
    zephlin::testing::TempDir data;
    telemetry::TelemetrySettings settings;
    // Captures `data` by reference, so the folder object has to outlive the use of these settings.
    settings.local_data_folder = [&data] { return std::optional<std::filesystem::path>(data.path()); };
    settings.os_version = [] { return std::optional<telemetry::NumericVersion>(); };
    settings.built_in_endpoint = "";
    // Reports every variable as unset, so the environment of the computer running the test cannot
    // change the telemetry settings.
    settings.env = [](std::string_view) { return std::optional<std::string>(); };
    settings.log = [](std::string_view) {};
    telemetry::init_setup_telemetry(settings);
    // The handle is dereferenced further down to read the store, so the test has to stop here
    // without one.
    ASSERT_NE(telemetry::process_telemetry().handle(), nullptr);

    auto app = app::fake::FakeApp::create();
    ASSERT_TRUE(state::register_shell(*app));
    const auto root = tools.root() / "chosen";
    std::filesystem::create_directories(root);
    // The record goes into the root that is selected next; `detect_engine` has to read it from
    // there and not from the default folder.
    ASSERT_TRUE(save_engine_record(root, Engine::podman).has_value());
    state::shell_state(*app).selected_root.set(root);

    EXPECT_EQ(detect_engine(*app).detail, "podman is answering.");
    EXPECT_TRUE(tools.argv_of("docker").empty()) << "Docker is not asked when the root saved Podman";

    const auto state = telemetry::snapshot_telemetry_state(*telemetry::process_telemetry().handle()->store);
    ASSERT_TRUE(state.has_value());
    // Calling `back()` on an empty queue is undefined, hence the ASSERT. The newest event is the
    // one compared, so earlier entries do not matter.
    ASSERT_FALSE(state->queue.empty());
    EXPECT_EQ(state->queue.back().data,
              telemetry::EventData(telemetry::EngineDetected{telemetry::Engine::Podman, true}));

    // Without a selected root, the default root (which saved nothing) lets Docker win.
    state::shell_state(*app).selected_root.set(std::nullopt);
    EXPECT_EQ(detect_engine(*app).detail, "docker is answering.");
}

}  // namespace
}  // namespace zephlin::engine
