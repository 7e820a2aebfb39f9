// Figures for the reliability harness: kills per second of the crash harness for each record
// writer, and executions per second of each fuzz target over its committed corpus.
//
// Run: build/desktop/reliability_bench   (figures only; nothing here fails on time)

#include "fuzz/crash_harness.h"
#include "fuzz/fuzz_targets.h"
#include "testing/build_paths.h"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

using namespace zephlin::reliability;

void crash_kills(benchmark::State& state, const CrashWriter* writer) {
    constexpr int kills = 50;
    std::uint64_t seed = 1;
    for (auto _ : state) {
        const auto outcome = run_crash_injection(*writer, kills, seed++, zephlin::testing::crash_writer_path());
        if (!outcome.broken.empty()) {
            state.SkipWithError(outcome.broken.c_str());
            return;
        }
        state.SetIterationTime(outcome.seconds);
    }
    state.counters["kills_per_s"] = benchmark::Counter(kills * state.iterations(), benchmark::Counter::kIsRate);
}

void fuzz_corpus(benchmark::State& state, const FuzzTarget* target) {
    const auto seeds = load_corpus(corpus_folder(target->name));
    for (auto _ : state) {
        for (const auto& [name, bytes] : seeds) benchmark::DoNotOptimize(target->check(bytes));
    }
    state.counters["executions_per_s"] =
        benchmark::Counter(static_cast<double>(seeds.size() * state.iterations()), benchmark::Counter::kIsRate);
    std::filesystem::remove_all(scratch_folder());
}

const bool registered = [] {
    for (const auto& writer : crash_writers()) {
        benchmark::RegisterBenchmark(("crash/" + std::string(writer.name)).c_str(), crash_kills, &writer)
            ->UseManualTime()
            ->Iterations(2)
            ->Unit(benchmark::kMillisecond);
    }
    for (const auto& target : fuzz_targets()) {
        benchmark::RegisterBenchmark(("fuzz/" + std::string(target.name)).c_str(), fuzz_corpus, &target)
            ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
