#pragma once
// The fixture of the stack's suites on this machine's real Podman through the compose stand-in:
// one compose world per suite, emptied after each test, and the small engine steps the tests set
// their scenes with.

#include "testing/podman_suite.h"
#include "testing/temp_home.h"
#include "testing/test_release.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zephlin::stack::testing {

class PodmanWorldTest : public zephlin::testing::PodmanSuite<> {
protected:
    // The program's per-user records (the known roots among them) stay in the test's own folder.
    zephlin::testing::TempDir user_data;
    zephlin::testing::ScopedEnv config_env{"XDG_CONFIG_HOME", (user_data / "config").string()};

    // `compose` in `root` that must succeed.
    void compose_ok(const std::filesystem::path& root, std::vector<std::string> arguments) {
        auto output = world_->compose(root, std::move(arguments));
        ASSERT_TRUE(output) << output.error();
        ASSERT_TRUE(output->status.success()) << output->err;
    }
    // The busybox test image of the release.
    static std::string test_image() { return zephlin::testing::test_image_references().front(); }
};

}  // namespace zephlin::stack::testing
