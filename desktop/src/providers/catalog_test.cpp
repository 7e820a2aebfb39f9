/*
 * Checks the provider catalog from two sides: the JSON it is written as, and the registration of
 * the command that serves it. The first test compares whole text, so a changed word, row order,
 * field order or missing null fails it.
 */
#include "providers/catalog.h"

#include "commands/dispatcher.h"
#include "providers/provider_commands.h"

#include <gtest/gtest.h>

namespace zephlin::providers {
namespace {

TEST(ProviderCatalog, AnswersTheFiveRowsExactly) {
    // The literal is in pieces only for line length; adjacent pieces join without a break. Absent
    // marks and cautions appear as null, and the login kind api_key is written as "api-key".
    const std::string expected =
        R"([{"id":"openai","name":"OpenAI","summary":"Sign in with ChatGPT Plus, Pro, Team or Enterprise.",)"
        R"("logins":["plan","api-key"],"mark":"openai","caution":null},)"
        R"({"id":"anthropic","name":"Anthropic","summary":"Sign in with a Claude Pro, Max, Team or Enterprise plan.",)"
        R"("logins":["plan","api-key"],"mark":"anthropic","caution":{"says":"A Claude plan carries a separate monthly )"
        R"(pool of Agent SDK credits. When that pool is empty, Bots stop until it renews or you add API credits.",)"
        R"("reads_more_at":"https://support.anthropic.com/en/articles/11145838-using-claude-code-with-your-pro-or-max-plan"}},)"
        R"({"id":"google","name":"Google Gemini","summary":"Use a Google AI Studio key or sign in for Gemini API access.",)"
        R"("logins":["endpoint","oauth"],"mark":null,"caution":null},)"
        R"({"id":"xai","name":"xAI","summary":"Use an xAI API key or sign in to your xAI account.",)"
        R"("logins":["endpoint","oauth"],"mark":null,"caution":null},)"
        R"({"id":"openai-compatible","name":"Any OpenAI-compatible endpoint",)"
        R"("summary":"Azure, Bedrock, Mistral, DeepSeek, Ollama, vLLM or your own.",)"
        R"("logins":["endpoint"],"mark":null,"caution":null}])";
    EXPECT_EQ(commands::encode_value(provider_catalog()), expected);
    // Repeated to show that a second call gives the same rows.
    EXPECT_EQ(commands::encode_value(provider_catalog()), expected);
}

TEST(ProviderCatalog, IsAnAtOnceCommand) {
    const auto table = commands::CommandTable::make(commands());
    // These two are ASSERTs because the lines after them dereference the table and the command,
    // which must not happen when either is missing.
    ASSERT_TRUE(table) << table.error();
    const auto* command = table->find("providers");
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->mode, commands::RunMode::at_once);
}

}  // namespace
}  // namespace zephlin::providers
