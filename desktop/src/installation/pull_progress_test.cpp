/*
 * Checks how lines printed by an image pull are read, added up and turned into messages. Table
 * tests feed single lines to the two record parsers and compare the whole result, where an empty
 * optional means the line was refused. The tracker test goes further: it builds lines, parses
 * them, applies them in order to one tracker and compares the size and bytes that come out. The
 * last two tests hand raw text to the functions that sum downloaded bytes and pick a message for a
 * failed pull.
 */
#include "installation/pull_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zephlin::installation {
namespace {

// Largest value a count can hold. The parser must refuse one more, 18446744073709551616, and
// adding 1 to it already overflows a sum, so the tests use it at the edge of both.
constexpr std::uint64_t u64_max = 18446744073709551615ull;

// Builds an expected record in field order. A count left out is absent, which differs from 0:
// `"current":null` is read as absent, `"total":0` as 0.
std::optional<Progress> P(std::string id, std::optional<std::string> parent, std::string text,
                          std::optional<std::uint64_t> current = std::nullopt,
                          std::optional<std::uint64_t> total = std::nullopt) {
    return Progress{std::move(id), std::move(parent), std::move(text), current, total};
}

TEST(ProgressLine, ReadsOnlyLinesOfTheRecordShape) {
    struct Case {
        const char* line;
        std::optional<Progress> expected;
    };
    const Case cases[] = {
        {R"({"id":"a1","parent_id":"img","text":"Downloading","current":10,"total":100})",
         P("a1", "img", "Downloading", 10, 100)},
        // Key order does not matter, unknown keys are skipped, white space and a line end may surround it.
        {" \t{\"total\":7,\"status\":\"x\",\"text\":\"Pulling fs layer\",\"id\":\"b\",\"parent_id\":\"img\"}\r\n",
         P("b", "img", "Pulling fs layer", std::nullopt, 7)},
        {R"({"id":"img","text":"Pulling"})", P("img", std::nullopt, "Pulling")},
        {R"({"id":"a","parent_id":null,"text":"Waiting","current":null,"total":null})", P("a", std::nullopt, "Waiting")},
        {R"({"id":"a","parent_id":"i","text":"Downloading","current":18446744073709551615,"total":0})",
         P("a", "i", "Downloading", u64_max, 0)},
        // Required keys and their types.
        {R"({"parent_id":"i","text":"Downloading"})", std::nullopt},
        {R"({"id":"a","parent_id":"i"})", std::nullopt},
        {R"({"id":null,"text":"Downloading"})", std::nullopt},
        {R"({"id":5,"text":"Downloading"})", std::nullopt},
        {R"({"id":"a","text":"Downloading","parent_id":3})", std::nullopt},
        // Counts are whole numbers in 0..2^64-1: one bad count makes the whole line no record.
        {R"({"id":"a","parent_id":"i","text":"Downloading","current":-1})", std::nullopt},
        {R"({"id":"a","parent_id":"i","text":"Downloading","current":1.5})", std::nullopt},
        {R"({"id":"a","parent_id":"i","text":"Downloading","current":"5"})", std::nullopt},
        {R"({"id":"a","parent_id":"i","text":"Downloading","total":18446744073709551616})", std::nullopt},
        // Exactly one object, each key once.
        {R"({"id":"a","id":"b","text":"Downloading"})", std::nullopt},
        {R"({"id":"a","text":"Downloading"} {"id":"b","text":"Downloading"})", std::nullopt},
        {R"({"id":"a","text":"Downloading"},)", std::nullopt},
        {R"(["a","i","Downloading",1,2])", std::nullopt},
        {"Error: short-name resolution enforced", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_progress_line(c.line), c.expected) << c.line;
}

TEST(FailureLine, EveryKeyIsOptionalButTypesAreStrict) {
    struct Case {
        const char* line;
        std::optional<Line> expected;
    };
    // Which keys take null differs: `id` and `message` may be null and then count as absent, while
    // a null `status` refuses the line. The unknown key `other` is skipped even though its value
    // is an array.
    const Case cases[] = {
        {"{}", Line{}},
        {R"({"id":"web","status":"Error","text":"t","details":"d","error":true,"message":"m","other":[1]})",
         Line{"web", "Error", "t", "d", true, "m"}},
        {R"({"id":null,"message":null})", Line{}},
        {R"({"status":null})", std::nullopt},
        {R"({"text":5})", std::nullopt},
        {R"({"error":"true"})", std::nullopt},
        {R"({"details":false})", std::nullopt},
        {R"({"id":"a","id":"b"})", std::nullopt},
        {R"({"id":"a"} trailing)", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_line_record(c.line), c.expected) << c.line;
}

// Applies progress lines, written as the tool writes them, to a fresh tracker.
ImageProgress totals_after(const std::vector<std::string>& lines) {
    LayerTracker tracker;
    for (const auto& line : lines) {
        auto record = parse_progress_line(line);
        // An ASSERT would not compile in a function that returns a value. This check records the
        // failure, and the `if` below keeps an empty optional from being dereferenced.
        EXPECT_TRUE(record) << line;
        if (record) apply_progress_line(tracker, *record);
    }
    return image_totals(tracker);
}

std::string layer_line(const std::string& id, const std::string& text, std::optional<std::uint64_t> current = std::nullopt,
                  std::optional<std::uint64_t> total = std::nullopt, const std::string& parent = "img") {
    // The pieces are pasted in unescaped, so ids and texts must hold no quote or backslash. A
    // count that is not passed leaves its key out, and no line feed is added.
    std::string out = R"({"id":")" + id + R"(","parent_id":")" + parent + R"(","text":")" + text + "\"";
    if (current) out += ",\"current\":" + std::to_string(*current);
    if (total) out += ",\"total\":" + std::to_string(*total);
    return out + "}";
}

TEST(LayerTracker, TurnsLayerLinesIntoTheImagesBytesAndSize) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        ImageProgress expected;
    };
    // Expected values are {size, bytes}. The size sums the layers and is absent while a needed
    // layer has neither a size nor an end status; bytes add up regardless. A layer that ends
    // without a size counts its bytes as size: 100 + 40 = 140, with 10 + 40 = 50 bytes. Layers
    // already present add nothing, so alone they leave the size absent, whereas four ended layers
    // without counts give size 0. In the last case u64_max + 2 does not fit: no size, but still 1
    // + 1 bytes.
    const Case cases[] = {
        {"nothing yet", {}, {std::nullopt, 0}},
        {"a size without bytes", {layer_line("a", "Downloading", std::nullopt, 1000)}, {1000, 0}},
        {"total 0 is no size", {layer_line("a", "Downloading", 0, 0)}, {std::nullopt, 0}},
        {"bytes never go down", {layer_line("a", "Downloading", 500, 1000), layer_line("a", "Downloading", 300, 1000)}, {1000, 500}},
        {"the last non-zero total wins",
         {layer_line("a", "Downloading", 1, 900), layer_line("a", "Downloading", 2, 1000), layer_line("a", "Downloading", 3, 0)},
         {1000, 3}},
        {"every layer present already", {layer_line("a", "Already exists"), layer_line("b", "Already exists")}, {std::nullopt, 0}},
        {"a needed layer without size or end keeps the size unknown",
         {layer_line("a", "Downloading", 10, 100), layer_line("b", "Waiting")}, {std::nullopt, 10}},
        {"until that layer has a size", {layer_line("a", "Downloading", 10, 100), layer_line("b", "Waiting"), layer_line("b", "Downloading", 0, 50)},
         {150, 10}},
        {"a finished layer without size counts what it downloaded",
         {layer_line("a", "Downloading", 10, 100), layer_line("b", "Downloading", 40), layer_line("b", "Download complete")}, {140, 50}},
        {"a finished layer that showed nothing counts 0",
         {layer_line("a", "Downloading", 10, 100), layer_line("b", "Pull complete")}, {100, 10}},
        {"every end status marks completion",
         {layer_line("a", "Verifying Checksum"), layer_line("b", "Extracting"), layer_line("c", "Download complete"), layer_line("d", "Pull complete")},
         {0, 0}},
        {"a later line brings a present layer back",
         {layer_line("a", "Already exists"), layer_line("a", "Downloading", 5, 20)}, {20, 5}},
        {"lines about the image itself change nothing",
         {R"({"id":"img","text":"Downloading","current":99,"total":100})", layer_line("a", "Downloading", 5, 50, ""),
          R"({"id":"","parent_id":"img","text":"Downloading","current":7,"total":8})"},
         {std::nullopt, 0}},
        {"a size that does not fit in 64 bits is unknown",
         {layer_line("a", "Downloading", 1, u64_max), layer_line("b", "Downloading", 1, 2)}, {std::nullopt, 2}},
    };
    for (const auto& c : cases) {
        const auto got = totals_after(c.lines);
        EXPECT_EQ(got, c.expected) << c.name << ": size " << (got.size ? std::to_string(*got.size) : "absent") << ", bytes "
                                   << got.bytes;
    }
}

TEST(PulledBytes, SumsTheLargestCountOfEveryLayerAcrossBothStreams) {
    // Layer a has the counts 100, 700 and 650 over both streams and enters the sum once, with 700.
    // The line that is no JSON is passed over without ending the scan.
    const std::string out = layer_line("a", "Downloading", 100, 1000) + "\nnot json\n" + layer_line("a", "Downloading", 700, 1000) + "\n";
    // Standard error's last line has no line feed and still counts.
    const std::string err = layer_line("b", "Downloading", 30, 40) + "\n" + layer_line("a", "Downloading", 650, 1000);
    // 700 for a plus 30 for b. Without standard output the largest count left for a is 650, hence
    // 680 on the next line.
    EXPECT_EQ(pulled_bytes(out, err), 730u);
    EXPECT_EQ(pulled_bytes("", err), 680u);
    // No line carries a current count, so the answer is absent rather than 0, even though the
    // layer finished.
    EXPECT_EQ(pulled_bytes(layer_line("a", "Downloading", std::nullopt, 10) + "\n" + layer_line("a", "Pull complete"), ""), std::nullopt);
    EXPECT_EQ(pulled_bytes("", ""), std::nullopt);
    // u64_max + 1 must come back as absent instead of wrapping round to 0.
    EXPECT_EQ(pulled_bytes(layer_line("a", "Downloading", u64_max), layer_line("b", "Downloading", 1)), std::nullopt);
}

TEST(PullLineMessage, GivesWhatALineAddsToAFailedPull) {
    struct Case {
        std::string line;
        std::optional<std::string> expected;
    };
    // Blank lines, progress records and a "Working" status add nothing. An error message wins with
    // or without an id, and plain text loses its outer white space. In the id form `details` and
    // then `status` are passed over when absent or just "Error", while `text` is taken as it is:
    // three times "Error" gives "server: Error", and no text at all gives "server: ".
    const Case cases[] = {
        {"   \t", std::nullopt},
        {layer_line("a", "Downloading", 1, 2), std::nullopt},
        {R"({"id":"server","status":"Working","text":"Pulling"})", std::nullopt},
        {"  Error: manifest unknown  \r", "Error: manifest unknown"},
        {R"({"error":true,"message":"pull access denied for x"})", "pull access denied for x"},
        {R"({"id":"server","error":true,"message":"denied: requested access"})", "denied: requested access"},
        // Without id, and without an error message, the line speaks for itself.
        {R"({"status":"Error","details":"boom"})", R"({"status":"Error","details":"boom"})"},
        {R"({"error":true})", R"({"error":true})"},
        // Shapes other than a Line are their own text too.
        {R"({"status":null,"id":"x"})", R"({"status":null,"id":"x"})"},
        {"[1,2]", "[1,2]"},
        // id: and the first reason among details, status, text.
        {R"({"id":"server","text":"Error","status":"manifest unknown"})", "server: manifest unknown"},
        {R"({"id":"server","status":"Error","details":"no space left on device","text":"Error"})",
         "server: no space left on device"},
        {R"({"id":"server","status":"Error","details":"Error","text":"Error"})", "server: Error"},
        {R"({"id":"server","status":"Error","text":"Pulling"})", "server: Pulling"},
        {R"({"id":"server","status":"Error"})", "server: "},
    };
    for (const auto& c : cases) EXPECT_EQ(pull_line_message(c.line), c.expected) << c.line;
}

}  // namespace
}  // namespace zephlin::installation
