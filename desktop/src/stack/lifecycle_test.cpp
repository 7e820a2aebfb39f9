/*
 * Checks the stack operations against a fake `docker` that answers from scripted rules and records
 * its calls, so no engine is needed. Each test makes its own tools and root, scripts the answers,
 * calls the operation and compares the returned value, the error text or the recorded arguments.
 * Several tests replace the script midway and go on with the same root. Pointing PATH at a
 * directory without tools stands for a missing engine client.
 */
#include "stack/lifecycle.h"

#include "engine/test_helpers.h"
#include "stack/secrets.h"

#include <gtest/gtest.h>

namespace zephlin::stack {
namespace {

using engine::testing::answer;
using engine::testing::fail;
using engine::testing::FakeTools;
using Args = std::vector<std::string>;

using engine::testing::docker;
// The spaces around the name are deliberate: the label filter expected below has none, so the
// value must be trimmed on its way from the configuration to the engine.
const nlohmann::json supervisor_config = {
    {"services", {{"supervisor", {{"environment", {{"COMPUTER_NAMESPACE", " zephlin-desktop "}}}}}}}};

// Creates the least a root needs to count as a deployment here: a regular compose file and a
// recorded project. The compose file may stay empty of services because the fake engine, not the
// file, supplies the configuration.
std::filesystem::path make_lifecycle_root(FakeTools& tools, const std::string& project = "mystack") {
    const auto root = tools.root() / "install";
    std::filesystem::create_directories(root);
    std::ofstream(root / "docker-compose.yml") << "services: {}\n";
    std::ofstream(root / ".zephlin-project.json") << "{\"project\":\"" << project << "\"}";
    return root;
}

// The engine's arguments of every run, without the executable.
std::vector<Args> runs(const FakeTools& tools) { return tools.argv_of("docker"); }

// Runs up, restart and down in a row against one root and compares the whole recorded sequence, so
// an added, missing or reordered engine call fails the test.
TEST(StackCommands, ExactArgvOfUpRestartAndDown) {
    FakeTools tools;
    tools.install("docker");
    const auto root = make_lifecycle_root(tools);
    // The two harness ports differ, and the up expected below carries a second "-f" with the
    // harness port file.
    std::ofstream(root / ".env") << "PICKED_HARNESS_HOST_PORT=4210\nPICKED_HARNESS_PORT=4202\n";
    // The exact answers supply the project, the namespace and two running computers. The prefix
    // rules let the remaining compose and stop commands succeed with empty output.
    tools.scenario("docker",
                   {{"rules",
                     {answer({"compose", "config", "--environment"}, "COMPOSE_PROJECT_NAME=mystack\n"),
                      answer({"compose", "-f", "docker-compose.yml", "config", "--format", "json"}, supervisor_config.dump()),
                      answer({"ps", "--quiet", "--filter", "label=zephlin.supervisor=true", "--filter",
                              "label=zephlin.namespace=zephlin-desktop"},
                             "c1\nc2\n"),
                      {{"prefix", Args{"compose"}}, {"stdout", ""}},
                      {{"prefix", Args{"stop"}}, {"stdout", ""}}}}});

    auto started = start_stack_services(docker, root, true, {{"KEY_ENCRYPTION_KEY", "k"}});
    ASSERT_TRUE(started) << started.error().said;
    EXPECT_EQ(*started, (Args{"postgres", "agent-computer", "server", "worker", "agent-harness"}));
    ASSERT_TRUE(restart_server_and_worker(docker, root));
    ASSERT_TRUE(compose_down(docker, root));

    // The last five entries are the stop in its required order: namespace, supervisor, list of
    // computers, computers, down. Both identifiers go into a single stop command, and the
    // namespace is looked up only once.
    const std::vector<Args> want = {
        {"compose", "config", "--environment"},
        {"compose", "-f", "docker-compose.yml", "-f", ".zephlin-harness-port.yml", "--profile", "harness", "up", "-d",
         "--no-build", "--pull", "never", "postgres", "agent-computer", "server", "worker", "agent-harness"},
        {"compose", "--profile", "zephlin", "restart", "server", "worker"},
        {"compose", "-f", "docker-compose.yml", "config", "--format", "json"},
        {"compose", "-f", "docker-compose.yml", "stop", "supervisor"},
        {"ps", "--quiet", "--filter", "label=zephlin.supervisor=true", "--filter", "label=zephlin.namespace=zephlin-desktop"},
        {"stop", "c1", "c2"},
        {"compose", "-f", "docker-compose.yml", "--profile", "harness", "--profile", "zephlin", "down"},
    };
    EXPECT_EQ(runs(tools), want);
    // This also covers the plain "ps" and "stop" calls, whose working directory `stop_supervisor`
    // sets itself.
    for (const auto& call : tools.calls()) EXPECT_EQ(call.cwd, root.string());
}

// Covers two ways to fail: compose runs and exits with an error, which gives a classified sentence
// with a detail, and compose cannot be launched, which gives one sentence without a detail.
TEST(StackCommands, UpWithoutHarnessAndItsFailures) {
    FakeTools tools;
    tools.install("docker");
    const auto root = make_lifecycle_root(tools);
    // The rule also fixes the arguments without a harness: no extra file, no profile and only the
    // four base services.
    tools.scenario("docker", {{"rules",
                               {fail({"compose", "up", "-d", "--no-build", "--pull", "never", "postgres", "agent-computer",
                                      "server", "worker"},
                                     "Error response from daemon: Bind for 127.0.0.1:3001 failed: port is already allocated\n")}}});
    auto failed = start_stack_services(docker, root, false, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().said,
              "Something else on this computer is using a port Zephlin needs. Close it, or restart the computer, and try again.");
    // The detail is the engine's text without its final line feed, which shows that it was
    // cleaned.
    EXPECT_EQ(failed.error().detail, "Error response from daemon: Bind for 127.0.0.1:3001 failed: port is already allocated");
    // One recorded run means a failed up is neither repeated nor followed by another command.
    ASSERT_EQ(runs(tools).size(), 1u);

    // No engine client at all: the start error names the engine.
    tools.set("PATH", (tools.root() / "empty").string());
    auto missing = start_stack_services(docker, root, false, {});
    ASSERT_FALSE(missing);
    // Only the beginning is compared, as the rest is the launcher's own error text.
    EXPECT_TRUE(missing.error().said.starts_with("could not run docker compose: ")) << missing.error().said;
    EXPECT_FALSE(missing.error().detail);
}

// Takes one root through three states: nothing there, a marker without a compose file, and a
// directory in the compose file's place. Only the first counts as a successful stop.
TEST(StackCommands, DownOfRootsWithoutDeployment) {
    FakeTools tools;
    tools.install("docker");
    const auto root = tools.root() / "empty";
    std::filesystem::create_directories(root);
    EXPECT_TRUE(compose_down(docker, root));
    EXPECT_TRUE(tools.calls().empty());

    std::ofstream(root / ".zephlin-deployment") << "{}";
    EXPECT_EQ(compose_down(docker, root).error(),
              "could not resolve computer namespace: installed deployment is missing docker-compose.yml");
    // The marker is still present, but the name now exists, so the check for a regular file
    // decides and the message changes.
    std::filesystem::create_directories(root / "docker-compose.yml");
    EXPECT_EQ(compose_down(docker, root).error(),
              "could not resolve computer namespace: selected deployment configuration is not readable");
    // Counts over all three calls: each was settled from the file system before any engine command
    // ran.
    EXPECT_TRUE(tools.calls().empty());
}

// The namespace resolves and the supervisor's stop exits with 3. The error must carry both the
// status and the cleaned text, and the down must not follow, or the stack would go while the Bots'
// computers stay.
TEST(StackCommands, SupervisorFailuresStopTheDown) {
    FakeTools tools;
    tools.install("docker");
    const auto root = make_lifecycle_root(tools);
    tools.scenario("docker", {{"rules",
                               {answer({"compose", "-f", "docker-compose.yml", "config", "--format", "json"}, supervisor_config.dump()),
                                fail({"compose", "-f", "docker-compose.yml", "stop", "supervisor"}, "no such service\n", 3)}}});
    EXPECT_EQ(compose_down(docker, root).error(), "could not stop the supervisor (exit code: 3): no such service");
    // Searches every recorded call for the word instead of comparing the sequence, so the test
    // holds even if the lookups before it change.
    for (const auto& argv : runs(tools)) EXPECT_EQ(std::find(argv.begin(), argv.end(), "down"), argv.end());
}

// Feeds compose answers through the whole lookup, covering defaults, limits and the separate error
// for each stage: the command, the parsing, the missing value and the invalid name.
TEST(ComputerNamespace, FromTheSupervisorConfiguration) {
    FakeTools tools;
    tools.install("docker");
    const auto root = make_lifecycle_root(tools);
    struct Case {
        std::string stdout_text;
        int exit;
        // Holds the full result, so one comparison covers both the names and the error texts.
        std::expected<std::optional<std::string>, std::string> want;
    };
    // Takes a JSON value rather than a string so that a row can supply the number 5, which must be
    // refused as no namespace.
    auto with_namespace = [](nlohmann::json value) {
        return nlohmann::json{{"services", {{"supervisor", {{"environment", {{"COMPUTER_NAMESPACE", value}}}}}}}}.dump();
    };
    const std::string prefix = "could not resolve computer namespace: ";
    // The rows with exit 0 reach the parser; the last one exits with 2 and must fail on the status
    // before its empty output is parsed.
    const Case cases[] = {
        {with_namespace("  "), 0, std::optional<std::string>("zephlin")},
        {with_namespace("team_1-a"), 0, std::optional<std::string>("team_1-a")},
        {with_namespace(std::string(65, 'a')), 0, std::unexpected(prefix + "supervisor namespace is invalid")},
        {with_namespace("-lead"), 0, std::unexpected(prefix + "supervisor namespace is invalid")},
        {with_namespace(5), 0, std::unexpected(prefix + "supervisor configuration has no namespace")},
        {"{\"services\":{}}", 0, std::unexpected(prefix + "supervisor configuration has no namespace")},
        {"", 2, std::unexpected(prefix + "Compose configuration failed (exit code: 2)")},
    };
    for (const auto& c : cases) {
        tools.scenario("docker", {{"default", {{"stdout", c.stdout_text}, {"exit", c.exit}}}});
        EXPECT_EQ(resolve_computer_namespace(docker, root), c.want) << c.stdout_text;
    }
    // The text in brackets comes from the JSON library, so only the part up to the bracket is
    // compared.
    tools.scenario("docker", {{"default", {{"stdout", "not json"}}}});
    auto unreadable = resolve_computer_namespace(docker, root);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with(prefix + "unreadable Compose response (")) << unreadable.error();
    // The longest valid name, next to the row with 65 characters above.
    EXPECT_EQ(valid_computer_namespace(std::string(64, 'z')), std::string(64, 'z'));
}

// One listing holds the variations a row can have: a carriage return, states in mixed case, a
// blank line, `migrate`, and a service outside the given set. Later scripts cover a malformed row
// and a failing listing.
TEST(UnusableServices, ExitedServicesWithTheirReasons) {
    FakeTools tools;
    tools.install("docker");
    const auto root = make_lifecycle_root(tools);
    // The worker's log ends in a line of spaces, so the reason must be the line before it. The
    // server's log holds only white space and leads to the fallback text.
    tools.scenario("docker", {{"rules",
                               {answer({"compose", "ps", "-a", "--format", "{{.Service}}\t{{.State}}"},
                                       "postgres\trunning\r\nworker\tEXITED\n\nmigrate\texited\nserver\tExited\nother\texited\n"),
                                answer({"compose", "logs", "--tail", "3", "worker"}, "starting\nfatal: no database\n   \n"),
                                answer({"compose", "logs", "--tail", "3", "server"}, " \n\t\n")}}});
    // `migrate` is in the set on purpose: it has to be left out by its name, not by the filter.
    // `other` is exited but not in the set.
    auto found = unusable_services(docker, root, std::set<std::string>{"postgres", "worker", "server", "migrate"});
    ASSERT_TRUE(found) << found.error().said;
    // The findings follow the order of the listing; the order of the set would put the server
    // before the worker.
    EXPECT_EQ(*found, (std::vector<UnusableService>{{"worker", "fatal: no database"}, {"server", "no reason in its log"}}));

    // A space in place of the tab makes the row unusable, and the whole answer becomes a Problem
    // that quotes it.
    tools.scenario("docker", {{"default", {{"stdout", "postgres running\n"}}}});
    auto bad_row = unusable_services(docker, root, std::nullopt);
    ASSERT_FALSE(bad_row);
    EXPECT_EQ(bad_row.error(),
              commands::make_problem_with_detail("Zephlin could not inspect its Compose services.",
                                                 "unusable docker compose ps -a row: postgres running"));

    // With a failed status the output is not read as rows; both streams go into the detail,
    // standard error first although the listing's own output was partial.
    tools.scenario("docker", {{"default", {{"stdout", "partial\n"}, {"stderr", "boom\n"}, {"exit", 1}}}});
    EXPECT_EQ(unusable_services(docker, root, std::nullopt).error().detail,
              "docker compose ps -a exited with status exit code: 1\nstderr:\nboom\nstdout:\npartial");

    // An output past the short-string buffer lives on the heap: the detail must still hold all of it.
    const std::string long_out(120, 'x');
    tools.scenario("docker", {{"default", {{"stdout", "  " + long_out + "\n"}, {"exit", 1}}}});
    // Standard error is empty, so its heading is missing, and the two leading spaces of the output
    // are trimmed.
    EXPECT_EQ(unusable_services(docker, root, std::nullopt).error().detail,
              "docker compose ps -a exited with status exit code: 1\nstdout:\n" + long_out);
}

// Each row gives the two streams and the one text expected from them; the name is shown when a row
// fails.
TEST(ComposeLogs, OutputThenErrorsTrimmed) {
    struct Case {
        const char* name;
        std::string out;
        std::string err;
        std::string expected;
    };
    // Standard error carries this line in two rows, once after the log and once before it. Another
    // row has similar words inside a log line, which must stay, so matching the phrase alone would
    // not do.
    const std::string banner = ">>>> Executing external compose provider \"/usr/libexec/compose\". Please see "
                               "podman-compose(1) for how to disable this message. <<<<\n";
    const Case cases[] = {
        {"output then errors", "\nline one\n", "line two\n\n", "line one\nline two"},
        {"the engine's banner is no part of the log", "line one\n", "\n" + banner, "line one"},
        {"nor when it comes first", "line one\r\n", banner + "line two\n", "line one\nline two"},
        {"a line that only mentions it stays", "said: Executing external compose provider\n", "",
         "said: Executing external compose provider"},
        {"terminal colours are left out", "\x1b[32mready\x1b[0m\n", "", "ready"},
    };
    FakeTools tools;
    tools.install("docker");
    const auto root = make_lifecycle_root(tools);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The exit status is 1 for every row: the log text has to be returned even when the
        // command reports a failure.
        tools.scenario("docker", {{"rules", {{{"args", Args{"compose", "logs", "--tail", "40", "server"}},
                                              {"stdout", c.out}, {"stderr", c.err}, {"exit", 1}}}}});
        EXPECT_EQ(compose_logs(docker, root, "server", 40), c.expected);
    }
    tools.set("PATH", (tools.root() / "empty").string());
    // Without an engine client the answer is an empty string, not an error.
    EXPECT_EQ(compose_logs(docker, root, "server", 40), "");
}

// Builds a cause whose detail holds three secrets, one of them the beginning of another, and
// checks that each becomes its own name.
TEST(StartFailureProblem, MasksSecretsLongestFirst) {
    const auto key = generate_secret();
    commands::Problem cause = commands::make_problem_with_detail("the API is not answering on port 3001.",
                                                                 "log: key=" + key + " token=abc123 short=abc");
    cause.database_reset = "mystack_postgres-data";
    // "abc123" must be replaced before "abc", or the token would read as the supervisor's
    // placeholder followed by "123". The empty token must leave no trace in the text, and the port
    // is no secret, so "3001" stays readable.
    const EnvValues environment = {{"KEY_ENCRYPTION_KEY", key},
                                   {"COMPUTER_TOKEN", "abc123"},
                                   {"SUPERVISOR_TOKEN", "abc"},
                                   {"ZEPHLIN_DESKTOP_HOST_TOKEN", ""},
                                   {"APP_PORT", "3001"}};
    const auto problem = start_failure_problem(cause, environment);
    EXPECT_EQ(problem.said, "Zephlin could not finish starting. Try Start again, or share the details below for help.");
    EXPECT_EQ(problem.detail, "the API is not answering on port 3001.\nlog: key=<KEY_ENCRYPTION_KEY> token=<COMPUTER_TOKEN> "
                              "short=<SUPERVISOR_TOKEN>");
    // The reset offer survives although the report is a new Problem with a different sentence.
    EXPECT_EQ(problem.database_reset, "mystack_postgres-data");
    EXPECT_FALSE(problem.connection);
}

}  // namespace
}  // namespace zephlin::stack
