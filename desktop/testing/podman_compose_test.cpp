// The compose stand-in against this machine's real Podman (a private service, storage and network
// folder; see compose_world.h): the program's own compose operations read what it prints, and what
// it leaves in the engine carries Compose v2's names and labels.

#include "testing/podman_suite.h"

#include "commands/dispatcher.h"
#include "engine/command_output.h"
#include "installation/distribution.h"
#include "installation/image_pull.h"
#include "installation/records.h"
#include "installation/release_download.h"
#include "platform/app/fake/fake_app.h"
#include "release_update/release_update_commands.h"
#include "stack/compose.h"
#include "stack/lifecycle.h"
#include "stack/ports.h"
#include "stack/probes.h"
#include "stack/project.h"
#include "state/shell.h"
#include "testing/command_table.h"
#include "testing/fake_release_host.h"
#include "testing/local_registry.h"
#include "testing/setup_steps.h"
#include "testing/setup_window_app.h"
#include "testing/temp_home.h"
#include "testing/test_release.h"
#include "testing/throttling_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

namespace zephlin::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Splits at newlines and drops empty lines: "a\n\nb\n" gives {"a", "b"}, and empty output gives an
// empty vector. The trailing newline of a command's output therefore adds no entry to the lists
// compared below.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The ports are members because a test needs them after `release_root` has written them to `.env`:
// the probes and the expected `ps` lines must use the same numbers as the compose file. A test
// that calls `release_root` again gets new ports.
class PodmanCompose : public PodmanSuite<> {
protected:
    // An installation root holding the test release's compose file, its `.env` (the image
    // variables, free ports and `extra` lines) and the project record naming `project`.
    std::filesystem::path release_root(const std::string& project, const std::string& extra = {}) {
        server_port = free_port();
        app_port = free_port();
        return root_with(project, test_compose_file(),
                         "SERVER_PORT=" + std::to_string(server_port) + "\nAPP_PORT=" + std::to_string(app_port) +
                             "\n" + extra);
    }
    // Podman prints an array even for one name, so the first element is the object asked for. The
    // `false` turns a parse failure into a discarded value in place of an exception. That value is
    // no array, so unreadable output and an empty list both give a null json.
    nlohmann::json inspect(const std::string& kind, const std::string& name) {
        auto parsed = nlohmann::json::parse(podman({kind, "inspect", name}), nullptr, false);
        return parsed.is_array() && !parsed.empty() ? parsed[0] : nlohmann::json();
    }

    std::uint16_t server_port = 0;
    std::uint16_t app_port = 0;
};

// One stack taken through its whole life: start, probes, logs, `exec`, restart, stop, down. Each
// stage works on what the one before left in the engine, so the order of the blocks matters.
TEST_F(PodmanCompose, PodmanTheProgramsComposeOperationsRoundTrip) {
    // The server prints the token it was given, as a test of masked logs needs.
    const auto root = release_root("roundtrip", "ZEPHLIN_TEST_SERVER_PRINT=ZEPHLIN_DESKTOP_HOST_TOKEN\n");
    const auto runtime = world_->runtime();
    const std::string token = "host-token-for-the-round-trip";

    // The lines this test adds to `.env` hold only the name of the variable to print, not its
    // value. The token read back from the server's settings and from its log below must therefore
    // have passed through the started service.
    auto started = stack::start_stack_services(runtime, root, false, {{"ZEPHLIN_DESKTOP_HOST_TOKEN", token}});
    ASSERT_TRUE(started) << commands::describe_problem(started.error());
    // `migrate` is not in the list: it runs to its end, and `ps` below shows it as exited beside
    // these four running services.
    EXPECT_EQ(*started, (std::vector<std::string>{"postgres", "agent-computer", "server", "worker"}));

    // The server's two listeners answer through the published ports, once it listens: wait for it
    // as the program does.
    const std::atomic<std::uint64_t> generation{0};
    // Fatal, because the probes below mean nothing while the server does not listen.
    ASSERT_EQ(stack::wait_stack_health(server_port, app_port, std::chrono::seconds(60), generation, 0),
              stack::HealthOutcome::healthy);
    EXPECT_TRUE(stack::probe_loopback_path(server_port, "/health"));
    EXPECT_TRUE(stack::probe_loopback_path(server_port, "/api/capabilities"));
    EXPECT_TRUE(stack::probe_loopback_path(server_port, "/api/desktop/connection-failure"));
    EXPECT_TRUE(stack::find_app_url(app_port));
    EXPECT_TRUE(stack::probe_loopback_path(app_port, "/health"));

    // What the program reads of `ps`, `logs` and the server's settings.
    const std::array<std::uint16_t, 2> ports = {server_port, app_port};
    EXPECT_EQ(stack::service_ports(runtime, root, ports), true);
    const auto published = stack::published_ports(runtime, root);
    EXPECT_TRUE(published.contains(server_port) && published.contains(app_port));
    const auto read_token = stack::read_server_host_token(runtime, root);
    ASSERT_TRUE(read_token) << read_token.error();
    // The result has two layers: the outer one tells whether the settings could be read, the inner
    // one whether they hold a token. Comparing with an optional makes a missing token a failed
    // expectation and not a read of an empty value.
    EXPECT_EQ(*read_token, std::optional<std::string>(token));
    auto unusable = stack::unusable_services(runtime, root, std::nullopt);
    ASSERT_TRUE(unusable) << commands::describe_problem(unusable.error());
    EXPECT_TRUE(unusable->empty()) << "migrate exits by design and is never reported";
    // Standard output, then standard error, where Podman prints its banner before it hands over to
    // a compose provider: that banner is no line of the service's log.
    const auto migrate_log = stack::compose_logs(runtime, root, "migrate", 40);
    EXPECT_EQ(migrate_log, "migrate-1  | migrations applied");
    // Only the start of the log is compared, so lines the server writes later do not matter, but
    // the token must come before the listening line.
    EXPECT_THAT(stack::compose_logs(runtime, root, "server", 40),
                StartsWith("server-1  | ZEPHLIN_DESKTOP_HOST_TOKEN=" + token + "\nserver-1  | zephlin-test server: listening"));

    const auto ps = compose(root, {"ps", "-a", "--format", "{{.Service}}\t{{.State}}\t{{.Ports}}"});
    EXPECT_EQ(ps.status.code, 0u) << ps.err;
    // The rows come in the order of the service names. A service that publishes nothing keeps the
    // tab before its empty last column, hence "migrate\texited\t".
    EXPECT_EQ(lines_of(ps.out),
              (std::vector<std::string>{"agent-computer\trunning\t", "migrate\texited\t", "postgres\trunning\t",
                                        "server\trunning\t127.0.0.1:" + std::to_string(server_port) +
                                            "->3001/tcp, 127.0.0.1:" + std::to_string(app_port) + "->3010/tcp",
                                        "worker\trunning\t"}));

    // `exec -T` passes standard input through and the command's exit status back.
    const auto exec = compose(root, {"exec", "-T", "postgres", "sh", "-c", "cat; echo \"$POSTGRES_USER\"; exit 3"}, {},
                              std::string("from the test\n"));
    // `cat` returns only at the end of its input, so the second line also shows that the input was
    // closed after the text. That line is the container's own POSTGRES_USER, expanded by the shell
    // inside it.
    EXPECT_EQ(exec.out, "from the test\nzephlin\n");
    EXPECT_EQ(exec.status.code, 3u);

    ASSERT_TRUE(stack::restart_server_and_worker(runtime, root));
    // A restarted server takes a moment to listen again.
    EXPECT_EQ(stack::wait_stack_health(server_port, app_port, std::chrono::seconds(30), generation, 0),
              stack::HealthOutcome::healthy)
        << "the server answers again after its restart";

    const auto stopped = compose(root, {"stop"});
    EXPECT_EQ(stopped.status.code, 0u) << stopped.err;
    EXPECT_EQ(compose(root, {"ps", "--quiet"}).out, "") << "nothing runs after stop";
    // With `--all` the stopped containers are listed again: the four long-running services and
    // `migrate` make five. The empty listing above thus means stopped, not removed.
    EXPECT_EQ(lines_of(compose(root, {"ps", "--all", "--format", "{{.State}}"}).out),
              std::vector<std::string>(5, "exited"));

    ASSERT_TRUE(stack::compose_down(runtime, root));
    EXPECT_EQ(podman({"ps", "--all", "--quiet"}), "");
    EXPECT_EQ(podman({"network", "ls", "--quiet", "--filter", "name=roundtrip_default"}), "");
    // The whole listing is compared, so this also needs the suite's storage to hold no volume of
    // another project at this point.
    EXPECT_EQ(podman({"volume", "ls", "--format", "{{.Name}}"}), "roundtrip_postgres-data\n")
        << "down keeps the data volume";
}

// Looks at one project from three sides: what Podman's own inspect shows, what the program's label
// lookups find, and what `ps` prints. The server's identifier read here is then the yardstick for
// whether a later `up` kept or replaced the container.
TEST_F(PodmanCompose, PodmanContainersVolumesAndNetworksCarryComposesNamesAndLabels) {
    const auto root = release_root("labels");
    const auto up = compose(root, {"up", "-d", "--no-build", "--pull", "never", "server"}, {{"COMPOSE_PROJECT_NAME", "labels"}});
    ASSERT_EQ(up.status.code, 0u) << up.err;
    // The progress lines go to standard error and are matched to the letter, with the leading
    // space and the two spaces before the state.
    EXPECT_THAT(up.err, HasSubstr(" Container labels-server-1  Started"));

    // Only the named service and what it depends on.
    EXPECT_EQ(lines_of(podman({"ps", "--all", "--format", "{{.Names}}", "--sort", "names"})),
              (std::vector<std::string>{"labels-migrate-1", "labels-postgres-1", "labels-server-1"}));
    const auto server = inspect("container", "labels-server-1");
    const auto& labels = server["Config"]["Labels"];
    EXPECT_EQ(labels["com.docker.compose.project"], "labels");
    EXPECT_EQ(labels["com.docker.compose.service"], "server");
    EXPECT_EQ(labels["com.docker.compose.project.working_dir"], root.string());
    // Label values are strings, also where they look like a boolean or a number, so the expected
    // values are the texts "False" and "1".
    EXPECT_EQ(labels["com.docker.compose.oneoff"], "False");
    EXPECT_EQ(labels["com.docker.compose.container-number"], "1");
    EXPECT_EQ(server["NetworkSettings"]["Networks"].contains("labels_default"), true);

    const auto volume = inspect("volume", "labels_postgres-data");
    EXPECT_EQ(volume["Labels"]["com.docker.compose.project"], "labels");
    EXPECT_EQ(volume["Labels"]["com.docker.compose.volume"], "postgres-data");
    const auto network = inspect("network", "labels_default");
    // Podman's inspect spells this key in lower case for a network, but `Labels` for the volume
    // above. Keys are case-sensitive, so the two lookups cannot share one spelling.
    EXPECT_EQ(network["labels"]["com.docker.compose.project"], "labels");
    EXPECT_EQ(network["labels"]["com.docker.compose.network"], "default");

    // The program's own lookups by those labels.
    auto running = stack::list_zephlin_containers(world_->runtime(), root);
    // Sorted so that the comparison does not hang on the order in which the lookup finds the
    // containers. `labels-migrate-1` has exited by now and must be missing.
    std::sort(running.begin(), running.end());
    EXPECT_EQ(running, (std::vector<std::string>{"labels-postgres-1", "labels-server-1"}))
        << "running containers of the project only";
    EXPECT_EQ(stack::project_has_database_volume(world_->runtime(), root, "labels"), true);
    EXPECT_EQ(stack::resolve_compose_project(world_->runtime(), root), "labels");

    // `ps --quiet` gives full identifiers, `--format json` one object a line.
    const auto quiet = lines_of(compose(root, {"ps", "--quiet"}).out);
    // Fatal, because the next line reads the second entry. Without `--all` the exited `migrate` is
    // left out, which puts postgres at 0 and the server at 1.
    ASSERT_EQ(quiet.size(), 2u);
    EXPECT_EQ(quiet[1], server["Id"]);
    const auto json_lines = lines_of(compose(root, {"ps", "--all", "--format", "json"}).out);
    ASSERT_EQ(json_lines.size(), 3u);
    // With `--all`, `migrate` takes the first place and moves the server from 1 to 2.
    const auto last = nlohmann::json::parse(json_lines[2]);
    EXPECT_EQ(last["Name"], "labels-server-1");
    EXPECT_EQ(last["Service"], "server");
    EXPECT_EQ(last["State"], "running");
    EXPECT_EQ(last["Project"], "labels");
    // The rest of the status tells how long the container has been up, so only its beginning can
    // be fixed.
    EXPECT_THAT(last["Status"].get<std::string>(), StartsWith("Up "));

    // A second `up` with nothing changed leaves the running containers alone; a changed setting
    // recreates only the service it reaches.
    const auto id = server["Id"].get<std::string>();
    // This call passes no COMPOSE_PROJECT_NAME, unlike the first `up`, and must still find the
    // project `labels`. Under another name it would make new containers and leave the old one
    // untouched.
    const auto again = compose(root, {"up", "-d", "--no-build", "--pull", "never", "server"});
    EXPECT_EQ(again.status.code, 0u) << again.err;
    EXPECT_EQ(inspect("container", "labels-server-1")["Id"], id);
    // The token reaches the server but not the database. The server must come back under the same
    // name with another identifier, while postgres is reported as `Running` and not as started
    // again.
    const auto changed = compose(root, {"up", "-d", "--no-build", "--pull", "never", "server"},
                                 {{"ZEPHLIN_DESKTOP_HOST_TOKEN", "another"}});
    EXPECT_EQ(changed.status.code, 0u) << changed.err;
    EXPECT_NE(inspect("container", "labels-server-1")["Id"], id);
    EXPECT_THAT(changed.err, HasSubstr(" Container labels-postgres-1  Running"));
}

TEST_F(PodmanCompose, PodmanUnknownSubcommandsAndFlagsExit125NamingThem) {
    const auto root = release_root("refusals");
    struct Case {
        std::vector<std::string> arguments;
        std::string named;
    };
    // The bogus flag comes once after the subcommand and once before it, since both places take
    // flags. `pull` is refused here because ZEPHLIN_COMPOSE_PULLS is not given; the pull test
    // further down sets it and gets an answer.
    for (const auto& [arguments, named] : std::vector<Case>{
             {{"pull"}, "unknown docker command: \"compose pull\""},
             {{"ps", "--bogus"}, "unknown flag: --bogus"},
             {{"--bogus", "ps"}, "unknown flag: --bogus"},
             {{"logs", "-f", "server"}, "unknown shorthand flag: 'f' in -f"},
             {{"up", "-d", "--pull", "always"}, "pulls nothing (--pull always)"},
             {{"up", "server"}, "runs `up` detached only (-d)"},
             {{"ps", "--format", "{{.Service | upper}}"}, "does not read the template action {{.Service | upper}}"},
         }) {
        const auto output = compose(root, arguments);
        EXPECT_EQ(output.status.code, 125u) << ::testing::PrintToString(arguments);
        EXPECT_THAT(output.err, HasSubstr("compose stand-in: " + named)) << ::testing::PrintToString(arguments);
    }

    // A compose file key it does not read is refused the same way, never skipped.
    std::ofstream(root / "docker-compose.yml", std::ios::app) << "secrets:\n  one:\n    file: ./one.txt\n";
    // The temporary stream above closes its file at the end of its statement, so the added key is
    // on disk before `config` reads it. `config` starts no containers, so the refusal comes from
    // reading the file alone.
    const auto keyed = compose(root, {"config"});
    EXPECT_EQ(keyed.status.code, 125u);
    EXPECT_THAT(keyed.err, HasSubstr("does not read the top-level key secrets"));
    EXPECT_EQ(podman({"ps", "--all", "--quiet"}), "") << "nothing was started";
}

// Uses `config` throughout, which prints the resolved project without starting it, so the images
// named here need not exist.
TEST_F(PodmanCompose, PodmanInterpolationReadsDotEnvUnderTheProcessEnvironment) {
    TempDir dir;
    const auto folder = dir / "My Project";
    // `UNSET` is defined nowhere, while `EMPTY` is set to nothing in `.env`. The form `:-` falls
    // back for both, the form `-` only for an unset variable: EMPTY_KEPT stays "" and
    // EMPTY_REPLACED becomes "replaced". A default is interpolated in turn, so NESTED first yields
    // PLAIN's value and then "-nested", which gives "plain value-nested".
    dir.write("My Project/compose.yaml",
              "services:\n"
              "  app:\n"
              "    image: ${IMAGE}\n"
              "    environment:\n"
              "      PLAIN: ${PLAIN}\n"
              "      QUOTED: ${QUOTED}\n"
              "      LITERAL: ${LITERAL}\n"
              "      FALLBACK: ${UNSET:-fallback}\n"
              "      EMPTY_KEPT: ${EMPTY-kept}\n"
              "      EMPTY_REPLACED: ${EMPTY:-replaced}\n"
              "      NESTED: ${UNSET:-${PLAIN}-nested}\n"
              "      DOLLARS: $$HOME\n"
              "      WINNER: ${WINNER}\n"
              "      FLAG: yes\n"
              "    ports:\n"
              "      - 8080:80\n"
              "  extra:\n"
              "    image: extra:1\n"
              "    profiles: [\"more\"]\n");
    // No `-f` is passed, so this file is picked up by its name beside `compose.yaml`. Without the
    // `!override` tag Compose adds the ports of both files together, and 8080:80 would remain in
    // the list.
    dir.write("My Project/compose.override.yaml",
              "services:\n  app:\n    ports: !override\n      - \"127.0.0.1:9090:90\"\n");
    // Covers the quoting rules: an unquoted value ends before " #", double quotes turn \n into a
    // line break and expand ${PLAIN}, and single quotes keep the text as it is. QUOTED refers to
    // PLAIN, so PLAIN has to stand above it.
    dir.write("My Project/.env",
              "# settings\n"
              "IMAGE=localhost/app:1\n"
              "export PLAIN=plain value # a comment\n"
              "QUOTED=\"two\\nlines ${PLAIN}\"\n"
              "LITERAL='${PLAIN} stays'\n"
              "EMPTY=\n"
              "WINNER=from the file\n");

    // WINNER is set in both places, and the value of the process must win over that of the file.
    const auto config = compose(folder, {"config", "--format", "json"}, {{"WINNER", "from the process"}});
    ASSERT_EQ(config.status.code, 0u) << config.err;
    const auto parsed = nlohmann::json::parse(config.out);
    EXPECT_EQ(parsed["name"], "myproject") << "the folder's name, made a valid project name";
    const auto& app = parsed["services"]["app"];
    EXPECT_EQ(app["image"], "localhost/app:1");
    // The whole map is compared, so a variable too many fails as well. FLAG must stay the text
    // "yes" and not become a boolean, and `$$HOME` must lose one dollar sign without being looked
    // up.
    EXPECT_EQ(app["environment"], (nlohmann::json{{"PLAIN", "plain value"},
                                                   {"QUOTED", "two\nlines plain value"},
                                                   {"LITERAL", "${PLAIN} stays"},
                                                   {"FALLBACK", "fallback"},
                                                   {"EMPTY_KEPT", ""},
                                                   {"EMPTY_REPLACED", "replaced"},
                                                   {"NESTED", "plain value-nested"},
                                                   {"DOLLARS", "$HOME"},
                                                   {"WINNER", "from the process"},
                                                   {"FLAG", "yes"}}));
    EXPECT_EQ(app["ports"], nlohmann::json::parse(R"([{"mode":"ingress","host_ip":"127.0.0.1","target":90,"published":"9090","protocol":"tcp"}])"))
        << "the override file's `!override` replaces the ports";
    EXPECT_FALSE(parsed["services"].contains("extra")) << "a profile that is not enabled";
    // The same profile is switched on by the flag here and by COMPOSE_PROFILES below, and both
    // must add `extra` to the list.
    EXPECT_EQ(lines_of(compose(folder, {"--profile", "more", "config", "--services"}).out),
              (std::vector<std::string>{"app", "extra"}));
    EXPECT_EQ(lines_of(compose(folder, {"config", "--services"}, {{"COMPOSE_PROFILES", "more"}}).out),
              (std::vector<std::string>{"app", "extra"}));
    EXPECT_EQ(lines_of(compose(folder, {"config", "--images", "extra"}).out), std::vector<std::string>{"extra:1"})
        << "a service named on the command line brings its profile along";

    // COMPOSE_FILE and the project name from `.env`, as the program reads them back.
    dir.write("My Project/.env", "IMAGE=localhost/app:2\nCOMPOSE_FILE=compose.yaml;compose.override.yaml\n"
                                 "COMPOSE_PATH_SEPARATOR=;\nCOMPOSE_PROJECT_NAME=from-env\n");
    // The new `.env` has replaced the first one, so PLAIN, QUOTED, LITERAL and WINNER are no
    // longer defined from here on.
    const auto environment = compose(folder, {"config", "--environment"});
    ASSERT_EQ(environment.status.code, 0u) << environment.err;
    // The file list is split at the separator that `.env` itself names:
    // "compose.yaml;compose.override.yaml" gives two names. A colon, the usual separator on Linux,
    // would leave it as one.
    EXPECT_EQ(stack::compose_files_from_environment(environment.out),
              (std::vector<std::string>{"compose.yaml", "compose.override.yaml"}));
    const auto named = nlohmann::json::parse(compose(folder, {"config", "--format", "json"}).out);
    // The name set in `.env` goes before the one made from the folder, which was "myproject"
    // above.
    EXPECT_EQ(named["name"], "from-env");
    EXPECT_EQ(named["services"]["app"]["image"], "localhost/app:2");

    // An unset variable without a default is blank, with Compose's warning.
    const auto unset = compose(folder, {"config", "--format", "json"}, {{"PLAIN", ""}});
    // WINNER stood only in the first `.env` and is not passed here, which makes it unset. PLAIN is
    // passed as an empty string and so counts as set.
    EXPECT_THAT(unset.err, HasSubstr("The \"WINNER\" variable is not set. Defaulting to a blank string."));
}

// Goes through the failures one after another in a single project. Containers left by one step are
// part of the next, up to the failed worker that is read back after the `migrate` failure.
TEST_F(PodmanCompose, PodmanFailuresReadAsComposeReportsThem) {
    // A taken server port: `up` fails, and the program reads the engine's text as a port in use.
    auto held = stack::test_port(0);
    ASSERT_TRUE(held);
    // Kept in an optional so that the port can be let go part way through the test with `reset()`,
    // while the hold lasts for the first `up`.
    std::optional<stack::PortHold> taken(std::move(*held));
    const auto root = release_root("failures");
    // `release_root` has already written a SERVER_PORT with a free port. The line added here comes
    // later in the file, and the conflict arises only because the last assignment counts.
    std::ofstream(root / ".env", std::ios::app) << "SERVER_PORT=" << taken->port() << "\n";
    auto failed = stack::start_stack_services(world_->runtime(), root, false, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().said, engine::port_in_use_sentence) << commands::describe_problem(failed.error());
    // Fatal, because the detail is dereferenced right after. The sentence is the program's own
    // wording, and the detail keeps what the engine said.
    ASSERT_TRUE(failed.error().detail);
    EXPECT_THAT(*failed.error().detail, HasSubstr("address already in use"));
    EXPECT_THAT(*failed.error().detail, ::testing::Not(HasSubstr("Executing external compose provider")))
        << "the provider banner is cleaned away";
    taken.reset();
    // Clears whatever the failed `up` left behind; otherwise the exact listing below could show
    // more than postgres.
    ASSERT_TRUE(stack::compose_down(world_->runtime(), root));

    // The database alone, waited for, as a backup starts it.
    const auto alone = compose(root, {"up", "-d", "--no-deps", "--no-build", "--pull", "never", "--wait", "--wait-timeout",
                                      "60", "postgres"});
    EXPECT_EQ(alone.status.code, 0u) << alone.err;
    EXPECT_EQ(lines_of(compose(root, {"ps", "--all", "--format", "{{.Service}}"}).out),
              std::vector<std::string>{"postgres"});

    // A service that exits fails `--wait`; one that fails its dependant's condition fails `up`.
    const auto exits = compose(root, {"up", "-d", "--no-build", "--pull", "never", "--wait", "worker"},
                               {{"ZEPHLIN_TEST_WORKER", "fail"}});
    // 1 and not 125: the command line was accepted, and it is the service that failed.
    EXPECT_EQ(exits.status.code, 1u);
    EXPECT_THAT(exits.err, HasSubstr("container failures-worker-1 exited (1)"));
    const auto dependency = compose(root, {"up", "-d", "--no-build", "--pull", "never", "server"},
                                    {{"ZEPHLIN_TEST_MIGRATE", "fail"}});
    EXPECT_EQ(dependency.status.code, 1u);
    EXPECT_THAT(dependency.err, HasSubstr("service \"migrate\" didn't complete successfully: exit 1"));
    const auto reason = stack::unusable_services(world_->runtime(), root, std::nullopt);
    ASSERT_TRUE(reason) << commands::describe_problem(reason.error());
    // Only the worker is expected, although `migrate` has just failed too, since `migrate` is
    // never reported. The worker's container still exists from the `--wait` step, so its log can
    // be read.
    EXPECT_EQ(*reason, (std::vector<stack::UnusableService>{{"worker", "worker-1  | failed on purpose"}}))
        << "the worker's last log line, as Compose prefixes it";

    // An image the engine does not have, with pulls off.
    const auto missing = compose(root, {"up", "-d", "--no-build", "--pull", "never", "worker"},
                                 {{"SERVER_IMAGE", "localhost/zephlin-test/never-made:1"}});
    // The worker takes its image from SERVER_IMAGE, so one changed variable is enough to ask for
    // an image that does not exist. With `--pull never` the lookup ends there and no registry is
    // asked.
    EXPECT_EQ(missing.status.code, 1u);
    EXPECT_THAT(missing.err, HasSubstr("No such image: localhost/zephlin-test/never-made:1"));
}

TEST_F(PodmanCompose, PodmanWaitingFollowsHealthchecks) {
    TempDir dir;
    const std::string image = test_image_references().front();
    // `db` creates the file its check looks for only after a second, so it is running for a while
    // before it is healthy, and an `api` started too early would show. Thirty checks one second
    // apart leave it about half a minute. The check of `never` cannot succeed, so two tries settle
    // it.
    dir.write("compose.yaml",
              "services:\n"
              "  db:\n"
              "    image: " + image + "\n"
              "    command: [\"sh\", \"-c\", \"sleep 1 && touch /tmp/ready && exec zephlin-test sleep\"]\n"
              "    healthcheck:\n"
              "      test: [\"CMD\", \"test\", \"-e\", \"/tmp/ready\"]\n"
              "      interval: 1s\n"
              // Enough checks to outlast a slow start on a loaded machine.
              "      retries: 30\n"
              "  api:\n"
              "    image: " + image + "\n"
              "    depends_on:\n"
              "      db:\n"
              "        condition: service_healthy\n"
              "  never:\n"
              "    image: " + image + "\n"
              "    healthcheck:\n"
              "      test: [\"CMD-SHELL\", \"exit 1\"]\n"
              "      retries: 2\n");
    // Given to each compose call of this test, so that the containers are called health-db-1 and
    // so on, whatever the temporary folder is named.
    const std::map<std::string, std::string> project = {{"COMPOSE_PROJECT_NAME", "health"}};

    const auto waited = compose(dir.path(), {"up", "-d", "--no-build", "--pull", "never", "--wait", "--wait-timeout", "30", "api"},
                                project);
    ASSERT_EQ(waited.status.code, 0u) << waited.err;
    // Positions in the output stand for the order in time. If the `Healthy` line is missing,
    // `find` gives npos, the largest value, and the comparison fails.
    EXPECT_LT(waited.err.find(" Container health-db-1  Healthy"), waited.err.find(" Container health-api-1  Started"))
        << "the dependant starts once its dependency is healthy:\n" << waited.err;
    // `api` has no healthcheck, so its health is empty and only the template's space remains,
    // hence "api " with a blank at the end.
    EXPECT_EQ(lines_of(compose(dir.path(), {"ps", "--format", "{{.Service}} {{.Health}}"}, project).out),
              (std::vector<std::string>{"api ", "db healthy"}));

    const auto unhealthy = compose(dir.path(), {"up", "-d", "--no-build", "--pull", "never", "--wait", "--wait-timeout", "30",
                                                "never"},
                                   project);
    EXPECT_EQ(unhealthy.status.code, 1u);
    EXPECT_THAT(unhealthy.err, HasSubstr("container health-never-1 is unhealthy"));
    EXPECT_EQ(compose(dir.path(), {"down"}, project).status.code, 0u);
}

TEST_F(PodmanCompose, PodmanPullsWhereATestAsksForThemReadAsComposeJsonProgress) {
    TempDir dir;
    const std::map<std::string, std::string> pulls = {{"ZEPHLIN_COMPOSE_PULLS", "1"}};
    // The help texts the program's probe reads for the JSON form of a pull.
    const auto pull_help = compose(dir.path(), {"pull", "--help"}, pulls);
    EXPECT_EQ(pull_help.status.code, 0u) << pull_help.err;
    EXPECT_THAT(pull_help.out, HasSubstr("--policy string"));
    EXPECT_THAT(pull_help.out, HasSubstr("\"missing\""));
    EXPECT_THAT(compose(dir.path(), {"--help"}, pulls).out, HasSubstr("Set type of progress output (auto, tty, plain, json, quiet)"));

    // `-f -` reads the compose file from standard input, and JSON serves because YAML accepts it.
    // The file has one service that is itself called `image`, as in
    // {"services":{"image":{"image":"host/name:1"}}}, which is why the records below carry the id
    // "image".
    const auto pull = [&](const std::string& image) {
        return compose(dir.path(), {"--progress", "json", "--project-name", "zephlin-image-pull", "-f", "-", "pull", "--policy", "missing"},
                       pulls, nlohmann::json{{"services", {{"image", {{"image", image}}}}}}.dump());
    };
    // Keeps only the lines that are JSON objects. A plain text line, such as the daemon's closing
    // error, parses to a discarded value and drops out without an exception.
    const auto json_lines = [](const std::string& text) {
        std::vector<nlohmann::json> records;
        for (const auto& line : lines_of(text))
            if (auto record = nlohmann::json::parse(line, nullptr, false); record.is_object()) records.push_back(record);
        return records;
    };
    // An image the engine has is skipped, as the policy says.
    const auto present = pull(test_image_list_entries().front().second);
    EXPECT_EQ(present.status.code, 0u) << present.err;
    // The one record is the whole answer: a "Pulling" line before it would mean that the image was
    // asked for although it is there.
    EXPECT_EQ(json_lines(present.err),
              (std::vector<nlohmann::json>{{{"id", "image"}, {"text", "Skipped - Image is already present locally"}}}));

    // One from an address nothing serves: the service's failure is the image's error line, and
    // the daemon's error ends the output.
    const auto missing = pull("127.0.0.1:1/zephlin-test/nowhere:1");
    EXPECT_EQ(missing.status.code, 1u);
    const auto records = json_lines(missing.err);
    // Fatal, because both records are read by index. The daemon's error is a third line of the
    // output but no JSON, so it is not counted here.
    ASSERT_EQ(records.size(), 2u) << missing.err;
    EXPECT_EQ(records[0], (nlohmann::json{{"id", "image"}, {"text", "Pulling"}}));
    EXPECT_EQ(records[1]["id"], "image");
    EXPECT_EQ(records[1]["text"], "Error");
    // The empty default turns a record without a `status` into a failed expectation instead of an
    // exception.
    EXPECT_THAT(records[1].value("status", ""), HasSubstr("127.0.0.1:1"));
    EXPECT_THAT(lines_of(missing.err).back(), StartsWith("Error response from daemon: "));
}

// What an install needs before `prepare_installation`: a home of its own, the release host
// serving the test release with `image_list`, and the setup window's program.
struct ReleaseInstall {
    // Both addresses are set and the release is served before the app starts, so the app finds a
    // complete release host from its first request on. A test passes its own `image_list` to send
    // some images elsewhere, as the pull test below does.
    explicit ReleaseInstall(const std::string& image_list = test_image_list()) {
        installation::set_code_host_url_for_testing(host.base_url());
        installation::set_code_host_api_url_for_testing(host.base_url());
        const auto repository = installation::maker_release_repository();
        host.serve_latest_release(repository, test_release_tag);
        host.serve_release(repository, test_release_tag, test_release_archive(), image_list);
        app = start_setup_window_app();
    }
    // The addresses are kept outside this object and would outlive it. This body runs before the
    // members are destroyed, so they are cleared while `host` still exists.
    ~ReleaseInstall() {
        installation::set_code_host_url_for_testing(std::nullopt);
        installation::set_code_host_api_url_for_testing(std::nullopt);
    }

    // Calls `prepare_installation` of `root`; the call's id.
    std::uint64_t prepare(const std::filesystem::path& root) const {
        // Only hands the call over and does not wait; pass the id to `answer` for the result. It
        // uses `app` unchecked, so a test asserts `app` first.
        return app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"), "prepare_installation",
                                 nlohmann::json{{"root", root.string()}}.dump());
    }
    // The call's answer, once it came within `limit`.
    std::optional<app::fake::PageAnswer> answer(std::uint64_t call,
                                                std::chrono::milliseconds limit = podman_answer_limit) const {
        const auto window = app->fake_window("main");
        // An empty result means only that no answer came in time. A call that failed still has an
        // answer, with `ok` false and the error in its text.
        if (!window->wait_for_answer(call, limit)) return std::nullopt;
        return window->answer(call);
    }

    // The order of the members counts. The environment values are built from `home`, so it comes
    // first. Destruction runs backwards: the reference to `app` goes first, while the command
    // table, the release host and the environment are still in place.
    TempDir home;
    ScopedEnv home_env{"HOME", (home / "home").string()};
    ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").string()};
    ScopedEnv data_env{"XDG_DATA_HOME", std::nullopt};
    // No delivery thread of telemetry may still be sending when the test's process exits.
    ScopedEnv telemetry_env{"DO_NOT_TRACK", "1"};
    FakeReleaseHost host;
    ScopedCommandTable table{release_update::commands()};
    std::shared_ptr<app::fake::FakeApp> app;
};

TEST_F(PodmanCompose, PodmanTheTestReleasePreparesAnInstallationWithNothingToPull) {
    ReleaseInstall install;
    ASSERT_TRUE(install.app);
    const auto& app = install.app;
    const auto root = install.home / "Zephlin";
    const auto answered = install.answer(install.prepare(root));
    ASSERT_TRUE(answered);
    const auto& answer = *answered;
    ASSERT_TRUE(answer.ok) << answer.json_text << "\n" << ::testing::PrintToString(setup_steps(*app));
    EXPECT_EQ(answer.json_text, "null");

    // Every image is in place already, so nothing is downloaded.
    const auto steps = setup_steps(*app);
    EXPECT_EQ(steps.front(), R("engine", "Checking the software Zephlin needs."));
    EXPECT_EQ(steps[1], D("engine", "podman is answering."));
    EXPECT_EQ(steps.back(), D("installation", "Local software is installed. Continue to sign in."));
    EXPECT_EQ(read_file(root / ".zephlin-engine.json"), R"({"engine":"podman"})");
    EXPECT_EQ(read_file(root / ".zephlin-project.json"), R"({"project":"zephlin-desktop"})");
    EXPECT_EQ(read_file(root / "docker-compose.yml"), test_compose_file());
    const auto prepared = nlohmann::json::parse(read_file(root / ".zephlin-prepared.json"));
    // Starts from all images of the test release and takes out the four that the record is not
    // expected to list. `std::erase` goes by the exact text, so a reference that changes its tag
    // would stay in and fail the comparison below. The list is sorted because a JSON array is
    // compared in order.
    auto wanted = test_image_references();
    std::erase(wanted, std::string("localhost/zephlin-test/agent-harness:latest"));
    for (const char* unused : {"supervisor", "agent-bot", "agent-langgraph"})
        std::erase(wanted, "localhost/zephlin-test/" + std::string(unused) + ":" + std::string(test_release_tag));
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(prepared.at("images"), nlohmann::json(wanted));
    EXPECT_EQ(podman({"ps", "--all", "--quiet"}), "") << "preparing starts nothing";
}

// An install's pull through the engine's service, from a local registry behind a relay: one relay
// falls silent part way into the layer and keeps the connection open, the other crawls but never
// stops. The client copies nothing itself there, yet compose's pull reports the bytes the service
// copies, so the stall limit holds from the first byte count on.
class PodmanServicePull : public PodmanSuite<> {
protected:
    // 1536 KiB, chosen together with the relays' rates below: at 96 KiB a second the slow relay
    // needs about 16 seconds, a little over three times the limit of 5. Changing one of these
    // numbers means checking the others.
    static constexpr std::size_t layer_bytes = 1536 * 1024;
    // Short, but above a busy disk's pause while the service stores the layer (no line then).
    static constexpr std::chrono::seconds stall_limit{5};

    // Replaces the base's set-up and calls `start_world` itself, as the last step. When something
    // fails earlier, the reason goes into `unavailable_` and the world is not started.
    static void SetUpTestSuite() {
        // The registry and its relays first: the engine's service, started next, reads the
        // registries file once.
        auto registry = RegistryWorld::start();
        if (!registry) {
            unavailable_ = {registry.error().missing_program, registry.error().reason};
            return;
        }
        registry_ = std::move(*registry);
        const int port = std::stoi(registry_->registry().substr(10));
        // A few lines of byte counts (one a second) before the hold, which comes a third of the way
        // in, far from the end a layer nearly in is taken to be stored at; and a download three
        // times the limit that never pauses.
        const std::pair<const char*, ThrottleSettings> relays[] = {
            {"silent", {.bytes_per_second = 256 * 1024, .round_trip = std::chrono::milliseconds(0),
                        .hold_after_bytes = 512 * 1024}},
            {"slow", {.bytes_per_second = 96 * 1024, .round_trip = std::chrono::milliseconds(0)}}};
        for (const auto& [name, settings] : relays) {
            auto proxy = ThrottlingProxy::start(port, settings);
            // Pushed straight to the registry and not through the relay, so the relay's rate and
            // hold apply to the pull alone.
            auto pushed = registry_->push_layered_image(std::string("service-") + name, 1, layer_bytes);
            if (!proxy || !pushed) {
                // The first field tells whether a program is missing. The registry has already
                // started by now, so a failure here is of another kind.
                unavailable_ = {false, proxy ? pushed.error() : proxy.error()};
                return;
            }
            registry_->allow_insecure((*proxy)->address());
            // Swaps the registry's address at the front for the relay's and keeps the rest, so the
            // same image is pulled by way of the relay.
            images_[name] = (*proxy)->address() + pushed->substr(registry_->registry().size());
            proxies_[name] = std::move(*proxy);
        }
        start_world();
    }
    static void TearDownTestSuite() {
        // The base goes first, while the relays and the registry still run; then the relays, and
        // last the registry they forward to.
        PodmanSuite::TearDownTestSuite();
        proxies_.clear();
        registry_.reset();
    }

    static inline std::unique_ptr<RegistryWorld> registry_;
    static inline std::map<std::string, std::unique_ptr<ThrottlingProxy>> proxies_;
    static inline std::map<std::string, std::string> images_;
};

TEST_F(PodmanServicePull, PodmanAnInstallsPullThroughTheServiceEndsOnlyWhenTheRegistryFallsSilent) {
    ScopedEnv pulls("ZEPHLIN_COMPOSE_PULLS", "1");
    // The precondition of the whole test: if the client copied the layers itself, the pull would
    // take another path and the limit on the service's bytes would not be tried.
    ASSERT_FALSE(installation::client_downloads_layers(world_->runtime()));
    installation::set_pull_stall_limit_for_testing(stall_limit);
    for (const std::string relay : {"silent", "slow"}) {
        SCOPED_TRACE(relay);
        const bool falls_silent = relay == "silent";
        auto& proxy = *proxies_.at(relay);
        auto entries = test_image_list_entries();
        // Bound by reference, so the assignment changes `entries` itself. Only the server's image
        // is sent to the relay; the others keep their usual references.
        for (auto& [service, reference] : entries)
            if (service == "server") reference = images_.at(relay);
        // Made anew for each relay, so the second run has its own home and does not find the
        // installation of the first.
        ReleaseInstall install(image_list_json(test_release_tag, entries));
        ASSERT_TRUE(install.app);
        const auto started = std::chrono::steady_clock::now();
        const auto call = install.prepare(install.home / "Zephlin");

        std::optional<app::fake::PageAnswer> answer;
        if (falls_silent) {
            const auto holding_by = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            while (!proxy.holding() && std::chrono::steady_clock::now() < holding_by)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_TRUE(proxy.holding()) << "the pull never reached the layer";
            // The clock starts when the test sees the hold, so the figure printed below can be
            // short by about one polling pause of 20 ms.
            const auto held = std::chrono::steady_clock::now();
            // A safety net: without the limit nothing ends the pull until the relay lets go.
            answer = install.answer(call, std::chrono::minutes(2));
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - held);
            EXPECT_TRUE(answer) << "the pull waited for the registry";
            std::printf("[stall] through the service: answered %lld ms after the registry fell silent\n",
                        static_cast<long long>(waited.count()));
            // Comes after the time is taken. If no answer came within two minutes, letting the
            // relay go on gives the pull a way to end, and the wait below can still collect its
            // answer.
            proxy.release();
        }
        // For the slow relay this is the first and only wait.
        if (!answer) answer = install.answer(call);
        ASSERT_TRUE(answer) << "no answer";
        const auto took = std::chrono::steady_clock::now() - started;
        const auto steps = setup_steps(*install.app);

        // The image's row waited for the engine until compose's lines carried the service's bytes.
        bool awaited = false;
        // The highest count seen in any event, not the last one. Rows that still wait for the
        // engine set `awaited` and are left out of it.
        std::uint64_t reported = 0;
        for (const auto& event : install.app->emitted_events()) {
            if (event.event != "setup:progress") continue;
            const auto step = nlohmann::json::parse(event.payload_json);
            if (!step.contains("downloads")) continue;
            for (const auto& image : step["downloads"]["pulling"]) {
                if (image.value("awaitingEngine", false)) awaited = true;
                else reported = std::max(reported, image.value("bytes", std::uint64_t{0}));
            }
        }
        EXPECT_TRUE(awaited) << ::testing::PrintToString(steps);
        EXPECT_GT(reported, 0u) << "compose's lines carried no byte count";

        if (falls_silent) {
            const std::string name = "service-silent";
            // The sentence names the relay's address, because that is the registry as the
            // installation knows it, and the limit set above, so it reads "for 5 seconds".
            const std::string sentence = "The registry " + proxy.address() + " stopped sending " + name + " for " +
                                         std::to_string(stall_limit.count()) +
                                         " seconds, so Zephlin stopped the download. Check your internet connection, "
                                         "proxy or firewall, and try again.";
            ASSERT_FALSE(answer->ok) << ::testing::PrintToString(steps);
            EXPECT_EQ(nlohmann::json::parse(answer->json_text).value("said", ""), sentence) << answer->json_text;
            // The relay stops after 512 KiB of the 1536 KiB layer, so a full count would mean that
            // the progress claimed bytes that never came.
            EXPECT_LT(reported, layer_bytes);
        } else {
            ASSERT_TRUE(answer->ok) << answer->json_text << "\n" << ::testing::PrintToString(steps);
            // The lower bound is 10 seconds, and the layer alone takes about 16 at this rate. A
            // success after less time would not show that a slow but steady download outlasts the
            // limit.
            EXPECT_GT(took, 2 * stall_limit) << "the download was not slow enough to show anything";
            EXPECT_EQ(steps.back(), D("installation", "Local software is installed. Continue to sign in."));
        }
    }
    installation::set_pull_stall_limit_for_testing(std::chrono::seconds(60));
}

}  // namespace
}  // namespace zephlin::testing
