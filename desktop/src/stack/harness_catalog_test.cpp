/*
 * Checks the harness catalog from both ends: what the program has built in, and what its parser
 * accepts or refuses. The first two tests walk expected_catalog from the support header by index,
 * one against the loaded rows and one against the JSON file in the source tree, so adding,
 * removing or moving a harness means changing that table too. The remaining tests feed small
 * inline texts to the parser, the credential lookup and sorted_unique_names, and compare error
 * messages word for word.
 */
#include "stack/harness_catalog.h"

#include "stack/harness_catalog_test_support.h"
#include "testing/build_paths.h"
#include "testing/temp_home.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace zephlin::stack {
namespace {

using namespace test_catalog;

// Rows are compared by position, so a reordered catalog fails even when its content is unchanged.
// The size is asserted first because the loop indexes expected_catalog by the loaded row count.
TEST(HarnessCatalog, BuiltInRowsAreTheCatalogInFileOrder) {
    const auto rows = load_harness_catalog();
    ASSERT_EQ(rows.size(), expected_catalog.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& want = expected_catalog[i];
        SCOPED_TRACE(want.id);
        // The expected row is rebuilt from the table's plain C values: port 0 and null texts
        // become empty optionals, and the health path is derived, not listed. For `crewai` the
        // image is set, so "/health" is expected; for `byo-url` image, port, health path and mark
        // are all expected empty.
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
        EXPECT_EQ(rows[i], row);
    }
}

// The web interface and the product's web app read the same file from the source tree: the fields
// only they use must be there, and what the program carries must be that very file.
TEST(HarnessCatalog, SourceFileIsWhatIsBuiltInAndCarriesTheWebFields) {
    const auto source = testing::read_file(zephlin::testing::source_dir() / "shared" / "harnesses.json");
    ASSERT_FALSE(source.empty());
    // The comparison is on the whole text, so even a change of spacing or line endings between the
    // file and the built-in copy fails here.
    EXPECT_EQ(source, built_in_harness_catalog_text());

    const auto file = nlohmann::json::parse(source);
    EXPECT_TRUE(file.at("_readme").is_string());
    const auto& rows = file.at("harnesses");
    ASSERT_EQ(rows.size(), expected_catalog.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& want = expected_catalog[i];
        SCOPED_TRACE(want.id);
        if (want.web_summary) {
            EXPECT_EQ(rows[i].at("webSummary"), want.web_summary);
        } else {
            // `at` throws on an absent key, so a row without a web summary must still spell out
            // `"webSummary": null`; leaving the key out fails the test.
            EXPECT_TRUE(rows[i].at("webSummary").is_null());
        }
        EXPECT_EQ(rows[i].at("webCreate"), want.web_create);
    }
}

TEST(HarnessCatalog, ParsesEveryFormAndRefusesBadRows) {
    const std::string row_object =
        R"({"id":"x","name":"X","summary":"s","image":"agent-x","port":4300,"healthPath":"/health","runPath":"/run",)"
        R"("credential":"google","maintainer":"community","mark":null,"webCreate":true,"extra":[1]})";
    const std::string row_array = R"(["x","X","s","agent-x",4300,"/health","/run","google","community",null])";
    const CatalogRow row{"x", "X", "s", "agent-x", 4300, "/health", "/run", C::google, M::community, std::nullopt};

    // One row is written three ways: an object under `harnesses` beside a `_readme`, an array
    // under `harnesses`, and a bare array of arrays. All must give the same CatalogRow, which also
    // shows that the unknown keys `webCreate` and `extra` in the object form are ignored.
    for (const auto& text : {R"({"_readme":"note","harnesses":[)" + row_object + "]}",
                             R"({"harnesses":[)" + row_array + "]}", "[[" + row_array + "]]"}) {
        SCOPED_TRACE(text);
        auto rows = parse_harness_catalog(text);
        ASSERT_TRUE(rows) << rows.error();
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ(rows->front(), row);
    }

    struct Refusal {
        std::string text;
        std::string cause;
    };
    // Each text has one defect the parser must name: an unknown credential, a port above 65535, a
    // missing `runPath`, nine values instead of ten, and no `harnesses` key. The third row also
    // lacks `image`, `port`, `healthPath` and `mark`, yet the error expected is about `runPath`.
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
    // Pins the numeric value of the last enumerator, so inserting or reordering credential kinds
    // is noticed here.
    EXPECT_EQ(static_cast<int>(C::their_endpoint), 3);
    // A different case, an underscore for the hyphen and an empty name must all be refused: the
    // lookup does no normalising.
    for (const char* name : {"Google", "any_provider", ""}) {
        auto kind = credential_kind_from_name(name);
        ASSERT_FALSE(kind) << name;
        EXPECT_EQ(kind.error(), fmt::format("unknown variant `{}`, expected one of `any-provider`, `anthropic`, "
                                            "`google`, `their-endpoint`",
                                            name));
    }
}

// EXPECT_DEATH runs the call in a child process and matches its stderr against the text as a
// regular expression. The row has an `id` and nothing else, so `name` is the first field reported
// missing.
TEST(HarnessCatalogDeathTest, BrokenBuiltInCatalogStopsTheProgram) {
    EXPECT_DEATH(load_harness_catalog_for_testing(R"({"harnesses":[{"id":"x"}]})"),
                 "shared/harnesses.json is baked in at build time and must parse: missing field `name`");
}

// Five non-blank lines reduce to three names: the spaces and `\r` around the first `b:1` are
// trimmed, so it equals the later one, and `a:1` appears twice. Names differing in case stay
// apart, and `R` (0x52) sorts before `r` (0x72). The last line needs no newline.
TEST(SortedUniqueNames, TrimsSortsByBytesAndDropsDuplicates) {
    const auto names = sorted_unique_names(
        "  registry.test/b:1 \r\n"
        "registry.test/a:1\n"
        "\n"
        "   \n"
        "registry.test/b:1\n"
        "Registry.test/a:1\n"
        "registry.test/a:1");
    EXPECT_EQ(names, (std::set<std::string>{"Registry.test/a:1", "registry.test/a:1", "registry.test/b:1"}));
    EXPECT_TRUE(sorted_unique_names("").empty());
    EXPECT_TRUE(sorted_unique_names("\n \n\t\n").empty());
}

}  // namespace
}  // namespace zephlin::stack
