// Figures for pulling an installation's images as a user's network serves them: eight images of
// several layers (tens of MB each, random bytes, made at run time) in Debian's docker-registry on
// 127.0.0.1, reached through a throttling proxy of our own that limits each connection's rate and
// adds a fixed round-trip delay, like a registry behind a content network. In one run: the pull
// scheduler (its parallel pulls, with each image's presence check and the compose probe as the
// program runs them), the same images with plain `podman pull` one after the other, and one shell
// loop that starts every `podman pull` in the background and waits for all. Every timed run starts
// with the images removed from the private storage, so all sides download the same bytes.
//
// Run: build/desktop/pull_bench   (figures only; nothing here fails on time)
// Settings: ZEPHLIN_PULL_BENCH_MIB_S (per-connection rate, default 4), ZEPHLIN_PULL_BENCH_RTT_MS
// (default 40), ZEPHLIN_PULL_BENCH_LAYER_MIB (default 8; three layers an image).

#include "installation/pull_scheduler.h"

#include "engine/command.h"
#include "platform/app/fake/fake_app.h"
#include "testing/local_registry.h"
#include "testing/throttling_proxy.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>
#include <memory>

namespace {

using namespace zephlin;

constexpr int image_count = 8;
constexpr int layers_per_image = 3;

double setting(const char* name, double fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    char* end = nullptr;
    const double parsed = std::strtod(value, &end);
    return end != value && parsed > 0 ? parsed : fallback;
}

struct World {
    std::unique_ptr<testing::RegistryWorld> registry;
    std::unique_ptr<testing::ThrottlingProxy> proxy;
    testing::ThrottleSettings throttle;
    std::size_t layer_bytes = 0;
    std::vector<std::string> images;  // through the proxy
    std::string unavailable;
};

World& world() {
    static World made = [] {
        World out;
        out.throttle.bytes_per_second = static_cast<std::uint64_t>(setting("ZEPHLIN_PULL_BENCH_MIB_S", 4) * 1024 * 1024);
        out.throttle.round_trip = std::chrono::milliseconds(static_cast<int>(setting("ZEPHLIN_PULL_BENCH_RTT_MS", 40)));
        out.layer_bytes = static_cast<std::size_t>(setting("ZEPHLIN_PULL_BENCH_LAYER_MIB", 8) * 1024 * 1024);
        auto started = testing::RegistryWorld::start();
        if (!started) {
            out.unavailable = started.error().reason;
            return out;
        }
        out.registry = std::move(*started);
        auto proxy = testing::ThrottlingProxy::start(std::stoi(out.registry->registry().substr(10)), out.throttle);
        if (!proxy) {
            out.unavailable = proxy.error();
            return out;
        }
        out.proxy = std::move(*proxy);
        out.registry->allow_insecure(out.proxy->address());
        for (int i = 0; i < image_count; ++i) {
            auto pushed = out.registry->push_layered_image("bench-image-" + std::to_string(i), layers_per_image, out.layer_bytes);
            if (!pushed) {
                out.unavailable = pushed.error();
                return out;
            }
            out.images.push_back(out.proxy->address() + pushed->substr(out.registry->registry().size()));
        }
        return out;
    }();
    return made;
}

std::map<std::string, double>& seconds_taken() {
    static std::map<std::string, double> taken;
    return taken;
}

// Empties the private storage of the images a run is about to pull, outside the timed part.
bool clear(benchmark::State& state) {
    state.PauseTiming();
    auto removed = world().registry->remove_images(world().images);
    state.ResumeTiming();
    if (!removed) state.SkipWithError(removed.error().c_str());
    return static_cast<bool>(removed);
}

void note(benchmark::State& state, const std::string& side, std::chrono::steady_clock::time_point started) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    seconds_taken()[side] = seconds;
    state.counters["images"] = image_count;
    state.counters["MiB"] = static_cast<double>(image_count * layers_per_image * world().layer_bytes) / (1024 * 1024);
}

void BM_SchedulerPull(benchmark::State& state) {
    if (!world().unavailable.empty()) return state.SkipWithError(world().unavailable.c_str());
    auto app = app::fake::FakeApp::create();
    std::atomic<std::uint64_t> generation{1};
    for (auto _ : state) {
        if (!clear(state)) break;
        const auto started = std::chrono::steady_clock::now();
        installation::PullMetrics metrics;
        auto pulled = installation::pull_images_with_progress(world().images, installation::default_pull_parallelism,
                                                              world().registry->runtime(), *app,
                                                              installation::PullCancellation{generation, 1}, metrics);
        if (!pulled) {
            state.SkipWithError(commands::describe_problem(pulled.error()).c_str());
            break;
        }
        note(state, "scheduler", started);
    }
}
BENCHMARK(BM_SchedulerPull)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_SequentialPodmanPull(benchmark::State& state) {
    if (!world().unavailable.empty()) return state.SkipWithError(world().unavailable.c_str());
    for (auto _ : state) {
        if (!clear(state)) break;
        const auto started = std::chrono::steady_clock::now();
        for (const auto& image : world().images) {
            auto pulled = world().registry->podman({"pull", "--quiet", image});
            if (!pulled) {
                state.SkipWithError(pulled.error().c_str());
                return;
            }
        }
        note(state, "sequential", started);
    }
}
BENCHMARK(BM_SequentialPodmanPull)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// `for image in ...; do podman pull "$image" & done; wait`, as a user's shell would run it.
void BM_ShellLoopParallelPull(benchmark::State& state) {
    if (!world().unavailable.empty()) return state.SkipWithError(world().unavailable.c_str());
    for (auto _ : state) {
        if (!clear(state)) break;
        process::Command loop;
        loop.argv = {"sh", "-c", "status=0; pids=; for image in \"$@\"; do podman pull --quiet \"$image\" >/dev/null & pids=\"$pids $!\"; done; "
                                 "for pid in $pids; do wait $pid || status=1; done; exit $status",
                     "pull-loop"};
        loop.argv.insert(loop.argv.end(), world().images.begin(), world().images.end());
        loop.time_limit = std::chrono::seconds(600);
        const auto started = std::chrono::steady_clock::now();
        auto ran = process::run(loop);
        if (!ran || !ran->status.success()) {
            state.SkipWithError(ran ? ("a pull failed: " + ran->err).c_str() : ran.error().c_str());
            break;
        }
        note(state, "shell loop", started);
    }
}
BENCHMARK(BM_ShellLoopParallelPull)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& taken = seconds_taken();
    const auto& w = world();
    if (w.unavailable.empty())
        std::printf("throttle: %.1f MiB/s a connection, %lld ms round trip; %d images of %d layers of %.0f MiB\n",
                    static_cast<double>(w.throttle.bytes_per_second) / (1024 * 1024),
                    static_cast<long long>(w.throttle.round_trip.count()), image_count, layers_per_image,
                    static_cast<double>(w.layer_bytes) / (1024 * 1024));
    for (const auto& [side, seconds] : taken) std::printf("%-10s %.2f s\n", side.c_str(), seconds);
    // The ratios, also as rows for scripts/bench.sh's table when it asks for them.
    std::FILE* rows = std::getenv("BENCH_JSON") ? std::fopen(std::getenv("BENCH_JSON"), "w") : nullptr;
    if (rows) std::fputs("[", rows);
    bool first_row = true;
    for (const auto& [other, goal] : {std::pair<const char*, double>{"sequential", 0.6}, {"shell loop", 0}}) {
        if (!taken.contains("scheduler") || !taken.contains(other)) continue;
        const double ratio = taken.at("scheduler") / taken.at(other);
        std::printf("scheduler / %s: %.2fx%s\n", other, ratio, goal > 0 ? " (goal at most 0.60x)" : "");
        if (!rows) continue;
        std::fprintf(rows, "%s{\"bench\":\"pull\",\"figure\":\"scheduler/%s\",\"value\":%.4f,\"unit\":\"x\"", first_row ? "" : ",",
                     other, ratio);
        if (goal > 0) std::fprintf(rows, ",\"goal\":%.2f", goal);
        std::fputs("}", rows);
        first_row = false;
    }
    if (rows) {
        std::fputs("]", rows);
        std::fclose(rows);
    }
    return 0;
}
