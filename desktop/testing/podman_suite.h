#pragma once
// Test support (included by *_test.cpp only; a header of its own, so the benchmarks that use the
// worlds do not see GoogleTest's `testing` namespace): the fixture of a suite on one world of
// this machine's real Podman, a `ComposeWorld` (testing/compose_world.h) or another world of the
// same form, such as `RegistryWorld` (testing/local_registry.h).

#include "platform/process/process.h"
#include "stack/ports.h"
#include "testing/compose_world.h"
#include "testing/test_release.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zephlin::testing {

// How long a suite waits for the answer to one command of the program (a start, a stop, an
// update) before it calls it lost: a safety net under the tests' own CTest limit, never a measure.
// With both trees' tests side by side, one failed update with its put-back took 500 s.
inline constexpr std::chrono::seconds podman_answer_limit{900};

// A suite whose tests share one world: it starts before the suite's first test and ends after its
// last; a test is skipped where the world lacks a program of this machine, fails where the world
// could not start for another reason, and the engine is emptied after it. A suite with more to set
// up calls `start_world` (or marks the world unavailable) from a `SetUpTestSuite` of its own, and
// calls this `SetUp` first from its own, returning when it skipped or failed.
template <class World = ComposeWorld>
class PodmanSuite : public ::testing::Test {
protected:
    using Unavailable = typename World::Unavailable;

    static void SetUpTestSuite() { start_world(); }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        if (unavailable_.missing_program) GTEST_SKIP() << unavailable_.reason;
        ASSERT_TRUE(unavailable_.reason.empty()) << unavailable_.reason;
    }
    void TearDown() override {
        if constexpr (requires(const World& world) { world.clear(); })
            if (world_) world_->clear();
    }

    // Starts the suite's world with `World::start(arguments...)`; false when it is unavailable.
    template <class... Arguments>
    static bool start_world(Arguments&&... arguments) {
        unavailable_ = {};
        auto world = World::start(std::forward<Arguments>(arguments)...);
        if (!world) {
            unavailable_ = world.error();
            return false;
        }
        world_ = world->release();
        return true;
    }

    // A free port on 127.0.0.1 for a root's `.env` (0 when none could be had), never the same twice
    // in one process. It is taken below the system's range of ephemeral ports: a port the system
    // picked and let go could go to some test's outgoing connection before the container binds it.
    static std::uint16_t free_port() {
        static std::mt19937 pick{std::random_device{}()};
        static std::set<std::uint16_t> given;
        std::uniform_int_distribution<int> below_ephemeral(20000, 32767);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const auto port = static_cast<std::uint16_t>(below_ephemeral(pick));
            if (given.contains(port) || !stack::test_port(port)) continue;
            given.insert(port);
            return port;
        }
        return 0;
    }

    // A root in the world's folder holding `compose_file`, a `.env` of the test release's image
    // variables followed by `extra_env`, and the project record naming `project`.
    std::filesystem::path root_with(const std::string& project, const std::string& compose_file,
                                    const std::string& extra_env = {}) const {
        const auto root = world_->folder() / "roots" / project;
        std::filesystem::create_directories(root);
        std::ofstream(root / "docker-compose.yml") << compose_file;
        std::string env;
        for (const auto& [service, reference] : test_image_list_entries()) {
            if (service == "server") env += "SERVER_IMAGE=" + reference + "\n";
            if (service == "supervisor") env += "SUPERVISOR_IMAGE=" + reference + "\n";
            if (service == "agent-computer") env += "COMPUTER_IMAGE=" + reference + "\n";
        }
        std::ofstream(root / ".env") << env + extra_env;
        std::ofstream(root / ".zephlin-project.json") << nlohmann::json{{"project", project}}.dump();
        return root;
    }

    // `World::podman` that must start and succeed: its standard output (empty after a failure).
    std::string podman(std::vector<std::string> arguments) const {
        auto output = world_->podman(std::move(arguments));
        EXPECT_TRUE(output) << output.error();
        return output ? *output : std::string();
    }

    // `World::compose` that must start: its output, whatever its exit status.
    process::Output compose(const std::filesystem::path& folder, std::vector<std::string> arguments,
                            const std::map<std::string, std::string>& environment = {},
                            std::optional<std::string> input = std::nullopt) const {
        auto output = world_->compose(folder, std::move(arguments), environment, std::move(input));
        EXPECT_TRUE(output) << output.error();
        return output ? std::move(*output) : process::Output{};
    }

    static inline World* world_ = nullptr;
    static inline Unavailable unavailable_;
};

}  // namespace zephlin::testing
