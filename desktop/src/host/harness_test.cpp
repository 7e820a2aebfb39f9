/*
 * Checks the catalog of agent harnesses and how an owner's choice is resolved against it. One
 * expected table drives most of it: the built-in rows, the source file and the resolver are each
 * compared with it, so a catalog change has to be made in that table too. The parser tests feed
 * small texts and pin the exact error wording. The resolution tests write an image list to a
 * temporary folder and resolve ids against it, some after replacing or deleting that list. The
 * last test covers the clean-up of a list of image names.
 */
#include "host/harness.h"

#include "testing/build_paths.h"
#include "testing/temp_home.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace zephlin::host {
namespace {

using commands::HarnessChoice;

// One catalog row in plain literals, with the two web fields that CatalogRow has no place for. A
// null pointer or a port of 0 stands for null, which text_or_none and the port test turn into an
// empty optional.
struct ExpectedRow {
    const char* id;
    const char* name;
    const char* summary;
    const char* image;  // nullptr: null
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

// The order is part of the expectation, since the tests compare row by row at the same index. A
// row added to the catalog has to be inserted here at the same place.
const std::vector<ExpectedRow> expected_catalog = {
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

// Keeps null apart from an empty string: a null pointer gives no value, while "" would give an
// empty text.
std::optional<std::string> text_or_none(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}

TEST(HarnessCatalog, BuiltInRowsAreTheCatalogInFileOrder) {
    const auto rows = load_harness_catalog();
    // Asserted, not just expected, because the loop below indexes both lists by the same number.
    ASSERT_EQ(rows.size(), expected_catalog.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& want = expected_catalog[i];
        SCOPED_TRACE(want.id);
        // The health path has no column of its own: a row with an image expects "/health", a row
        // without one expects null. So "byo-url" has no image, no port and no health path.
        CatalogRow row{want.id,
                       want.name,
                       want.summary,
                       text_or_none(want.image),
                       want.port ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(want.port)) : std::nullopt,
                       want.image ? std::optional<std::string>("/health") : std::nullopt,
                       want.run_path,
                       want.credential,
                       want.maintainer,
                       text_or_none(want.mark)};
        // Compares whole rows, so a difference in one field fails here under the id traced above.
        EXPECT_EQ(rows[i], row);
    }
}

// The web interface and the product's web app read the same file from the source tree: the fields
// only they use must be there, and what the program carries must be that very file.
TEST(HarnessCatalog, SourceFileIsWhatIsBuiltInAndCarriesTheWebFields) {
    const auto source = testing::read_file(zephlin::testing::source_dir() / "shared" / "harnesses.json");
    ASSERT_FALSE(source.empty());
    // Compared as whole texts, so even a changed space in the source needs a new build before this
    // passes.
    EXPECT_EQ(source, built_in_harness_catalog_text());

    const auto file = nlohmann::json::parse(source);
    // The note at the top of the file is not a row; the parser skips it, and this keeps it in
    // place.
    EXPECT_TRUE(file.at("_readme").is_string());
    const auto& rows = file.at("harnesses");
    ASSERT_EQ(rows.size(), expected_catalog.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& want = expected_catalog[i];
        SCOPED_TRACE(want.id);
        if (want.web_summary) {
            EXPECT_EQ(rows[i].at("webSummary"), want.web_summary);
        } else {
            // The key has to be written out as null. Leaving it out fails as well, because at()
            // throws for an absent key.
            EXPECT_TRUE(rows[i].at("webSummary").is_null());
        }
        EXPECT_EQ(rows[i].at("webCreate"), want.web_create);
    }
}

TEST(HarnessCatalog, ParsesEveryFormAndRefusesBadRows) {
    // The object form carries two keys that CatalogRow does not know, "webCreate" and "extra".
    // Both must be skipped, or the real file with its web fields would not parse.
    const std::string row_object =
        R"({"id":"x","name":"X","summary":"s","image":"agent-x","port":4300,"healthPath":"/health","runPath":"/run",)"
        R"("credential":"google","maintainer":"community","mark":null,"webCreate":true,"extra":[1]})";
    // The array form gives the ten values by position, without names, so their order has to be
    // that of the record.
    const std::string row_array = R"(["x","X","s","agent-x",4300,"/health","/run","google","community",null])";
    const CatalogRow row{"x", "X", "s", "agent-x", 4300, "/health", "/run", C::google, M::community, std::nullopt};

    // The outer record may also come as an object or an array. In the last text the outer brackets
    // are the record and the next ones its single field, the list of rows.
    for (const auto& text : {R"({"_readme":"note","harnesses":[)" + row_object + "]}",
                             R"({"harnesses":[)" + row_array + "]}", "[[" + row_array + "]]"}) {
        SCOPED_TRACE(text);
        auto rows = parse_harness_catalog(text);
        ASSERT_TRUE(rows) << rows.error();
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ(rows->front(), row);
    }

    // Pairs a text with its full error message, so the wording and the order of the listed names
    // are both fixed.
    struct Refusal {
        std::string text;
        std::string cause;
    };
    // The port 70000 is above 65535, the largest a 16-bit number holds. The object without image,
    // port, health path and mark complains about "runPath" alone, so those four may be left out
    // there. The array form is stricter: nine values are refused although just the nullable mark
    // is missing.
    const std::vector<Refusal> refusals = {
        {R"({"harnesses":[["x","X","s",null,null,null,"","everyone","community",null]]})",
         "unknown variant `everyone`, expected one of `any-provider`, `anthropic`, `google`, `their-endpoint`"},
        {R"({"harnesses":[["x","X","s",null,70000,null,"","google","community",null]]})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"harnesses":[{"id":"x","name":"X","summary":"s","credential":"google","maintainer":"community"}]})",
         "missing field `runPath`"},
        {R"({"harnesses":[["x","X","s",null,null,null,"","google","community"]]})",
         "invalid length 9, expected struct CatalogRow with 10 elements"},
        {R"({"rows":[]})", "missing field `harnesses`"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.text);
        auto rows = parse_harness_catalog(refusal.text);
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error(), refusal.cause);
    }
}

TEST(HarnessCatalog, CredentialKindsByExactName) {
    EXPECT_EQ(credential_kind_from_name("any-provider"), C::any_provider);
    EXPECT_EQ(credential_kind_from_name("anthropic"), C::anthropic);
    EXPECT_EQ(credential_kind_from_name("google"), C::google);
    EXPECT_EQ(credential_kind_from_name("their-endpoint"), C::their_endpoint);
    // Fixes the number behind the last kind, so inserting a kind before it or reordering them
    // fails here.
    EXPECT_EQ(static_cast<int>(C::their_endpoint), 3);
    // Near misses are refused: a capital letter, an underscore in place of the hyphen, and the
    // empty name.
    for (const char* name : {"Google", "any_provider", ""}) {
        auto kind = credential_kind_from_name(name);
        ASSERT_FALSE(kind) << name;
        EXPECT_EQ(kind.error(), fmt::format("unknown variant `{}`, expected one of `any-provider`, `anthropic`, "
                                            "`google`, `their-endpoint`",
                                            name));
    }
}

// The load ends the process, so the check runs in a child process and matches the message on its
// error output. The row has an id and nothing else, which makes "name" the first field reported
// missing.
TEST(HarnessCatalogDeathTest, BrokenBuiltInCatalogStopsTheProgram) {
    EXPECT_DEATH(load_harness_catalog_for_testing(R"({"harnesses":[{"id":"x"}]})"),
                 "shared/harnesses.json is baked in at build time and must parse: missing field `name`");
}

// ---- resolution ------------------------------------------------------------------------------------

std::string reference_for(std::string_view key) { return fmt::format("registry.test/zephlin/{}:0.3.2", key); }

// Resolves ids against an image list written to a temporary folder, so a test can change or remove
// that list without touching the real one.
class HarnessResolution : public ::testing::Test {
protected:
    void SetUp() override {
        nlohmann::json images = nlohmann::json::object();
        for (const auto& row : expected_catalog) {
            // Rows without an image get no entry, so "byo-url" has to resolve without the list.
            if (row.image) images[row.image] = {{"reference", reference_for(row.image)}};
        }
        // An entry that no catalog row points to, as a sign that extra images in the list do no
        // harm.
        images["agent-computer"] = {{"reference", reference_for("agent-computer")}};
        root.write("container-images.json", nlohmann::json{{"version", "v0.3.2"}, {"images", images}}.dump());
    }

    std::expected<std::optional<ResolvedHarness>, std::string> resolve(std::string id,
                                                                       std::optional<std::string> agent_url = {}) {
        // Passes the id and address on untouched, so trimming and checking are left to the code
        // under test.
        return resolve_harness(HarnessChoice{std::move(id), std::move(agent_url)}, root.path());
    }

    testing::TempDir root;
};

TEST_F(HarnessResolution, EveryCatalogRowResolves) {
    for (const auto& row : expected_catalog) {
        SCOPED_TRACE(row.id);
        // The same address goes to all rows on purpose: just the row without an image may use it.
        auto resolved = resolve(row.id, "http://127.0.0.1:9000/agent");
        ASSERT_TRUE(resolved) << resolved.error();
        ASSERT_TRUE(resolved->has_value());
        if (!row.image) {
            // The two stars unwrap two layers: the result that may hold an error, then the
            // optional that is empty when nothing was chosen.
            EXPECT_EQ(**resolved, ResolvedHarness(OwnEndpoint{"http://127.0.0.1:9000/agent", row.name, ""}));
            continue;
        }
        // Every other row ignores the agent address it was given.
        const bool mastra = std::string_view(row.id) == "mastra";
        // "mastra" is the one row that expects "zephlin" in the fourth field and true in the last;
        // the others expect an empty text and false.
        EXPECT_EQ(**resolved, ResolvedHarness(CatalogImage{reference_for(row.image), row.name, row.run_path,
                                                           mastra ? "zephlin" : "",
                                                           static_cast<std::uint16_t>(row.port), mastra}));
    }
}

TEST_F(HarnessResolution, NoChoiceBlankIdsAndUnknownIds) {
    // No choice at all is a success with an empty value, not an error. A blank id must end the
    // same way.
    auto none = resolve_harness(std::nullopt, root.path());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    for (const char* blank : {"", "   ", "\t\n", "\xE2\x80\x83"}) {  // U+2003 EM SPACE is white space too
        auto resolved = resolve(blank);
        ASSERT_TRUE(resolved) << resolved.error();
        EXPECT_FALSE(resolved->has_value()) << blank;
    }

    // White space around an id is trimmed before the lookup, so this finds the "langgraph" row and
    // its image.
    auto padded = resolve("  langgraph \t");
    ASSERT_TRUE(padded && padded->has_value());
    EXPECT_EQ(std::get<CatalogImage>(**padded).image, reference_for("agent-langgraph-agui"));

    // Ids match whole and with their exact case: neither "LangGraph" nor the beginning "byo" of
    // "byo-url" will do. The message quotes the id after trimming, as " nobody " shows.
    for (auto [id, said] : std::vector<std::pair<std::string, std::string>>{
             {"LangGraph", "There is no Bot called \"LangGraph\" to install."},
             {" nobody ", "There is no Bot called \"nobody\" to install."},
             {"byo", "There is no Bot called \"byo\" to install."}}) {
        auto resolved = resolve(id);
        ASSERT_FALSE(resolved) << id;
        EXPECT_EQ(resolved.error(), said);
    }
}

TEST_F(HarnessResolution, OwnAgentAddress) {
    const std::string invalid = "Enter a valid http:// or https:// address for the agent endpoint.";
    struct Case {
        std::optional<std::string> agent_url;
        std::optional<std::string> url;  // none: refused
    };
    // An accepted address comes back as typed apart from the spaces around it: the scheme keeps
    // its capitals and no slash is added or dropped. A refusal covers a missing address, another
    // scheme, an empty host, inner spaces and control characters.
    const std::vector<Case> cases = {
        {"  https://Agents.Example:8443/Run  ", "https://Agents.Example:8443/Run"},  // trimmed, case and path kept
        {"http://127.0.0.1:4300", "http://127.0.0.1:4300"},                          // no trailing slash added
        {"HTTP://localhost/agent/", "HTTP://localhost/agent/"},
        {"http://[::1]:4300/x", "http://[::1]:4300/x"},
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"ftp://files.example/agent", std::nullopt},
        {"file:///home/me/agent", std::nullopt},
        {"http://", std::nullopt},
        {"https://:4300/x", std::nullopt},
        {"localhost:4300", std::nullopt},
        {"/agent", std::nullopt},
        {"http://exa mple.test/", std::nullopt},
        {"http://agent\t.example/", std::nullopt},   // a tab inside
        {"http://agent.example/\n", std::nullopt},   // control characters count before trimming too
        {"http://agent.example/\x7f", std::nullopt},
        {"http://agent.example/\xC2\x85", std::nullopt},  // U+0085, a C1 control
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent_url.value_or("<none>"));
        auto resolved = resolve("byo-url", c.agent_url);
        if (!c.url) {
            ASSERT_FALSE(resolved);
            // One sentence serves all refusals, so a missing address reads the same as a malformed
            // one.
            EXPECT_EQ(resolved.error(), invalid);
            continue;
        }
        ASSERT_TRUE(resolved) << resolved.error();
        EXPECT_EQ(**resolved, ResolvedHarness(OwnEndpoint{*c.url, "An agent you already run", ""}));
    }
}

TEST_F(HarnessResolution, ImageListFailuresAreTheAnswer) {
    // A release whose list has no entry for the row's image key.
    root.write("container-images.json",
               R"({"version":"v0.2.0","images":{"agent-crewai":{"reference":"registry.test/zephlin/agent-crewai:0.2.0"}}})");
    // The message names the release and the image key from the catalog, "agent-mastra", not the id
    // that was asked for.
    auto missing_key = resolve("mastra");
    ASSERT_FALSE(missing_key);
    EXPECT_EQ(missing_key.error(), "Zephlin v0.2.0 does not include agent-mastra.");
    // A missing entry concerns its own row alone; rows that are listed still resolve from the same
    // file.
    EXPECT_TRUE(resolve("crewai"));
    // The own agent needs no image list at all.
    std::filesystem::remove(root / "container-images.json");
    EXPECT_TRUE(resolve("byo-url", "http://127.0.0.1:4300"));

    // With the list gone, a row that needs an image fails. Only the beginning of the message is
    // compared, because the reason after the path depends on the system.
    auto unread = resolve("crewai");
    ASSERT_FALSE(unread);
    EXPECT_TRUE(unread.error().starts_with("could not read " + (root / "container-images.json").string() + ": "))
        << unread.error();
}

TEST(SortedUniqueNames, TrimsSortsByBytesAndDropsDuplicates) {
    // Seven lines shrink to three names. The return and the outer spaces are trimmed first, so the
    // two "b:1" lines become equal; the blank lines vanish.
    const auto names = sorted_unique_names(
        "  registry.test/b:1 \r\n"
        "registry.test/a:1\n"
        "\n"
        "   \n"
        "registry.test/b:1\n"
        "Registry.test/a:1\n"
        "registry.test/a:1");
    // Case is kept and compared by bytes, so "Registry" and "registry" are two names, and the
    // capital R sorts first.
    EXPECT_EQ(names, (std::set<std::string>{"Registry.test/a:1", "registry.test/a:1", "registry.test/b:1"}));
    EXPECT_TRUE(sorted_unique_names("").empty());
    EXPECT_TRUE(sorted_unique_names("\n \n\t\n").empty());
}

}  // namespace
}  // namespace zephlin::host
