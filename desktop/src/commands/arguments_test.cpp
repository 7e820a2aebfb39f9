/*
 * Pins down the accepted forms, the exact refusal texts and the written JSON of the command
 * arguments. Most tests walk a table of JSON texts: each is parsed, given to a reader, and
 * compared with the expected record or message. Because messages are compared whole, a change of
 * wording in the JSON reader or of a name table's order shows up here.
 */
#include "commands/arguments.h"

#include <gtest/gtest.h>

#include "platform/json/reader.h"

namespace zephlin::commands {
namespace {

// Separates bad test input from a refusal by the reader: a text that does not parse is reported
// here, and the test then goes on with JSON null.
nlohmann::json parsed(std::string_view text) {
    auto value = json::parse_strict(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(nullptr);
}

// Covers both forms of the record, from the two required fields alone to all eight filled.
TEST(ChosenModelArg, ReadsObjectAndArrayForms) {
    struct Case { const char* text; ChosenModel model; };
    // The second case holds several rules at once: empty strings are kept, the differently cased
    // "Provider" and the nested "other" are skipped as unknown keys, and a null `apiKey` reads as
    // absent. The array cases spell out all eight elements, nulls included.
    const Case cases[] = {
        {R"({"provider":"openai","login":"api-key"})", {.provider = "openai", .login = "api-key"}},
        {R"({"provider":"","login":"","Provider":"x","other":{"a":[1]},"apiKey":null})", {}},
        {R"({"provider":"p","login":"l","apiKey":"k","baseUrl":"b","containerBaseUrl":"c","model":"m",)"
         R"("token":"t","saved":false})",
         {"p", "l", "k", "b", "c", "m", "t", false}},
        {R"(["p","l",null,null,null,null,null,null])", {.provider = "p", .login = "l"}},
        {R"(["p","l","k","b","c","m","t",true])", {"p", "l", "k", "b", "c", "m", "t", true}},
    };
    for (const auto& c : cases) {
        auto model = read_chosen_model(parsed(c.text));
        // Must be an ASSERT: the next line dereferences the result, which is undefined when it
        // holds an error.
        ASSERT_TRUE(model) << c.text << ": " << model.error();
        EXPECT_EQ(*model, c.model) << c.text;
    }
}

// Each text breaks one rule in the object form, the array form or the outer type.
TEST(ChosenModelArg, Refusals) {
    struct Case { const char* text; const char* refusal; };
    // Array lengths fail with two wordings: with seven elements or none the message names the
    // eight wanted, while with nine it asks for fewer. "Provider" does not stand in for
    // `provider`, so that case reports a missing field, not an unknown one.
    const Case cases[] = {
        {R"({})", "missing field `provider`"},
        {R"({"login":"l"})", "missing field `provider`"},
        {R"({"provider":"p"})", "missing field `login`"},
        {R"({"Provider":"p","login":"l"})", "missing field `provider`"},
        {R"({"provider":null,"login":"l"})", "invalid type: null, expected a string"},
        {R"({"provider":"p","login":"l","saved":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"provider":"p","login":"l","apiKey":5})", "invalid type: integer `5`, expected a string"},
        {R"({"provider":"p","login":"l","token":{}})", "invalid type: map, expected a string"},
        {R"(["p","l",null,null,null,null,null])", "invalid length 7, expected struct ChosenModel with 8 elements"},
        {R"([])", "invalid length 0, expected struct ChosenModel with 8 elements"},
        {R"(["p","l",null,null,null,null,null,null,null])", "invalid length 9, expected fewer elements in array"},
        {R"(["p",1,null,null,null,null,null,null])", "invalid type: integer `1`, expected a string"},
        {R"(["p","l",null,null,null,null,null,"yes"])", "invalid type: string \"yes\", expected a boolean"},
        {R"(null)", "invalid type: null, expected struct ChosenModel"},
        {R"("openai")", "invalid type: string \"openai\", expected struct ChosenModel"},
        {R"(3.5)", "invalid type: floating point `3.5`, expected struct ChosenModel"},
    };
    for (const auto& c : cases) {
        auto model = read_chosen_model(parsed(c.text));
        ASSERT_FALSE(model) << c.text;
        EXPECT_EQ(model.error(), c.refusal) << c.text;
    }
}

TEST(HarnessChoiceArg, ReadsAndRefuses) {
    // A case expects either a record or a refusal; the loop decides by whether `choice` is set, so
    // `refusal` stays null in the accepting cases.
    struct Case { const char* text; std::optional<HarnessChoice> choice; const char* refusal; };
    // Unlike the eight-element record, one element is enough here, since the address may be left
    // out. No elements or three are still refused, each with its own wording.
    const Case cases[] = {
        {R"({"id":"langgraph"})", HarnessChoice{"langgraph", std::nullopt}, nullptr},
        {R"({"id":"x","agentUrl":null,"other":1})", HarnessChoice{"x", std::nullopt}, nullptr},
        {R"({"id":"x","agentUrl":"http://127.0.0.1:9"})", HarnessChoice{"x", "http://127.0.0.1:9"}, nullptr},
        {R"(["x"])", HarnessChoice{"x", std::nullopt}, nullptr},
        {R"(["x",null])", HarnessChoice{"x", std::nullopt}, nullptr},
        {R"(["x","u"])", HarnessChoice{"x", "u"}, nullptr},
        {R"({})", std::nullopt, "missing field `id`"},
        {R"({"agentUrl":"u"})", std::nullopt, "missing field `id`"},
        {R"({"id":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
        {R"({"id":"x","agentUrl":false})", std::nullopt, "invalid type: boolean `false`, expected a string"},
        {R"([])", std::nullopt, "invalid length 0, expected struct HarnessChoice with 2 elements"},
        {R"(["a","b","c"])", std::nullopt, "invalid length 3, expected fewer elements in array"},
        {R"("langgraph")", std::nullopt, "invalid type: string \"langgraph\", expected struct HarnessChoice"},
        {R"(true)", std::nullopt, "invalid type: boolean `true`, expected struct HarnessChoice"},
    };
    for (const auto& c : cases) {
        auto choice = read_harness_choice(parsed(c.text));
        if (c.choice) {
            ASSERT_TRUE(choice) << c.text << ": " << choice.error();
            EXPECT_EQ(*choice, *c.choice) << c.text;
        } else {
            // Reading `error()` from a result that holds a value is undefined, so the test has to
            // stop here if the text was accepted.
            ASSERT_FALSE(choice) << c.text;
            EXPECT_EQ(choice.error(), c.refusal) << c.text;
        }
    }
}

// Compares the whole text, so the order of the fields and the explicit null are both fixed.
TEST(HarnessChoiceArg, WritesAgentUrlOrNull) {
    EXPECT_EQ(json::to_json_text(HarnessChoice{"langgraph", std::nullopt}), R"({"id":"langgraph","agentUrl":null})");
    EXPECT_EQ(json::to_json_text(HarnessChoice{"x", "http://h/a"}), R"({"id":"x","agentUrl":"http://h/a"})");
}

// Sends every value through its name and back, then compares the joined names with a literal, so
// that a wrong name used consistently in both directions is still caught.
TEST(EnumArgs, NamesInDeclaredOrder) {
    std::string actions;
    for (auto a : {Action::status, Action::start, Action::stop, Action::update}) {
        actions += std::string(action_name(a)) + " ";
        // Comparing the result directly with the value also covers failure, since a result holding
        // an error equals no value.
        EXPECT_EQ(read_action_arg(std::string(action_name(a))), a);
    }
    EXPECT_EQ(actions, "status start stop update ");

    std::string blockers;
    // Walks the enum by number, which relies on the values running from 0 without gaps and on
    // `not_administrator` being last. An enumerator added after it would not be visited.
    for (int i = 0; i <= static_cast<int>(Blocker::not_administrator); ++i) {
        const auto b = static_cast<Blocker>(i);
        blockers += std::string(blocker_name(b)) + " ";
        EXPECT_EQ(read_blocker_arg(std::string(blocker_name(b))), b);
        EXPECT_EQ(json::to_json_text(b), "\"" + std::string(blocker_name(b)) + "\"");
    }
    EXPECT_EQ(blockers,
              "wsl-absent wsl-one wsl-no-kernel virtual-machine-platform-disabled virtualization-disabled "
              "nested-virtualization-unavailable not-administrator ");
    // An empty optional is written as null, not as a blocker name.
    EXPECT_EQ(json::to_json_text(std::optional<Blocker>{}), "null");
}

// An enum value may come as a plain string or as the single key of an object whose value is null;
// the remaining cases come close to one of these forms and must fail.
TEST(EnumArgs, ReadsStringOrSingleKeyObjectAndRefusesTheRest) {
    EXPECT_EQ(read_action_arg(parsed(R"("update")")), Action::update);
    EXPECT_EQ(read_action_arg(parsed(R"({"start":null})")), Action::start);
    EXPECT_EQ(read_blocker_arg(parsed(R"({"wsl-one":null})")), Blocker::wsl_one);

    // The shared tail of the unknown-name refusals, listing the names in table order.
    const std::string actions = "expected one of `status`, `start`, `stop`, `update`";
    struct Case { const char* text; std::string refusal; };
    // Names are matched by exact case, in both forms. For objects the number of keys and the value
    // under the key are checked too: {"start":true} has a known name and fails on its value, while
    // {"start":null,"stop":null} fails on having two entries although both names are known.
    const Case action_cases[] = {
        {R"("Start")", "unknown variant `Start`, " + actions},
        {R"("")", "unknown variant ``, " + actions},
        {R"({"Start":null})", "unknown variant `Start`, " + actions},
        {R"({"start":true})", "invalid type: boolean `true`, expected null"},
        {R"({"start":{}})", "invalid type: map, expected null"},
        {R"({})", "invalid value: map with 0 entries, expected map with a single key"},
        {R"({"start":null,"stop":null})", "invalid value: map with 2 entries, expected map with a single key"},
        {R"(null)", "invalid type: null, expected a string or a map with a single key"},
        {R"(1)", "invalid type: integer `1`, expected a string or a map with a single key"},
        {R"(false)", "invalid type: boolean `false`, expected a string or a map with a single key"},
        {R"(["start"])", "invalid type: sequence, expected a string or a map with a single key"},
    };
    for (const auto& c : action_cases) {
        auto action = read_action_arg(parsed(c.text));
        ASSERT_FALSE(action) << c.text;
        EXPECT_EQ(action.error(), c.refusal) << c.text;
    }

    // The blocker reader follows the same single-key rule, even when both keys are valid names.
    auto two = read_blocker_arg(parsed(R"({"wsl-one":null,"wsl-absent":null})"));
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error(), "invalid value: map with 2 entries, expected map with a single key");
    // The spelling of the C++ enumerator, with an underscore, is not accepted as a name; only the
    // hyphenated one is.
    auto snake = read_blocker_arg(parsed(R"("wsl_one")"));
    ASSERT_FALSE(snake);
    EXPECT_EQ(snake.error(),
              "unknown variant `wsl_one`, expected one of `wsl-absent`, `wsl-one`, `wsl-no-kernel`, "
              "`virtual-machine-platform-disabled`, `virtualization-disabled`, "
              "`nested-virtualization-unavailable`, `not-administrator`");
}

}  // namespace
}  // namespace zephlin::commands
