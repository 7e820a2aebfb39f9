// Figures for the command path: one setup-window call in and its answer out, for a command
// answered at once and for one run as a task (plain and with blocking work), plus the JSON
// writer's throughput on a progress-step-sized record and on a large list.
//
// Run: build/desktop/dispatcher_bench   (figures only; nothing here fails on time)

#include "commands/dispatcher.h"
#include "platform/json/writer.h"
#include "platform/runtime/runtime.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zephlin;
using Json = nlohmann::json;

// Shaped like the progress step the setup window receives (keys, nesting and typical lengths).
struct PullingImage {
    std::string name;
    std::uint64_t bytes = 0;
    // The sample holds one image with a size and one without, so both outcomes of `field_if` are
    // part of the figure.
    std::optional<std::uint64_t> size;
};
struct DownloadProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> bytes_per_second;
    std::vector<PullingImage> pulling;
};
struct Step {
    std::string step;
    bool ok = true;
    std::string detail;
    bool running = false;
    std::optional<std::uint64_t> download_bytes;
    std::optional<DownloadProgress> downloads;
};

// The writer's header is included before these overloads exist, so its templates can find them
// only by argument-dependent lookup. Keep each overload in the same namespace as its type.
void write_json(json::JsonWriter& w, const PullingImage& p) {
    w.begin_object();
    w.field("name", p.name);
    w.field("bytes", p.bytes);
    w.field_if("size", p.size);
    w.end_object();
}
void write_json(json::JsonWriter& w, const DownloadProgress& d) {
    w.begin_object();
    w.field("done", d.done);
    w.field("total", d.total);
    w.field("bytes", d.bytes);
    w.field_if("bytesPerSecond", d.bytes_per_second);
    // The list is written in two steps, key first and value second. `write_value` comes back to
    // the `PullingImage` overload above for each element.
    w.key("pulling");
    w.write_value(d.pulling);
    w.end_object();
}
void write_json(json::JsonWriter& w, const Step& s) {
    w.begin_object();
    w.field("step", s.step);
    w.field("ok", s.ok);
    w.field("detail", s.detail);
    w.field("running", s.running);
    w.field_if("downloadBytes", s.download_bytes);
    w.field_if("downloads", s.downloads);
    w.end_object();
}

// The structs are filled by position, and neighbouring fields share a type, so reordering them
// would swap values without a compile error. Here 3 is `done`, 7 is `total` and 45'000'000 is
// `bytes_per_second`. The tab and the quotes in the detail text are characters JSON must escape,
// so the writer's escaping is measured too.
Step sample_step() {
    DownloadProgress d{3, 7, 1'234'567'890, 45'000'000, {}};
    d.pulling.push_back({"ghcr.io/quorvantis/zephlin-server:0.3.2", 512'000'000, 900'000'000});
    d.pulling.push_back({"ghcr.io/quorvantis/zephlin-worker:0.3.2", 300'000'000, std::nullopt});
    return {"images", true, "Downloading 3 of 7 images (1.2 GB)\twith \"quotes\"", true, 1'234'567'890, d};
}

// An answer channel that only raises a flag, so the figure is the dispatcher's own cost.
struct Flag {
    std::atomic<bool> up{false};
    // Returns at once when the answer came first, because the atomic wait blocks only while the
    // value is still false. The flag is then lowered for the next round. This relies on one call
    // in flight at a time: with two, both answers could fall into a single raise.
    void wait() {
        up.wait(false);
        up.store(false);
    }
};

// The flag tells only that an answer came; whether it was a success and what it says are both
// dropped.
app::Call bench_call(const char* name, const Json& payload, Flag& flag) {
    return app::Call{name, payload, nullptr, nullptr, app::AnswerChannel([&flag](bool, std::string) {
                         flag.up.store(true);
                         flag.up.notify_one();
                     })};
}

void BM_AtOnceRoundTrip(benchmark::State& state) {
    const commands::CommandTable table = *commands::CommandTable::make({commands::command(
        "selected_root", commands::Runs::at_once, [](std::string root) { return root; }, commands::arg::text("root"))});
    // The key has to match the name given to `commands::arg::text`.
    const Json payload = {{"root", "C:\\Users\\someone\\Zephlin"}};
    Flag flag;
    for (auto _ : state) {
        // The call is built anew inside the loop, so its construction is part of the measured
        // time.
        app::Call call = bench_call("selected_root", payload, flag);
        benchmark::DoNotOptimize(table.invoke(call));
        flag.wait();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AtOnceRoundTrip);

void BM_TaskRoundTrip(benchmark::State& state) {
    // Declared before the table, which is given its address, so that the table is destroyed first.
    runtime::Runtime rt({.task_threads = 2});
    const commands::CommandTable table = *commands::CommandTable::make(
        {commands::command(
             "upgrade_due", commands::Runs::task,
             [](std::string root) -> asio::awaitable<std::optional<std::string>> { co_return root; },
             commands::arg::text("root")),
         commands::command(
             "already_running", commands::Runs::task_blocking, [](std::string root) { return !root.empty(); },
             commands::when_lost([](std::string) { return false; }), commands::arg::text("root"))},
        &rt);
    // Both commands sit in the same table and the benchmark's argument picks one: 0 calls the
    // coroutine `upgrade_due`, 1 calls `already_running`, which is registered as blocking work.
    const char* name = state.range(0) == 0 ? "upgrade_due" : "already_running";
    const Json payload = {{"root", "C:\\Users\\someone\\Zephlin"}};
    Flag flag;
    for (auto _ : state) {
        app::Call call = bench_call(name, payload, flag);
        benchmark::DoNotOptimize(table.invoke(call));
        flag.wait();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) == 0 ? "task" : "task + blocking");
    state.counters["blocking_workers"] = static_cast<double>(rt.blocking_workers_for_testing());
}
// Real time is used because this thread sleeps in `flag.wait()` while the runtime's threads work;
// its own CPU time would miss that part.
BENCHMARK(BM_TaskRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

void BM_WriteStep(benchmark::State& state) {
    const Step step = sample_step();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = json::to_json_text(step);
        // Adds up the output over all rounds, since the library divides the total by the elapsed
        // time to get bytes per second.
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteStep);

void BM_WriteLargeList(benchmark::State& state) {
    const std::vector<Step> steps(static_cast<std::size_t>(state.range(0)), sample_step());
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = json::to_json_text(steps);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    // Counts list elements, not lists: 5 rounds over 10'000 steps give 50'000 items.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteLargeList)->Arg(10'000);

}  // namespace

BENCHMARK_MAIN();
