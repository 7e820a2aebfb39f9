// Against this machine's real Podman, with a private configuration and storage. Skipped only when
// no podman is installed.

#include <gtest/gtest.h>

#include "engine/command.h"
#include "engine/detection.h"
#include "engine/endpoint.h"
#include "engine/test_helpers.h"

namespace zephlin::engine {
namespace {

class PodmanEngine : public ::testing::Test {
protected:
    void SetUp() override {
        // The fakes' PATH is in place already; the system's own folders are where podman lives.
        podman = process::find_program("podman", "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin");
        if (!podman) GTEST_SKIP() << "podman is not installed on this machine";
        // Only the real podman and its runtime are found: no docker, no fakes.
        std::filesystem::create_directories(tools.root() / "podman-only");
        std::filesystem::create_symlink(*podman, tools.root() / "podman-only" / "podman");
        tools.set("PATH", (tools.root() / "podman-only").string() + ":/usr/sbin:/sbin");
        tools.set("XDG_RUNTIME_DIR", (tools.root() / "run").string());
        tools.set("XDG_CONFIG_HOME", (tools.root() / "config").string());
        const auto conf = tools.root() / "containers.conf";
        std::ofstream(conf) << "[containers]\ndefault_ulimits = [\"nofile=8192:8192\",\"nproc=8192:8192\"]\n"
                               "[engine]\nruntime = \"runc\"\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"file\"\n";
        const auto storage = tools.root() / "storage.conf";
        std::ofstream(storage) << "[storage]\ndriver = \"vfs\"\nrunroot = \"" << (tools.root() / "storage-run").string()
                               << "\"\ngraphroot = \"" << (tools.root() / "storage").string() << "\"\n";
        tools.set("CONTAINERS_CONF", conf.string());
        tools.set("CONTAINERS_STORAGE_CONF", storage.string());
    }

    std::optional<std::filesystem::path> podman;
    testing::FakeTools tools;
};

TEST_F(PodmanEngine, DetectionFindsItAnswering) {
    EXPECT_EQ(json::to_json_text(probe_engines(std::nullopt)),
              R"({"engine":"podman","address":{"engine":"podman","connection":null},"responding":true,"engine_socket":null,)"
              R"("detail":"podman is answering."})");
    // With the engine bin folder first on its PATH it still answers: the folder only adds.
    EngineHost host = EngineHost::current();
    host.bin_dir = (tools.root() / "zephlin-engine" / "bin").string();
    EXPECT_TRUE(engine_answers({.engine = Engine::podman}, host));
    // A connection that does not exist does not answer.
    EXPECT_FALSE(engine_answers({.engine = Engine::podman, .connection = "zephlin-root"}, host));
}

TEST_F(PodmanEngine, WithoutADefaultConnectionTheEndpointCannotBeResolved) {
    const auto resolved = resolve_engine_endpoint({.engine = Engine::podman});
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error(),
              "The container runtime did not identify one connection. Choose an explicit context or connection and try "
              "again.");
    tools.set("CONTAINER_CONNECTION", "work");
    EXPECT_EQ(resolve_engine_endpoint({.engine = Engine::podman}),
              (ContainerRuntime{.engine = Engine::podman, .connection = "work"}));
}

}  // namespace
}  // namespace zephlin::engine
