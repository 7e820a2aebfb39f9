/*
 * Holds the expected catalog as one hand-written table of plain C values, with a helper that turns
 * its null texts into empty optionals. Tests walk the table by index beside the real rows and
 * convert each entry themselves, so its order is part of the expectation.
 */
#pragma once
// The built-in harness catalog as the tests expect it, row by row, for the catalog's own tests and
// those of the resolution (included by *_test.cpp only).

#include "stack/harness_catalog.h"

#include <optional>
#include <string>
#include <vector>

namespace zephlin::stack::test_catalog {

// A flat aggregate filled by position, so a new field has to be added at the same place in every
// row of the table. The last two fields are checked against the JSON source and play no part in
// the CatalogRow comparison.
struct ExpectedRow {
    const char* id;
    const char* name;
    const char* summary;
    const char* image;  // nullptr: null
    // Tests narrow this to 16 bits when building a row, so a value above 65535 would wrap instead
    // of being reported.
    int port;           // 0: null
    const char* run_path;
    CatalogCredential credential;
    HarnessMaintainer maintainer;
    const char* mark;         // nullptr: null
    const char* web_summary;  // nullptr: null
    bool web_create;
};

using C = CatalogCredential;
using M = HarnessMaintainer;

// Keep the entries in the order of shared/harnesses.json, since entry i is compared with row i.
// `inline` lets several test sources include this header and share one table. `byo-url` is the one
// entry without image, port or mark, and so exercises the null paths.
inline const std::vector<ExpectedRow> expected_catalog = {
    {"crewai", "CrewAI", "Crews of agents with roles and tasks.", "agent-crewai", 4202, "", C::any_provider,
     M::partnership, "crewai", nullptr, true},
    {"llamaindex", "LlamaIndex", "Agents built around your own documents.", "agent-llamaindex", 4204, "/run",
     C::any_provider, M::first_party, "llamaindex", nullptr, true},
    {"agno", "Agno", "Fast, small, and multi-modal.", "agent-agno", 4203, "/agui", C::any_provider, M::first_party,
     "agno", nullptr, true},
    {"langgraph", "LangGraph", "Graphs you can change, from LangChain.", "agent-langgraph-agui", 4206, "",
     C::any_provider, M::partnership, "langgraph", nullptr, true},
    {"google-adk", "Google ADK", "Google's agent kit. Gemini first, any model after.", "agent-adk", 4208, "",
     C::any_provider, M::first_party, "google-adk", nullptr, true},
    {"antigravity", "Google Antigravity", "Google's agentic harness. Plans, edits and runs things itself.",
     "agent-antigravity", 4214, "", C::google, M::first_party, "antigravity", nullptr, true},
    {"pydantic-ai", "Pydantic AI", "Typed agents, validated in and out.", "agent-pydantic-ai", 4205, "",
     C::any_provider, M::first_party, "pydantic-ai", nullptr, true},
    {"microsoft-agent-framework", "Microsoft Agent Framework", "Microsoft's, model-agnostic by design.",
     "agent-microsoft", 4211, "", C::any_provider, M::first_party, "microsoft-agent-framework", nullptr, true},
    {"claude-agent-sdk", "Claude Agent SDK", "Anthropic's own. The one that takes a Claude plan instead of a key.",
     "agent-claude-sdk", 4212, "", C::anthropic, M::community, "claude-agent-sdk",
     "Anthropic's own agent loop, speaking AG-UI.", true},
    {"strands", "AWS Strands", "Amazon's. Bedrock first, any model after.", "agent-strands", 4207, "",
     C::any_provider, M::first_party, "strands", nullptr, true},
    {"ag2", "AG2", "The AutoGen line, continued.", "agent-ag2", 4210, "", C::any_provider, M::first_party, "ag2",
     nullptr, true},
    {"langroid", "Langroid", "Multi-agent, deliberately small.", "agent-langroid", 4209, "", C::any_provider,
     M::community, "langroid", nullptr, true},
    {"mastra", "Mastra", "TypeScript agents, with their own server.", "agent-mastra", 4213, "", C::any_provider,
     M::partnership, "mastra", nullptr, false},
    {"byo-url", "An agent you already run",
     "Give its address. It is proved with a real AG-UI run before it is saved.", nullptr, 0, "", C::their_endpoint,
     M::community, nullptr, "Anything else that speaks AG-UI. Give it its address.", true},
};

// Tells a null pointer from empty text: nullptr gives an empty optional, while "" gives an
// optional holding an empty string.
inline std::optional<std::string> text_or_none(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}

}  // namespace zephlin::stack::test_catalog
