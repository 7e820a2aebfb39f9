/*
 * Tests how Compose commands are built: under which project and namespace they run, which files
 * they name and how their output is read. Each engine test sets up a fake docker and an
 * installation root on disk, then checks the arguments, environment and folder of the resulting
 * command. The fake's scripted rules supply the answers, and its recorded calls show whether the
 * engine was asked at all. Several tests also check that a refused or needless step leaves no file
 * behind.
 */
#include "stack/compose.h"

#include "engine/test_helpers.h"
#include "stack/lifecycle.h"
#include "stack/project.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zephlin::stack {
namespace {

using engine::testing::answer;
using engine::testing::fail;
using engine::testing::FakeTools;
using Args = std::vector<std::string>;

using engine::testing::docker;

// An installation root named `name` with a compose file, its project recorded as `project`.
std::filesystem::path make_root(FakeTools& tools, const std::string& name, std::optional<std::string> project) {
    const auto root = tools.root() / name;
    std::filesystem::create_directories(root);
    std::ofstream(root / "docker-compose.yml") << "services: {}\n";
    // Without a project no record is written, which leaves the root in the state where its project
    // still has to be found out.
    if (project) std::ofstream(root / ".zephlin-project.json") << "{\"project\":\"" << *project << "\"}";
    return root;
}

// Picks the calls whose first argument is compose, so container listings made while looking up a
// project are not counted.
std::vector<Args> compose_calls(const FakeTools& tools) {
    std::vector<Args> out;
    for (auto& argv : tools.argv_of("docker"))
        if (!argv.empty() && argv[0] == "compose") out.push_back(argv);
    return out;
}

TEST(ComposeCommand, ProjectAndNamespaceVariables) {
    FakeTools tools;
    tools.install("docker");
    const auto mine = make_root(tools, "mine", "mystack");
    const auto standard = make_root(tools, "standard", "zephlin-desktop");

    // The map tries to set the project name itself. The recorded project must win, while unrelated
    // entries pass through.
    auto command = compose_command(docker, mine, {{"COMPOSE_PROJECT_NAME", "sneaky"}, {"COMPUTER_NAMESPACE", "mine"}, {"A", "1"}});
    EXPECT_EQ(command.argv, (Args{(tools.bin() / "docker").string(), "compose"}));
    EXPECT_EQ(command.working_directory, mine);
    EXPECT_EQ(command.environment.set.at("COMPOSE_PROJECT_NAME"), "mystack");
    EXPECT_EQ(command.environment.set.at("COMPUTER_NAMESPACE"), "mine");  // the map's own entry stays
    EXPECT_EQ(command.environment.set.at("A"), "1");

    // With no map given, the namespace is still set, here to the same text as the project.
    command = compose_command(docker, standard);
    EXPECT_EQ(command.environment.set.at("COMPOSE_PROJECT_NAME"), "zephlin-desktop");
    EXPECT_EQ(command.environment.set.at("COMPUTER_NAMESPACE"), "zephlin-desktop");

    // A project the root got for its own runs its Bots under the recorded namespace, whatever the map says.
    const auto own = make_root(tools, "own", std::nullopt);
    // Written by hand because make_root records only a project, and this case needs a namespace
    // beside it.
    std::ofstream(own / ".zephlin-project.json") << "{\"project\":\"own-2\",\"namespace\":\"own-2\"}";
    command = compose_command(docker, own, {{"COMPUTER_NAMESPACE", "zephlin"}});
    EXPECT_EQ(command.environment.set.at("COMPOSE_PROJECT_NAME"), "own-2");
    EXPECT_EQ(command.environment.set.at("COMPUTER_NAMESPACE"), "own-2");
    // Every project was read from its record: no engine command ran.
    EXPECT_TRUE(tools.calls().empty());
}

TEST(ComposeCommand, ChangesRefuseWhenTheProjectCannotBeSettled) {
    FakeTools tools;
    tools.install("docker");
    // The container listing fails, so a root without a record has no way to learn its project.
    tools.scenario("docker", {{"rules", {fail({"ps", "--all", "--quiet", "--no-trunc", "--filter", "*"}, "engine down")}}});
    const auto root = make_root(tools, "mystack", std::nullopt);

    // A read-only question may fall back to the default project...
    EXPECT_EQ(compose_command(docker, root).environment.set.at("COMPOSE_PROJECT_NAME"), "zephlin-desktop");
    // ...a change never does: it would land on whatever else runs under that name.
    auto up = start_stack_services(docker, root, false, {});
    // The refusal carries two texts: the general sentence in said and the listing's exit code in
    // detail.
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().said, std::string(project_lookup_sentence));
    EXPECT_EQ(up.error().detail, "Container listing exited with exit code: 1.");
    auto restart = restart_server_and_worker(docker, root);
    ASSERT_FALSE(restart);
    EXPECT_TRUE(restart.error().starts_with(std::string(project_lookup_sentence)));
    // Compose was not started by either change, and no record was written, so a failed lookup does
    // not tie the root to a guessed project.
    EXPECT_TRUE(compose_calls(tools).empty());
    EXPECT_FALSE(std::filesystem::exists(root / ".zephlin-project.json"));
}

TEST(DeploymentRoot, ExistenceOnly) {
    zephlin::testing::TempDir dir;
    const auto missing = dir / "nothing";
    // A missing folder and a folder without a compose file are told apart by their messages.
    EXPECT_EQ(check_deployment_root(missing).error(),
              missing.string() + " does not exist yet. Zephlin needs a copy of the deployment there before it can start one.");
    EXPECT_EQ(check_deployment_root(dir.path()).error(),
              dir.path().string() + " is not an Zephlin deployment: it has no docker-compose.yml.");
    std::filesystem::create_directories(dir / "docker-compose.yml");  // a folder of that name passes
    EXPECT_TRUE(check_deployment_root(dir.path()));
}

TEST(ComposeFiles, CandidatesAndEnvironmentLists) {
    zephlin::testing::TempDir dir;
    // An empty folder yields no candidate at all.
    EXPECT_FALSE(first_existing_file(dir.path(), main_compose_candidates));
    dir.write("docker-compose.yml", "");
    dir.write("compose.override.yaml", "");
    EXPECT_EQ(first_existing_file(dir.path(), main_compose_candidates), "docker-compose.yml");
    EXPECT_EQ(first_existing_file(dir.path(), override_compose_candidates), "compose.override.yaml");
    // Both names now exist, and compose.yaml is preferred over docker-compose.yml.
    dir.write("compose.yaml", "");
    EXPECT_EQ(first_existing_file(dir.path(), main_compose_candidates), "compose.yaml");

    // files is nullopt when the output has no COMPOSE_FILE line, which is different from an empty
    // list.
    struct Case {
        std::string output;
        std::optional<std::vector<std::string>> files;
    };
    // The semicolon is expected as separator when COMPOSE_PATH_SEPARATOR is absent or empty, and
    // the separator line may come before or after the list. Carriage returns are dropped, spaces
    // in a name are kept, and the first of two COMPOSE_FILE lines wins.
    const Case cases[] = {
        {"COMPOSE_PROJECT_NAME=x\n", std::nullopt},
        {"COMPOSE_FILE=a.yml;b.yml\n", std::vector<std::string>{"a.yml", "b.yml"}},
        {"COMPOSE_PATH_SEPARATOR=:\r\nCOMPOSE_FILE=a.yml:b.yml\r\n", std::vector<std::string>{"a.yml", "b.yml"}},
        {"COMPOSE_FILE=a.yml;b.yml\nCOMPOSE_PATH_SEPARATOR=\n", std::vector<std::string>{"a.yml", "b.yml"}},
        // A trailing or doubled separator names no file.
        {"COMPOSE_FILE=a.yml;;b.yml;\n", std::vector<std::string>{"a.yml", "b.yml"}},
        {"COMPOSE_FILE= spaced.yml \nCOMPOSE_FILE=second\n", std::vector<std::string>{" spaced.yml "}},
    };
    for (const auto& c : cases) EXPECT_EQ(compose_files_from_environment(c.output), c.files) << c.output;
}

TEST(HarnessPort, ParseTable) {
    // A plus sign and leading zeros are accepted, so +04210 reads as 4210. The range is 1 to
    // 65535, so 0 and 65536 are refused, as is text with a letter, a minus or a leading space.
    for (const auto& [text, port] : std::vector<std::pair<std::string, std::optional<std::uint16_t>>>{
             {"4210", 4210}, {"+04210", 4210}, {"65535", 65535}, {"0", std::nullopt}, {"65536", std::nullopt},
             {"42a0", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt}, {" 4210", std::nullopt}}) {
        auto parsed = parse_harness_port(text);
        if (port) {
            EXPECT_EQ(parsed.value(), *port) << text;
        } else {
            ASSERT_FALSE(parsed) << text;
            EXPECT_EQ(parsed.error(), commands::make_problem("The Bot's local port setting is invalid. Try Start again."));
        }
    }
    // The host port comes first, the container port second. The override tag makes Compose replace
    // the service's port list instead of adding to it, and both loopback addresses are bound.
    EXPECT_EQ(harness_port_override_text(4210, 4202),
              "services:\n  agent-harness:\n    ports: !override\n      - \"127.0.0.1:4210:4202\"\n"
              "      - \"[::1]:4210:4202\"\n");
}

TEST(ComposeOverrides, NamesEveryFileAndWritesTheOverrideOnce) {
    FakeTools tools;
    tools.install("docker");
    tools.scenario("docker", {{"rules", {answer({"compose", "config", "--environment"}, "COMPOSE_PROJECT_NAME=mystack\n")}}});
    const auto root = make_root(tools, "mystack", "mystack");
    std::ofstream(root / "compose.override.yml") << "";

    // No host port, or equal ports: the command is compose_command's, no file named.
    for (const std::string env : {"", "PICKED_HARNESS_HOST_PORT=4202\n", "PICKED_HARNESS_HOST_PORT=4300\nPICKED_HARNESS_PORT=+4300\n"}) {
        // Opening the stream truncates .env, so each round sees only its own settings. The third
        // one writes 4300 and +4300, which are equal once parsed.
        std::ofstream(root / ".env") << env;
        auto command = compose_command_with_overrides(docker, root);
        ASSERT_TRUE(command) << env;
        // The two arguments are the docker path and compose, so no -f was added.
        EXPECT_EQ(command->argv.size(), 2u) << env;
    }
    // With nothing to override, the command is built without asking Compose for its settings.
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_FALSE(std::filesystem::exists(root / ".zephlin-harness-port.yml"));

    std::ofstream(root / ".env") << "PICKED_HARNESS_HOST_PORT=4210\n";
    auto command = compose_command_with_overrides(docker, root);
    ASSERT_TRUE(command);
    // Skips the program path. The harness file must come last, because Compose lets later files
    // override earlier ones.
    EXPECT_EQ(Args(command->argv.begin() + 1, command->argv.end()),
              (Args{"compose", "-f", "docker-compose.yml", "-f", "compose.override.yml", "-f", ".zephlin-harness-port.yml"}));
    const auto override_path = root / ".zephlin-harness-port.yml";
    // The .env file names no container port, so 4202 here is the default; this is also why a host
    // port of 4202 alone needed no override above.
    EXPECT_EQ(zephlin::testing::read_file(override_path), harness_port_override_text(4210, 4202));

    // The same text again: the file is left alone.
    const auto written_at = std::filesystem::last_write_time(override_path);
    // The pause makes a rewrite visible: without it, a second write could carry the same timestamp
    // and the check below would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(compose_command_with_overrides(docker, root));
    EXPECT_EQ(std::filesystem::last_write_time(override_path), written_at);

    // Compose's own COMPOSE_FILE list wins over the lookup; its trailing separator is dropped.
    tools.scenario("docker", {{"rules", {answer({"compose", "config", "--environment"}, "COMPOSE_FILE=base.yml;extra.yml;\n")}}});
    command = compose_command_with_overrides(docker, root);
    ASSERT_TRUE(command);
    // Skips both the program path and compose. The override lookup does not apply either:
    // compose.override.yml still exists but is not named.
    EXPECT_EQ(Args(command->argv.begin() + 2, command->argv.end()),
              (Args{"-f", "base.yml", "-f", "extra.yml", "-f", ".zephlin-harness-port.yml"}));

    // The failure text contains terminal colour codes and a line feed; the reported detail is
    // expected without them.
    tools.scenario("docker", {{"rules", {fail({"compose", "config", "--environment"}, "\x1b[31mbad yaml\x1b[0m\n")}}});
    auto failed = compose_command_with_overrides(docker, root);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), commands::make_problem_with_detail("Zephlin could not read the deployment's Compose settings.", "bad yaml"));
}

TEST(ComposeOverrides, InvalidPortsWriteNothing) {
    FakeTools tools;
    tools.install("docker");
    const auto root = make_root(tools, "mystack", "mystack");
    // The first three cases have a bad host port; the last has a valid host port with a bad
    // container port, so both values must be checked.
    for (const std::string env : {"PICKED_HARNESS_HOST_PORT=0\n", "PICKED_HARNESS_HOST_PORT=65536\n",
                                  "PICKED_HARNESS_HOST_PORT=42x\n", "PICKED_HARNESS_HOST_PORT=4210\nPICKED_HARNESS_PORT=nope\n"}) {
        std::ofstream(root / ".env") << env;
        auto command = compose_command_with_overrides(docker, root);
        ASSERT_FALSE(command) << env;
        EXPECT_EQ(command.error().said, "The Bot's local port setting is invalid. Try Start again.");
    }
    EXPECT_FALSE(std::filesystem::exists(root / ".zephlin-harness-port.yml"));
    // The ports are refused before any engine command runs.
    EXPECT_TRUE(tools.calls().empty());

    std::filesystem::remove(root / ".env");
    // A folder in place of .env makes reading it fail, which must be reported with a different
    // sentence than an invalid port.
    std::filesystem::create_directories(root / ".env");
    auto unreadable = compose_command_with_overrides(docker, root);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().said, "Zephlin could not read the Bot's local port.");
}

TEST(DeploymentImages, SortedUniqueAndInTheProjectFolder) {
    FakeTools tools;
    tools.install("docker");
    const auto root = make_root(tools, "mystack", "mystack");
    std::ofstream(root / ".env") << "A=1\n";
    // A project folder apart from the root shows that the two are used separately: the command
    // runs here, while its settings come from the root.
    const auto elsewhere = tools.root() / "project";
    std::filesystem::create_directories(elsewhere);
    // The first rule answers the call with the harness from the other folder, the second the call
    // without it from the root. The asterisk stands for the .env path, which is checked separately
    // below.
    tools.scenario("docker", {{"rules",
                               {answer({"compose", "--env-file", "*", "--profile", "harness", "config", "--images", "postgres",
                                        "agent-computer", "server", "worker", "agent-harness", "migrate"},
                                       "reg/server:1\r\nreg/pg:16\n\nreg/server:1\n  reg/harness:2  \n"),
                                answer({"compose", "config", "--images", "postgres", "agent-computer", "server", "worker",
                                        "migrate"},
                                       "\n")}}});
    auto images = deployment_images(docker, root, elsewhere, true);
    ASSERT_TRUE(images) << images.error().said;
    // Five lines of output become three names: the blank line and the repeated server image go,
    // line endings and spaces are trimmed, and the rest is sorted.
    EXPECT_EQ(*images, (Args{"reg/harness:2", "reg/pg:16", "reg/server:1"}));
    const auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].cwd, elsewhere.string());
    // The path has to be absolute, since the command does not run in the root.
    EXPECT_EQ(calls[0].argv[2], std::filesystem::absolute(root / ".env").string());

    // When the project folder is the root itself, the expected call has neither --env-file nor the
    // harness profile. Output with only a blank line is a problem, not an empty list of images.
    auto empty = deployment_images(docker, root, root, false);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), commands::make_problem("This deployment does not identify the software Zephlin needs to install."));
}

}  // namespace
}  // namespace zephlin::stack
