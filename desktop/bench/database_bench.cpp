// Figures for the saved database's backup and restore: the time and this program's peak resident
// memory of each, through the stack's own operations (compose stand-in, `exec`, the archive check,
// the restore through a scratch database), beside pg_dump and pg_restore run directly in the
// database container, for archives of about 50 MB and about 500 MB, on this machine's Podman with
// the PostgreSQL 15 test image. The direct runs stream their archive through a file too, so their
// figures are the engine client's and the tools' own cost.
//
// The peak is VmHWM of /proc/self/status, set back to the current VmRSS (through
// /proc/self/clear_refs) just before each run; "over idle" is the peak less that starting figure.
// The goal is a backup and a restore within 32 MiB of idle whatever the archive's size; it is
// printed, never asserted. The engine client and the compose stand-in are children and not in
// these figures.
//
// Run: build/desktop/database_bench   (figures only; nothing here fails on time or memory; needs
// podman, busybox-static, python3-yaml and postgresql-15). ZEPHLIN_BENCH_ARCHIVE_MB="50,500" sets
// the archive sizes; the 500 MB database takes about a minute to fill.

#include "engine/command.h"
#include "stack/saved_database.h"
#include "testing/compose_world.h"
#include "testing/postgres_image.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace {

using namespace zephlin;
using zephlin::testing::ComposeWorld;

constexpr double goal_mib = 32;

// ---- memory --------------------------------------------------------------------------------------

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
        return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024;
    }
    return 0;
}

struct Measure {
    double idle_mib = 0;
    double peak_mib = 0;
    double seconds = 0;
};

// Runs `work` with the peak started afresh; nullopt when the kernel would not reset it.
template <typename Work>
std::optional<Measure> measured(Work&& work) {
    if (!(std::ofstream("/proc/self/clear_refs") << "5")) return std::nullopt;
    Measure measure;
    measure.idle_mib = status_mib("VmRSS");
    const auto started = std::chrono::steady_clock::now();
    work();
    measure.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    measure.peak_mib = status_mib("VmHWM");
    return measure;
}

// ---- the database ----------------------------------------------------------------------------------

struct Setup {
    std::unique_ptr<ComposeWorld> world;
    std::filesystem::path root;
    std::string container;
    std::string problem;
    int filled_mb = 0;  // the archive size the table was last filled for
    double database_mb = 0;
    std::map<int, std::filesystem::path> archives;  // by archive size asked for
    int next = 0;

    std::filesystem::path next_file() { return world->folder() / ("backup-" + std::to_string(next++) + ".dump"); }
};

process::Command in_container(const Setup& setup, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"exec", "-i", setup.container});
    return engine::engine_command(setup.world->runtime(), std::move(arguments));
}

std::expected<std::string, std::string> run_in_container(const Setup& setup, std::vector<std::string> arguments) {
    auto output = engine::run_engine_command(in_container(setup, std::move(arguments)));
    if (!output) return std::unexpected(output.error());
    if (!output->status.success()) return std::unexpected(output->err);
    return std::move(output->out);
}

std::expected<std::string, std::string> sql(const Setup& setup, const std::string& statement,
                                            const std::string& database = "zephlin") {
    return run_in_container(setup, {"psql", "--no-psqlrc", "-tA", "-q", "-v", "ON_ERROR_STOP=1", "--username=zephlin",
                                     "--dbname=" + database, "-c", statement});
}

Setup& setup() {
    static Setup made = [] {
        Setup setup;
        if (!zephlin::testing::host_has_postgres()) {
            setup.problem = "postgresql-15 is not installed on this machine";
            return setup;
        }
        auto world = ComposeWorld::start();
        if (!world) {
            setup.problem = world.error().reason;
            return setup;
        }
        setup.world = std::move(*world);
        if (auto image = zephlin::testing::make_postgres_image(*setup.world, setup.world->folder() / "image"); !image) {
            setup.problem = image.error();
            return setup;
        }
        setup.root = setup.world->folder() / "roots" / "dbbench";
        std::filesystem::create_directories(setup.root);
        std::ofstream(setup.root / "docker-compose.yml")
            << zephlin::testing::postgres_compose_file(zephlin::testing::test_image_references().front());
        std::ofstream(setup.root / ".zephlin-project.json") << R"({"project":"dbbench"})";
        if (auto started = stack::start_postgres_alone(setup.world->runtime(), setup.root, {}); !started) {
            setup.problem = started.error();
            return setup;
        }
        auto id = setup.world->podman({"ps", "--quiet", "--filter", "label=com.docker.compose.project=dbbench"});
        if (!id) {
            setup.problem = id.error();
            return setup;
        }
        setup.container = id->substr(0, id->find('\n'));
        return setup;
    }();
    return made;
}

// Fills the stack's database so that its archive is about `archive_mb`: rows of 512 bytes that no
// compression shortens (sixteen SHA-256 digests), which pg_dump writes as hex and compresses back
// to about 590 bytes each.
std::expected<void, std::string> fill_for(Setup& s, int archive_mb) {
    if (s.filled_mb == archive_mb) return {};
    std::string digests;
    for (int i = 0; i < 16; ++i) digests += fmt::format("{}sha256(int8send(g * 16 + {}))", i ? " || " : "", i);
    const long rows = long(archive_mb) * 1'000'000 / 590;
    if (auto filled = sql(s, fmt::format("DROP TABLE IF EXISTS big; CREATE TABLE big AS SELECT g, {} AS v "
                                         "FROM generate_series(1, {}) g",
                                         digests, rows));
        !filled)
        return std::unexpected(filled.error());
    auto size = sql(s, "SELECT pg_database_size('zephlin')");
    if (!size) return std::unexpected(size.error());
    s.database_mb = std::stod(*size) / 1e6;
    s.filled_mb = archive_mb;
    return {};
}

// ---- the figures -----------------------------------------------------------------------------------

struct Row {
    std::string operation;
    int archive_mb = 0;
    double archive_real_mb = 0;
    Measure measure;
    bool goal = false;  // whether the goal applies to it
};
std::vector<Row> rows;

void report(benchmark::State& state, const Setup& s, std::string operation, int archive_mb, double archive_real_mb,
            const Measure& m, bool goal) {
    state.SetIterationTime(m.seconds);
    state.counters["archive_MB"] = archive_real_mb;
    state.counters["database_MB"] = s.database_mb;
    state.counters["idle_MiB"] = m.idle_mib;
    state.counters["peak_MiB"] = m.peak_mib;
    state.counters["over_idle_MiB"] = m.peak_mib - m.idle_mib;
    rows.push_back({std::move(operation), archive_mb, archive_real_mb, m, goal});
}

// The archive the restores read, made by the first backup of that size.
std::expected<std::filesystem::path, std::string> archive_for(Setup& s, int archive_mb) {
    if (auto found = s.archives.find(archive_mb); found != s.archives.end()) return found->second;
    if (auto filled = fill_for(s, archive_mb); !filled) return std::unexpected(filled.error());
    const auto file = s.world->folder() / fmt::format("archive-{}.dump", archive_mb);
    if (auto backup = stack::backup_database(s.world->runtime(), s.root, {}, file); !backup)
        return std::unexpected(backup.error());
    s.archives[archive_mb] = file;
    return file;
}

double file_mb(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    return ec ? 0 : double(size) / 1e6;
}

void backup_through_the_stack(benchmark::State& state, int archive_mb) {
    auto& s = setup();
    if (!s.problem.empty()) return state.SkipWithError(s.problem.c_str());
    if (auto filled = fill_for(s, archive_mb); !filled) return state.SkipWithError(filled.error().c_str());
    for (auto _ : state) {
        const auto file = s.next_file();
        std::expected<void, std::string> done;
        auto m = measured([&] { done = stack::backup_database(s.world->runtime(), s.root, {}, file); });
        if (!m) return state.SkipWithError("the peak resident memory cannot be reset here");
        if (!done) return state.SkipWithError(done.error().c_str());
        report(state, s, "backup through the stack", archive_mb, file_mb(file), *m, true);
        if (!s.archives.contains(archive_mb)) s.archives[archive_mb] = file;
        else std::filesystem::remove(file);
    }
}

void pg_dump_directly(benchmark::State& state, int archive_mb) {
    auto& s = setup();
    if (!s.problem.empty()) return state.SkipWithError(s.problem.c_str());
    if (auto filled = fill_for(s, archive_mb); !filled) return state.SkipWithError(filled.error().c_str());
    for (auto _ : state) {
        const auto file = s.next_file();
        std::string failure;
        auto m = measured([&] {
            auto created = process::StreamFile::create_new(file);
            if (!created) return void(failure = created.error());
            auto dump = in_container(s, {"pg_dump", "--format=custom", "--username=zephlin", "zephlin"});
            dump.stdout_file = std::make_shared<const process::StreamFile>(std::move(*created));
            auto output = engine::run_engine_command(std::move(dump));
            if (!output) failure = output.error();
            else if (!output->status.success()) failure = output->err;
        });
        if (!m) return state.SkipWithError("the peak resident memory cannot be reset here");
        if (!failure.empty()) return state.SkipWithError(failure.c_str());
        report(state, s, "pg_dump alone", archive_mb, file_mb(file), *m, false);
        std::filesystem::remove(file);
    }
}

void restore_through_the_stack(benchmark::State& state, int archive_mb) {
    auto& s = setup();
    if (!s.problem.empty()) return state.SkipWithError(s.problem.c_str());
    auto archive = archive_for(s, archive_mb);
    if (!archive) return state.SkipWithError(archive.error().c_str());
    for (auto _ : state) {
        std::expected<void, std::string> done;
        auto m = measured([&] { done = stack::restore_database(s.world->runtime(), s.root, {}, *archive); });
        if (!m) return state.SkipWithError("the peak resident memory cannot be reset here");
        if (!done) return state.SkipWithError(done.error().c_str());
        report(state, s, "restore through the stack", archive_mb, file_mb(*archive), *m, true);
    }
}

void pg_restore_directly(benchmark::State& state, int archive_mb) {
    auto& s = setup();
    if (!s.problem.empty()) return state.SkipWithError(s.problem.c_str());
    auto archive = archive_for(s, archive_mb);
    if (!archive) return state.SkipWithError(archive.error().c_str());
    for (auto _ : state) {
        if (auto done = sql(s, "DROP DATABASE IF EXISTS plain_copy", "postgres"); !done)
            return state.SkipWithError(done.error().c_str());
        if (auto done = sql(s, "CREATE DATABASE plain_copy", "postgres"); !done)
            return state.SkipWithError(done.error().c_str());
        std::string failure;
        auto m = measured([&] {
            auto opened = process::StreamFile::open_to_read(*archive);
            if (!opened) return void(failure = opened.error());
            auto restore = in_container(s, {"pg_restore", "--exit-on-error", "--single-transaction",
                                            "--username=zephlin", "--dbname=plain_copy"});
            restore.stdin_file = std::make_shared<const process::StreamFile>(std::move(*opened));
            auto output = engine::run_engine_command(std::move(restore));
            if (!output) failure = output.error();
            else if (!output->status.success()) failure = output->err;
        });
        (void)sql(s, "DROP DATABASE IF EXISTS plain_copy", "postgres");
        if (!m) return state.SkipWithError("the peak resident memory cannot be reset here");
        if (!failure.empty()) return state.SkipWithError(failure.c_str());
        report(state, s, "pg_restore alone", archive_mb, file_mb(*archive), *m, false);
    }
}

std::vector<int> archive_sizes() {
    const char* text = std::getenv("ZEPHLIN_BENCH_ARCHIVE_MB");
    std::istringstream list(text ? text : "50,500");
    std::vector<int> sizes;
    for (std::string item; std::getline(list, item, ',');)
        if (const int mb = std::atoi(item.c_str()); mb > 0) sizes.push_back(mb);
    return sizes;
}

void print_summary() {
    if (rows.empty()) return;
    fmt::print("\nPeak resident memory of this program (MiB), goal: backup and restore within {:.0f} MiB of idle\n",
               goal_mib);
    fmt::print("{:<28}{:>12}{:>10}{:>8}{:>8}{:>11}  {}\n", "operation", "archive MB", "seconds", "idle", "peak",
               "over idle", "goal");
    for (const auto& row : rows) {
        const double over = row.measure.peak_mib - row.measure.idle_mib;
        fmt::print("{:<28}{:>12.1f}{:>10.1f}{:>8.1f}{:>8.1f}{:>11.1f}  {}\n", row.operation, row.archive_real_mb,
                   row.measure.seconds, row.measure.idle_mib, row.measure.peak_mib, over,
                   row.goal ? (over <= goal_mib ? "met" : "missed") : "-");
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (const int mb : archive_sizes()) {
        const auto add = [mb](const char* name, void (*body)(benchmark::State&, int)) {
            benchmark::RegisterBenchmark(fmt::format("{}/archive_MB:{}", name, mb).c_str(),
                                         [body, mb](benchmark::State& state) { body(state, mb); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        };
        add("BM_BackupThroughTheStack", backup_through_the_stack);
        add("BM_PgDumpDirectly", pg_dump_directly);
        add("BM_RestoreThroughTheStack", restore_through_the_stack);
        add("BM_PgRestoreDirectly", pg_restore_directly);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    setup().world.reset();
    return 0;
}
