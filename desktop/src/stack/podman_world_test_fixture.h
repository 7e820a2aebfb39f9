#pragma once
// The fixture of the stack's suites on this machine's real Podman through the compose stand-in:
// one compose world per suite, emptied after each test, and the small engine steps the tests set
// their scenes with.

#include "testing/compose_world.h"
#include "testing/test_release.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zephlin::stack::testing {

class PodmanWorldTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto world = zephlin::testing::ComposeWorld::start();
        if (!world) {
            unavailable_ = world.error();
            return;
        }
        world_ = world->release();
    }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        if (unavailable_.missing_program) GTEST_SKIP() << unavailable_.reason;
        ASSERT_TRUE(unavailable_.reason.empty()) << unavailable_.reason;
    }
    void TearDown() override {
        if (world_) world_->clear();
    }

    // A root holding `compose_file`, the test release's image settings and the project record.
    std::filesystem::path root_with(const std::string& project, const std::string& compose_file) {
        const auto root = world_->folder() / "roots" / project;
        std::filesystem::create_directories(root);
        std::ofstream(root / "docker-compose.yml") << compose_file;
        std::string env;
        for (const auto& [service, reference] : zephlin::testing::test_image_list_entries()) {
            if (service == "server") env += "SERVER_IMAGE=" + reference + "\n";
            if (service == "supervisor") env += "SUPERVISOR_IMAGE=" + reference + "\n";
            if (service == "agent-computer") env += "COMPUTER_IMAGE=" + reference + "\n";
        }
        std::ofstream(root / ".env") << env;
        std::ofstream(root / ".zephlin-project.json") << nlohmann::json{{"project", project}}.dump();
        return root;
    }
    std::string podman(std::vector<std::string> arguments) {
        auto output = world_->podman(std::move(arguments));
        EXPECT_TRUE(output) << output.error();
        return output ? *output : std::string();
    }
    void compose(const std::filesystem::path& root, std::vector<std::string> arguments) {
        auto output = world_->compose(root, std::move(arguments));
        ASSERT_TRUE(output) << output.error();
        ASSERT_TRUE(output->status.success()) << output->err;
    }
    // The busybox test image of the release.
    static std::string test_image() { return zephlin::testing::test_image_references().front(); }

    static inline zephlin::testing::ComposeWorld* world_ = nullptr;
    static inline zephlin::testing::ComposeWorld::Unavailable unavailable_;
};

}  // namespace zephlin::stack::testing
