// Figures for a start on this machine's real Podman through the compose stand-in and the test
// release: how long each step of `start_stack` takes (up to its done event),
// beside the bare engine work of that step run directly: `compose up` of the same services,
// `compose ps -a`, and the wait until the app answers. Every run begins from a stack that is down.
// It also counts the engine client runs the start makes before its compose up (a `podman` in front
// of the world's on PATH writes one line per run), and does it all twice: on the machine as it is,
// then beside one busy process per core that the bench starts and ends itself, since every client
// run is a process start whose cost grows with the load.
//
// Run: build/desktop/start_bench [runs]   (figures only; nothing here fails on time)

#include "commands/dispatcher.h"
#include "installation/distribution.h"
#include "installation/release_download.h"
#include "platform/app/fake/fake_app.h"
#include "platform/process/process.h"
#include "release_update/release_update_commands.h"
#include "stack/ports.h"
#include "stack/probes.h"
#include "start/local_work.h"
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
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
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

// One line per engine client run: the arguments after the endpoint flags, as `podman` got them.
class EngineRunLog {
public:
    // Puts a `podman` that logs and hands on to `next` in `folder`, in front of PATH.
    EngineRunLog(const std::filesystem::path& folder, const std::filesystem::path& next)
        : log_(folder / "runs.log"), path_env_("PATH", (folder / "bin").string() + ":" + std::getenv("PATH")) {
        std::filesystem::create_directories(folder / "bin");
        const auto script = folder / "bin" / "podman";
        std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << log_.string() << "'\nexec '" << next.string()
                              << "' \"$@\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    void clear() const { std::ofstream(log_, std::ios::trunc); }
    // The runs logged before the first compose up.
    std::vector<std::string> before_up() const {
        std::ifstream in(log_);
        std::vector<std::string> runs;
        for (std::string line; std::getline(in, line);) {
            if (line.find(" compose ") != std::string::npos && line.find(" up ") != std::string::npos) break;
            runs.push_back(line);
        }
        return runs;
    }

private:
    std::filesystem::path log_;
    zephlin::testing::ScopedEnv path_env_;
};

// One busy process per core; dropping a handle ends that process's tree and collects it.
class BusyLoad {
public:
    BusyLoad() {
        const auto cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i) {
            process::Command spin;
            spin.argv = {"/bin/sh", "-c", "while :; do :; done"};
            if (auto child = process::spawn(spin)) children_.push_back(std::move(*child));
        }
    }
    std::size_t size() const { return children_.size(); }

private:
    std::vector<process::RunningProcess> children_;
};

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// The figures of one set of runs.
struct Phase {
    std::map<std::string, std::vector<double>> program;
    std::vector<double> whole, bare_up, bare_ps, bare_ready, bare_down;
    std::vector<double> runs_before_up;
    std::vector<std::string> last_runs;
    double load_before = 0, load_after = 0;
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

    EngineRunLog engine_runs(home / "engine-runs", world->folder() / "bin" / "podman");
    // Runs the program's start and then the same engine work bare, `runs` times; false when one failed.
    auto measure = [&](Phase& phase) {
        phase.load_before = load_average();
        for (int run = 0; run < runs; ++run) {
            // The program's start.
            engine_runs.clear();
            EventClock events(*app);
            const auto began = Clock::now();
            const auto started = call("start_stack", start_args);
            phase.whole.push_back(seconds_since(began));
            for (const auto& [step, took] : events.finish(began)) phase.program[step].push_back(took);
            if (!started.first) {
                std::printf("start_bench: the start failed: %s\n", started.second.c_str());
                return false;
            }
            phase.last_runs = engine_runs.before_up();
            phase.runs_before_up.push_back(static_cast<double>(phase.last_runs.size()));
            // What a Stop does before the containers go: the watch ends, the local work stops,
            // nothing is held.
            auto& shell = state::shell_state(*app);
            shell.stop_counter.fetch_add(1);
            (void)start::stop_local_work(shell, root);
            shell.held_root.set(std::nullopt);
            shell.running_stack.set(std::nullopt);
            auto down = world->compose(root, {"down"}, bare_env);
            if (!down || !down->status.success()) {
                std::printf("start_bench: compose down failed\n");
                return false;
            }

            // The same engine work, bare.
            std::vector<std::string> up = {"up", "-d", "--no-build", "--pull", "never"};
            up.insert(up.end(), services.begin(), services.end());
            auto at = Clock::now();
            auto upped = world->compose(root, up, bare_env);
            phase.bare_up.push_back(seconds_since(at));
            if (!upped || !upped->status.success()) {
                std::printf("start_bench: bare compose up failed: %s\n", upped ? upped->err.c_str() : upped.error().c_str());
                return false;
            }
            at = Clock::now();
            (void)world->compose(root, {"ps", "-a", "--format", "{{.Service}}\t{{.State}}"}, bare_env);
            phase.bare_ps.push_back(seconds_since(at));
            at = Clock::now();
            while (!stack::find_app_url(app_port) && seconds_since(at) < 180)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            phase.bare_ready.push_back(seconds_since(at));
            at = Clock::now();
            (void)world->compose(root, {"down"}, bare_env);
            phase.bare_down.push_back(seconds_since(at));
        }
        phase.load_after = load_average();
        return true;
    };

    Phase quiet, loaded;
    if (!measure(quiet)) return 1;
    std::size_t busy = 0;
    {
        BusyLoad load;
        busy = load.size();
        if (!measure(loaded)) return 1;
    }
    world->clear();
    installation::set_code_host_url_for_testing(std::nullopt);
    installation::set_code_host_api_url_for_testing(std::nullopt);

    auto cell = [](const std::vector<double>& values) {
        char text[32];
        if (values.empty()) std::snprintf(text, sizeof text, "%10s", "-");
        else std::snprintf(text, sizeof text, "%10.3f", median(values));
        return std::string(text);
    };
    auto report = [&](const char* title, const Phase& phase) {
        std::printf("%s: load average %.2f before, %.2f after; median of %d runs (s)\n", title, phase.load_before,
                    phase.load_after, runs);
        std::printf("%-38s %10s %10s\n", "step", "program", "bare");
        auto row = [&](const char* name, const std::vector<double>& ours, const std::vector<double>& bare) {
            std::printf("%-38s %s %s\n", name, cell(ours).c_str(), cell(bare).c_str());
        };
        std::vector<double> bare_services, bare_whole;
        for (std::size_t i = 0; i < phase.bare_up.size(); ++i) {
            bare_services.push_back(phase.bare_up[i] + phase.bare_ps[i]);
            bare_whole.push_back(phase.bare_up[i] + phase.bare_ps[i] + phase.bare_ready[i]);
        }
        auto program = phase.program;
        row("env (checks, engine, settings)", program["env"], {});
        row("services (compose up, ps -a)", program["services"], bare_services);
        row("answering (until the app answers)", program["answering"], phase.bare_ready);
        row("whole start_stack", phase.whole, bare_whole);
        row("compose down", {}, phase.bare_down);
        const double ours = median(phase.whole), bare = median(bare_whole);
        std::printf("%-38s %10.0f %10s\n", "engine client runs before compose up", median(phase.runs_before_up),
                    ("first " + std::to_string(static_cast<int>(phase.runs_before_up.front()))).c_str());
        std::printf("%-38s %10.2fx %+9.3f s\n", "whole start against bare", bare > 0 ? ours / bare : 0, ours - bare);
    };
    std::printf("start on the real Podman through the compose stand-in\n");
    report("quiet", quiet);
    std::printf("engine client runs of the last quiet start before its compose up:\n");
    for (const auto& line : quiet.last_runs) std::printf("  %s\n", line.c_str());
    char title[64];
    std::snprintf(title, sizeof title, "beside %zu busy processes", busy);
    report(title, loaded);
    return 0;
}
