/*
 * Tests how a chosen harness id becomes an endpoint or an image, using the expected catalog from
 * the test support and an image list written into a temporary root. The fixture writes an entry
 * for each catalog image, so the success cases can build the reference they expect from the image
 * key. Later tests overwrite or delete that list to reach the failures. Results have two layers:
 * the outer one tells failure from success, the inner one tells whether a harness was chosen.
 */
#include "installation/harness.h"

#include "stack/harness_catalog_test_support.h"
#include "testing/temp_home.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace zephlin::installation {
namespace {

using commands::HarnessChoice;
using stack::CatalogImage;
using stack::OwnEndpoint;
using stack::ResolvedHarness;
using namespace stack::test_catalog;

// Puts the key into the reference, so a lookup under the wrong key gives a visibly different
// image: "agent-mastra" becomes "registry.test/zephlin/agent-mastra:0.3.2".
std::string reference_for(std::string_view key) { return fmt::format("registry.test/zephlin/{}:0.3.2", key); }

class HarnessResolution : public ::testing::Test {
protected:
    void SetUp() override {
        nlohmann::json images = nlohmann::json::object();
        for (const auto& row : expected_catalog) {
            // A row without an image has a null key here and must be skipped, as it can't name a
            // list entry.
            if (row.image) images[row.image] = {{"reference", reference_for(row.image)}};
        }
        images["agent-computer"] = {{"reference", reference_for("agent-computer")}};
        root.write("container-images.json", nlohmann::json{{"version", "v0.3.2"}, {"images", images}}.dump());
    }

    // Passes the id on untrimmed, so the tests see the trimming that `resolve_harness` does
    // itself.
    std::expected<std::optional<ResolvedHarness>, std::string> resolve(std::string id,
                                                                       std::optional<std::string> agent_url = {}) {
        return resolve_harness(HarnessChoice{std::move(id), std::move(agent_url)}, root.path());
    }

    testing::TempDir root;
};

// Walks the whole expected catalog, so a row that stops resolving, or resolves with another name,
// port or run path, fails under its own id.
TEST_F(HarnessResolution, EveryCatalogRowResolves) {
    for (const auto& row : expected_catalog) {
        SCOPED_TRACE(row.id);
        auto resolved = resolve(row.id, "http://127.0.0.1:9000/agent");
        ASSERT_TRUE(resolved) << resolved.error();
        ASSERT_TRUE(resolved->has_value());
        // A row without an image is the own agent: its address must come back unchanged, with the
        // row's name beside it.
        if (!row.image) {
            EXPECT_EQ(**resolved, ResolvedHarness(OwnEndpoint{"http://127.0.0.1:9000/agent", row.name, ""}));
            continue;
        }
        // Every other row ignores the agent address it was given.
        const bool mastra = std::string_view(row.id) == "mastra";
        EXPECT_EQ(**resolved, ResolvedHarness(CatalogImage{reference_for(row.image), row.name, row.run_path,
                                                           mastra ? "zephlin" : "",
                                                           static_cast<std::uint16_t>(row.port), mastra}));
    }
}

// Separates ids that choose nothing, which succeed with an empty result, from ids that name no
// row, which fail.
TEST_F(HarnessResolution, NoChoiceBlankIdsAndUnknownIds) {
    auto none = resolve_harness(std::nullopt, root.path());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    for (const char* blank : {"", "   ", "\t\n", "\xE2\x80\x83"}) {  // U+2003 EM SPACE is white space too
        auto resolved = resolve(blank);
        ASSERT_TRUE(resolved) << resolved.error();
        EXPECT_FALSE(resolved->has_value()) << blank;
    }

    // White space around a known id is ignored: this must find the same row as "langgraph".
    auto padded = resolve("  langgraph \t");
    ASSERT_TRUE(padded && padded->has_value());
    EXPECT_EQ(std::get<CatalogImage>(**padded).image, reference_for("agent-langgraph-agui"));

    // Matching is exact: letter case counts, and "byo" does not match "byo-url". The text for "
    // nobody " quotes the trimmed id.
    for (auto [id, said] : std::vector<std::pair<std::string, std::string>>{
             {"LangGraph", "There is no Bot called \"LangGraph\" to install."},
             {" nobody ", "There is no Bot called \"nobody\" to install."},
             {"byo", "There is no Bot called \"byo\" to install."}}) {
        auto resolved = resolve(id);
        ASSERT_FALSE(resolved) << id;
        EXPECT_EQ(resolved.error(), said);
    }
}

// Each refused address gives the same sentence, so the cases differ just in whether an address
// comes back and in its exact text.
TEST_F(HarnessResolution, OwnAgentAddress) {
    const std::string invalid = "Enter a valid http:// or https:// address for the agent endpoint.";
    struct Case {
        std::optional<std::string> agent_url;
        std::optional<std::string> url;  // none: refused
    };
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
            EXPECT_EQ(resolved.error(), invalid);
            continue;
        }
        ASSERT_TRUE(resolved) << resolved.error();
        EXPECT_EQ(**resolved, ResolvedHarness(OwnEndpoint{*c.url, "An agent you already run", ""}));
    }
}

// Changes the image list in steps: first one that lacks the wanted key, then no list at all. The
// steps build on each other, so their order matters.
TEST_F(HarnessResolution, ImageListFailuresAreTheAnswer) {
    // A release whose list has no entry for the row's image key.
    root.write("container-images.json",
               R"({"version":"v0.2.0","images":{"agent-crewai":{"reference":"registry.test/zephlin/agent-crewai:0.2.0"}}})");
    auto missing_key = resolve("mastra");
    ASSERT_FALSE(missing_key);
    EXPECT_EQ(missing_key.error(), "Zephlin v0.2.0 does not include agent-mastra.");
    // The same list still serves the key it does hold, so one missing image doesn't spoil the
    // others.
    EXPECT_TRUE(resolve("crewai"));
    // The own agent needs no image list at all.
    std::filesystem::remove(root / "container-images.json");
    EXPECT_TRUE(resolve("byo-url", "http://127.0.0.1:4300"));

    // "crewai" resolved a moment ago and fails now that the file is gone, which shows the list is
    // read again for each call.
    auto unread = resolve("crewai");
    ASSERT_FALSE(unread);
    EXPECT_TRUE(unread.error().starts_with("could not read " + (root / "container-images.json").string() + ": "))
        << unread.error();
}

}  // namespace
}  // namespace zephlin::installation
