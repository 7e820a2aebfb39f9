#include "engine/machine.h"

#include <gtest/gtest.h>

#include "engine/command.h"
#include "engine/test_helpers.h"

namespace zephlin::engine {
namespace {

using Json = nlohmann::json;
using testing::answer;
using testing::fail;

Json inspect(Json fields) {
    Json machine = {{"Name", "zephlin"}};
    if (fields.is_object()) machine.update(fields);
    return Json::array({machine});
}

const std::vector<std::string> inspect_args = {"machine", "inspect", "zephlin"};
const std::vector<std::string> getent_args = {"machine", "ssh", "zephlin", "getent", "ahostsv4", "host.containers.internal"};
const std::vector<std::string> script_args = {"machine", "ssh", "zephlin", "*"};
const std::vector<std::string> start_args = {"machine", "start", "zephlin"};

class Machine : public ::testing::Test {
protected:
    void SetUp() override { tools.install("podman"); }
    void play(Json rules) { tools.scenario("podman", {{"rules", std::move(rules)}}); }
    std::vector<std::vector<std::string>> runs() const { return tools.argv_of("podman"); }
    testing::FakeTools tools;
};

TEST(MachineText, FailedCommandsNameTheCommandItsCodeAndTheCleanedOutput) {
    struct Case {
        std::string out, err;
        std::uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {"x\n", "\x1b[31my\x1b[0m\n", 125, "podman machine start zephlin exited with status 125; stdout: x; stderr: y"},
        {"x", "  ", 1, "podman machine start zephlin exited with status 1; stdout: x"},
        {"", "y", 2, "podman machine start zephlin exited with status 2; stderr: y"},
        {"", "", 0xC0000005u, "podman machine start zephlin exited with status -1073741819"},
    };
    for (const auto& c : cases) {
        process::Output output;
        output.status.code = c.code;
        output.out = c.out;
        output.err = c.err;
        EXPECT_EQ(describe_failed_command("podman", start_args, output), c.text);
    }
}

TEST(MachineText, StepFailuresGetTheirOwnSentencesAndKeepTheRawText) {
    struct Case {
        const char* failure;
        const char* message;
    };
    const Case cases[] = {
        {"x WSL_E_LOCAL_SYSTEM_NOT_SUPPORTED y WSL_E_WSL_OPTIONAL_COMPONENT_REQUIRED",
         "WSL will not run as the system account, so this step has to run as you. Restart Zephlin without elevation."},
        {"init: WSL_E_WSL_OPTIONAL_COMPONENT_REQUIRED",
         "Windows Subsystem for Linux is installed but not active yet. Windows needs restarting before a machine can be "
         "created."},
        {"write: no space left on device", "There is not enough disk space to create the engine's virtual machine."},
        {"disk: not enough space", "There is not enough disk space to create the engine's virtual machine."},
        {"something else broke", "something else broke"},
    };
    for (const auto& c : cases) {
        const auto outcome = machine_step_failure(c.failure);
        EXPECT_EQ(outcome, (EngineStepOutcome{c.message, std::string(c.failure), false}));
    }
    EXPECT_EQ(machine_step_failure("  "), (EngineStepOutcome{"  ", std::nullopt, false}));
    EXPECT_EQ(compose_v2_hint("docker"),
              "docker is answering, but it has no Compose to run the stack with, and Zephlin's own copy of one is not "
              "being found. Restart Zephlin and try again. If this comes back: Install Compose v2: either install "
              "Docker Desktop, or download `docker-compose` from github.com/docker/compose/releases and put it beside "
              "the engine on PATH.");
}

TEST_F(Machine, ExistenceIsAnExactNameMatchOfAReadableListing) {
    const std::vector<std::string> list = {"machine", "list", "--format", "json"};
    struct Case {
        const char* name;
        std::string listing;
        std::optional<bool> exists;  // none: the failure below
    };
    const Case cases[] = {
        {"near misses", R"([{"Name":"Zephlin"},{"Name":"zephlin-2","Running":true}])", false},
        {"exact", R"([{"Name":"other"},{"Name":"zephlin"}])", true},
        {"empty", "[]", false},
        {"an element without Name", R"([{"Name":"zephlin"},{"State":"x"}])", std::nullopt},
        {"not JSON", "machines: none", std::nullopt},
    };
    for (const auto& c : cases) {
        play({answer(list, c.listing)});
        const auto exists = podman_machine_exists();
        if (c.exists) {
            ASSERT_TRUE(exists.has_value()) << c.name << ": " << exists.error();
            EXPECT_EQ(*exists, *c.exists) << c.name;
        } else {
            ASSERT_FALSE(exists.has_value()) << c.name;
            EXPECT_TRUE(exists.error().starts_with("could not read podman machine list JSON: ")) << exists.error();
            EXPECT_TRUE(exists.error().ends_with("; stdout: " + c.listing)) << exists.error();
        }
    }
    play({fail(list, "Error: wsl not found", 125)});
    EXPECT_EQ(podman_machine_exists().error(),
              "podman machine list --format json exited with status 125; stderr: Error: wsl not found");
}

TEST_F(Machine, CreationInitsOnlyAMissingMachineRootfulWithUserModeNetworking) {
    const std::vector<std::string> list = {"machine", "list", "--format", "json"};
    const std::vector<std::string> init = {"machine", "init", "zephlin", "--cpus", "4", "--memory", "6144", "--disk-size",
                                           "60", "--rootful", "--user-mode-networking=true"};
    play({answer(list, R"([{"Name":"zephlin"}])")});
    EXPECT_EQ(create_podman_machine(4, 6144, 60), (EngineStepOutcome{"zephlin already exists.", std::nullopt, true}));
    EXPECT_EQ(runs().size(), 1u);

    play({answer(list, "[]"), answer(init, "")});
    EXPECT_EQ(create_podman_machine(4, 6144, 60), (EngineStepOutcome{"zephlin created.", std::nullopt, true}));
    EXPECT_EQ(runs().back(), init);

    play({answer(list, "[]"), fail(init, "Error: WSL_E_WSL_OPTIONAL_COMPONENT_REQUIRED")});
    const auto failed = create_podman_machine(4, 6144, 60);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.message,
              "Windows Subsystem for Linux is installed but not active yet. Windows needs restarting before a machine "
              "can be created.");
    EXPECT_EQ(failed.detail, "podman machine init zephlin --cpus 4 --memory 6144 --disk-size 60 --rootful "
                             "--user-mode-networking=true exited with status 1; stderr: Error: "
                             "WSL_E_WSL_OPTIONAL_COMPONENT_REQUIRED");
}

TEST_F(Machine, StartingFollowsTheMachinesStateAndPinsTheHostAlias) {
    const std::vector<std::string> set_args = {"machine", "set", "--user-mode-networking=true", "zephlin"};
    struct Case {
        const char* name;
        Json state;
        Json start;  // the rule for "machine start"
        EngineStepOutcome outcome;
        std::vector<std::vector<std::string>> runs;  // "*" for the alias script
    };
    const auto ok_start = answer(start_args, "");
    const Case cases[] = {
        {"running, networking on, start says already running",
         {{"State", "Running"}, {"UserModeNetworking", true}, {"Rootful", true}},
         fail(start_args, "Error: machine zephlin: VM already running or starting", 125),
         {"zephlin was already running.", std::nullopt, true},
         {inspect_args, start_args, getent_args, script_args}},
        {"stopped without networking: switched on first",
         {{"State", "stopped"}, {"UserModeNetworking", false}},
         ok_start,
         {"zephlin started.", std::nullopt, true},
         {inspect_args, set_args, start_args, getent_args, script_args}},
        {"starting: started at once", {{"State", "starting"}, {"UserModeNetworking", false}}, ok_start,
         {"zephlin started.", std::nullopt, true}, {inspect_args, start_args, getent_args, script_args}},
        {"running without networking is left running",
         {{"State", "running"}, {"UserModeNetworking", false}},
         ok_start,
         {"zephlin is already running without Podman user-mode networking. Stop the Zephlin engine machine and start "
          "Zephlin again so host callbacks can be configured.",
          "zephlin is already running without Podman user-mode networking. Stop the Zephlin engine machine and start "
          "Zephlin again so host callbacks can be configured.",
          false},
         {inspect_args}},
        {"inspection without the networking field",
         {{"State", "running"}},
         ok_start,
         {"podman machine inspect did not include zephlin user-mode networking",
          "podman machine inspect did not include zephlin user-mode networking", false},
         {inspect_args}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(tools.scenarios() / "calls.jsonl");
        play({answer(inspect_args, inspect(c.state).dump()), answer(set_args, ""), c.start,
              answer(getent_args, "10.0.2.2  STREAM host.containers.internal\n10.0.2.2  DGRAM\n"), answer(script_args, "")});
        EXPECT_EQ(start_podman_machine(), c.outcome) << c.name;
        auto seen = runs();
        for (auto& argv : seen)
            if (argv.size() == 4 && argv[1] == "ssh") argv[3] = "*";
        EXPECT_EQ(seen, c.runs) << c.name;
    }
}

TEST_F(Machine, TheAliasMustResolveToAUsableIPv4First) {
    struct Case {
        const char* lookup;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"127.0.0.1 STREAM host.containers.internal\n10.0.2.2 STREAM\n",
         "resolved host.containers.internal in the zephlin VM to unusable address 127.0.0.1"},
        {"0.0.0.0 STREAM\n", "resolved host.containers.internal in the zephlin VM to unusable address 0.0.0.0"},
        {"fe80::1 999.1.1.1 10.0.2.2 STREAM\n", std::nullopt},
        {"::1 STREAM localhost\n", "could not resolve host.containers.internal in the zephlin VM as IPv4"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(tools.scenarios() / "calls.jsonl");
        play({answer(getent_args, c.lookup), answer(script_args, "")});
        const auto pinned = pin_host_alias(false);
        if (c.error) {
            ASSERT_FALSE(pinned.has_value()) << c.lookup;
            EXPECT_EQ(pinned.error(), *c.error);
            EXPECT_EQ(runs().size(), 1u) << "no file is written";
        } else {
            ASSERT_TRUE(pinned.has_value()) << pinned.error();
            ASSERT_EQ(runs().size(), 2u);
            EXPECT_NE(runs()[1][3].find("host_containers_internal_ip=\"10.0.2.2\""), std::string::npos);
        }
    }
}

TEST(HostAliasScript, PutsTheFileInPlaceAndRestartsPodmanOnlyWhenItChanged) {
    zephlin::testing::TempDir home;
    const auto bin = home / "bin";
    std::filesystem::create_directories(bin);
    // Stands for the machine's service manager: records each restart.
    home.write("bin/systemctl", "#!/bin/sh\necho \"$@\" >> \"$HOME/restarts\"\n");
    std::filesystem::permissions(bin / "systemctl", std::filesystem::perms::owner_all);
    auto run_script = [&](std::string_view address) {
        process::Command command;
        command.argv = {"/bin/sh", "-c", host_alias_script(false, address)};
        command.environment.set = {{"HOME", home.path().string()}, {"PATH", bin.string() + ":/usr/bin:/bin"}};
        auto output = process::run(command);
        ASSERT_TRUE(output.has_value());
        EXPECT_TRUE(output->status.success()) << output->err;
    };
    const auto target = home / ".config/containers/containers.conf.d/90-zephlin-host.conf";
    run_script("10.0.2.2");
    EXPECT_EQ(zephlin::testing::read_file(target), "[containers]\nhost_containers_internal_ip=\"10.0.2.2\"\n");
    run_script("10.0.2.2");
    EXPECT_EQ(zephlin::testing::read_file(home / "restarts"), "--user try-restart podman.service\n");
    run_script("192.168.127.254");
    EXPECT_EQ(zephlin::testing::read_file(target), "[containers]\nhost_containers_internal_ip=\"192.168.127.254\"\n");
    EXPECT_EQ(zephlin::testing::read_file(home / "restarts"),
              "--user try-restart podman.service\n--user try-restart podman.service\n");
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".tmp"));

    const auto rootful = host_alias_script(true, "10.0.2.2");
    EXPECT_TRUE(rootful.starts_with("set -e; "));
    EXPECT_NE(rootful.find("/etc/containers/containers.conf.d/90-zephlin-host.conf"), std::string::npos);
    EXPECT_NE(rootful.find("sudo install -m 0644"), std::string::npos);
    EXPECT_NE(rootful.find("sudo systemctl try-restart podman.service"), std::string::npos);
}

TEST(MachineText, ConnectionInfoGivesTheAddressAndRootfulness) {
    const auto pipe = inspect({{"Rootful", true}, {"ConnectionInfo", {{"PodmanPipe", {{"Path", R"(\\.\pipe\podman-machine-default)"}}},
                                                                      {"PodmanSocket", {{"Path", "/run/x.sock"}}}}}});
    EXPECT_EQ(read_machine_connection(pipe.dump(), "zephlin"),
              (MachineConnectionInfo{"npipe:////./pipe/podman-machine-default", true}));
    const auto socket = inspect({{"Rootful", "yes"}, {"ConnectionInfo", {{"PodmanPipe", {{"Path", ""}}}, {"PodmanSocket", {{"Path", "/run/x.sock"}}}}}});
    EXPECT_EQ(read_machine_connection(socket.dump(), "zephlin"), (MachineConnectionInfo{"unix:///run/x.sock", std::nullopt}));
    EXPECT_EQ(read_machine_connection(inspect({}).dump(), "zephlin"), (MachineConnectionInfo{}));
    EXPECT_EQ(read_machine_connection("[]", "zephlin").error(), "podman machine inspect did not return zephlin");
    EXPECT_TRUE(read_machine_connection("{", "zephlin").error().starts_with("could not read podman machine inspect JSON: "));
}

TEST_F(Machine, TheRootfulConnectionIsUsedUnlessTheDatabaseLivesOnlyUnderTheRootlessOne) {
    const auto volumes = [](const std::string& connection) {
        return std::vector<std::string>{"--connection", connection, "volume", "ls", "--quiet", "--filter",
                                        "label=com.docker.compose.volume=postgres-data"};
    };
    struct Case {
        const char* name;
        std::string rootful_volumes, rootless_volumes;
        const char* connection;
    };
    const Case cases[] = {
        {"under both", "zephlin-desktop_postgres-data\n", "zephlin-desktop_postgres-data\n", "zephlin-root"},
        {"under none", "", "", "zephlin-root"},
        {"only rootless", "", "zephlin-desktop_postgres-data\n", "zephlin"},
    };
    for (const auto& c : cases) {
        play({answer(volumes("zephlin-root"), c.rootful_volumes), answer(volumes("zephlin"), c.rootless_volumes)});
        EXPECT_EQ(choose_machine_connection("zephlin", true), c.connection) << c.name;
    }
    EXPECT_EQ(choose_machine_connection("zephlin", false), "zephlin");

    // Without a reported Rootful, the machine runtime assumes this program's rootful machine while
    // detection treats someone else's machine as rootless.
    play({answer(inspect_args, inspect({{"State", "running"}}).dump()), answer(volumes("zephlin-root"), "")});
    EXPECT_EQ(podman_machine_runtime(), (ContainerRuntime{.engine = Engine::podman, .connection = "zephlin-root"}));
    EXPECT_EQ(podman_connection_for_machine("zephlin"), "zephlin");
}

TEST_F(Machine, TheHostAliasCheckAppliesOnlyToThisProgramsMachine) {
    play({answer(inspect_args, inspect({{"State", "running"}, {"UserModeNetworking", false}}).dump())});
    const std::string refusal =
        "zephlin is running without Podman user-mode networking. Stop the Zephlin engine machine and start Zephlin "
        "again so host callbacks can be configured.";
    struct Case {
        ContainerRuntime runtime;
        bool applies;
    };
    const Case cases[] = {
        {{.engine = Engine::podman, .connection = "zephlin"}, true},
        {{.engine = Engine::podman, .connection = "zephlin-root"}, true},
        {{.engine = Engine::podman, .connection = "zephlin-root-root"}, false},
        {{.engine = Engine::podman, .connection = "podman-machine-default"}, false},
        {{.engine = Engine::podman}, false},
        {{.engine = Engine::docker, .connection = "zephlin"}, false},
    };
    for (const auto& c : cases) {
        const auto before = runs().size();
        const auto checked = ensure_podman_host_alias(c.runtime);
        EXPECT_EQ(checked.has_value(), !c.applies) << c.runtime.connection.value_or("none");
        if (c.applies) {
            EXPECT_EQ(checked.error(), refusal);
        }
        EXPECT_EQ(runs().size(), before + (c.applies ? 1 : 0));
    }
}

TEST_F(Machine, TheHealthGateChecksVersionAliasAndCompose) {
    tools.install("docker");
    tools.scenario("docker", {{"rules", {answer(testing::version_args, "")}}});
    const auto silent = engine_health_gate({.engine = Engine::docker});
    EXPECT_EQ(silent, (EngineStepOutcome{"docker version --format {{.Server.APIVersion}} exited with status 0",
                                         "docker version --format {{.Server.APIVersion}} exited with status 0", false}));

    const ContainerRuntime machine{.engine = Engine::podman, .connection = "zephlin-root"};
    std::vector<std::string> version = {"--connection", "zephlin-root"};
    version.insert(version.end(), testing::version_args.begin(), testing::version_args.end());
    const Json alias_rules = {answer(version, "4.9.3\n"),
                              answer(inspect_args, inspect({{"State", "running"}, {"UserModeNetworking", true}, {"Rootful", true}}).dump()),
                              answer(getent_args, "10.0.2.2 STREAM\n"), answer(script_args, "")};
    auto with_compose = alias_rules;
    with_compose.push_back(answer({"--connection", "zephlin-root", "compose", "version"}, "Docker Compose version v5.5.1\n"));
    play(with_compose);
    EXPECT_EQ(engine_health_gate(machine), (EngineStepOutcome{"engine API 4.9.3", std::nullopt, true}));

    play(alias_rules);
    EXPECT_EQ(engine_health_gate(machine), (EngineStepOutcome{compose_v2_hint("podman"), std::nullopt, false}));
}

}  // namespace
}  // namespace zephlin::engine
