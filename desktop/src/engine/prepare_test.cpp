#include "engine/prepare.h"

#include <gtest/gtest.h>

#include <future>

#include "commands/dispatcher.h"
#include "engine/choice.h"
#include "engine/command.h"
#include "engine/downloads.h"
#include "engine/engine_commands.h"
#include "engine/remembered_endpoint.h"
#include "engine/test_helpers.h"
#include "platform/app/fake/fake_app.h"
#include "platform/runtime/runtime.h"
#include "state/shell.h"
#include "telemetry/telemetry.h"
#include "testing/command_table.h"
#include "testing/fake_download_server.h"
#include "testing/setup_steps.h"
#include "testing/setup_window_app.h"

namespace zephlin::engine {
namespace {

using Json = nlohmann::json;
using testing::answer;
using testing::fail;

// Both paths carry a version that the expected texts repeat, such as "Compose 5.5.1 installed.",
// so a version change has to touch the paths, the scripted answers and those texts together.
const std::string compose_download_path = "/docker/compose/releases/download/v5.5.1/docker-compose-windows-x86_64.exe";
const std::string podman_download_path = "/podman-container-tools/podman/releases/download/v6.1.1/podman-installer-windows-amd64.msi";

// Puts the connection option ahead of the subcommand, where Podman expects its global options:
// `on("zephlin-root", {"compose", "version"})` gives `--connection zephlin-root compose version`.
// The arguments come by value, so the caller's list, for example the shared `version_args`, stays
// as it was.
std::vector<std::string> on(const std::string& connection, std::vector<std::string> args) {
    args.insert(args.begin(), {"--connection", connection});
    return args;
}

using zephlin::testing::D;
using zephlin::testing::R;
using Step = zephlin::testing::SeenStep;

// `looking` opens the step `install-engine`, `checking` opens `engine` and `preparing_machine`
// opens `create-machine`. They are spelled out here, so a changed sentence in the program shows up
// as a failing test.
const char* const looking = "Looking for the software Zephlin runs on.";
const char* const checking = "Checking the software Zephlin needs.";
const char* const preparing_machine =
    "Preparing the engine machine. If Windows Subsystem for Linux is missing, Podman offers to install it. Windows then "
    "asks for administrator approval and a restart.";

// A computer with fakes for the engines, msiexec and the release host, and the program's state.
class Preparation : public ::testing::Test {
protected:
    void SetUp() override {
        // The installs below are Windows ones; `LinuxPreparation` shows what happens elsewhere.
        set_engine_choice_system_for_testing(fs::HostSystem::windows);
        // Bounds how long a probe may take while these tests run; TearDown puts 20 seconds back.
        set_probe_time_limit_for_testing(std::chrono::seconds(10));
        server.serve(compose_download_path, compose_bytes);
        server.serve(podman_download_path, installer_bytes);
        // The expected digests are computed from the same bytes the server was just given, so
        // downloads pass the check by default. A test that serves other bytes afterwards gets a
        // mismatch.
        set_engine_downloads_for_testing(
            EngineDownloads{server.base_url(), sha256_hex(compose_bytes), "", sha256_hex(installer_bytes), ""});
        app = app::fake::FakeApp::create();
        ASSERT_TRUE(state::register_shell(*app));
        tools.install("msiexec");
        // Installing Podman puts the podman client on PATH.
        Json link = Json::array({Json::array({(testing::fakes_folder() / "podman").string(), (tools.bin() / "podman").string()})});
        Json installs;
        installs["link"] = link;
        tools.scenario("msiexec", {{"default", installs}});
        // Scripting a client does not put it on PATH. Docker and Podman count as missing until a
        // test installs them or the fake msiexec makes the podman link.
        tools.scenario("docker", {{"default", {{"exit", 1}}}});
        machine_podman();
    }
    void TearDown() override {
        // These settings belong to the process, not to the fixture, so whatever is not put back
        // here would carry over into the next test.
        set_engine_choice_system_for_testing(std::nullopt);
        set_engine_downloads_for_testing(std::nullopt);
        set_probe_time_limit_for_testing(std::chrono::seconds(20));
    }

    // Names a file in the test's private folder. Its mere existence is the state; the content is
    // not read.
    std::filesystem::path marker(const char* name) const { return tools.root() / name; }
    // Limits a rule to the time after the marker appears. The rule is a copy, so one built
    // elsewhere can be reused without the condition.
    Json when(const char* name, Json rule) const {
        rule["when_exists"] = marker(name).string();
        return rule;
    }
    // The opposite of `when`: the rule applies until the marker appears.
    Json unless(const char* name, Json rule) const {
        rule["unless_exists"] = marker(name).string();
        return rule;
    }

    // Podman whose default endpoint is silent and whose only way in is the machine "zephlin":
    // created by "machine init", answering once "machine start" ran.
    void machine_podman(Json before = Json::array()) {
        // Builds the inspect answer as text because the fake prints it as it is. Only the state
        // differs between the two uses below.
        const auto inspect = [](const char* state) {
            return Json::array({{{"Name", "zephlin"}, {"State", state}, {"UserModeNetworking", true}, {"Rootful", true}}}).dump();
        };
        // The first matching rule wins, so order matters. Rules in `before` override the normal
        // ones, the running answers stand ahead of the merely created ones, and the `getent` rule
        // stands ahead of the `machine ssh` wildcard, which would otherwise answer it with
        // nothing.
        Json rules = std::move(before);
        // Elements of an initializer list are const, so the loop takes each rule by copy, and that
        // copy can then be moved into the array.
        for (Json rule : {
                 // Three rules share this command and follow the machine's life: an empty list
                 // before `created` exists, `Running` true once `running` exists, and `Running`
                 // false in between.
                 unless("created", answer({"machine", "list", "--format", "json"}, "[]")),
                 when("running", answer({"machine", "list", "--format", "json"}, R"([{"Name":"zephlin","Running":true}])")),
                 answer({"machine", "list", "--format", "json"}, R"([{"Name":"zephlin","Running":false}])"),
                 [&] {
                     // The arguments are matched word for word, so a change to the machine's size
                     // or its networking option makes this rule miss and the command fall through
                     // to the failing default.
                     Json init = answer({"machine", "init", "zephlin", "--cpus", "4", "--memory", "6144", "--disk-size", "60",
                                         "--rootful", "--user-mode-networking=true"},
                                        "");
                     // Creating the machine leaves the marker that turns the later `list` and
                     // `inspect` answers from "no such machine" into "stopped".
                     init["touch"] = {marker("created").string()};
                     return init;
                 }(),
                 when("running", answer({"machine", "inspect", "zephlin"}, inspect("running"))),
                 when("created", answer({"machine", "inspect", "zephlin"}, inspect("stopped"))),
                 fail({"machine", "inspect", "zephlin"}, "Error: zephlin: VM does not exist", 125),
                 [&] {
                     Json start = answer({"machine", "start", "zephlin"}, "Machine \"zephlin\" started successfully\n");
                     // From here on the machine is listed as running and the two rules for the
                     // connection `zephlin-root` begin to answer.
                     start["touch"] = {marker("running").string()};
                     return start;
                 }(),
                 answer({"machine", "ssh", "zephlin", "getent", "ahostsv4", "host.containers.internal"}, "10.0.2.2 STREAM\n"),
                 answer({"machine", "ssh", "zephlin", "*"}, ""),
                 when("running", answer(on("zephlin-root", testing::version_args), "5.0.0\n")),
                 when("running", answer(on("zephlin-root", {"compose", "version"}), "Docker Compose version v5.5.1\n")),
             })
            rules.push_back(std::move(rule));
        // Anything without a rule fails with 125. That includes a version probe without
        // `--connection`, which is what makes the default endpoint silent even while the machine
        // runs.
        tools.scenario("podman", {{"rules", rules}, {"default", {{"exit", 125}, {"stderr", "Cannot connect to Podman"}}}});
    }

    // Telemetry on, with its state in a private folder and nothing sent anywhere.
    void start_telemetry() {
        telemetry::TelemetrySettings settings;
        settings.local_data_folder = [folder = telemetry_data.path()] { return std::optional<std::filesystem::path>(folder); };
        settings.os_version = [] { return std::optional<telemetry::NumericVersion>(); };
        settings.built_in_endpoint = "";
        // The environment lookup finds nothing for every name, so variables set on the computer
        // running the tests cannot change these settings.
        settings.env = [](std::string_view) { return std::optional<std::string>(); };
        settings.log = [](std::string_view) {};
        telemetry::init_setup_telemetry(settings);
        ASSERT_NE(telemetry::process_telemetry().handle(), nullptr);
    }
    // Reads the stored queue and keeps the engine events in queue order, so `back()` on the result
    // is the latest one. Without a readable state the result is empty.
    std::vector<telemetry::EventData> engine_events() const {
        const auto state = telemetry::snapshot_telemetry_state(*telemetry::process_telemetry().handle()->store);
        std::vector<telemetry::EventData> out;
        if (state)
            for (const auto& event : state->queue)
                if (event.event_name.starts_with("oss.desktop.engine_")) out.push_back(event.data);
        return out;
    }
    // SetUp has already scripted this client, so after this call Podman is installed but silent,
    // and its machine does not exist yet.
    void install_podman_client() { tools.install("podman"); }
    // Docker answering on its default endpoint, with Compose once `present` exists.
    void answering_docker(const std::filesystem::path& present) {
        tools.install("docker");
        Json compose = answer({"compose", "version"}, "Docker Compose version v5.5.1\n");
        // The file decides when Compose works. `tools.root()` exists from the start, so Compose is
        // there at once; `compose_copy()` appears with the download, so the first Compose check
        // fails and a later one succeeds.
        compose["when_exists"] = present.string();
        tools.scenario("docker", {{"rules", {answer(testing::version_args, "1.43\n"), compose}}, {"default", {{"exit", 1}}}});
    }

    std::expected<ContainerRuntime, commands::Problem> prepare(std::optional<Engine> saved = std::nullopt) {
        return run_prepare_engine_steps(app, saved);
    }
    std::expected<commands::EngineStatus, commands::Problem> prepare_engine_command() {
        // The command is a coroutine and the test is not, so a task on the default runtime fulfils
        // this promise while the test's thread waits. Test and task share ownership, which keeps
        // the promise alive for whichever finishes last.
        auto answer = std::make_shared<std::promise<std::expected<commands::EngineStatus, commands::Problem>>>();
        auto future = answer->get_future();
        EXPECT_TRUE(runtime::default_runtime().spawn_task(answer_prepare_engine(app, answer)));
        return future.get();
    }
    // Static and with parameters by value, so the coroutine frame holds its own handles and
    // depends on neither the fixture nor the caller's temporaries once it is spawned.
    static asio::awaitable<void> answer_prepare_engine(
        app::AppHandle app, std::shared_ptr<std::promise<std::expected<commands::EngineStatus, commands::Problem>>> answer) {
        answer->set_value(co_await prepare_engine(std::move(app)));
    }
    // Gives every step recorded since SetUp, so a second run in the same test adds to the list
    // instead of starting a new one.
    std::vector<Step> steps() const { return zephlin::testing::setup_steps(*app); }
    // The copy lands under a plain name here: the bytes served as
    // `docker-compose-windows-x86_64.exe` are expected in `bin/docker-compose`.
    std::filesystem::path compose_copy() const { return tools.engine_folder() / "bin" / "docker-compose"; }

    // A real shell script, so the downloaded copy can be run and reports its version. The
    // installer bytes below are merely hashed and handed to the fake msiexec.
    const std::string compose_bytes = "#!/bin/sh\necho 'Docker Compose version v5.5.1'\n";
    const std::string installer_bytes = "MSI installer of Podman 6.1.1";
    zephlin::testing::TempDir telemetry_data;
    zephlin::testing::FakeDownloadServer server;
    testing::FakeTools tools;
    // Declared last, so the fixture drops its hold on the app before the fake tools and the server
    // go away.
    std::shared_ptr<app::fake::FakeApp> app;
};

// The full path on a bare computer. Step `engine` opens first and closes last, with the other
// steps between, and `install-engine` sends a second running text once Podman has been chosen.
TEST_F(Preparation, FromNothingInstallsPodmanAndComposeAndBringsUpTheMachine) {
    start_telemetry();
    // Telemetry starts once per process: only what this run adds counts.
    const auto earlier_events = engine_events().size();
    const auto prepared = prepare();
    ASSERT_TRUE(prepared.has_value()) << commands::describe_problem(prepared.error());
    // The name of the machine with `-root` added is the rootful connection Podman makes for it,
    // and the one the scripted machine answers on.
    const ContainerRuntime machine{.engine = Engine::podman, .connection = "zephlin-root"};
    EXPECT_EQ(*prepared, machine);
    EXPECT_EQ(steps(), (std::vector<Step>{
                           R("engine", checking),
                           R("install-engine", looking),
                           R("install-engine", "Installing Podman."),
                           D("install-engine", "Podman 6.1.1 and Compose 5.5.1 installed."),
                           R("create-machine", preparing_machine),
                           D("create-machine", "zephlin created."),
                           R("start-machine", "Starting the engine machine."),
                           D("start-machine", "zephlin started."),
                           R("health-gate", "Waiting for the engine to answer."),
                           D("health-gate", "engine API 5.0.0"),
                           D("engine", "The container engine is answering."),
                       }));
    EXPECT_EQ(zephlin::testing::read_file(compose_copy()), compose_bytes);
    // Success also has to replace the process-wide endpoint, because the back end's tool takes its
    // engine from there and not from the returned value.
    EXPECT_EQ(engine::remembered_container_endpoint(), machine);
    EXPECT_EQ(server.requests_for(podman_download_path), 1u);
    EXPECT_EQ(server.requests_for(compose_download_path), 1u);

    const auto events = engine_events();
    // The two detections frame the installation: the first finds no engine, and the last finds
    // Podman through the started machine.
    EXPECT_EQ(std::vector<telemetry::EventData>(events.begin() + static_cast<std::ptrdiff_t>(earlier_events), events.end()),
              (std::vector<telemetry::EventData>{
                                 telemetry::EngineDetected{telemetry::Engine::None, false},
                                 telemetry::EngineInstalled{telemetry::Engine::Podman, telemetry::EngineInstallOutcome::Success},
                                 telemetry::EngineDetected{telemetry::Engine::Podman, true},
                             }));

    // The command answers a fresh detection of the prepared engine; a second run downloads nothing.
    const auto requests = server.request_count();
    // The machine still runs from the first preparation, so this run finds an answering engine
    // with Compose at its first detection and stops there.
    const auto status = prepare_engine_command();
    ASSERT_TRUE(status.has_value()) << commands::describe_problem(status.error());
    // Compared as exact text, so field names, field order and the explicit null are checked along
    // with the values.
    EXPECT_EQ(zephlin::json::to_json_text(*status),
              R"({"engine":"podman","address":{"engine":"podman","connection":"zephlin-root"},"responding":true,)"
              R"("engine_socket":null,"detail":"podman is answering on zephlin-root."})");
    EXPECT_EQ(server.request_count(), requests);
}


TEST_F(Preparation, AnAnsweringEngineWithComposeNeedsOnlyTheEngineStep) {
    answering_docker(tools.root());  // Compose present from the start
    const auto prepared = prepare();
    ASSERT_TRUE(prepared.has_value()) << commands::describe_problem(prepared.error());
    // No connection is set, since Docker answers on its default endpoint.
    EXPECT_EQ(*prepared, ContainerRuntime{.engine = Engine::docker});
    EXPECT_EQ(steps(), (std::vector<Step>{R("engine", checking), D("engine", "docker is answering.")}));
    EXPECT_TRUE(tools.argv_of("podman").empty());
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Preparation, DockerWithoutComposeGetsTheVerifiedCopyWithoutARunningStep) {
    // Compose works once the downloaded copy is in place, so the run must fetch it and then ask
    // Docker again.
    answering_docker(compose_copy());
    const auto prepared = prepare();
    ASSERT_TRUE(prepared.has_value()) << commands::describe_problem(prepared.error());
    // The quiet fetch reports a finished `install-engine` with no running entry before it, so a
    // reader of the steps cannot assume that each finished step was opened.
    EXPECT_EQ(steps(), (std::vector<Step>{R("engine", checking), D("install-engine", "Compose 5.5.1 installed."),
                                          D("engine", "docker is answering.")}));
    EXPECT_EQ(zephlin::testing::read_file(compose_copy()), compose_bytes);
    EXPECT_TRUE(tools.argv_of("podman").empty()) << "the Compose check asked Docker, not the Podman machine";
}

TEST_F(Preparation, AlteredInstallerBytesStopTheRunAndNothingIsRun) {
    start_telemetry();
    // The digest was fixed in SetUp from the original bytes, so these no longer match it.
    server.serve(podman_download_path, "MSI installer of something else");
    const auto prepared = prepare();
    ASSERT_FALSE(prepared.has_value());
    const std::string said = "What Zephlin downloaded is not what it was expecting, so it has not been run. Try again.";
    EXPECT_EQ(prepared.error().said, said);
    // The failure closes `install-engine`, while `engine` stays open: a failed run sends no
    // closing entry for it.
    EXPECT_EQ(steps(), (std::vector<Step>{R("engine", checking), R("install-engine", looking),
                                          R("install-engine", "Installing Podman."), D("install-engine", said, false)}));
    EXPECT_TRUE(tools.argv_of("msiexec").empty());
    // A rejected download must not stay behind under the installer's name.
    EXPECT_FALSE(std::filesystem::exists(tools.engine_folder() / "podman-installer-windows-amd64.msi"));
    EXPECT_EQ(engine_events().back(),
              telemetry::EventData(telemetry::EngineInstalled{telemetry::Engine::Podman, telemetry::EngineInstallOutcome::Failure}));
}

TEST_F(Preparation, AMachineThatCannotBeCreatedEndsTheRunWithItsOwnSentence) {
    install_podman_client();
    // Placed ahead of the normal rules. The nine wildcards stand for the nine arguments after
    // `machine init`, from the name to the networking option.
    machine_podman(Json::array({fail({"machine", "init", "*", "*", "*", "*", "*", "*", "*", "*", "*"},
                                     "Error: WSL_E_WSL_OPTIONAL_COMPONENT_REQUIRED", 125)}));
    const auto prepared = prepare();
    ASSERT_FALSE(prepared.has_value());
    const std::string sentence =
        "Windows Subsystem for Linux is installed but not active yet. Windows needs restarting before a machine can be "
        "created.";
    EXPECT_EQ(prepared.error().said, sentence);
    // Only the end of the detail is compared, because the part before it describes the command. A
    // missing detail becomes an empty string and fails the check.
    EXPECT_TRUE(prepared.error().detail.value_or("").ends_with("; stderr: Error: WSL_E_WSL_OPTIONAL_COMPONENT_REQUIRED"));
    EXPECT_EQ(steps(), (std::vector<Step>{R("engine", checking), R("install-engine", looking),
                                          D("install-engine", "Compose 5.5.1 installed."), R("create-machine", preparing_machine),
                                          D("create-machine", sentence, false)}));
    EXPECT_TRUE(tools.argv_of("msiexec").empty()) << "an installed Podman is not installed again";
}

TEST_F(Preparation, AMachineThatPassesTheGateButIsNotListedRunningFailsWithoutAnEngineStep) {
    install_podman_client();
    // The override keeps listing the machine as stopped, although `machine start` still touches
    // `running`. The health gate therefore gets its answer through `zephlin-root`, while the last
    // detection, which goes by the list, finds nothing running.
    machine_podman(Json::array({answer({"machine", "list", "--format", "json"}, R"([{"Name":"zephlin","Running":false}])")}));
    // The temporary stream creates the empty marker and closes it at the end of the statement, so
    // the machine exists before the run begins.
    std::ofstream(marker("created")) << "";
    const auto prepared = prepare();
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(), commands::make_problem_with_detail(
                                    "Zephlin set up the software it runs on, but it is still not answering. Try again.",
                                    "podman is installed but not answering. Start it and try again."));
    const auto seen = steps();
    ASSERT_FALSE(seen.empty());
    // Entries 0 to 3 are the opening of `engine`, the opening and end of `install-engine`, and the
    // opening of `create-machine`; entry 4 reports that the existing machine was kept.
    EXPECT_EQ(seen[4], D("create-machine", "zephlin already exists."));
    EXPECT_EQ(seen.back(), D("health-gate", "engine API 5.0.0"));
}

TEST_F(Preparation, TheSavedEngineIsStartedOnlyWhenItIsSilent) {
    install_podman_client();
    // Not listed: nothing is started, and no answer is handed on.
    auto silent = start_saved_engine(Engine::podman, *app);
    // Two layers are checked: the outer value says that no problem occurred, the inner one whether
    // an engine answered the first probe.
    ASSERT_TRUE(silent.has_value());
    EXPECT_FALSE(silent->has_value());
    EXPECT_TRUE(steps().empty());
    // Listed: started, with its step; the start probes it again itself.
    std::ofstream(marker("created")) << "";
    // Nothing is saved this time, and the existing machine is still started.
    auto started = start_saved_engine(std::nullopt, *app);
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(started->has_value());
    EXPECT_EQ(steps(), (std::vector<Step>{R("start-machine", "Starting the engine machine."), D("start-machine", "zephlin started.")}));
    // Running now: it answers through the machine, nothing more happens, and that answer is handed on.
    auto answering = start_saved_engine(Engine::podman, *app);
    ASSERT_TRUE(answering.has_value());
    ASSERT_TRUE(answering->has_value());
    EXPECT_TRUE((*answering)->responding);
    EXPECT_TRUE((*answering)->address.has_value());
    // Still the two entries from the start above, since the list covers the whole test.
    EXPECT_EQ(steps().size(), 2u);
}

// ---- the engine choice ------------------------------------------------------------------------------

TEST_F(Preparation, ChoiceFollowsTheSavedEngineAndTheSurvey) {
    const auto folder = tools.home() / "Zephlin";
    std::vector<std::string> texts;
    // All three cases share this sink, so `texts` gathers whatever they announce. The refusal in
    // the first case adds nothing to it.
    const ProgressSink sink = [&texts](std::string_view text) { texts.emplace_back(text); };

    // Saved Docker, nothing there.
    auto refused = choose_engine(folder, Engine::docker, sink);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              commands::make_problem_with_detail(
                  "Zephlin was installed with Docker, and Docker isn't running. Start Docker, then try again.",
                  "this installation saved Docker as its engine; docker does not answer and there is no Docker Desktop to open"));

    // Nothing saved, a Docker Desktop that was never used: Podman is installed and Docker Desktop left shut.
    tools.set("LOCALAPPDATA", (tools.root() / "Local").string());
    tools.install_at("docker-desktop", tools.root() / "Local/Programs/DockerDesktop/Docker Desktop.exe");
    auto podman = choose_engine(folder, std::nullopt, sink);
    ASSERT_TRUE(podman.has_value()) << commands::describe_problem(podman.error());
    EXPECT_EQ(podman->engine, Engine::podman);
    EXPECT_EQ(podman->detail, "Podman 6.1.1 and Compose 5.5.1 installed.");
    EXPECT_EQ(texts, (std::vector<std::string>{"Installing Podman."}));
    // Docker Desktop is found but must stay shut: with no saved engine, one that was never used
    // does not count as the user's choice.
    EXPECT_TRUE(tools.argv_of("docker-desktop").empty());

    // Saved Podman while Docker answers: Docker is not asked.
    answering_docker(tools.root());
    // Remembers the count so that the check below concerns this one call, whatever ran before it.
    const auto docker_runs = tools.argv_of("docker").size();
    auto saved_podman = choose_engine(folder, Engine::podman, sink);
    ASSERT_TRUE(saved_podman.has_value());
    EXPECT_EQ(saved_podman->engine, Engine::podman);
    // Podman is missing from the detail because the second case already installed it. Compose is
    // still named, although that case fetched it too.
    EXPECT_EQ(saved_podman->detail, "Compose 5.5.1 installed.");
    EXPECT_EQ(tools.argv_of("docker").size(), docker_runs);
}

TEST_F(Preparation, ASavedDockerOpensDockerDesktopEvenWhenItWasNeverUsed) {
    tools.install("docker");
    const auto opened = marker("opened");
    tools.set("LOCALAPPDATA", (tools.root() / "Local").string());
    tools.install_at("docker-desktop", tools.root() / "Local/Programs/DockerDesktop/Docker Desktop.exe");
    Json touch;
    // Opening the application is what makes Docker answer: the marker it touches switches on the
    // version rule below, so the choice has to ask Docker again after opening it.
    touch["touch"] = {opened.string()};
    tools.scenario("docker-desktop", {{"default", touch}});
    tools.scenario("docker", {{"rules", {when("opened", answer(testing::version_args, "1.43\n"))}}, {"default", {{"exit", 1}}}});
    std::vector<std::string> texts;
    auto docker = choose_engine(tools.home() / "Zephlin", Engine::docker, [&texts](std::string_view text) { texts.emplace_back(text); });
    ASSERT_TRUE(docker.has_value()) << commands::describe_problem(docker.error());
    EXPECT_EQ(docker->engine, Engine::docker);
    // This Docker has no scripted answer for `compose version`, and the choice still succeeds.
    EXPECT_EQ(docker->detail, "Docker Desktop is running.");
    EXPECT_EQ(texts, (std::vector<std::string>{"Starting Docker Desktop."}));
}

TEST_F(Preparation, AnInstallerThatSucceedsWithoutAPodmanIsReported) {
    start_telemetry();
    // Replaces the script from SetUp that links the podman client. The installer now succeeds and
    // leaves nothing behind.
    tools.scenario("msiexec", {{"default", Json::object()}});
    // Also shows that the choice accepts an empty progress sink.
    auto missing = choose_engine(tools.home() / "Zephlin", std::nullopt, nullptr);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), commands::make_problem_with_detail(
                                   "Zephlin installed the container engine, but cannot find it afterwards. Install Podman "
                                   "Desktop and start Zephlin again.",
                                   "the 6.1.1 installer reported success; podman is on neither PATH nor any install "
                                   "location this platform uses"));
    // The event reports the installer's own result, so it says success even though the run ends
    // with a problem.
    EXPECT_EQ(engine_events().back(),
              telemetry::EventData(telemetry::EngineInstalled{telemetry::Engine::Podman, telemetry::EngineInstallOutcome::Success}));
}

TEST_F(Preparation, TheEngineCheckKeepsOnlyAnAnsweringEngine) {
    const auto folder = tools.home() / "Zephlin";
    const commands::EngineStatus silent{.engine = Engine::podman, .responding = false, .detail = "x"};
    // A silent engine is left for the engine choice. The check decides this from the status it was
    // given and runs no tool.
    EXPECT_TRUE(std::holds_alternative<EngineCheckNotNeeded>(ensure_engine_answering(silent, folder, std::nullopt)));
    EXPECT_TRUE(tools.calls().empty());

    // Docker answers without Compose, and no copy helps it: the hint, without detail.
    tools.install("docker");
    // There is no Compose rule, so `compose version` fails before and after the copy is put in
    // place.
    tools.scenario("docker", {{"rules", {answer(testing::version_args, "1.43\n")}}, {"default", {{"exit", 1}}}});
    const commands::EngineStatus docker{.engine = Engine::docker, .address = ContainerRuntime{}, .responding = true, .detail = "d"};
    auto hint = ensure_engine_answering(docker, folder, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<EngineCheckFailed>(hint));
    EXPECT_EQ(std::get<EngineCheckFailed>(hint).problem, commands::make_problem(compose_v2_hint("docker")));

    // Docker went silent after the Compose copy landed.
    tools.scenario("docker", {{"rules", {unless("gone", answer(testing::version_args, "1.43\n"))}}, {"default", {{"exit", 1}}}});
    // The hook runs between the copy landing and the next question to Docker, the one moment at
    // which the engine must fall silent for this case.
    set_after_compose_copy_for_testing([this](const std::filesystem::path&) { std::ofstream(marker("gone")) << ""; });
    // Removes any copy left by the case above, so that a new one lands and the hook is reached.
    std::filesystem::remove(compose_copy());
    auto gone = ensure_engine_answering(docker, folder, Engine::docker);
    // Cleared before the assertions that can end the test early: TearDown does not reset this
    // hook, and it holds a pointer to this fixture.
    set_after_compose_copy_for_testing(nullptr);
    ASSERT_TRUE(std::holds_alternative<EngineCheckFailed>(gone));
    EXPECT_EQ(std::get<EngineCheckFailed>(gone).problem,
              commands::make_problem_with_detail("Zephlin installed Compose, but the container engine is not answering. Try again.",
                                                 "Compose 5.5.1 installed."));
}

// Away from Windows nothing is fetched or installed: the user brings the engine and Compose.
class LinuxPreparation : public Preparation {
protected:
    void SetUp() override {
        // Has to come first, because the base version selects Windows and would undo the line
        // below. The inherited TearDown clears the override again.
        Preparation::SetUp();
        set_engine_choice_system_for_testing(fs::HostSystem::linux);
    }
    void expect_nothing_fetched_or_run() const {
        EXPECT_EQ(server.request_count(), 0u) << "no download";
        EXPECT_TRUE(tools.argv_of("msiexec").empty()) << "no installer";
        EXPECT_FALSE(std::filesystem::exists(compose_copy())) << "no Compose copy";
        for (const auto& args : tools.argv_of("podman")) {
            // Podman may be run to probe or list, so only creating or starting a machine counts as
            // a breach. The size is tested first to keep `args[1]` in range.
            const bool makes_machine = args.size() >= 2 && args[0] == "machine" && (args[1] == "init" || args[1] == "start");
            EXPECT_FALSE(makes_machine) << "no engine machine: " << ::testing::PrintToString(args);
        }
    }
};

TEST_F(LinuxPreparation, NoEngineNamesWhatToInstall) {
    // No docker, no podman on PATH.
    const auto prepared = prepare();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().said,
              "Zephlin found no container engine it can use. Install Podman, or Docker with Compose v2, then try again.");
    // The detail lists what was found for each engine, so the user can tell a missing client from
    // one that does not answer.
    EXPECT_EQ(prepared.error().detail,
              "docker: not installed; podman: not installed; Zephlin installs an engine itself only on Windows");
    EXPECT_EQ(steps().back(), Step({"install-engine", false, false, prepared.error().said}));
    expect_nothing_fetched_or_run();
}

TEST_F(LinuxPreparation, AnEngineWithoutComposeNamesWhatIsMissing) {
    struct Case {
        const char* name;
        bool answering;  // the engine answers (the check that fetches Compose) or is only installed
        Engine engine;
        const char* said;
    };
    // The answering cases fail in the check that follows the first detection, the silent one in
    // the engine choice. Both ways must end in the same kind of sentence.
    const Case cases[] = {
        {"answering docker", true, Engine::docker,
         "Docker is installed, but Compose v2 is missing. Install Compose v2 for Docker (or use Podman or Docker with "
         "Compose v2), then try again."},
        {"answering podman", true, Engine::podman,
         "Podman is installed, but Compose v2 is missing. Install Compose v2 for Podman (or use Podman or Docker with "
         "Compose v2), then try again."},
        {"silent podman", false, Engine::podman,
         "Podman is installed, but Compose v2 is missing. Install Compose v2 for Podman (or use Podman or Docker with "
         "Compose v2), then try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name(engine_name(c.engine));
        tools.install(name);
        Json rules = Json::array();
        // Without this rule the version probe falls to the default and exits with 125, which makes
        // the client installed but silent.
        if (c.answering) rules.push_back(answer(testing::version_args, "5.0.0\n"));
        rules.push_back(fail({"compose", "version"}, "unknown command \"compose\"", 125));
        tools.scenario(name, {{"rules", rules}, {"default", {{"exit", 125}}}});
        const auto prepared = prepare(c.engine);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().said, c.said);
        EXPECT_EQ(prepared.error().detail,
                  "`" + name + " compose version` did not succeed; Zephlin installs Compose itself only on Windows");
        expect_nothing_fetched_or_run();
        // Takes the client away again, so the next case starts with no engine on PATH but its own.
        std::filesystem::remove(tools.bin() / name);
    }
}

// The scripted Compose is v2.30.0, not the 5.5.1 that would be downloaded on Windows: a working
// Compose is accepted without comparing versions.
TEST_F(LinuxPreparation, AnEngineWithComposeIsUsedAsItIs) {
    tools.install("podman");
    tools.scenario("podman", {{"rules",
                               {answer(testing::version_args, "5.0.0\n"),
                                answer({"compose", "version"}, "Docker Compose version v2.30.0\n")}},
                              {"default", {{"exit", 125}}}});
    const auto prepared = prepare(Engine::podman);
    ASSERT_TRUE(prepared.has_value()) << commands::describe_problem(prepared.error());
    EXPECT_EQ(*prepared, ContainerRuntime{.engine = Engine::podman});
    expect_nothing_fetched_or_run();
}

TEST_F(Preparation, TheSetupWindowReachesBothCommandsThroughTheTable) {
    answering_docker(tools.root());
    // Declared before the window app, so the table is still in place when the app is destroyed at
    // the end of the test.
    zephlin::testing::ScopedCommandTable table(commands());
    auto window_app = zephlin::testing::start_setup_window_app();
    ASSERT_TRUE(window_app);
    const std::string docker_status =
        R"({"engine":"docker","address":{"engine":"docker","connection":null},"responding":true,"engine_socket":null,)"
        R"("detail":"docker is answering."})";
    // With an engine that is already complete, preparing ends in the same detection as
    // `detect_engine`, so one expected text serves both.
    for (const char* name : {"detect_engine", "prepare_engine"}) {
        const auto answer = window_app->call("main", app::embedded_origin, app::embedded_url("index.html"), name);
        ASSERT_TRUE(answer.has_value()) << name;
        EXPECT_TRUE(answer->ok) << name << ": " << answer->json_text;
        EXPECT_EQ(answer->json_text, docker_status) << name;
    }

    // Detection waits for engine clients off the window's thread: the call is handed over at once
    // and answered once the client answers.
    Json slow = answer(testing::version_args, "1.43\n");
    // The fake client holds its answer back until the file exists, so the test decides when
    // detection can finish.
    slow["wait_for"] = marker("go").string();
    tools.scenario("docker", {{"rules", {slow}}, {"default", {{"exit", 1}}}});
    const auto call = window_app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"), "detect_engine");
    // The client cannot have answered yet, so this does not depend on timing: handing over the
    // call must return without a result.
    EXPECT_FALSE(window_app->fake_window("main")->answer(call).has_value());
    std::ofstream(marker("go")) << "";
    ASSERT_TRUE(window_app->fake_window("main")->wait_for_answer(call, std::chrono::seconds(20)));
    // The new script has no Compose rule and the status is unchanged, so detection reports whether
    // the engine answers and not whether it has Compose.
    EXPECT_EQ(window_app->fake_window("main")->answer(call)->json_text, docker_status);
}

}  // namespace
}  // namespace zephlin::engine
