/*
 * Checks the fixtures by leaving their scopes: a written file must vanish with its folder, and an
 * unset variable must get its earlier value back.
 */
#include "testing/temp_home.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace zephlin::testing {

TEST(TestingFixtures, TempDirIsRemovedAndEnvIsRestored) {
    std::filesystem::path kept;
    {
        TempDir dir;
        // The path is kept outside the scope so it can be checked after `dir` is gone.
        kept = dir.write("a/b.txt", "hi");
        EXPECT_EQ(read_file(kept), "hi");
    }
    EXPECT_FALSE(std::filesystem::exists(kept));

    ::setenv("ZEPHLIN_FIXTURE_PROBE", "before", 1);
    {
        ScopedEnv unset("ZEPHLIN_FIXTURE_PROBE", std::nullopt);
        EXPECT_EQ(std::getenv("ZEPHLIN_FIXTURE_PROBE"), nullptr);
    }
    EXPECT_STREQ(std::getenv("ZEPHLIN_FIXTURE_PROBE"), "before");
    ::unsetenv("ZEPHLIN_FIXTURE_PROBE");
}

}  // namespace zephlin::testing
