// Figures for the stack's per-start and per-pass work: one pass of the health wait (the server's
// and the app's `/health` over real loopback HTTP, both answering), the stack probe's light
// capabilities check, and building the compose environment with stored secrets and with six new
// ones to draw.
//
// Run: build/desktop/stack_bench   (figures only; nothing here fails on time)

#include "stack/compose_environment.h"
#include "stack/probes.h"
#include "stack/secrets.h"
#include "testing/loopback_server.h"

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

using namespace zephlin;

void BM_HealthWaitPass(benchmark::State& state) {
    zephlin::testing::LoopbackServer api;
    zephlin::testing::LoopbackServer app;
    api.answer("/health", 200);
    app.answer("/health", 200);
    std::atomic<std::uint64_t> generation = 1;
    for (auto _ : state) {
        // Both answer, so the wait ends after exactly one pass and never sleeps.
        auto result = stack::probe_stack_health(api.port(), app.port(), std::chrono::seconds(10), generation, 1);
        if (!result) state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_HealthWaitPass)->Unit(benchmark::kMicrosecond);

void BM_CapabilitiesProbe(benchmark::State& state) {
    zephlin::testing::LoopbackServer server;
    server.answer("/api/capabilities", 200);
    for (auto _ : state) {
        auto base = stack::probe_loopback_url(server.port(), "/api/capabilities", std::chrono::milliseconds(750));
        benchmark::DoNotOptimize(base);
    }
}
BENCHMARK(BM_CapabilitiesProbe)->Unit(benchmark::kMicrosecond);

stack::ComposeEnvironment build(const stack::EnvValues& secrets) {
    stack::StackPorts ports;
    ports.picked_harness_host = 4210;
    const std::vector<std::pair<std::string, std::string>> images = {
        {"SERVER_IMAGE", "ghcr.example/zephlin/server:v0.3.2"}, {"SUPERVISOR_IMAGE", "ghcr.example/zephlin/supervisor:v0.3.2"},
        {"COMPUTER_IMAGE", "ghcr.example/zephlin/computer:v0.3.2"}, {"BOT_IMAGE", "ghcr.example/zephlin/bot:v0.3.2"},
        {"LANGGRAPH_IMAGE", "ghcr.example/zephlin/langgraph:v0.3.2"}};
    return stack::compose_environment(
        {"http://localhost:8787", "ws://localhost:8788/gateway", "qvt-key"},
        stack::CompatibleEndpoint{"http://localhost:11434/v1", std::nullopt, "key", "llama3"}, commands::EngineStatus{},
        ports, images, stack::CatalogImage{"ghcr.example/zephlin/mastra:1", "Mastra", "api", "zephlin", 4202, true},
        secrets);
}

void BM_ComposeEnvironmentStoredSecrets(benchmark::State& state) {
    stack::EnvValues secrets;
    for (const auto key : stack::GENERATED_SECRET_KEYS) secrets.emplace(key, stack::generate_secret());
    for (auto _ : state) benchmark::DoNotOptimize(build(secrets));
}
BENCHMARK(BM_ComposeEnvironmentStoredSecrets)->Unit(benchmark::kMicrosecond);

void BM_ComposeEnvironmentNewSecrets(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(build({}));
}
BENCHMARK(BM_ComposeEnvironmentNewSecrets)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
