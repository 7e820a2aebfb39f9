// Figures for the saved database's backup and restore of a database of a few hundred MB: through
// the stack's own operations (compose stand-in, `exec`, the restore through a scratch database)
// beside pg_dump and pg_restore run directly in the database container, on this machine's Podman
// with the PostgreSQL 15 test image.
//
// Run: build/desktop/database_bench   (figures only; nothing here fails on time; needs podman,
// busybox-static, python3-yaml and postgresql-15)

#include "engine/command.h"
#include "stack/saved_database.h"
#include "testing/compose_world.h"
#include "testing/postgres_image.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>

namespace {

using namespace zephlin;
using zephlin::testing::ComposeWorld;

struct Setup {
    std::unique_ptr<ComposeWorld> world;
    std::filesystem::path root;
    std::filesystem::path archive;
    std::string container;
    std::string problem;
    std::uint64_t archive_bytes = 0;
    double database_mb = 0;
    int next = 0;

    std::filesystem::path next_file() { return world->folder() / ("backup-" + std::to_string(next++) + ".dump"); }
};

std::expected<std::string, std::string> in_container(const Setup& setup, std::vector<std::string> arguments,
                                                     std::optional<std::string> input = std::nullopt) {
    arguments.insert(arguments.begin(), {"exec", "-i", setup.container});
    auto command = engine::engine_command(setup.world->runtime(), std::move(arguments));
    command.stdin_bytes = std::move(input);
    auto output = engine::run_engine_command(std::move(command));
    if (!output) return std::unexpected(output.error());
    if (!output->status.success()) return std::unexpected(output->err);
    return std::move(output->out);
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
        // About 300 MB of rows that compress only about twofold.
        auto filled = in_container(setup, {"psql", "--no-psqlrc", "-q", "-v", "ON_ERROR_STOP=1", "--username=zephlin",
                                           "--dbname=zephlin", "-c",
                                           "CREATE TABLE big AS SELECT g, repeat(md5(random()::text), 8) AS v "
                                           "FROM generate_series(1, 1000000) g"});
        if (!filled) {
            setup.problem = filled.error();
            return setup;
        }
        if (auto size = in_container(setup, {"psql", "--no-psqlrc", "-tA", "--username=zephlin", "--dbname=zephlin", "-c",
                                             "SELECT pg_database_size('zephlin')"}))
            setup.database_mb = std::stod(*size) / 1e6;
        setup.archive = setup.next_file();
        if (auto backup = stack::backup_database(setup.world->runtime(), setup.root, {}, setup.archive); !backup) {
            setup.problem = backup.error();
            return setup;
        }
        setup.archive_bytes = std::filesystem::file_size(setup.archive);
        return setup;
    }();
    return made;
}

void BM_BackupThroughTheStack(benchmark::State& state) {
    auto& s = setup();
    if (!s.problem.empty()) return state.SkipWithError(s.problem.c_str());
    for (auto _ : state) {
        const auto file = s.next_file();
        if (auto done = stack::backup_database(s.world->runtime(), s.root, {}, file); !done)
            return state.SkipWithError(done.error().c_str());
        std::filesystem::remove(file);
    }
    state.counters["archive_MB"] = double(s.archive_bytes) / 1e6;
    state.counters["database_MB"] = s.database_mb;
}
BENCHMARK(BM_BackupThroughTheStack)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PgDumpDirectly(benchmark::State& state) {
    auto& s = setup();
    if (!s.problem.empty()) return state.SkipWithError(s.problem.c_str());
    for (auto _ : state) {
        auto dumped = in_container(s, {"pg_dump", "--format=custom", "--username=zephlin", "zephlin"});
        if (!dumped) return state.SkipWithError(dumped.error().c_str());
        const auto file = s.next_file();
        std::ofstream(file, std::ios::binary) << *dumped;
        std::filesystem::remove(file);
    }
}
BENCHMARK(BM_PgDumpDirectly)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RestoreThroughTheStack(benchmark::State& state) {
    auto& s = setup();
    if (!s.problem.empty()) return state.SkipWithError(s.problem.c_str());
    for (auto _ : state) {
        if (auto done = stack::restore_database(s.world->runtime(), s.root, {}, s.archive); !done)
            return state.SkipWithError(done.error().c_str());
    }
}
BENCHMARK(BM_RestoreThroughTheStack)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PgRestoreDirectly(benchmark::State& state) {
    auto& s = setup();
    if (!s.problem.empty()) return state.SkipWithError(s.problem.c_str());
    std::ifstream in(s.archive, std::ios::binary);
    const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::string> sql = {"psql", "--no-psqlrc", "-q", "--username=zephlin", "--dbname=postgres", "-c"};
    for (auto _ : state) {
        auto drop = sql;
        drop.emplace_back("DROP DATABASE IF EXISTS plain_copy");
        auto create = sql;
        create.emplace_back("CREATE DATABASE plain_copy");
        if (auto done = in_container(s, drop); !done) return state.SkipWithError(done.error().c_str());
        if (auto done = in_container(s, create); !done) return state.SkipWithError(done.error().c_str());
        if (auto done = in_container(s, {"pg_restore", "--exit-on-error", "--single-transaction", "--username=zephlin",
                                         "--dbname=plain_copy"},
                                     archive);
            !done)
            return state.SkipWithError(done.error().c_str());
    }
}
BENCHMARK(BM_PgRestoreDirectly)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    setup().world.reset();
    return 0;
}
