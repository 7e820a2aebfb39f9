/*
 * Builds the fixed list of model providers afresh on each call, so a caller may change its copy
 * without affecting the next one.
 */
#include "providers/catalog.h"

namespace zephlin::providers {

std::vector<ProviderOption> provider_catalog() {
    using commands::LoginKind;
    // The order of the rows and their exact wording are part of the answer and are compared by the
    // catalog test, so a change here needs the same change there. The rows that offer a plan login
    // carry a mark; the others pass nullopt for it, and a caution is set only for anthropic.
    return {
        {"openai", "OpenAI", "Sign in with ChatGPT Plus, Pro, Team or Enterprise.",
         {LoginKind::plan, LoginKind::api_key}, "openai", std::nullopt},
        {"anthropic", "Anthropic", "Sign in with a Claude Pro, Max, Team or Enterprise plan.",
         {LoginKind::plan, LoginKind::api_key}, "anthropic",
         Caution{"A Claude plan carries a separate monthly pool of Agent SDK credits. When that pool is empty, "
                 "Bots stop until it renews or you add API credits.",
                 "https://support.anthropic.com/en/articles/11145838-using-claude-code-with-your-pro-or-max-plan"}},
        {"google", "Google Gemini", "Use a Google AI Studio key or sign in for Gemini API access.",
         {LoginKind::endpoint, LoginKind::oauth}, std::nullopt, std::nullopt},
        {"xai", "xAI", "Use an xAI API key or sign in to your xAI account.", {LoginKind::endpoint, LoginKind::oauth},
         std::nullopt, std::nullopt},
        {"openai-compatible", "Any OpenAI-compatible endpoint",
         "Azure, Bedrock, Mistral, DeepSeek, Ollama, vLLM or your own.", {LoginKind::endpoint}, std::nullopt,
         std::nullopt},
    };
}

}  // namespace zephlin::providers
