/*
 * Runs the cache-taking overload against a real `.env` and sealed copies in the fixture's root,
 * covering which source wins, a read that fails and a root that does not exist.
 */
#include "stack/env_setting.h"

#include "testing/sealed_cache.h"

#include <gtest/gtest.h>

namespace zephlin::stack {
namespace {

class ReadEnvSetting : public zephlin::testing::SealedCacheTest {};

TEST_F(ReadEnvSetting, EnvValueSealedCopyAndAbsence) {
    // The spaces around `m1` are deliberate: the table below expects the trimmed value.
    root_.write(".env", "INTELLIGENCE_API_KEY=from-env\nBOT_MODEL= m1 \nOPENAI_API_KEY=plain-left\n");
    ASSERT_TRUE(cache_.write(root_.path(), "INTELLIGENCE_API_KEY", "sealed-key"));
    ASSERT_TRUE(cache_.write(root_.path(), "OPENAI_API_KEY", "   "));

    struct Case {
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"INTELLIGENCE_API_KEY", "sealed-key"},  // the sealed copy wins
        {"OPENAI_API_KEY", "plain-left"},        // a blank sealed copy does not
        {"BOT_MODEL", "m1"},                     // not a managed name: `.env` alone
        {"ANTHROPIC_API_KEY", ""},               // absent everywhere
    };
    for (const auto& c : cases) {
        auto value = read_env_setting(cache_, root_.path(), c.key);
        // Stops before the dereference below, which is undefined when the result holds a Problem.
        ASSERT_TRUE(value) << c.key;
        EXPECT_EQ(*value, c.value) << c.key;
    }
}

TEST_F(ReadEnvSetting, UnreadableSettingsGiveTheReadersProblem) {
    std::filesystem::create_directories(root_ / ".env");  // a folder where the file should be
    auto value = read_env_setting(cache_, root_.path(), "INTELLIGENCE_API_KEY");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().said, "Zephlin could not read its settings.");
}

TEST_F(ReadEnvSetting, MissingRootReadsAsEmpty) {
    // Unlike the folder named `.env` above, a missing root counts as no settings, so the result is
    // a value and not a Problem.
    auto value = read_env_setting(cache_, root_ / "nothing-here", "CLAUDE_CODE_OAUTH_TOKEN");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "");
}

}  // namespace
}  // namespace zephlin::stack
