// Against this machine's real Podman, with a private configuration and storage under a temporary
// folder, so nothing of the machine's own containers is seen or touched.

#include "intelligence/desktop_status.h"
#include "stack/project.h"

#include "engine/command.h"
#include "platform/process/process.h"
#include "state/shell.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace zephlin::stack {
namespace {

using zephlin::testing::ScopedEnv;
using zephlin::testing::TempDir;

const engine::ContainerRuntime podman{engine::Engine::podman};
// The tag that `podman import` gives the archive built in SetUpTestSuite; both tests start their
// containers from it.
constexpr const char* image = "localhost/zephlin-stack-test:1";

// The folder, environment and image are static and made once for the suite. Containers and volumes
// that one test makes stay until TearDownTestSuite, so each test has to use container and project
// names of its own.
class PodmanWorld : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returning here leaves `dir_` null, which SetUp turns into a skip and TearDownTestSuite
        // into a no-op.
        if (!process::find_program("podman", "/usr/bin:/bin")) return;
        dir_ = new TempDir();
        const auto& base = dir_->path();
        dir_->write("containers.conf",
                    "[containers]\ndefault_ulimits = [\"nofile=8192:8192\",\"nproc=8192:8192\"]\n"
                    "[engine]\nruntime = \"runc\"\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"file\"\n");
        // Both storage roots lie under the temporary folder, which keeps images, containers and
        // volumes apart from the machine's own. The vfs driver copies layers as plain directories,
        // so no overlay mount is needed.
        dir_->write("storage.conf", "[storage]\ndriver = \"vfs\"\nrunroot = \"" + (base / "run").string() +
                                        "\"\ngraphroot = \"" + (base / "graph").string() + "\"\n");
        // Child processes inherit these variables, so they must be in place before the first
        // podman command, the import below.
        env_.push_back(std::make_unique<ScopedEnv>("CONTAINERS_CONF", (base / "containers.conf").string()));
        env_.push_back(std::make_unique<ScopedEnv>("CONTAINERS_STORAGE_CONF", (base / "storage.conf").string()));
        // Docker's client is not on this PATH, so detection finds Podman alone.
        env_.push_back(std::make_unique<ScopedEnv>("PATH", "/usr/bin:/bin"));
        // The first two can point podman at a remote service, whose storage the files above would
        // not govern.
        for (const char* name : {"CONTAINER_HOST", "CONTAINER_CONNECTION", "DOCKER_HOST", "DOCKER_CONTEXT"})
            env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));

        // A root file system of busybox is all a container here needs.
        std::error_code ec;
        // An error here needs no check of its own: without the folder the copy below fails too and
        // sets `ec` again.
        std::filesystem::create_directories(base / "rootfs" / "bin", ec);
        std::filesystem::copy_file("/bin/busybox", base / "rootfs" / "bin" / "busybox", ec);
        // Busybox picks its applet from the name it is called by, so this link makes `sleep 300`
        // work. The target is relative, so it still resolves inside the container.
        if (!ec) std::filesystem::create_symlink("busybox", base / "rootfs" / "bin" / "sleep", ec);
        // Each step runs only if the one before succeeded. Any failure leaves `ready_` false, and
        // SetUp then fails every test instead of skipping it.
        ready_ = !ec && run({"tar", "-C", (base / "rootfs").string(), "-cf", (base / "rootfs.tar").string(), "."}) &&
                 podman_ok({"import", (base / "rootfs.tar").string(), image});
    }
    static void TearDownTestSuite() {
        if (!dir_) return;
        // Both removals must run before `env_` is cleared: they take everything podman can see,
        // and without the private configuration that would be the machine's own containers and
        // volumes. Containers go first because they can hold volumes in use; a time of 0 skips the
        // grace period for stopping.
        podman_ok({"rm", "--all", "--force", "--time", "0"});
        podman_ok({"volume", "rm", "--all", "--force"});
        env_.clear();
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!dir_) GTEST_SKIP() << "podman is not installed on this machine";
        ASSERT_TRUE(ready_) << "the test image could not be made (busybox-static) or imported into Podman";
    }

    // A command that ran and exited with an error records its error output as a test failure. One
    // that yields no output at all only returns false, so callers must check the result.
    static bool run(std::vector<std::string> argv) {
        process::Command command;
        command.argv = std::move(argv);
        command.time_limit = std::chrono::seconds(120);
        auto output = process::run(command);
        if (output && !output->status.success()) ADD_FAILURE() << output->err;
        return output && output->status.success();
    }
    static bool podman_ok(std::vector<std::string> arguments) {
        auto output = engine::run_engine_command(engine::engine_command(podman, std::move(arguments)),
                                                 std::chrono::seconds(120));
        if (output && !output->status.success()) ADD_FAILURE() << output->err;
        return output && output->status.success();
    }
    static std::filesystem::path folder(const std::string& name) {
        const auto path = dir_->path() / "roots" / name;
        std::filesystem::create_directories(path);
        return path;
    }

    static inline TempDir* dir_ = nullptr;
    static inline bool ready_ = false;
    static inline std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The container is only created, never started, and its working_dir label names a different
// folder. That is already enough for the root to be refused.
TEST_F(PodmanWorld, PodmanProjectOfAnotherCopyIsRefused) {
    const auto root = folder("Stack");
    const auto other = folder("Other Copy");
    // A root that ran before, beside the data of its project.
    std::ofstream(root / ".zephlin-launched.json") << "{}";
    ASSERT_TRUE(podman_ok({"create", "--name", "stack-server-1", "--label", "com.docker.compose.project=stack",
                           "--label", "com.docker.compose.project.working_dir=" + other.string(), image, "sleep", "1"}));
    ASSERT_TRUE(podman_ok({"volume", "create", "--label", "com.docker.compose.project=stack", "--label",
                           "com.docker.compose.volume=postgres-data", "stack_postgres-data"}));

    auto refused = resolve_compose_project(podman, root);
    ASSERT_FALSE(refused);
    // The message carries the resolved path, so a temporary folder reached through a symlink would
    // not match the plain `other` string.
    const auto shown = std::filesystem::canonical(other).string();
    EXPECT_EQ(refused.error().said,
              "Zephlin found the data of your earlier installation, but another copy of Zephlin on this computer is using "
              "it right now, from " + shown + ". Stop that copy, then try again. Nothing was changed or deleted.");
    EXPECT_EQ(refused.error().detail, "Compose project `stack` and its volume `stack_postgres-data` are in use by "
                                      "containers that ran from " + shown + ".");
    // A refusal must leave no project record behind, or a later call could settle on a name that
    // was never granted.
    EXPECT_FALSE(std::filesystem::exists(root / ".zephlin-project.json"));

    // Without the installation record, the old project is not this installation's: the default.
    std::filesystem::remove(root / ".zephlin-launched.json");
    // The container and volume of `stack` still exist; only the launch record is gone, and that
    // alone changes the outcome from refusal to the default name.
    EXPECT_EQ(resolve_compose_project(podman, root).value(), "zephlin-desktop");
    EXPECT_EQ(zephlin::testing::read_file(root / ".zephlin-project.json"), "{\"project\":\"zephlin-desktop\"}");
}

// Three running containers cover the three cases: one matched by its compose project label, one by
// a name containing the stack id `abc`, and one that must appear in neither list.
TEST_F(PodmanWorld, PodmanStatusReadsRealStats) {
    const auto root = folder("Status");
    // Names the project for this root, so the status looks for `statusstack` rather than a
    // default.
    std::ofstream(root / ".zephlin-project.json") << R"({"project":"statusstack"})";
    ASSERT_TRUE(podman_ok({"run", "-d", "--network", "none", "--name", "statusstack-server-1", "--label",
                           "com.docker.compose.project=statusstack", image, "sleep", "300"}));
    ASSERT_TRUE(podman_ok({"run", "-d", "--network", "none", "--name", "k3d-abc-server-0", image, "sleep", "300"}));
    ASSERT_TRUE(podman_ok({"run", "-d", "--network", "none", "--name", "unrelated", image, "sleep", "300"}));

    state::Shell shell;
    shell.selected_root.set(root);
    auto sources = intelligence::StatusSources::real();
    // Only the stack id is replaced; the other sources stay real, so no cluster has to exist for
    // `abc`.
    sources.intelligence_stack_id = [](const std::filesystem::path&) { return std::optional<std::string>("abc"); };

    const auto status = intelligence::collect_desktop_status(shell, true, sources);
    EXPECT_EQ(status.engine, engine::Engine::podman);
    ASSERT_EQ(status.containers.size(), 1u);
    EXPECT_EQ(status.containers[0].name, "statusstack-server-1");
    ASSERT_TRUE(status.containers[0].memory_bytes);
    EXPECT_GT(*status.containers[0].memory_bytes, 0u);
    ASSERT_EQ(status.intelligence_containers.size(), 1u);
    EXPECT_EQ(status.intelligence_containers[0].name, "k3d-abc-server-0");
    EXPECT_EQ(status.intelligence_stack, "abc");
    // The root has no `.env`, so this is the default app port.
    EXPECT_EQ(status.app_port, 3010);
    EXPECT_FALSE(status.zephlin_running);
    EXPECT_FALSE(status.zephlin_held);
    EXPECT_EQ(status.root, root.string());
    EXPECT_EQ(status.version, "0.3.2");
    EXPECT_TRUE(status.build.starts_with("Built "));

    // Without memory, the names alone.
    const auto names = intelligence::collect_desktop_status(shell, false, sources);
    ASSERT_EQ(names.containers.size(), 1u);
    EXPECT_EQ(names.containers[0].name, "statusstack-server-1");
    EXPECT_FALSE(names.containers[0].memory_bytes);
}

}  // namespace
}  // namespace zephlin::stack
