// Figures for pulling an installation's images: the pull scheduler (up to four pulls at once, the
// presence check and the compose probe included) beside the same images pulled one after the
// other with plain `podman pull`, both against this machine's real Podman and a local
// docker-registry on 127.0.0.1 in a private folder. Every timed run starts with the images removed
// from the private storage, so both sides download the same bytes.
//
// Run: build/desktop/pull_bench   (figures only; nothing here fails on time)

#include "installation/pull_scheduler.h"

#include "engine/command.h"
#include "platform/app/fake/fake_app.h"
#include "testing/local_registry.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

namespace {

using namespace zephlin;

constexpr int max_images = 8;

struct World {
    std::unique_ptr<testing::RegistryWorld> registry;
    std::vector<std::string> images;
    std::string unavailable;
};

World& world() {
    static World made = [] {
        World out;
        auto started = testing::RegistryWorld::start();
        if (!started) {
            out.unavailable = started.error().reason;
            return out;
        }
        out.registry = std::move(*started);
        for (int i = 0; i < max_images; ++i) {
            auto pushed = out.registry->push_image("bench-image-" + std::to_string(i));
            if (!pushed) {
                out.unavailable = pushed.error();
                return out;
            }
            out.images.push_back(*pushed);
        }
        return out;
    }();
    return made;
}

// Empties the private storage of the images a run is about to pull, outside the timed part.
bool clear(benchmark::State& state, const std::vector<std::string>& images) {
    state.PauseTiming();
    auto removed = world().registry->remove_images(images);
    state.ResumeTiming();
    if (!removed) state.SkipWithError(removed.error().c_str());
    return static_cast<bool>(removed);
}

std::vector<std::string> first(std::int64_t count) {
    return {world().images.begin(), world().images.begin() + count};
}

void BM_SchedulerPull(benchmark::State& state) {
    if (!world().unavailable.empty()) return state.SkipWithError(world().unavailable.c_str());
    const auto images = first(state.range(0));
    auto app = app::fake::FakeApp::create();
    std::atomic<std::uint64_t> generation{1};
    for (auto _ : state) {
        if (!clear(state, images)) break;
        installation::PullMetrics metrics;
        auto pulled = installation::pull_images_with_progress(images, installation::default_pull_parallelism,
                                                              world().registry->runtime(), *app,
                                                              installation::PullCancellation{generation, 1}, metrics);
        if (!pulled) {
            state.SkipWithError(commands::describe_problem(pulled.error()).c_str());
            break;
        }
    }
    state.counters["images"] = static_cast<double>(images.size());
}
BENCHMARK(BM_SchedulerPull)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SequentialPodmanPull(benchmark::State& state) {
    if (!world().unavailable.empty()) return state.SkipWithError(world().unavailable.c_str());
    const auto images = first(state.range(0));
    for (auto _ : state) {
        if (!clear(state, images)) break;
        for (const auto& image : images) {
            auto pulled = world().registry->podman({"pull", image});
            if (!pulled) {
                state.SkipWithError(pulled.error().c_str());
                break;
            }
        }
    }
    state.counters["images"] = static_cast<double>(images.size());
}
BENCHMARK(BM_SequentialPodmanPull)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
