// Figures for a start on this machine's real Podman through the compose stand-in and the test
// release: how long each step of `start_stack` takes (up to its done event),
// beside the bare engine work of that step run directly: `compose up` of the same services,
// `compose ps -a`, and the wait until the app answers. Every run begins from a stack that is down.
//
// Run: build/desktop/start_bench [runs]   (figures only; nothing here fails on time)

#include "commands/dispatcher.h"
#include "installation/distribution.h"
#include "installation/release_download.h"
#include "platform/app/fake/fake_app.h"
#include "release_update/release_update_commands.h"
#include "stack/ports.h"
#include "stack/probes.h"
#include "start/start_stack.h"
#include "state/shell.h"
#include "testing/command_table.h"
#include "testing/compose_world.h"
#include "testing/fake_release_host.h"
#include "testing/setup_steps.h"
#include "testing/setup_window_app.h"
#include "testing/temp_home.h"
#include "testing/test_release.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

namespace {

using namespace zephlin;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::uint16_t free_port() {
    auto hold = stack::test_port(0);
    return hold ? hold->port() : 0;
}

// Records when each emitted event was first seen, by polling the fake application's list.
class EventClock {
public:
    explicit EventClock(const app::fake::FakeApp& app) : app_(app), from_(app.emitted_events().size()) {
        thread_ = std::thread([this] {
            while (!done_) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            sample();
        });
    }
    // For each step id, the seconds from the end of the step before it (or from `began`, for the
    // first) to its done event: a step that reports only its end still gets its time.
    std::map<std::string, double> finish(Clock::time_point began) {
        done_ = true;
        thread_.join();
        std::map<std::string, double> durations;
        auto from = began;
        for (const auto& [at, step] : seen_) {
            if (step.running) continue;
            durations[step.step] = std::chrono::duration<double>(at - from).count();
            from = at;
        }
        return durations;
    }

private:
    void sample() {
        const auto steps = zephlin::testing::setup_steps(app_, from_);
        const auto now = Clock::now();
        for (std::size_t i = seen_.size(); i < steps.size(); ++i) seen_.emplace_back(now, steps[i]);
    }

    const app::fake::FakeApp& app_;
    std::size_t from_;
    std::atomic<bool> done_{false};
    std::vector<std::pair<Clock::time_point, zephlin::testing::SeenStep>> seen_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    auto started_world = zephlin::testing::ComposeWorld::start();
    if (!started_world) {
        std::printf("start_bench: no figures: %s\n", started_world.error().reason.c_str());
        return 0;
    }
    auto& world = *started_world;
    zephlin::testing::TempDir home;
    zephlin::testing::ScopedEnv home_env{"HOME", (home / "home").string()};
    zephlin::testing::ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").string()};
    zephlin::testing::ScopedEnv telemetry_env{"DO_NOT_TRACK", "1"};
    zephlin::testing::FakeReleaseHost host;
    installation::set_code_host_url_for_testing(host.base_url());
    installation::set_code_host_api_url_for_testing(host.base_url());
    zephlin::testing::serve_test_release(host);

    auto app = zephlin::testing::start_setup_window_app();
    if (!app) return 1;
    zephlin::testing::ScopedCommandTable table{[] {
        auto list = release_update::commands();
        for (auto& command : start::commands()) list.push_back(std::move(command));
        return list;
    }()};

    auto call = [&](const std::string& name, const nlohmann::json& args) -> std::pair<bool, std::string> {
        const auto id = app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"), name, args.dump());
        const auto window = app->fake_window("main");
        if (!window->wait_for_answer(id, std::chrono::seconds(300))) return {false, "no answer"};
        const auto answer = *window->answer(id);
        return {answer.ok, answer.json_text};
    };

    const auto root = home / "Zephlin";
    if (auto prepared = call("prepare_installation", {{"root", root.string()}}); !prepared.first) {
        std::printf("start_bench: the installation could not be prepared: %s\n", prepared.second.c_str());
        return 1;
    }
    const auto server_port = free_port();
    const auto app_port = free_port();
    std::ofstream(root / ".env", std::ios::app)
        << "INTELLIGENCE_API_KEY=back-end-key\nSERVER_PORT=" << server_port << "\nAPP_PORT=" << app_port << "\n";
    const nlohmann::json start_args = {{"root", root.string()},
                             {"apiUrl", "http://127.0.0.1:9/api"},
                             {"gatewayWsUrl", "ws://127.0.0.1:9/ws"},
                             {"model", {{"provider", "openai"}, {"login", "api-key"}, {"apiKey", "sk-bench"}}}};
    const std::vector<std::string> services = {"postgres", "agent-computer", "server", "worker"};
    const std::map<std::string, std::string> bare_env = {{"COMPOSE_PROJECT_NAME", "zephlin-desktop"}};

    std::map<std::string, std::vector<double>> program;
    std::vector<double> whole, bare_up, bare_ps, bare_ready, bare_down;
    for (int run = 0; run < runs; ++run) {
        // The program's start.
        EventClock events(*app);
        const auto began = Clock::now();
        const auto started = call("start_stack", start_args);
        whole.push_back(seconds_since(began));
        for (const auto& [step, took] : events.finish(began)) program[step].push_back(took);
        if (!started.first) {
            std::printf("start_bench: the start failed: %s\n", started.second.c_str());
            return 1;
        }
        // What a Stop does before the containers go: the watch ends, nothing is held.
        auto& shell = state::shell_state(*app);
        shell.stop_counter.fetch_add(1);
        shell.held_root.set(std::nullopt);
        shell.running_stack.set(std::nullopt);
        auto down = world->compose(root, {"down"}, bare_env);
        if (!down || !down->status.success()) {
            std::printf("start_bench: compose down failed\n");
            return 1;
        }

        // The same engine work, bare.
        std::vector<std::string> up = {"up", "-d", "--no-build", "--pull", "never"};
        up.insert(up.end(), services.begin(), services.end());
        auto at = Clock::now();
        auto upped = world->compose(root, up, bare_env);
        bare_up.push_back(seconds_since(at));
        if (!upped || !upped->status.success()) {
            std::printf("start_bench: bare compose up failed: %s\n", upped ? upped->err.c_str() : upped.error().c_str());
            return 1;
        }
        at = Clock::now();
        (void)world->compose(root, {"ps", "-a", "--format", "{{.Service}}\t{{.State}}"}, bare_env);
        bare_ps.push_back(seconds_since(at));
        at = Clock::now();
        while (!stack::find_app_url(app_port) && seconds_since(at) < 180)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bare_ready.push_back(seconds_since(at));
        at = Clock::now();
        (void)world->compose(root, {"down"}, bare_env);
        bare_down.push_back(seconds_since(at));
    }
    world->clear();
    installation::set_code_host_url_for_testing(std::nullopt);
    installation::set_code_host_api_url_for_testing(std::nullopt);

    std::printf("start on the real Podman through the compose stand-in, median of %d runs (s)\n", runs);
    std::printf("%-34s %10s %10s\n", "step", "program", "bare");
    auto row = [](const char* name, const std::vector<double>& ours, const std::vector<double>& bare) {
        auto cell = [](const std::vector<double>& values) {
            char text[32];
            if (values.empty()) std::snprintf(text, sizeof text, "%10s", "-");
            else std::snprintf(text, sizeof text, "%10.3f", median(values));
            return std::string(text);
        };
        std::printf("%-34s %s %s\n", name, cell(ours).c_str(), cell(bare).c_str());
    };
    std::vector<double> bare_services;
    for (std::size_t i = 0; i < bare_up.size(); ++i) bare_services.push_back(bare_up[i] + bare_ps[i]);
    row("env (checks, engine, settings)", program["env"], {});
    row("services (compose up, ps -a)", program["services"], bare_services);
    row("answering (until the app answers)", program["answering"], bare_ready);
    row("whole start_stack", whole, {});
    row("compose down", {}, bare_down);
    return 0;
}
