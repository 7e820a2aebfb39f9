// Stop, restart, show and quit on this machine's real Podman, through the compose stand-in and the
// test release, with the program's whole command table.

#include "testing/podman_suite.h"

#include "engine/command.h"
#include "installation/distribution.h"
#include "installation/release_download.h"
#include "intelligence/back_end_tool.h"
#include "shell/general_commands.h"
#include "shell/quit.h"
#include "shell/shell_test_support.h"
#include "shell/shutdown_notices.h"
#include "shell/stop.h"
#include "shell/tray.h"
#include "shell/update_stop.h"
#include "stack/known_roots.h"
#include "stack/ports.h"
#include "stack/project.h"
#include "state/shell.h"
#include "state/start_ticket.h"
#include "testing/fake_release_host.h"
#include "testing/temp_home.h"
#include "testing/test_release.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace zephlin::shell {
namespace {

using Json = nlohmann::json;
using zephlin::testing::read_file;
using zephlin::testing::ScopedEnv;
using zephlin::testing::TempDir;

template <class Done>
bool wait_until(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class PodmanStop : public zephlin::testing::PodmanSuite<> {
protected:
    void SetUp() override {
        PodmanSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        installation::set_code_host_url_for_testing(host.base_url());
        installation::set_code_host_api_url_for_testing(host.base_url());
        zephlin::testing::serve_test_release(host);
        fx.emplace();
    }
    void TearDown() override {
        installation::set_code_host_url_for_testing(std::nullopt);
        installation::set_code_host_api_url_for_testing(std::nullopt);
        intelligence::reset_local_eval_state_for_testing();
        PodmanSuite::TearDown();
    }

    std::pair<bool, std::string> call(const std::string& name, const Json& args = Json::object(),
                                      std::string_view origin = app::embedded_origin,
                                      const std::string& page = app::embedded_url("index.html")) {
        const auto id = fx->app->deliver_call("main", origin, page, name, args.dump());
        if (!fx->window()->wait_for_answer(id, zephlin::testing::podman_answer_limit)) return {false, "no answer"};
        const auto answer = *fx->window()->answer(id);
        return {answer.ok, answer.json_text};
    }

    // The default root, prepared from the fake release host.
    std::filesystem::path prepared_root() {
        const auto root = fx->root();
        auto prepared = call("prepare_installation", {{"root", root.string()}});
        EXPECT_TRUE(prepared.first) << prepared.second;
        server_port = free_port();
        app_port = free_port();
        std::ofstream(root / ".env", std::ios::app)
            << "INTELLIGENCE_API_KEY=back-end-key\nSERVER_PORT=" << server_port << "\nAPP_PORT=" << app_port << "\n";
        return root;
    }
    static Json start_args(const std::filesystem::path& root) {
        return {{"root", root.string()},
                {"apiUrl", "http://127.0.0.1:9/api"},
                {"gatewayWsUrl", "ws://127.0.0.1:9/ws"},
                {"model", {{"provider", "openai"}, {"login", "api-key"}, {"apiKey", "sk-k"}}}};
    }
    // The default root, prepared and started.
    std::filesystem::path started_root() {
        const auto root = prepared_root();
        auto started = call("start_stack", start_args(root));
        EXPECT_TRUE(started.first) << started.second;
        return root;
    }

    std::vector<std::string> containers() const {
        auto names = world_->podman({"ps", "-a", "--format", "{{.Names}}"});
        EXPECT_TRUE(names) << names.error();
        std::vector<std::string> list;
        std::istringstream lines(names.value_or(""));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) list.push_back(line);
        return list;
    }
    std::string started_at(const std::string& service) const {
        for (const auto& name : containers()) {
            if (name.find(service) == std::string::npos) continue;
            auto at = world_->podman({"inspect", "--format", "{{.State.StartedAt}}", name});
            return at.value_or("");
        }
        return "";
    }

    // A `podman` first on PATH that holds `compose ... down` until `release` exists (or fails it),
    // and hands everything else to the world's own.
    void wrap_compose_down(bool fail) {
        const auto script = wrapper.path() / "podman";
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = down ]; then\n    touch '"
                              << (wrapper.path() / "entered").string() << "'\n"
                              << (fail ? "    echo 'down refused for the test' >&2\n    exit 1\n"
                                       : "    while [ ! -e '" + (wrapper.path() / "release").string() +
                                             "' ]; do sleep 0.05; done\n")
                              << "  fi\ndone\nexec '" << (world_->folder() / "bin" / "podman").string() << "' \"$@\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        path_env.emplace("PATH", wrapper.path().string() + ":" + (world_->folder() / "bin").string() + ":" +
                                     zephlin::testing::compose_world_system_path);
    }

    zephlin::testing::FakeReleaseHost host;
    std::optional<testing::ShellApp> fx;
    TempDir wrapper;
    std::optional<ScopedEnv> path_env;
    std::uint16_t server_port = 0;
    std::uint16_t app_port = 0;
};

TEST_F(PodmanStop, PodmanStopTakesTheStackDownAndASecondStopSucceeds) {
    const auto root = started_root();
    ASSERT_FALSE(containers().empty());
    state::Shell& shell = fx->shell();
    const auto generation = shell.start_generation.load();
    const auto stops = shell.stop_counter.load();

    // A real restart of the two application services only.
    const auto server_before = started_at("server");
    const auto worker_before = started_at("worker");
    ASSERT_FALSE(server_before.empty());
    auto restarted = call("restart_zephlin");
    EXPECT_TRUE(restarted.first) << restarted.second;
    EXPECT_NE(started_at("server"), server_before);
    EXPECT_NE(started_at("worker"), worker_before);

    // Show: `main` goes to the app, whose page may call the desktop plug-in once it has loaded.
    const auto app_origin = "http://127.0.0.1:" + std::to_string(app_port);
    auto appearance = [&] {
        return call("plugin:zephlin-desktop|appearance", {{"dark", true}}, app_origin, app_origin + "/");
    };
    EXPECT_FALSE(appearance().first);
    // The restarted server takes a moment to answer again.
    ASSERT_TRUE(wait_until([&] { return call("already_running", {{"root", root.string()}}).second == "true"; }));
    // A shown app's answer goes to the setup page the window leaves, so the navigation is what shows.
    const auto show = fx->app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"),
                                            "show_zephlin", "{}");
    ASSERT_TRUE(wait_until([&] {
        const auto navigations = fx->window()->navigations();
        return fx->window()->answer(show) || (!navigations.empty() && navigations.back().rfind(app_origin, 0) == 0);
    })) << ::testing::PrintToString(fx->window()->navigations());
    ASSERT_FALSE(fx->window()->answer(show)) << fx->window()->answer(show)->json_text;
    fx->load_in_main(fx->window()->navigations().back());
    EXPECT_TRUE(appearance().first) << appearance().second;
    EXPECT_EQ(call("already_running", {{"root", root.string()}}).second, "true");

    // The same stack shown by a program without its window: everything before the navigation
    // still happens.
    {
        auto bare = app::fake::FakeApp::create({});
        ASSERT_TRUE(state::register_shell(*bare));
        ASSERT_EQ(bare->run(nullptr, nullptr), 0);
        state::Shell& other = state::shell_state(*bare);
        other.running_stack.set(fx->shell().running_stack.get());
        auto ports = stack::read_ports(root);
        ASSERT_TRUE(ports);
        auto no_window = show_owned_app(*bare, *ports);
        ASSERT_FALSE(no_window);
        EXPECT_EQ(no_window.error(), commands::make_problem("the Zephlin window is not there to show it in"));
        // The running stack was recorded already, so resuming leaves it and the held root alone.
        EXPECT_FALSE(other.held_root.get());
        EXPECT_EQ(other.allowed_app_origins.get(), std::vector<std::string>{app_origin});
        // Its loop never ran: what it queued for the main thread goes with it.
        bare->stop_main_thread();
    }

    auto stopped = call("stop_stack", {{"root", root.string()}});
    EXPECT_TRUE(stopped.first) << stopped.second;
    EXPECT_EQ(stopped.second, "null");
    EXPECT_TRUE(containers().empty()) << ::testing::PrintToString(containers());
    EXPECT_EQ(shell.start_generation.load(), generation + 1);
    EXPECT_EQ(shell.stop_counter.load(), stops + 1);
    EXPECT_TRUE(shell.stopped_during_update.load());
    EXPECT_TRUE(shell.stopped_since_launch.load());
    EXPECT_FALSE(shell.running_stack.get());
    EXPECT_FALSE(shell.held_root.get());
    EXPECT_EQ(shell.last_stopped_root.get(), root);
    EXPECT_EQ(call("already_running", {{"root", root.string()}}).second, "false");
    auto restart_stopped = call("restart_zephlin");
    EXPECT_EQ(restart_stopped.second, R"("Zephlin is not running.")");

    // This run took that project down last: nothing is left to refuse.
    stopped = call("stop_stack", {{"root", root.string()}});
    EXPECT_TRUE(stopped.first) << stopped.second;

    // A root with a compose file this run neither started nor stopped (the selected root would be
    // the one in use otherwise).
    shell.selected_root.set(std::nullopt);
    TempDir other;
    std::filesystem::copy_file(root / "docker-compose.yml", other.path() / "docker-compose.yml");
    stopped = call("stop_stack", {{"root", other.path().string()}});
    EXPECT_FALSE(stopped.first);
    EXPECT_EQ(stopped.second,
              Json("Compose down failed: Zephlin has no runtime ownership for this installation. Stop its containers "
                   "using the original engine and context before starting Zephlin again.")
                  .dump());
}

// An update before the installation's first start: its `.env` names no images yet, and the stop
// that begins the update reads the compose file with the release's image list instead.
TEST_F(PodmanStop, PodmanTheUpdatesStopOfARootNoStartHasWrittenSucceeds) {
    const auto root = prepared_root();
    ASSERT_EQ(read_file(root / ".env").find("SERVER_IMAGE"), std::string::npos) << "the root was already written";
    state::shell_state(*fx->app).running_stack.set(state::HeldStack{.root = root, .runtime = world_->runtime()});
    auto stopped = stop_stack_for_update(*fx->app, root);
    EXPECT_TRUE(stopped) << stopped.error();
    EXPECT_TRUE(containers().empty());
}

TEST_F(PodmanStop, PodmanTheStatusViewsStopTakesTheStackDown) {
    started_root();
    ASSERT_FALSE(containers().empty());
    const auto stops = fx->shell().stop_counter.load();
    auto answer = call("stop_zephlin_from_status");
    EXPECT_EQ(answer.second, "null");
    const std::string done = R"({"step":"stopped","ok":true,"detail":"Zephlin has been stopped","running":false})";
    ASSERT_TRUE(wait_until([&] {
        for (const auto& event : fx->app->emitted_events())
            if (event.event == "setup:progress" && event.payload_json == done) return true;
        return false;
    }));
    EXPECT_TRUE(containers().empty());
    EXPECT_EQ(fx->shell().stop_counter.load(), stops + 1);
    EXPECT_TRUE(fx->shell().stopped_during_update.load());
    EXPECT_TRUE(fx->shell().stopped_since_launch.load());
    EXPECT_FALSE(fx->shell().kept_failure.get());
    ASSERT_TRUE(wait_until([&] { return fx->window()->navigations().back() == "zephlin://localhost/"; }));
}

TEST_F(PodmanStop, PodmanStatusAndTrayAnswerWhileComposeDownIsHeld) {
    const auto root = started_root();
    wrap_compose_down(false);
    const auto id = fx->app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"), "stop_stack",
                                          Json{{"root", root.string()}}.dump());
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(wrapper.path() / "entered"); }));

    const auto asked = std::chrono::steady_clock::now();
    auto status = call("desktop_status", {{"memory", false}});
    EXPECT_TRUE(status.first) << status.second;
    EXPECT_TRUE(build_tray(*fx->app).has_value());
    // The down is held until the test lets it go: any limit short of that shows neither waits on it.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(120));
    EXPECT_FALSE(fx->window()->answer(id)) << "the stop is still held";

    std::ofstream(wrapper.path() / "release") << "";
    ASSERT_TRUE(fx->window()->wait_for_answer(id, zephlin::testing::podman_answer_limit));
    EXPECT_EQ(fx->window()->answer(id)->json_text, "null");
    EXPECT_TRUE(containers().empty());
}

TEST_F(PodmanStop, PodmanAQuitWhoseComposeDownFailsLeavesTheContainersNotice) {
    const auto root = started_root();
    wrap_compose_down(true);
    fx->app->request_exit(0);
    ASSERT_TRUE(wait_until([&] { return fx->app->exit_code().has_value(); }, std::chrono::seconds(180)));
    EXPECT_EQ(*fx->app->exit_code(), 0);
    EXPECT_EQ(read_file(root / quit_cleanup_notice_name), R"({"version":1,"failures":["containers"]})");
    path_env.reset();
    // What the next start's setup window reads, once.
    fx->shell().running_stack.set(std::nullopt);
    auto last = call("last_failure");
    EXPECT_TRUE(last.first);
    EXPECT_EQ(last.second, commands::write_problem(commands::make_problem_with_detail(
                               "Zephlin had trouble shutting down last time.",
                               "Zephlin could not confirm all containers stopped.")));
    EXPECT_EQ(call("last_failure").second, "null");
}

TEST_F(PodmanStop, PodmanAQuitTakesTheHeldStackDown) {
    started_root();
    ASSERT_FALSE(containers().empty());
    fx->app->request_exit(0);
    ASSERT_TRUE(wait_until([&] { return fx->app->exit_code().has_value(); }, std::chrono::seconds(180)));
    EXPECT_EQ(*fx->app->exit_code(), 0);
    EXPECT_TRUE(containers().empty());
    EXPECT_FALSE(std::filesystem::exists(fx->root() / quit_cleanup_notice_name));
}

// A real SIGTERM to this process (what a session's logout sends), taken through the self-pipe the
// program's loop watches: the held stack comes down and the exit goes through with 0, as Quit's.
TEST_F(PodmanStop, PodmanATerminationSignalTakesTheHeldStackDown) {
    started_root();
    ASSERT_FALSE(containers().empty());
    const auto stops = fx->shell().stop_counter.load();
    ASSERT_TRUE(fx->app->catch_exit_signals());
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(fx->app->pump_exit_signals(std::chrono::seconds(10)), 1u);
    ASSERT_TRUE(wait_until([&] { return fx->app->exit_code().has_value(); }, std::chrono::seconds(180)));
    EXPECT_EQ(*fx->app->exit_code(), 0);
    EXPECT_TRUE(containers().empty()) << ::testing::PrintToString(containers());
    EXPECT_EQ(fx->shell().stop_counter.load(), stops + 1);
    EXPECT_FALSE(fx->shell().running_stack.get());
    EXPECT_FALSE(std::filesystem::exists(fx->root() / quit_cleanup_notice_name));
}

// More signals while compose down runs are prevented and start no second clean-up: the one
// clean-up finishes and takes the stack down.
TEST_F(PodmanStop, PodmanASignalDuringTheCleanUpStartsNothingNew) {
    started_root();
    wrap_compose_down(false);
    const auto stops = fx->shell().stop_counter.load();
    ASSERT_TRUE(fx->app->catch_exit_signals());
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(fx->app->pump_exit_signals(std::chrono::seconds(10)), 1u);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(wrapper.path() / "entered"); }));
    for (const int signal : {SIGTERM, SIGINT}) {
        ASSERT_EQ(::kill(::getpid(), signal), 0);
        ASSERT_EQ(fx->app->pump_exit_signals(std::chrono::seconds(10)), 1u);
    }
    const auto requests = fx->app->exit_requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) EXPECT_TRUE(request.prevented);
    EXPECT_EQ(fx->shell().quit->state.get().state, 1u);
    EXPECT_EQ(fx->shell().stop_counter.load(), stops + 1);

    std::ofstream(wrapper.path() / "release") << "";
    ASSERT_TRUE(wait_until([&] { return fx->app->exit_code().has_value(); }, std::chrono::seconds(180)));
    EXPECT_EQ(*fx->app->exit_code(), 0);
    EXPECT_EQ(fx->app->exit_requests().size(), 4u);
    EXPECT_EQ(fx->shell().stop_counter.load(), stops + 1);
    path_env.reset();
    EXPECT_TRUE(containers().empty()) << ::testing::PrintToString(containers());
    EXPECT_FALSE(std::filesystem::exists(fx->root() / quit_cleanup_notice_name));
}

// A SIGTERM whose compose down fails still exits 0 and leaves the containers notice, which the
// next start's setup window reads once.
TEST_F(PodmanStop, PodmanATerminationSignalWhoseComposeDownFailsLeavesTheContainersNotice) {
    const auto root = started_root();
    wrap_compose_down(true);
    ASSERT_TRUE(fx->app->catch_exit_signals());
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(fx->app->pump_exit_signals(std::chrono::seconds(10)), 1u);
    ASSERT_TRUE(wait_until([&] { return fx->app->exit_code().has_value(); }, std::chrono::seconds(180)));
    EXPECT_EQ(*fx->app->exit_code(), 0);
    EXPECT_EQ(read_file(root / quit_cleanup_notice_name), R"({"version":1,"failures":["containers"]})");
    path_env.reset();
    EXPECT_FALSE(containers().empty()) << "the failed down left them";
    fx->shell().running_stack.set(std::nullopt);
    EXPECT_EQ(call("last_failure").second, commands::write_problem(commands::make_problem_with_detail(
                                              "Zephlin had trouble shutting down last time.",
                                              "Zephlin could not confirm all containers stopped.")));
    EXPECT_EQ(call("last_failure").second, "null");
}

// The engine freezes (SIGSTOP to its service) just as compose up begins, so compose and the engine
// both fall silent. Without a Stop the start ends at the silence limit with the engine sentence;
// a Stop ends compose up at once, and its own compose commands meet the same limit, so it answers
// while the engine is still frozen. Either answer must come in a minute; then the engine goes on.
struct FrozenEngineCase {
    const char* name;
    bool stop = false;
};

// The engine's limits put back after a test that shortened them.
class PodmanFrozen : public PodmanStop {
protected:
    void TearDown() override {
        if (fx) fx->app->observe_emits({});
        engine::set_compose_silence_limit_for_testing(std::chrono::minutes(5));
        engine::set_probe_time_limit_for_testing(std::chrono::seconds(20));
        PodmanStop::TearDown();
    }
};

class PodmanFrozenEngine : public PodmanFrozen, public ::testing::WithParamInterface<FrozenEngineCase> {};

TEST_P(PodmanFrozenEngine, PodmanAnEngineFrozenAtServicesEndsTheStartAndStopAnswers) {
    const auto& c = GetParam();
    const auto root = prepared_root();
    std::atomic<bool> frozen = false;
    fx->app->observe_emits([&](const app::fake::EmittedEvent& event) {
        if (event.event != "setup:progress" || frozen) return;
        const auto step = Json::parse(event.payload_json);
        if (step.value("step", "") == "services" && step.value("running", false)) {
            // Short limits from here on only: the start's own checks before ran at their usual ones.
            engine::set_compose_silence_limit_for_testing(std::chrono::seconds(3));
            engine::set_probe_time_limit_for_testing(std::chrono::seconds(5));
            world_->freeze();
            frozen = true;
        }
    });
    const auto window = fx->window();
    const auto start = fx->app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"),
                                             "start_stack", start_args(root).dump());
    ASSERT_TRUE(wait_until([&] { return frozen.load(); }, std::chrono::seconds(180)))
        << "the start never reached compose up: " << (window->answer(start) ? window->answer(start)->json_text : "");
    const auto since = std::chrono::steady_clock::now();
    std::optional<std::uint64_t> stop;
    if (c.stop)
        stop = fx->app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"), "stop_stack",
                                     Json{{"root", root.string()}}.dump());

    const bool start_answered = window->wait_for_answer(start, std::chrono::seconds(60));
    const auto start_took = std::chrono::steady_clock::now() - since;
    const bool stop_answered = !stop || window->wait_for_answer(*stop, std::chrono::seconds(60));
    const auto stop_took = std::chrono::steady_clock::now() - since;
    world_->thaw();
    ASSERT_TRUE(start_answered) << "the start waited for the engine";
    ASSERT_TRUE(stop_answered) << "the stop waited for the engine";
    std::printf("[frozen] %s: start answered after %lld ms, stop after %lld ms\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(start_took).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count()));

    const auto answer = *window->answer(start);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(Json::parse(answer.json_text).value("said", ""),
              c.stop ? state::cancelled_by_stop_sentence : engine::engine_stopped_answering_sentence)
        << answer.json_text;
    if (!c.stop) {
        // The row said that it waited before the limit ended the wait.
        bool said_silent = false;
        for (const auto& event : fx->app->emitted_events()) {
            if (event.event != "setup:progress") continue;
            const auto step = Json::parse(event.payload_json);
            said_silent = said_silent || (step.value("step", "") == "services" && step.value("running", false) &&
                                          step.value("detail", "").starts_with(
                                              "starting installed containers: the engine has not answered for "));
        }
        EXPECT_TRUE(said_silent);
    }
    if (stop) {
        const auto stopped = *window->answer(*stop);
        EXPECT_FALSE(stopped.ok) << "the containers were never confirmed stopped";
        EXPECT_NE(stopped.json_text.find(engine::engine_stopped_answering_sentence), std::string::npos)
            << stopped.json_text;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PodmanFrozenEngine,
                         ::testing::Values(FrozenEngineCase{"alone"}, FrozenEngineCase{"stop", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The engine freezes while a started stack runs, host access with it. Every engine command of the
// Stop and the quit (host access's listing of its containers, then compose's) is watched, so both
// end while the engine is still frozen: the Stop says that the engine stopped answering, and a
// SIGTERM exits 0 and leaves the containers notice for the next launch. Once the engine is thawed
// a new Start starts. The limits are short from the freeze on; the safety net is far above them.
class PodmanFrozenRunningStack : public PodmanFrozen {
protected:
    // Started, with host access running, then frozen with short limits.
    std::filesystem::path frozen_running_stack() {
        const auto root = started_root();
        EXPECT_TRUE(fx->shell().host_access.get()) << "the start left no host access";
        engine::set_compose_silence_limit_for_testing(std::chrono::seconds(3));
        engine::set_probe_time_limit_for_testing(std::chrono::seconds(5));
        world_->freeze();
        return root;
    }
    static long long millis_since(std::chrono::steady_clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    }
    static constexpr auto safety_net = std::chrono::seconds(120);
};

TEST_F(PodmanFrozenRunningStack, PodmanStopAnswersWhileTheEngineIsFrozenAndAStartAfterTheThawStarts) {
    const auto root = frozen_running_stack();
    const auto since = std::chrono::steady_clock::now();
    const auto stop = fx->app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"),
                                            "stop_stack", Json{{"root", root.string()}}.dump());
    const bool answered = fx->window()->wait_for_answer(stop, safety_net);
    std::printf("[frozen] running stack: stop answered after %lld ms\n", millis_since(since));
    world_->thaw();
    ASSERT_TRUE(answered) << "the stop waited for the engine";
    const auto stopped = *fx->window()->answer(stop);
    EXPECT_FALSE(stopped.ok);
    const auto said = Json::parse(stopped.json_text).get<std::string>();
    // Host access's clean-up and compose's down each say it.
    EXPECT_NE(said.find(std::string("Zephlin could not stop a folder operation.\n") +
                        std::string(engine::engine_stopped_answering_sentence)),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(std::string(compose_down_failed_prefix)), std::string::npos) << said;
    EXPECT_NE(said.rfind(engine::engine_stopped_answering_sentence), said.find(engine::engine_stopped_answering_sentence))
        << said;
    // Nothing was confirmed stopped, so it stays for the next try.
    EXPECT_TRUE(fx->shell().host_access.get());
    EXPECT_TRUE(fx->shell().running_stack.get());

    engine::set_compose_silence_limit_for_testing(std::chrono::minutes(5));
    engine::set_probe_time_limit_for_testing(std::chrono::seconds(20));
    auto started = call("start_stack", start_args(root));
    EXPECT_TRUE(started.first) << started.second;
    EXPECT_EQ(call("already_running", {{"root", root.string()}}).second, "true");
}

TEST_F(PodmanFrozenRunningStack, PodmanATerminationSignalExitsWhileTheEngineIsFrozenAndLeavesTheNotice) {
    const auto root = frozen_running_stack();
    ASSERT_TRUE(fx->app->catch_exit_signals());
    const auto since = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(fx->app->pump_exit_signals(std::chrono::seconds(10)), 1u);
    const bool exited = wait_until([&] { return fx->app->exit_code().has_value(); }, safety_net);
    std::printf("[frozen] running stack: the quit exited after %lld ms\n", millis_since(since));
    world_->thaw();
    ASSERT_TRUE(exited) << "the quit waited for the engine";
    EXPECT_EQ(*fx->app->exit_code(), 0);
    EXPECT_EQ(read_file(root / quit_cleanup_notice_name), R"({"version":1,"failures":["host-processes","containers"]})");

    // What the next launch's setup window reads, once.
    fx->shell().running_stack.set(std::nullopt);
    fx->shell().host_access.set(nullptr);
    EXPECT_EQ(call("last_failure").second,
              commands::write_problem(commands::make_problem_with_detail(
                  "Zephlin had trouble shutting down last time.",
                  "Zephlin could not confirm all app processes stopped.\nZephlin could not confirm all containers "
                  "stopped.")));
    EXPECT_EQ(call("last_failure").second, "null");
}

// The engine freezes at one engine command of the start's preparation, which runs under the
// lifecycle lock: a `podman` first on PATH holds the first command that matches until the test has
// frozen the world's service, then hands it on. Each command there is guarded, so the start ends
// with the engine sentence while the engine is still frozen, a Stop right after answers (the lock
// was released), and once the engine is thawed a new Start starts.
struct FrozenPreparationCase {
    const char* name;
    // Matched against " <arguments> " as a shell `case` pattern, wildcards around it.
    const char* command;
    // What the preparation wrote that an installation of an earlier build lacks, so the start asks again.
    std::string_view removed = {};
};

class PodmanFrozenPreparation : public PodmanFrozen, public ::testing::WithParamInterface<FrozenPreparationCase> {
protected:
    void hold_first(std::string_view command) {
        const auto script = wrapper.path() / "podman";
        std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << (wrapper.path() / "log").string() << "'\n"
                              << "case \" $* \" in\n  *\"" << command << "\"*)\n"
                              << "    if mkdir '" << (wrapper.path() / "entered").string() << "' 2>/dev/null; then\n"
                              << "      while [ ! -e '" << (wrapper.path() / "frozen").string()
                              << "' ]; do sleep 0.05; done\n    fi;;\nesac\nexec '"
                              << (world_->folder() / "bin" / "podman").string() << "' \"$@\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        path_env.emplace("PATH", wrapper.path().string() + ":" + (world_->folder() / "bin").string() + ":" +
                                     zephlin::testing::compose_world_system_path);
    }
    bool entered() const { return std::filesystem::exists(wrapper.path() / "entered"); }
    void let_through() const { std::ofstream(wrapper.path() / "frozen") << ""; }
    std::string log() const { return read_file(wrapper.path() / "log"); }
    static constexpr auto safety_net = std::chrono::seconds(180);
};

TEST_P(PodmanFrozenPreparation, PodmanAnEngineFrozenInThePreparationEndsTheStartAndReleasesTheLock) {
    const auto& c = GetParam();
    const auto root = prepared_root();
    if (c.removed == stack::known_roots_file_name) std::filesystem::remove(*stack::program_data_folder() / c.removed);
    else if (!c.removed.empty()) std::filesystem::remove(root / c.removed);
    hold_first(c.command);
    const auto window = fx->window();
    const auto start = fx->app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"),
                                             "start_stack", start_args(root).dump());
    const bool reached = wait_until([&] { return entered() || window->answer(start).has_value(); }, safety_net);
    ASSERT_TRUE(reached && entered()) << "the start never ran `" << c.command << "`: "
                                      << (window->answer(start) ? window->answer(start)->json_text : "") << "\n"
                                      << log();
    // Short limits from the freeze on; the held command read its silence limit before.
    engine::set_compose_silence_limit_for_testing(std::chrono::seconds(3));
    engine::set_probe_time_limit_for_testing(std::chrono::seconds(3));
    world_->freeze();
    let_through();
    const auto since = std::chrono::steady_clock::now();
    const bool start_answered = window->wait_for_answer(start, safety_net);
    const auto start_took = std::chrono::steady_clock::now() - since;
    std::optional<std::uint64_t> stop;
    if (start_answered)
        stop = fx->app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"), "stop_stack",
                                     Json{{"root", root.string()}}.dump());
    const bool stop_answered = stop && window->wait_for_answer(*stop, safety_net);
    world_->thaw();
    ASSERT_TRUE(start_answered) << "the start waited for the engine";
    ASSERT_TRUE(stop_answered) << "the stop waited for the start's lock";
    std::printf("[frozen] %s: start answered %lld ms after the freeze\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(start_took).count()));
    const auto answer = *window->answer(start);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(Json::parse(answer.json_text).value("said", ""), engine::engine_stopped_answering_sentence)
        << answer.json_text;

    engine::set_compose_silence_limit_for_testing(std::chrono::minutes(5));
    engine::set_probe_time_limit_for_testing(std::chrono::seconds(20));
    auto started = call("start_stack", start_args(root));
    EXPECT_TRUE(started.first) << started.second;
    EXPECT_EQ(call("already_running", {{"root", root.string()}}).second, "true");
}

INSTANTIATE_TEST_SUITE_P(
    Points, PodmanFrozenPreparation,
    ::testing::Values(
        // The project's naming asks which containers carry the folder's project.
        FrozenPreparationCase{"project", "ps --all --quiet --no-trunc --filter label=com.docker.compose.project=zephlin ",
                              stack::project_record_file_name},
        // The first list of known roots asks every compose container's folder.
        FrozenPreparationCase{"known_roots", "ps --all --quiet --no-trunc --filter label=com.docker.compose.project ",
                              stack::known_roots_file_name},
        FrozenPreparationCase{"installed_images", " image inspect "},
        // The previous data's check lists the volumes.
        FrozenPreparationCase{"previous_data", " volume ls --format "},
        // The services' check after compose up, the stack recorded as running.
        FrozenPreparationCase{"started_services", " ps -a --format "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zephlin::shell
