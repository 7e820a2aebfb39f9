#pragma once
// A `postgres` test image from this machine's PostgreSQL 15 (header only, for tests and
// benchmarks): Debian's binaries, their libraries and share files, and an entry script that does
// what the stack's database image does at its first start (a cluster in PGDATA owned by
// POSTGRES_USER with trust over the local socket, then POSTGRES_DB created, by a server on a
// socket of its own in /tmp so that no health check sees it), then runs the server as the
// `postgres` user on the usual socket alone.

#include "testing/compose_world.h"
#include "testing/host_image.h"
#include "testing/test_release.h"

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zephlin::testing {

inline constexpr const char* postgres_test_image = "localhost/zephlin-test/postgres15:1";
inline const std::filesystem::path postgres_bin_folder = "/usr/lib/postgresql/15/bin";

inline bool host_has_postgres() { return std::filesystem::exists(postgres_bin_folder / "postgres"); }

inline std::expected<void, std::string> make_postgres_image(const ComposeWorld& world, const std::filesystem::path& folder) {
    const auto extra = folder.string() + "-files";
    std::error_code ec;
    std::filesystem::create_directories(extra, ec);
    compose_world_detail::write_text(extra + "/passwd", "root:x:0:0:root:/root:/bin/sh\n"
                                                        "postgres:x:999:999:postgres:/var/lib/postgresql:/bin/sh\n");
    compose_world_detail::write_text(extra + "/group", "root:x:0:\npostgres:x:999:\n");
    compose_world_detail::write_text(
        extra + "/entrypoint",
        "#!/bin/sh\nset -e\n: \"${PGDATA:=/var/lib/postgresql/data}\"\nexport PGDATA\n"
        "mkdir -p \"$PGDATA\" /var/run/postgresql\nchown -R postgres:postgres \"$PGDATA\" /var/run/postgresql\n"
        "chmod 700 \"$PGDATA\"\n"
        "as_postgres() { su -m -s /bin/sh postgres -c \"$1\"; }\n"
        "if [ ! -s \"$PGDATA/PG_VERSION\" ]; then\n"
        "  as_postgres 'initdb -D \"$PGDATA\" --username=\"$POSTGRES_USER\" --auth=trust --locale=C --encoding=UTF8 >/dev/null'\n"
        "  as_postgres 'pg_ctl -D \"$PGDATA\" -o \"-c listen_addresses= -c unix_socket_directories=/tmp\" -w start >/dev/null'\n"
        "  as_postgres 'psql --no-psqlrc -q --host=/tmp --username=\"$POSTGRES_USER\" --dbname=postgres -c \"CREATE DATABASE \\\"$POSTGRES_DB\\\"\"'\n"
        "  as_postgres 'pg_ctl -D \"$PGDATA\" -m fast -w stop >/dev/null'\n"
        "fi\n"
        "exec su -m -s /bin/sh postgres -c 'exec postgres -D \"$PGDATA\" -c listen_addresses='\n");
    std::filesystem::permissions(extra + "/entrypoint", std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                            std::filesystem::perms::group_exec |
                                                            std::filesystem::perms::others_read |
                                                            std::filesystem::perms::others_exec,
                                 ec);
    std::vector<HostImageFile> files = {{"/usr/share/postgresql/15", {}},
                                        {"/usr/share/zoneinfo", {}},
                                        {"/usr/bin/dash", "/bin/sh"},
                                        {extra + "/passwd", "/etc/passwd"},
                                        {extra + "/group", "/etc/group"},
                                        {extra + "/entrypoint", "/usr/local/bin/postgres-entrypoint"}};
    for (const char* program : {"postgres", "initdb", "pg_ctl", "psql", "pg_dump", "pg_restore", "pg_isready"})
        files.push_back({postgres_bin_folder / program, {}});
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql/15/lib", ec))
        // Without the just-in-time compiler's provider (which alone needs LLVM, over 130 MB a copy, and
        // each database container under the tests' storage is a whole copy) the server runs without it.
        if (entry.path().extension() == ".so" && !entry.path().filename().string().starts_with("llvmjit"))
            files.push_back({entry.path(), {}});
    auto made = make_host_image(world, postgres_test_image, files,
                                {"ENV PATH=/usr/lib/postgresql/15/bin:/usr/local/bin:/usr/bin:/bin",
                                 "CMD [\"/usr/local/bin/postgres-entrypoint\"]"});
    std::filesystem::remove_all(extra, ec);
    return made;
}

// A compose file with the database service on that image and a worker beside it.
inline std::string postgres_compose_file(const std::string& worker_image) {
    return "services:\n"
           "  postgres:\n"
           "    image: " + std::string(postgres_test_image) + "\n"
           "    environment:\n"
           "      POSTGRES_USER: zephlin\n"
           "      POSTGRES_DB: zephlin\n"
           "      PGDATA: /var/lib/postgresql/data\n"
           "    volumes:\n"
           "      - postgres-data:/var/lib/postgresql/data\n"
           "    healthcheck:\n"
           "      test: [\"CMD-SHELL\", \"pg_isready -q -U zephlin -d postgres\"]\n"
           "      interval: 1s\n"
           "      retries: 120\n"
           "  worker:\n"
           "    image: " + worker_image + "\n"
           "    command: [\"zephlin-test\", \"sleep\"]\n"
           "    depends_on: [postgres]\n"
           "volumes:\n"
           "  postgres-data:\n";
}

// One statement through psql in a stack's database container (started if need be): what psql
// printed. The image's first start runs a server of its own for the set-up and stops it again, so
// a statement refused at the connection is tried again, up to `attempts` times 100 ms apart.
inline std::expected<std::string, std::string> run_psql(const ComposeWorld& world, const std::string& statement,
                                                        int attempts = 300) {
    const auto name = world.service_container("postgres", true);
    if (name.empty()) return std::unexpected("no database container");
    (void)world.podman({"start", name});
    std::expected<std::string, std::string> out;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        out = world.podman({"exec", name, "psql", "--no-psqlrc", "-tA", "-v", "ON_ERROR_STOP=1", "--username=zephlin",
                            "--dbname=zephlin", "-c", statement});
        if (out || out.error().find("connection to server") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
}

// The test release's compose file with its database service on that image (empty when the test
// release's database service is not the one this replaces).
inline std::string test_compose_file_on_postgres() {
    std::string text = test_compose_file();
    const std::string old_service = "    image: localhost/zephlin-test/postgres:16\n"
                                    "    command: [\"zephlin-test\", \"${ZEPHLIN_TEST_POSTGRES:-sleep}\"]\n";
    const auto at = text.find(old_service);
    if (at == std::string::npos) return {};
    text.replace(at, old_service.size(),
                 "    image: " + std::string(postgres_test_image) +
                     "\n    healthcheck:\n      test: [\"CMD-SHELL\", \"pg_isready -q -U zephlin -d postgres\"]\n"
                     "      interval: 1s\n      retries: 120\n");
    return text;
}

// The test images under the references of both tags an update moves between, each once.
inline std::vector<std::string> test_image_references_of_both_tags(std::string_view from, std::string_view to) {
    std::vector<std::string> references = test_image_references(from);
    for (auto& reference : test_image_references(to))
        if (std::find(references.begin(), references.end(), reference) == references.end())
            references.push_back(std::move(reference));
    return references;
}

}  // namespace zephlin::testing
