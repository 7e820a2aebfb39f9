// The saved database on a real PostgreSQL 15 (an image made from this machine's Debian binaries)
// under this machine's Podman and the compose stand-in.

#include "stack/podman_world_test_fixture.h"

#include "stack/saved_database.h"
#include "testing/postgres_image.h"
#include "testing/temp_home.h"
#include "testing/test_release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace zephlin::stack {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Takes one PostgreSQL database through a backup, a refused restore, a good restore and a restore
// with the database missing. It is a single long test whose steps build on each other, so their
// order matters. SQL runs through psql in the project's own container, and the rows show which
// state is live: 'kept' is in the backup, 'later' was added after it. Archives are read whole in
// binary mode so they compare byte for byte, and a file that cannot be opened reads as empty.
std::string bytes_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PodmanDatabase : public testing::PodmanWorldTest {
protected:
    static void SetUpTestSuite() {
        // Checked before the world starts, so a machine without PostgreSQL does no container work.
        // The flag is true for this missing prerequisite and false for a failed image build.
        if (!zephlin::testing::host_has_postgres()) {
            unavailable_ = {true, "postgresql-15 is not installed on this machine"};
            return;
        }
        if (!start_world()) return;
        auto made = zephlin::testing::make_postgres_image(*world_, world_->folder() / "postgres-image");
        if (!made) unavailable_ = {false, made.error()};
    }

    std::filesystem::path database_root(const std::string& project) {
        return root_with(project, zephlin::testing::postgres_compose_file(test_image()));
    }
    // One statement through psql in the database container; the tuples, unaligned.
    std::string sql(const std::filesystem::path& root, const std::string& statement, const std::string& database = "zephlin") {
        // No terminal is allocated and no psqlrc is read, and -tA drops headers and padding, so a
        // result compares as plain lines such as "kept\n".
        auto output = world_->compose(root, {"exec", "-T", "postgres", "psql", "--no-psqlrc", "-tA", "-v", "ON_ERROR_STOP=1",
                                             "--username=zephlin", "--dbname=" + database, "-c", statement});
        EXPECT_TRUE(output) << output.error();
        // A failed EXPECT does not leave the function, so this return keeps the lines below from
        // reading a missing result.
        if (!output) return {};
        EXPECT_TRUE(output->status.success()) << output->err;
        return output->out;
    }
    // The services of the project's running containers.
    std::string running(const std::string& project) {
        // Without --all only running containers are listed, one service per line, so "postgres\n"
        // means exactly one container is up.
        auto output = world_->podman({"ps", "--filter", "label=com.docker.compose.project=" + project, "--format",
                                      "{{index .Labels \"com.docker.compose.service\"}}"});
        EXPECT_TRUE(output) << output.error();
        return output ? *output : std::string();
    }

    zephlin::testing::TempDir files;
};

TEST_F(PodmanDatabase, PodmanBackupIsARealArchiveAndRestoreSwapsOnlyAGoodOneIn) {
    const auto root = database_root("dbtest");
    const auto runtime = world_->runtime();
    // Nothing has been started yet: the answer must be a successful false, not a problem.
    auto before = has_saved_database(runtime, root, {});
    ASSERT_TRUE(before) << commands::describe_problem(before.error());
    EXPECT_FALSE(*before);

    // The database alone first, then the rest of the project.
    auto alone = start_postgres_alone(runtime, root, {});
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ(running("dbtest"), "postgres\n");
    // The worker gives the restore something to stop, which the later check of running services
    // relies on.
    ASSERT_TRUE(world_->compose(root, {"up", "-d", "worker"}));
    sql(root, "CREATE TABLE notes (text text); INSERT INTO notes VALUES ('kept')");
    // Megabytes of archive, more than any pipe holds: its check must still read to the end.
    sql(root, "CREATE TABLE filler AS SELECT md5(random()::text) AS v FROM generate_series(1, 200000)");
    auto saved = has_saved_database(runtime, root, {});
    ASSERT_TRUE(saved);
    EXPECT_TRUE(*saved);

    const auto backup = files.path() / "zephlin.dump";
    auto done = backup_database(runtime, root, {}, backup);
    ASSERT_TRUE(done) << done.error();
    process::Command list;
    // pg_restore reads the archive's table of contents without a server and rejects plain SQL
    // text, so this proves the format as well as the content.
    list.argv = {"pg_restore", "--list", backup.string()};
    list.search_path = "/usr/bin:/bin";
    auto listed = process::run(list);
    ASSERT_TRUE(listed && listed->status.success()) << (listed ? listed->err : listed.error());
    EXPECT_THAT(listed->out, HasSubstr("TABLE public notes zephlin"));

    // An existing file is never overwritten.
    const auto archive = bytes_of(backup);
    auto again = backup_database(runtime, root, {}, backup);
    ASSERT_FALSE(again);
    // Comparing the bytes also catches a backup that reports failure but has already truncated the
    // file.
    EXPECT_EQ(bytes_of(backup), archive);

    // This row is only in the live database. It must survive the refused restore and be gone after
    // the good one.
    sql(root, "INSERT INTO notes VALUES ('later')");
    const auto corrupt = files.path() / "corrupt.dump";
    // The first half is genuine, so the file begins like a valid archive and the damage shows only
    // further in.
    std::ofstream(corrupt, std::ios::binary) << archive.substr(0, archive.size() / 2) << std::string(64, 'x');
    auto refused = restore_database(runtime, root, {}, corrupt);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), StartsWith("the database backup could not be restored: "));
    EXPECT_EQ(sql(root, "SELECT text FROM notes ORDER BY text"), "kept\nlater\n");
    // Everything but the database was stopped for the restore.
    EXPECT_EQ(running("dbtest"), "postgres\n");

    const auto log = files.path() / "compose.log";
    {
        // The variable is set for this block only, so the log covers the one restore and not the
        // psql calls around it.
        zephlin::testing::ScopedEnv logged("ZEPHLIN_COMPOSE_LOG", log.string());
        auto restored = restore_database(runtime, root, {}, backup);
        ASSERT_TRUE(restored) << restored.error();
    }
    EXPECT_EQ(sql(root, "SELECT text FROM notes ORDER BY text"), "kept\n");
    std::ifstream lines(log);
    bool sent = false;
    for (std::string line; std::getline(lines, line);) {
        const auto arguments = nlohmann::json::parse(line);
        // The size is tested first because indexing past the end of a const JSON array is
        // undefined. The psql calls in this file pass more than six arguments and would not match.
        if (arguments.size() == 6 && arguments[0] == "exec" && arguments[4] == "-c") {
            EXPECT_EQ(arguments[5].get<std::string>(), restore_script);
            // The comparison above would still pass if the constant itself changed. The fixed
            // length makes an edit of the script show up here.
            EXPECT_EQ(arguments[5].get<std::string>().size(), 806u);
            sent = true;
        }
    }
    // Without this flag, a log with no matching command would let the loop pass without checking
    // anything.
    EXPECT_TRUE(sent);

    // Without the stack's database the scratch copy becomes it.
    sql(root, "DROP DATABASE zephlin WITH (FORCE)", "postgres");
    // The drop went through the postgres database, because a session cannot drop the database it
    // is connected to.
    auto created = restore_database(runtime, root, {}, backup);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(sql(root, "SELECT text FROM notes"), "kept\n");
    // The pattern matches any database whose name starts with zephlin, so a single line shows that
    // no extra copy with that prefix was left behind.
    EXPECT_EQ(sql(root, "SELECT datname FROM pg_database WHERE datname LIKE 'zephlin%' ORDER BY 1", "postgres"), "zephlin\n");
}

}  // namespace
}  // namespace zephlin::stack
