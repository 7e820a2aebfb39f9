// Figures for taking a running stack down on this machine's real Podman, through the compose
// stand-in and the test release: the user's Stop (`stop_stack`) and the quit clean-up, each from a
// freshly started stack, and how long `desktop_status` takes to answer while a Stop runs (it must
// never wait for the stop). Starting the stack is outside the timed part.
//
// Run: build/desktop/stop_bench   (figures only; nothing here fails on time)

#include "testing/compose_world.h"

#include "installation/distribution.h"
#include "installation/release_download.h"
#include "intelligence/back_end_tool.h"
#include "manifest/app_manifest.h"
#include "platform/app/fake/fake_app.h"
#include "shell/quit.h"
#include "shell/startup.h"
#include "stack/ports.h"
#include "state/shell.h"
#include "testing/fake_release_host.h"
#include "testing/temp_home.h"
#include "testing/test_release.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace zephlin;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct World {
    std::unique_ptr<testing::ComposeWorld> compose;
    std::string unavailable;
};

World& world() {
    static World made = [] {
        World out;
        auto started = testing::ComposeWorld::start();
        if (!started) out.unavailable = started.error().reason;
        else out.compose = std::move(*started);
        return out;
    }();
    return made;
}

std::uint16_t free_port() {
    auto hold = stack::test_port(0);
    return hold ? hold->port() : 0;
}

// One program on the in-memory application shell, in a home of its own, with a started stack.
class Program {
public:
    Program() {
        installation::set_code_host_url_for_testing(host.base_url());
        installation::set_code_host_api_url_for_testing(host.base_url());
        testing::serve_test_release(host);
        auto manifest = manifest::build_app_manifest();
        app = app::fake::FakeApp::create(manifest::app_config(*manifest));
        shell::set_background_registration_for_testing([] {});
        (void)shell::configure_app(*app, std::move(*manifest));
        (void)app->run(shell::setup_app, shell::on_run_event_exit);
    }
    ~Program() {
        installation::set_code_host_url_for_testing(std::nullopt);
        installation::set_code_host_api_url_for_testing(std::nullopt);
        intelligence::reset_local_eval_state_for_testing();
        world().compose->clear();
    }

    std::optional<std::string> call(const std::string& name, const json& args = json::object()) {
        const auto id = app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"), name, args.dump());
        const auto window = app->fake_window("main");
        if (!window->wait_for_answer(id, std::chrono::seconds(240))) return std::nullopt;
        const auto answer = *window->answer(id);
        if (!answer.ok) return std::nullopt;
        return answer.json_text;
    }

    // The error text, or empty when the stack runs.
    std::string start() {
        const auto root = home.path() / "Zephlin";
        if (!call("prepare_installation", {{"root", root.string()}})) return "the installation could not be prepared";
        const auto server = free_port();
        const auto site = free_port();
        if (server == 0 || site == 0) return "no free ports";
        std::ofstream(root / ".env", std::ios::app)
            << "INTELLIGENCE_API_KEY=back-end-key\nSERVER_PORT=" << server << "\nAPP_PORT=" << site << "\n";
        if (!call("start_stack", {{"root", root.string()},
                                  {"apiUrl", "http://127.0.0.1:9/api"},
                                  {"gatewayWsUrl", "ws://127.0.0.1:9/ws"},
                                  {"model", {{"provider", "openai"}, {"login", "api-key"}, {"apiKey", "sk-k"}}}}))
            return "the stack did not start";
        return {};
    }
    std::filesystem::path root() const { return home.path() / "Zephlin"; }

    testing::TempDir home;
    testing::ScopedEnv home_env{"HOME", home.path().string()};
    testing::ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
    testing::ScopedEnv data_env{"XDG_DATA_HOME", std::nullopt};
    testing::ScopedEnv telemetry_env{"DO_NOT_TRACK", "1"};
    testing::FakeReleaseHost host;
    std::shared_ptr<app::fake::FakeApp> app;
};

bool ready(benchmark::State& state) {
    if (world().compose) return true;
    state.SkipWithError(("the Podman world is not available: " + world().unavailable).c_str());
    return false;
}

// A program with a started stack; none after telling the benchmark why.
std::unique_ptr<Program> started_program(benchmark::State& state) {
    auto program = std::make_unique<Program>();
    if (auto failed = program->start(); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return nullptr;
    }
    return program;
}

// Times `take_down` on a freshly started stack, once per iteration; it answers whether it worked.
void time_take_down(benchmark::State& state, const std::function<bool(Program&)>& take_down) {
    if (!ready(state)) return;
    for (auto _ : state) {
        auto started = started_program(state);
        if (!started) return;
        const auto began = Clock::now();
        const bool done = take_down(*started);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
        if (!done) state.SkipWithError("the stack did not come down");
    }
}

void BM_StopStack(benchmark::State& state) {
    time_take_down(state, [](Program& program) {
        return program.call("stop_stack", {{"root", program.root().string()}}).has_value();
    });
}
BENCHMARK(BM_StopStack)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_QuitCleanup(benchmark::State& state) {
    time_take_down(state, [](Program& program) {
        const auto began = Clock::now();
        program.app->request_exit(0);
        while (!program.app->exit_code() && Clock::now() - began < std::chrono::minutes(3))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return program.app->exit_code().has_value();
    });
}
BENCHMARK(BM_QuitCleanup)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same status answer with the stack running and no stop, for comparison.
void BM_StatusWhileRunning(benchmark::State& state) {
    if (!ready(state)) return;
    auto started = started_program(state);
    if (!started) return;
    for (auto _ : state) {
        if (!started->call("desktop_status", {{"memory", state.range(0) != 0}})) state.SkipWithError("no status");
    }
}
BENCHMARK(BM_StatusWhileRunning)->Arg(0)->Arg(1)->Iterations(4)->Unit(benchmark::kMillisecond);

// Status answers asked one after the other for as long as one Stop runs; the figure is their mean,
// with the slowest and the count beside it.
void BM_StatusDuringStop(benchmark::State& state) {
    if (!ready(state)) return;
    double slowest = 0;
    double total = 0;
    std::size_t answers = 0;
    for (auto _ : state) {
        auto started = started_program(state);
        if (!started) return;
        Program& program = *started;
        std::atomic<bool> stopping = true;
        std::thread stop([&] {
            (void)program.call("stop_stack", {{"root", program.root().string()}});
            stopping = false;
        });
        double run_total = 0;
        std::size_t run_answers = 0;
        while (stopping) {
            const auto asked = Clock::now();
            if (!program.call("desktop_status", {{"memory", state.range(0) != 0}})) break;
            const double took = std::chrono::duration<double>(Clock::now() - asked).count();
            slowest = std::max(slowest, took);
            run_total += took;
            ++run_answers;
        }
        stop.join();
        total += run_total;
        answers += run_answers;
        state.SetIterationTime(run_answers ? run_total / static_cast<double>(run_answers) : 0);
    }
    state.counters["slowest_ms"] = slowest * 1000;
    state.counters["answers"] = static_cast<double>(answers);
}
BENCHMARK(BM_StatusDuringStop)->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
