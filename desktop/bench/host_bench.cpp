// Figures for one host operation on this machine's real Podman (a private world with the sandbox
// test image): a whole `list_files` from dispatch to result post, beside the engine commands it is
// made of (image check, create, attached start, forced removal).
//
// Run: build/desktop/host_bench   (figures only; nothing here fails on time)

#include "engine/command.h"
#include "host/host_operations.h"
#include "host/host_paths.h"
#include "host/sandbox.h"
#include "testing/compose_world.h"
#include "testing/loopback_server.h"
#include "testing/sandbox_image.h"
#include <fstream>

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <memory>

namespace {

using namespace zephlin;

// The import, the access configuration and the inspect benchmark all use this one name, so they
// mean the same image.
const std::string image = "localhost/zephlin-host-sandbox-bench:1";

// Members are destroyed in reverse order, so `access` goes before the server and the world it was
// configured with. An empty `failure` means the setting is ready for use.
struct Setting {
    std::unique_ptr<testing::ComposeWorld> world;
    std::unique_ptr<testing::LoopbackServer> server;  // takes the result posts
    std::filesystem::path folder;
    std::shared_ptr<host::HostAccess> access;
    host::HostGrant grant;
    std::string failure;

    Setting() = default;
    // The declared destructor suppresses the implicit move, and the unique pointers rule out
    // copying, so without this line `setting()` could not return its local object.
    Setting(Setting&&) = default;
    ~Setting() {
        std::error_code ec;
        // The folder is still empty when the setup stopped early, and then there is nothing to
        // remove. The error code overload keeps a failed removal from throwing out of the
        // destructor.
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }
};

// Built once, on the first call, and shared by the benchmarks. Each of them calls it before its
// timed loop, so the setup stays out of the figures. A failed setup is kept as well: it is not
// tried again, and each benchmark skips with the same reason.
Setting& setting() {
    static Setting made = [] {
        Setting s;
        auto world = testing::ComposeWorld::start();
        if (!world) {
            s.failure = world.error().reason;
            return s;
        }
        s.world = std::move(*world);
        if (auto imported = testing::import_sandbox_image(*s.world, image); !imported) {
            s.failure = imported.error();
            return s;
        }
        s.server = std::make_unique<testing::LoopbackServer>();
        s.folder = testing::make_scratch_folder("zephlin-host-bench-");
        // Fifty files of one byte, `file-0` to `file-49`, give every listing the same amount to
        // report.
        for (int i = 0; i < 50; ++i) std::ofstream(s.folder / ("file-" + std::to_string(i))) << "x";
        host::HostAccessConfig config;
        config.runtime = s.world->runtime();
        // The server must already exist here, because its port becomes part of the address.
        config.base_url = "http://127.0.0.1:" + std::to_string(s.server->port());
        config.host_token = "bench";
        config.sandbox_image = image;
        s.access = std::make_shared<host::HostAccess>(config, nullptr);
        s.grant = host::HostGrant{.grant_id = "g", .bot_id = "b", .actor_id = "a", .root = std::filesystem::canonical(s.folder)};
        // The lock is still held while `s` is returned. The mutex lives in the shared
        // `HostAccess`, so moving `s` does not move it.
        std::lock_guard lock(s.access->state_lock);
        // The key and the grant's bot and actor ids are the ones the operations in
        // `BM_ListFilesEndToEnd` carry; change them together.
        s.access->state.grants["g"] = s.grant;
        return s;
    }();
    return made;
}

void BM_ListFilesEndToEnd(benchmark::State& state) {
    auto& s = setting();
    if (!s.failure.empty()) return state.SkipWithError(s.failure.c_str());
    std::uint64_t n = 0;
    for (auto _ : state) {
        host::DesktopOperation op;
        // The counter is raised before use, so ten rounds get the ids `bench-list-1` to
        // `bench-list-10`.
        op.operation_id = "bench-list-" + std::to_string(++n);
        op.kind = host::OperationKind::list_files;
        op.bot_id = "b";
        op.actor_id = "a";
        op.grant_id = "g";
        // Both clocks are read inside the loop, so each operation carries the time of its own
        // round and not that of the setup.
        op.received_at_ms = host::now_millis();
        op.received_at_steady_ms = host::steady_millis();
        host::dispatch_operation(*s.access, host::HostHttpClient{}, std::move(op));
    }
}
BENCHMARK(BM_ListFilesEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_EngineImageInspect(benchmark::State& state) {
    auto& s = setting();
    if (!s.failure.empty()) return state.SkipWithError(s.failure.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(host::run_engine_command(*s.access, {"image", "inspect", image}));
}
BENCHMARK(BM_EngineImageInspect)->Unit(benchmark::kMillisecond)->Iterations(10);

// create, then start -a, then rm -f, each timed by itself.
void BM_EngineCreateStartRemove(benchmark::State& state) {
    auto& s = setting();
    if (!s.failure.empty()) return state.SkipWithError(s.failure.c_str());
    double create_ms = 0, start_ms = 0, remove_ms = 0;
    std::uint64_t n = 0;
    auto since = [](auto began) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    };
    for (auto _ : state) {
        // Each round has its own container name, used by all three steps.
        const auto name = host::sandbox_container_name("bench-" + std::to_string(++n), 1);
        auto began = std::chrono::steady_clock::now();
        (void)host::run_engine_command(*s.access, host::sandbox_create_arguments(*s.access, name, s.grant, false, "true"));
        create_ms += since(began);
        // The clock starts again after each step, so the three sums do not overlap.
        began = std::chrono::steady_clock::now();
        (void)host::run_engine_command(*s.access, {"start", "-a", name});
        start_ms += since(began);
        began = std::chrono::steady_clock::now();
        (void)host::remove_host_container(*s.access, name);
        remove_ms += since(began);
    }
    // The sums become means per round: 2500 ms over 10 rounds is reported as 250.
    state.counters["create_ms"] = create_ms / static_cast<double>(n);
    state.counters["start_attached_ms"] = start_ms / static_cast<double>(n);
    state.counters["rm_f_ms"] = remove_ms / static_cast<double>(n);
}
BENCHMARK(BM_EngineCreateStartRemove)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

// The shared setting is a static object, so its folder and world are released after `main`
// returns.
BENCHMARK_MAIN();
