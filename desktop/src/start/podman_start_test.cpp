// The start on this machine's real Podman, through the compose stand-in and the test release.

#include "testing/podman_suite.h"

#include "commands/dispatcher.h"
#include "installation/distribution.h"
#include "installation/release_download.h"
#include "installation/stack_probe.h"
#include "platform/app/fake/fake_app.h"
#include "release_update/release_update_commands.h"
#include "stack/credential_cache.h"
#include "stack/lifecycle.h"
#include "stack/probes.h"
#include "stack/project.h"
#include "start/leftover_data.h"
#include "start/start_checks.h"
#include "start/start_stack.h"
#include "state/root.h"
#include "state/shell.h"
#include "state/start_ticket.h"
#include "testing/command_table.h"
#include "testing/fake_release_host.h"
#include "testing/setup_steps.h"
#include "testing/setup_window_app.h"
#include "testing/temp_home.h"
#include "testing/test_release.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

namespace zephlin::start {
namespace {

using Json = nlohmann::json;
using zephlin::testing::D;
using zephlin::testing::R;
using zephlin::testing::read_file;
using zephlin::testing::ScopedEnv;
using zephlin::testing::setup_steps;
using zephlin::testing::TempDir;

class PodmanStart : public zephlin::testing::PodmanSuite<> {
protected:
    void SetUp() override {
        PodmanSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        installation::set_code_host_url_for_testing(host.base_url());
        installation::set_code_host_api_url_for_testing(host.base_url());
        zephlin::testing::serve_test_release(host);

        app = zephlin::testing::start_setup_window_app();
        ASSERT_TRUE(app);
    }
    void TearDown() override {
        installation::set_code_host_url_for_testing(std::nullopt);
        installation::set_code_host_api_url_for_testing(std::nullopt);
        PodmanSuite::TearDown();
    }

    std::pair<bool, std::string> call(const std::string& name, const Json& args) {
        const auto id = app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"), name, args.dump());
        const auto window = app->fake_window("main");
        if (!window->wait_for_answer(id, zephlin::testing::podman_answer_limit)) return {false, "no answer"};
        const auto answer = *window->answer(id);
        return {answer.ok, answer.json_text};
    }

    // A root prepared from the fake release host, with the back end's key and free ports.
    std::filesystem::path prepared_root(const std::string& folder = "Zephlin") {
        const auto root = home / folder;
        auto prepared = call("prepare_installation", {{"root", root.string()}});
        EXPECT_TRUE(prepared.first) << prepared.second;
        server_port = free_port();
        app_port = free_port();
        std::ofstream(root / ".env", std::ios::app)
            << "INTELLIGENCE_API_KEY=back-end-key\nSERVER_PORT=" << server_port << "\nAPP_PORT=" << app_port << "\n";
        return root;
    }
    Json start_args(const std::filesystem::path& root) const {
        return {{"root", root.string()},
                {"apiUrl", "http://127.0.0.1:9/api"},
                {"gatewayWsUrl", "ws://127.0.0.1:9/ws"},
                {"model", {{"provider", "openai"}, {"login", "api-key"}, {"apiKey", "sk-typed-key"}}}};
    }

    TempDir home;
    ScopedEnv home_env{"HOME", (home / "home").string()};
    ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").string()};
    ScopedEnv data_env{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv telemetry_env{"DO_NOT_TRACK", "1"};
    zephlin::testing::FakeReleaseHost host;
    std::shared_ptr<app::fake::FakeApp> app;
    zephlin::testing::ScopedCommandTable table{[] {
        auto list = release_update::commands();
        for (auto& command : commands()) list.push_back(std::move(command));
        return list;
    }()};
    std::uint16_t server_port = 0;
    std::uint16_t app_port = 0;
};

TEST_F(PodmanStart, PodmanAStartBringsTheStackUpAndRecordsIt) {
    const auto root = prepared_root();
    const auto before = app->emitted_events().size();
    const auto started = call("start_stack", start_args(root));
    ASSERT_TRUE(started.first) << started.second << "\n" << ::testing::PrintToString(setup_steps(*app, before));
    EXPECT_EQ(started.second, "null");

    const auto steps = setup_steps(*app, before);
    const std::vector<zephlin::testing::SeenStep> wanted = {
        D("env", "settings written, credentials stored"),
        R("services", "starting installed containers"),
        D("services", "containers up"),
        R("answering", "Starting Zephlin. This can take a few minutes the first time."),
        D("answering", "Zephlin is ready."),
    };
    EXPECT_EQ(steps, wanted);

    const auto env = read_file(root / ".env");
    for (auto name : stack::managed_secret_names) {
        if (name == "INTELLIGENCE_API_KEY") continue;  // the test put it there, as the back end's tool does
        EXPECT_EQ(env.find(std::string(name) + "="), std::string::npos) << name << " in\n" << env;
    }
    EXPECT_EQ(env.find("sk-typed-key"), std::string::npos);
    EXPECT_TRUE(stack::find_app_url(app_port)) << "the app answers on APP_PORT";
    EXPECT_TRUE(std::filesystem::exists(root / ".zephlin-launched.json"));
    const auto data_folder = app->app_data_dir();
    ASSERT_TRUE(data_folder) << data_folder.error();
    EXPECT_NE(read_file(*data_folder / "last-launched-root.json").find(root.string()), std::string::npos);
    auto network = world_->podman({"network", "ls", "--format", "{{.Name}}"});
    ASSERT_TRUE(network) << network.error();
    EXPECT_NE(network->find("zephlin-desktop_default"), std::string::npos) << *network;

    auto& shell = state::shell_state(*app);
    EXPECT_EQ(shell.held_root.get(), root);
    ASSERT_TRUE(shell.running_stack.get());
    const auto stops = shell.stop_counter.load();

    // A second start raises the Stop counter (ending the first watch) and starts again.
    const auto again = call("start_stack", start_args(root));
    ASSERT_TRUE(again.first) << again.second;
    EXPECT_GT(shell.stop_counter.load(), stops);

    // The per-user folder refuses the last launched root (a folder in its place stands in for a full
    // disk): the stack runs and answers, and the start says it could not remember it, naming the
    // file, instead of sending the user back to Install.
    const auto remembered = *data_folder / "last-launched-root.json";
    std::filesystem::remove(remembered);
    std::filesystem::create_directories(remembered / "child");
    const auto third_from = app->emitted_events().size();
    const auto unremembered = call("start_stack", start_args(root));
    ASSERT_TRUE(unremembered.first) << unremembered.second;
    const auto answer = Json::parse(unremembered.second);
    EXPECT_EQ(answer["notice"]["said"], running_unremembered_sentence) << answer.dump();
    EXPECT_NE(answer["notice"]["detail"].get<std::string>().find(remembered.string() + " is a folder"), std::string::npos)
        << answer.dump();
    const auto third_steps = setup_steps(*app, third_from);
    ASSERT_FALSE(third_steps.empty());
    EXPECT_EQ(third_steps.back(), D("answering", "Zephlin is ready."));
    EXPECT_TRUE(stack::find_app_url(app_port)) << "the app still answers on APP_PORT";
    EXPECT_EQ(shell.held_root.get(), root);
    std::filesystem::remove_all(remembered);
}

TEST_F(PodmanStart, PodmanAFreshRootOffersAnEarlierInstallationsDataAndResetsIt) {
    const auto root = prepared_root();
    const auto runtime = world_->runtime();
    auto project = stack::resolve_compose_project(runtime, root);
    ASSERT_TRUE(project) << commands::describe_problem(project.error());
    const std::string ns = *project == stack::default_project_name ? "zephlin-desktop" : "zephlin";
    // What an earlier installation of the project left: its database and one Bot's workspace.
    const auto database = *project + "_postgres-data";
    const auto workspace = ns + "-workspace-b1";
    ASSERT_TRUE(world_->podman({"volume", "create", "--label", "com.docker.compose.project=" + *project, "--label",
                                "com.docker.compose.volume=postgres-data", database}));
    ASSERT_TRUE(world_->podman({"volume", "create", "--label", "zephlin.supervisor=true", "--label", "zephlin.namespace=" + ns,
                                "--label", "zephlin.bot-id=b1", workspace}));

    const auto started = call("start_stack", start_args(root));
    ASSERT_FALSE(started.first);
    SCOPED_TRACE(started.second);
    const auto offer = Json::parse(started.second);
    EXPECT_EQ(offer.value("said", ""), earlier_database_and_more_sentence);
    EXPECT_EQ(offer.value("database_reset", ""), database);
    std::vector<std::string> offered = offer.value("leftover_reset", std::vector<std::string>{});
    std::vector<std::string> expected = {database, workspace};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(offered, expected);

    // Confirmed in another order than offered.
    const auto reset = call("reset_leftover_database", {{"root", root.string()},
                                                        {"volumes", {expected.back(), expected.front()}},
                                                        {"containers", Json::array()},
                                                        {"confirmed", true}});
    ASSERT_TRUE(reset.first) << reset.second;
    auto volumes = world_->podman({"volume", "ls", "--format", "{{.Name}}"});
    ASSERT_TRUE(volumes) << volumes.error();
    EXPECT_EQ(volumes->find(database), std::string::npos) << *volumes;
    EXPECT_EQ(volumes->find(workspace), std::string::npos) << *volumes;
}

TEST_F(PodmanStart, PodmanStopDuringTheReadinessWaitEndsTheStartAsCancelled) {
    const auto root = prepared_root();
    std::ofstream(root / ".env", std::ios::app) << "ZEPHLIN_TEST_SERVER=server-unready\n";
    const auto before = app->emitted_events().size();
    const auto id = app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"), "start_stack",
                                      start_args(root).dump());
    const auto waiting = R("answering", "Starting Zephlin. This can take a few minutes the first time.");
    const auto deadline = std::chrono::steady_clock::now() + zephlin::testing::podman_answer_limit;
    auto is_waiting = [&] {
        const auto steps = setup_steps(*app, before);
        return std::find(steps.begin(), steps.end(), waiting) != steps.end();
    };
    while (!is_waiting() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(is_waiting()) << ::testing::PrintToString(setup_steps(*app, before));

    // What Stop does first: it moves the start generation on.
    auto& shell = state::shell_state(*app);
    shell.start_generation.fetch_add(1);
    const auto window = app->fake_window("main");
    ASSERT_TRUE(window->wait_for_answer(id, std::chrono::seconds(30)));
    const auto answer = *window->answer(id);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(Json::parse(answer.json_text).value("said", ""), state::cancelled_by_stop_sentence);
    const auto steps = setup_steps(*app, before);
    EXPECT_EQ(steps.back(), waiting) << "no answering failure is reported";
    EXPECT_TRUE(shell.running_stack.get()) << "what compose started stays recorded for Stop";
    EXPECT_FALSE(shell.starting.load());
}

// Services that stop right after coming up end the start, one step line each with the last line of
// the service's log as compose prints it (with its prefix); `migrate` ends in every start and never
// counts.
TEST_F(PodmanStart, PodmanStoppedServicesAreReportedWithTheirLastLogLine) {
    struct Case {
        const char* name;
        const char* env;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"worker exited with an empty log", "ZEPHLIN_TEST_WORKER=exit\n", {"worker stopped: no reason in its log"}},
        {"two exited",
         "ZEPHLIN_TEST_WORKER=exit\nZEPHLIN_TEST_AGENT_COMPUTER=fail\n",
         {"agent-computer stopped: agent-computer-1  | failed on purpose", "worker stopped: no reason in its log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto root = prepared_root();
        std::ofstream(root / ".env", std::ios::app) << c.env;
        const auto before = app->emitted_events().size();
        const auto started = call("start_stack", start_args(root));
        ASSERT_FALSE(started.first) << started.second;
        const auto answer = Json::parse(started.second);
        EXPECT_EQ(answer.value("said", ""), services_stopped_sentence) << started.second;

        std::vector<std::string> failed;
        for (const auto& step : setup_steps(*app, before))
            if (step.step == "services" && !step.running && !step.ok) failed.push_back(step.detail);
        std::sort(failed.begin(), failed.end());
        EXPECT_EQ(failed, c.lines);

        // The exited migrate container is there and is not reported.
        auto migrate = world_->podman({"ps", "-a", "--filter", "label=com.docker.compose.service=migrate", "--format",
                                       "{{.State}}"});
        ASSERT_TRUE(migrate) << migrate.error();
        EXPECT_NE(migrate->find("xited"), std::string::npos) << *migrate;
        // What a Stop would leave: nothing running, nothing recorded.
        world_->clear();
        state::shell_state(*app).running_stack.set(std::nullopt);
        std::filesystem::remove_all(root);
    }
}

// A server that never becomes healthy: once the wait runs out, the start fails with the server's
// log, in which the host token and every secret show as their names.
TEST_F(PodmanStart, PodmanAReadinessFailureShowsTheServerLogWithSecretsMasked) {
    installation::set_health_wait_limit_for_testing(std::chrono::seconds(3));
    struct Restore {
        ~Restore() { installation::set_health_wait_limit_for_testing(std::nullopt); }
    } restore;
    const auto root = prepared_root();
    std::ofstream(root / ".env", std::ios::app)
        << "ZEPHLIN_TEST_SERVER=server-unready\n"
           "ZEPHLIN_TEST_SERVER_PRINT=ZEPHLIN_DESKTOP_HOST_TOKEN OPENAI_API_KEY WORKER_SHARED_SECRET\n";
    const auto before = app->emitted_events().size();
    const auto started = call("start_stack", start_args(root));
    ASSERT_FALSE(started.first) << started.second;
    const auto answer = Json::parse(started.second);
    EXPECT_EQ(answer.value("said", ""), stack::start_failure_sentence);
    const auto detail = answer.value("detail", "");
    EXPECT_EQ(detail.rfind("the API is not answering on port " + std::to_string(server_port), 0), 0) << detail;
    EXPECT_NE(detail.find("Last from the server container (up to 40 lines):"), std::string::npos) << detail;
    for (const char* name : {"ZEPHLIN_DESKTOP_HOST_TOKEN", "OPENAI_API_KEY", "WORKER_SHARED_SECRET"})
        EXPECT_NE(detail.find(std::string(name) + "=<" + name + ">"), std::string::npos) << name << " in\n" << detail;
    EXPECT_EQ(detail.find("sk-typed-key"), std::string::npos) << detail;
    // The engine's banner about its compose provider is no line of the server's log.
    EXPECT_EQ(detail.find("Executing external compose provider"), std::string::npos) << detail;

    const auto steps = setup_steps(*app, before);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), D("answering", std::string(stack::start_failure_sentence), false));
}

TEST_F(PodmanStart, PodmanASecondRootNeverTakesTheDatabaseOfAStoppedOne) {
    const auto first = prepared_root("Zephlin");
    const auto started = call("start_stack", start_args(first));
    ASSERT_TRUE(started.first) << started.second;
    EXPECT_EQ(stack::read_saved_project_name(first), "zephlin-desktop");
    auto& shell = state::shell_state(*app);
    const auto running = shell.running_stack.get();
    ASSERT_TRUE(running);

    // The first root is stopped: its containers go, its database volume stays.
    ASSERT_TRUE(stack::compose_down(running->runtime, first));
    shell.running_stack.set(std::nullopt);
    shell.held_root.set(std::nullopt);
    const auto inspect_first = [&] {
        return world_->podman({"volume", "inspect", "--format", "{{.Name}} {{.CreatedAt}} {{.Mountpoint}}",
                               "zephlin-desktop_postgres-data"});
    };
    const auto before = inspect_first();
    ASSERT_TRUE(before) << before.error();
    auto left = world_->podman({"ps", "--all", "--quiet", "--filter", "label=com.docker.compose.project=zephlin-desktop"});
    ASSERT_TRUE(left) << left.error();
    EXPECT_EQ(*left, "");

    const auto second = prepared_root("Second");
    const auto again = call("start_stack", start_args(second));
    ASSERT_TRUE(again.first) << again.second;
    const auto project = stack::read_saved_project_name(second);
    ASSERT_TRUE(project);
    EXPECT_NE(*project, "zephlin-desktop");
    EXPECT_EQ(*project, "second");

    // Its database is a volume of its own, and the first root's is as it was.
    auto volumes = world_->podman({"volume", "ls", "--format", "{{.Name}}"});
    ASSERT_TRUE(volumes) << volumes.error();
    EXPECT_NE(volumes->find(*project + "_postgres-data"), std::string::npos) << *volumes;
    const auto after = inspect_first();
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, *before);
    auto first_users = world_->podman({"ps", "--all", "--quiet", "--filter", "volume=zephlin-desktop_postgres-data"});
    ASSERT_TRUE(first_users) << first_users.error();
    EXPECT_EQ(*first_users, "") << "nothing of the second root mounts the first root's database";
}

// Root A ran under the default project and was stopped with its database kept; root C was
// launched after it. A new root D must still see A's claim: it gets a project of its own and its
// start finds nothing of A's to offer for deletion.
TEST_F(PodmanStart, PodmanEveryStoppedRootKeepsItsDataWhicheverWasLaunchedLast) {
    auto& shell = state::shell_state(*app);
    const auto runtime = world_->runtime();
    auto start_and_stop = [&](const std::filesystem::path& root) {
        const auto started = call("start_stack", start_args(root));
        ASSERT_TRUE(started.first) << started.second;
        const auto running = shell.running_stack.get();
        ASSERT_TRUE(running);
        ASSERT_TRUE(stack::compose_down(running->runtime, root));
        shell.running_stack.set(std::nullopt);
        shell.held_root.set(std::nullopt);
    };
    const auto a = prepared_root("a/Zephlin");
    start_and_stop(a);
    ASSERT_EQ(stack::read_saved_project_name(a), "zephlin-desktop");
    const auto inspect_a = [&] {
        return world_->podman({"volume", "inspect", "--format", "{{.Name}} {{.CreatedAt}} {{.Mountpoint}}",
                               "zephlin-desktop_postgres-data"});
    };
    const auto before = inspect_a();
    ASSERT_TRUE(before) << before.error();

    const auto c = prepared_root("c/Other");
    start_and_stop(c);
    ASSERT_EQ(stack::read_saved_project_name(c), "other");
    // Its Bots have a namespace of their own, not the one every project of its own used to share.
    EXPECT_EQ(stack::resolve_computer_namespace(runtime, c).value_or(std::nullopt), "other");

    const auto d = prepared_root("d/Zephlin");
    const auto started = call("start_stack", start_args(d));
    ASSERT_TRUE(started.first) << started.second;
    const auto project = stack::read_saved_project_name(d);
    ASSERT_TRUE(project);
    EXPECT_NE(*project, "zephlin-desktop");
    EXPECT_NE(*project, "other");
    EXPECT_FALSE(shell.pending_leftover_reset.get()) << "nothing was offered for deletion";

    const auto after = inspect_a();
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, *before);
    auto users = world_->podman({"ps", "--all", "--quiet", "--filter", "volume=zephlin-desktop_postgres-data"});
    ASSERT_TRUE(users) << users.error();
    EXPECT_EQ(*users, "") << "nothing of D mounts A's database";
}

// Installations made by a build from before the list of known roots: each row makes its roots as
// that build left them, removes the list, then starts new roots. A new root takes no project of a
// root that still exists, its start offers nothing of it and that root's data stays; the data of
// a root whose folder was deleted is offered. A row is a test of its own: each makes several
// starts, and together they ran past a quarter of an hour beside both trees' suites.
class PodmanOldRoots : public PodmanStart, public ::testing::WithParamInterface<std::size_t> {};

const std::vector<std::string> old_root_rows = {"default_root", "left_containers", "last_launched", "deleted_folder"};

TEST_P(PodmanOldRoots, PodmanRootsFromBeforeTheKnownRootsListKeepTheirData) {
    auto& shell = state::shell_state(*app);
    const auto data_folder = app->app_data_dir();
    ASSERT_TRUE(data_folder) << data_folder.error();
    const auto default_root = state::default_root_folder();
    ASSERT_EQ(default_root, home / "home" / "Zephlin");
    const std::string image = zephlin::testing::test_image_references().front();

    auto forget_stack = [&] {
        shell.running_stack.set(std::nullopt);
        shell.held_root.set(std::nullopt);
        shell.pending_leftover_reset.set(std::nullopt);
    };
    // Started, then stopped as Stop does (its containers removed) or as a crash leaves it.
    auto run_and_stop = [&](const std::filesystem::path& root, bool down = true) {
        const auto started = call("start_stack", start_args(root));
        ASSERT_TRUE(started.first) << root << ": " << started.second;
        const auto running = shell.running_stack.get();
        ASSERT_TRUE(running);
        if (down) {
            ASSERT_TRUE(stack::compose_down(running->runtime, root));
        } else {
            const auto project = stack::read_saved_project_name(root).value_or("");
            auto ids = world_->podman({"ps", "--quiet", "--filter", "label=com.docker.compose.project=" + project});
            ASSERT_TRUE(ids) << ids.error();
            std::vector<std::string> stop = {"stop", "--time", "1"};
            for (auto& id : stack::collect_words(*ids)) stop.push_back(id);
            ASSERT_TRUE(world_->podman(stop));
        }
        forget_stack();
    };
    // A row in the database: a file in its data volume, written and read by a container of its own.
    auto in_volume = [&](const std::string& volume, const std::string& script) {
        return world_->podman({"run", "--rm", "--entrypoint", "/bin/sh", "-v", volume + ":/data", image, "-c", script});
    };
    auto volume_of = [](const std::filesystem::path& root) { return *stack::read_saved_project_name(root) + "_postgres-data"; };
    auto row_of = [&](const std::filesystem::path& root) {
        auto row = in_volume(volume_of(root), "cat /data/row");
        return row ? *row : row.error();
    };

    struct Case {
        const char* name;
        // Makes the earlier build's roots and gives the one whose data is at stake.
        std::function<std::filesystem::path()> make;
        // Started one after another once the list is gone; a folder of its own in each row, since
        // a root's stored secrets outlive its folder.
        std::vector<std::string> new_roots;
        bool deleted = false;                // the root's folder is removed before they start
    };
    const std::vector<Case> cases = {
        {"the default root folder, stopped, not launched last",
         [&] {
             const auto old = prepared_root("home/Zephlin");
             run_and_stop(old);
             run_and_stop(prepared_root("l/Work"));
             return old;
         },
         {"n/Fresh"}},
        {"a root in another folder whose containers are left, not launched last",
         [&] {
             const auto last = prepared_root("l/Work");
             run_and_stop(last);
             const auto old = prepared_root("p/Zephlin");
             run_and_stop(old, false);
             run_and_stop(last);
             return old;
         },
         {"n/Zephlin"}},
        {"the last launched root", [&] {
             const auto old = prepared_root("a/Zephlin");
             run_and_stop(old);
             return old;
         },
         {"n/Fresh", "m/Later"}},
        {"a root whose folder was deleted", [&] {
             const auto old = prepared_root("a/Zephlin");
             run_and_stop(old);
             return old;
         },
         {"d/Fresh"}, true},
    };
    ASSERT_EQ(cases.size(), old_root_rows.size());
    {
        const auto& c = cases.at(GetParam());
        SCOPED_TRACE(c.name);
        const auto old = c.make();
        if (HasFatalFailure()) return;
        const auto project = *stack::read_saved_project_name(old);
        const auto volume = volume_of(old);
        ASSERT_TRUE(in_volume(volume, "echo kept > /data/row"));
        // What the earlier build left: no list of known roots.
        std::filesystem::remove(*data_folder / "known-roots.json");
        if (c.deleted) std::filesystem::remove_all(old);

        for (const auto& folder : c.new_roots) {
            SCOPED_TRACE(folder);
            const auto root = prepared_root(folder);
            const auto started = call("start_stack", start_args(root));
            if (c.deleted) {
                // Nothing tells it from an installation the user removed: its data is offered.
                ASSERT_FALSE(started.first) << started.second << " under "
                                            << stack::read_saved_project_name(root).value_or("no project") << ", known: "
                                            << read_file(*data_folder / "known-roots.json");
                const auto offer = Json::parse(started.second);
                EXPECT_EQ(offer.value("database_reset", ""), volume) << started.second;
                EXPECT_EQ(stack::read_saved_project_name(root), project);
                continue;
            }
            ASSERT_TRUE(started.first) << started.second;
            EXPECT_NE(stack::read_saved_project_name(root), project);
            EXPECT_FALSE(shell.pending_leftover_reset.get()) << "nothing was offered for deletion";
            EXPECT_EQ(row_of(old), "kept\n");
            auto users = world_->podman({"ps", "--all", "--quiet", "--filter", "volume=" + volume, "--filter",
                                         "label=com.docker.compose.project=" + *stack::read_saved_project_name(root)});
            ASSERT_TRUE(users) << users.error();
            EXPECT_EQ(*users, "") << "nothing of the new root mounts the earlier root's database";
            const auto running = shell.running_stack.get();
            ASSERT_TRUE(running);
            ASSERT_TRUE(stack::compose_down(running->runtime, root));
            forget_stack();
            // The earlier root is known from now on, whichever root starts next.
            EXPECT_NE(read_file(*data_folder / "known-roots.json").find(std::filesystem::canonical(old).string()),
                      std::string::npos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PodmanOldRoots, ::testing::Range<std::size_t>(0, old_root_rows.size()),
                         [](const auto& info) { return old_root_rows.at(info.param); });

}  // namespace
}  // namespace zephlin::start
