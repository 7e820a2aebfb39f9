/*
 * Checks the engine record against real files in a temporary folder. One save is compared byte for
 * byte and read back, then the same file is overwritten with hand-written texts, and last it is
 * deleted to show that a missing record reads as none.
 */
#include "engine/saved_engine.h"

#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <optional>

namespace zephlin::engine {
namespace {

using zephlin::testing::TempDir;

TEST(EngineRecord, OnlyTheTwoExactNamesRead) {
    TempDir root;
    ASSERT_TRUE(save_engine_record(root.path(), Engine::podman));
    EXPECT_EQ(zephlin::testing::read_file(root / ".zephlin-engine.json"), R"({"engine":"podman"})");
    EXPECT_EQ(read_saved_engine(root.path()), Engine::podman);

    struct Case {
        const char* text;
        std::optional<Engine> engine;
    };
    // Names match by exact case, and a key given twice fails even when both values agree.
    const Case cases[] = {
        {R"({"engine":"docker"})", Engine::docker},
        {R"({"other":true,"engine":"podman"})", Engine::podman},
        {R"({"engine":"Docker"})", std::nullopt},
        {R"({"engine":"nerdctl"})", std::nullopt},
        {R"({"engine":null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"engine":"docker","engine":"docker"})", std::nullopt},
        {R"({"engine":"docker"}{})", std::nullopt},
    };
    for (const auto& c : cases) {
        root.write(".zephlin-engine.json", c.text);
        EXPECT_EQ(read_saved_engine(root.path()), c.engine) << c.text;
    }
    std::filesystem::remove(root / ".zephlin-engine.json");
    EXPECT_FALSE(read_saved_engine(root.path()));
}

}  // namespace
}  // namespace zephlin::engine
