/*
 * Checks how JSON text becomes typed C++ values and pins the exact wording of refusals. Small
 * shapes describe a strict record, a lenient one, a tagged choice and an untagged one. Record and
 * choice cases mostly go through read_both, which compares the direct text path with the
 * parse-then-read path. Input that fails to parse is given to parse_strict or read_text directly,
 * because read_both counts a failed parse as a test failure. The shapes are function-local
 * statics, built on first use and then shared.
 */
#include "platform/json/reader.h"

#include <gtest/gtest.h>

#include <variant>

namespace zephlin::json {
namespace {

// ---- small records standing in for the program's own ------------------------------------------

enum class Colour { red, green, light_blue };
// The table serves both directions: read_enum goes from JSON name to enumerator, enum_name goes
// back. Refusals list the names in this order, so moving an entry changes expected texts such as
// "expected one of `red`, `green`, `light-blue`".
constexpr EnumName<Colour> colour_names[] = {
    {"red", Colour::red}, {"green", Colour::green}, {"light-blue", Colour::light_blue}};

std::expected<Colour, std::string> read_json_value(const nlohmann::json& value, std::type_identity<Colour>) {
    return read_enum<Colour>(value, colour_names);
}

// Refuses keys it does not declare, has a u8 version and a trailing defaulted field.
struct Palette {
    std::uint8_t version = 0;
    std::vector<Colour> colours;
    std::string name;
    std::optional<std::string> endpoint;
};

// Field order is part of the format: the array form is read by position, and refusals list the
// fields in this order. As just the last field is defaulted, an array may have three or four
// elements; two are refused as too short and five as too long.
const auto& palette_shape() {
    static const auto shape = record_shape<Palette>(
        "Palette", UnknownKeys::refuse, required("version", &Palette::version),
        required("colours", &Palette::colours), required("name", &Palette::name),
        defaulted("compatible_endpoint", &Palette::endpoint));
    return shape;
}

struct Inner {
    std::uint16_t port = 0;
};

// Lets Inner be read as a nested field of Loose. A refusal from inside comes out without the outer
// field's name: port 65536 reports "integer `65536`, expected u16" and no mention of `inner`.
std::expected<Inner, std::string> read_json_value(const nlohmann::json& value, std::type_identity<Inner>) {
    static const auto shape = record_shape<Inner>("Inner", UnknownKeys::refuse, required("port", &Inner::port));
    return shape.read(value);
}

// Skips keys it does not declare; optional fields that must still stand in an array.
struct Loose {
    std::string id;
    std::optional<std::string> url;
    std::optional<bool> saved;
    std::optional<Inner> inner;
    std::map<std::string, std::string> labels;
    std::uint64_t size = 0;
};

// An object may leave out both optional and defaulted fields, but an array may leave out just the
// defaulted ones at its end, so four to six elements are accepted. The default 7 for size differs
// from the member's initial 0, so a test that sees 7 knows the shape's default was applied.
const auto& loose_shape() {
    static const auto shape = record_shape<Loose>(
        "Loose", UnknownKeys::skip, required("id", &Loose::id), optional("url", &Loose::url),
        optional("saved", &Loose::saved), optional("inner", &Loose::inner),
        defaulted("labels", &Loose::labels), defaulted("size", &Loose::size, std::uint64_t{7}));
    return shape;
}

struct Opened {
    std::string page;
};
struct Closed {};
using Event = std::variant<Opened, Closed>;

// The kind does not count as a field of the chosen record. That is why Opened, which refuses
// undeclared keys, accepts an object containing `kind`, and why ["opened"] is reported as length 0
// rather than 1.
const TaggedShape<Event>& event_shape() {
    static const TaggedShape<Event> shape(
        "Event", "kind",
        {tagged_kind<Event>("opened", record_shape<Opened>("Opened", UnknownKeys::refuse,
                                                            required("page", &Opened::page))),
         tagged_kind<Event>("closed", record_shape<Closed>("Closed", UnknownKeys::refuse))});
    return shape;
}

struct Row {
    std::string name;
};
std::expected<Row, std::string> read_json_value(const nlohmann::json& value, std::type_identity<Row>) {
    static const auto shape = record_shape<Row>("Row", UnknownKeys::skip, required("name", &Row::name));
    return shape.read(value);
}
using Listing = std::variant<Row, std::vector<Row>>;

// Alternatives are tried in the order given, and the first that reads wins. A list of two row
// objects fails as a Row, whose array form wants a single string, and then succeeds as the vector.
const UntaggedShape<Listing>& listing_shape() {
    static const UntaggedShape<Listing> shape(
        "Listing", {alternative<Listing, Row>(), alternative<Listing, std::vector<Row>>()});
    return shape;
}

// Reads `text` both ways (from text, and from the parsed value) and insists they agree.
template <class Shape>
auto read_both(const Shape& shape, std::string_view text) {
    auto from_text = shape.read_text(text);
    auto parsed = parse_strict(text);
    // EXPECT is needed here because ASSERT macros return without a value and so compile only in
    // functions returning void. The message, with its call to error(), is evaluated only when the
    // check fails and there is an error to show.
    EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    if (parsed) {
        auto from_value = shape.read(*parsed);
        EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
        if (!from_text && !from_value) {
            EXPECT_EQ(from_text.error(), from_value.error()) << text;
        }
    }
    return from_text;
}

// ---- parse_strict -----------------------------------------------------------------------------------

TEST(ParseStrict, KeepsUnsignedSignedAndFloatApart) {
    // An exponent makes a number floating even when its value is whole, so 1e2 is not stored as
    // the integer 100. The `max` value is 2^64 - 1, the largest that fits unsigned.
    auto value = parse_strict(R"( {"u":1,"i":-1,"f":1.5,"e":1e2,"max":18446744073709551615,"z":0} )");
    ASSERT_TRUE(value) << value.error();
    EXPECT_TRUE((*value)["u"].is_number_unsigned());
    // is_number_integer is also true for unsigned numbers, so the second condition is what proves
    // that -1 is stored as signed.
    EXPECT_TRUE((*value)["i"].is_number_integer() && !(*value)["i"].is_number_unsigned());
    EXPECT_TRUE((*value)["f"].is_number_float());
    EXPECT_TRUE((*value)["e"].is_number_float());
    EXPECT_EQ((*value)["max"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE((*value)["z"].is_number_unsigned());
}

TEST(ParseStrict, AcceptsRepeatedKeysOnlyInDifferentObjects) {
    auto value = parse_strict(R"([{"a":1},{"a":2,"b":{"a":3}}])");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ((*value)[1]["b"]["a"], 3);
}

TEST(ParseStrict, RefusesWithLineAndColumn) {
    struct Case { std::string text; std::string refusal; };
    const Case cases[] = {
        {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
        {"{\n  \"x\": {\"k\": 1, \"k\": 2}\n}", "duplicate field `k` at line 2 column 19"},
        {"nul", "invalid literal at line 1 column 3"},
        {R"({"a":1} x)", "trailing characters at line 1 column 9"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"[1,2", "EOF while parsing a value at line 1 column 4"},
        {"[1,]", "unexpected ']'; expected '[', '{', or a literal at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"\xff\"", "invalid string: ill-formed UTF-8 byte at line 1 column 2"},
        {"{\"a\":\"line\nbreak\"}",
         "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n at line 1 column 11"},
    };
    for (const auto& c : cases) {
        auto value = parse_strict(c.text);
        ASSERT_FALSE(value) << c.text;
        EXPECT_EQ(value.error(), c.refusal) << c.text;
    }
}

TEST(ParseStrict, LimitsNesting) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_strict(nested(max_parse_depth)));
    auto too_deep = parse_strict(nested(max_parse_depth + 1));
    ASSERT_FALSE(too_deep);
    // The literal ties this test to a limit of 128, as the 129th opening bracket is the first one
    // too deep. Changing max_parse_depth moves the column, and this text has to change with it.
    EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 129");
}

// ---- records ----------------------------------------------------------------------------------------

TEST(RecordShape, ReadsObjectAndArrayForms) {
    auto object = read_both(palette_shape(), R"({"version":1,"colours":["red",{"light-blue":null}],"name":"n"})");
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->version, 1);
    EXPECT_EQ(object->colours, (std::vector<Colour>{Colour::red, Colour::light_blue}));
    EXPECT_EQ(object->name, "n");
    EXPECT_FALSE(object->endpoint);

    auto short_array = read_both(palette_shape(), R"([255,[],"n"])");
    ASSERT_TRUE(short_array) << short_array.error();
    EXPECT_EQ(short_array->version, 255);
    EXPECT_FALSE(short_array->endpoint);

    auto full_array = read_both(palette_shape(), R"([2,["green"],"n","http://e"])");
    ASSERT_TRUE(full_array) << full_array.error();
    EXPECT_EQ(full_array->endpoint, "http://e");

    auto nulls = read_both(palette_shape(), R"({"version":1,"colours":[],"name":"n","compatible_endpoint":null})");
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_FALSE(nulls->endpoint);
}

TEST(RecordShape, SkippingRecordReadsAroundUnknownKeysAndAppliesDefaults) {
    // Keys match by case, so `ID` is skipped as unknown and its number causes no type error. An
    // empty string satisfies the required `id`, and the null `url` reads the same as the absent
    // `saved`.
    auto loose = read_both(loose_shape(), R"({"id":"","ID":5,"extra":{"deep":[1]},"url":null,"inner":{"port":8080}})");
    ASSERT_TRUE(loose) << loose.error();
    EXPECT_EQ(loose->id, "");
    EXPECT_FALSE(loose->url);
    EXPECT_FALSE(loose->saved);
    ASSERT_TRUE(loose->inner);
    EXPECT_EQ(loose->inner->port, 8080);
    EXPECT_TRUE(loose->labels.empty());
    EXPECT_EQ(loose->size, 7u);

    // Optional fields without a default still stand in the array form; defaulted ones may go.
    auto array = read_both(loose_shape(), R"(["x",null,true,null])");
    ASSERT_TRUE(array) << array.error();
    // Comparing with true checks the held value. EXPECT_TRUE on the optional would test presence
    // alone and pass for a stored false as well.
    EXPECT_EQ(array->saved, true);
    EXPECT_EQ(array->size, 7u);

    auto with_map = read_both(loose_shape(), R"({"id":"x","labels":{"b":"2","a":"1"},"size":18446744073709551615})");
    ASSERT_TRUE(with_map) << with_map.error();
    EXPECT_EQ(with_map->labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(with_map->size, std::numeric_limits<std::uint64_t>::max());
}

TEST(RecordShape, Refusals) {
    struct Case { const char* text; const char* refusal; };
    // The order of checks shows in the texts. Missing fields are reported in declared order, so
    // {"name":"n"} names `version` although `colours` is absent too. Array elements are read
    // before a surplus is reported: of the two five-element arrays, the one starting with "x"
    // reports the bad u8 and the other reports length 5. The number 1.0 is refused for its
    // floating type, not its range.
    const Case palette_cases[] = {
        {R"({"version":256,"colours":[],"name":"n"})", "invalid value: integer `256`, expected u8"},
        {R"({"version":-1,"colours":[],"name":"n"})", "invalid value: integer `-1`, expected u8"},
        {R"({"version":1.0,"colours":[],"name":"n"})", "invalid type: floating point `1.0`, expected u8"},
        {R"({"version":"1","colours":[],"name":"n"})", "invalid type: string \"1\", expected u8"},
        {R"({"version":1,"colours":[],"name":"n","x":1})",
         "unknown field `x`, expected one of `version`, `colours`, `name`, `compatible_endpoint`"},
        {R"({"Version":1,"colours":[],"name":"n"})",
         "unknown field `Version`, expected one of `version`, `colours`, `name`, `compatible_endpoint`"},
        {R"({})", "missing field `version`"},
        {R"({"name":"n"})", "missing field `version`"},
        {R"({"version":1,"name":"n"})", "missing field `colours`"},
        {R"({"version":1,"colours":[],"name":null})", "invalid type: null, expected a string"},
        {R"({"version":1,"colours":"red","name":"n"})", "invalid type: string \"red\", expected a sequence"},
        {R"({"version":1,"colours":["Red"],"name":"n"})",
         "unknown variant `Red`, expected one of `red`, `green`, `light-blue`"},
        {R"({"version":1,"colours":[{"red":null,"green":null}],"name":"n"})",
         "invalid value: map with 2 entries, expected map with a single key"},
        {R"({"version":1,"colours":[{}],"name":"n"})",
         "invalid value: map with 0 entries, expected map with a single key"},
        {R"({"version":1,"colours":[{"red":true}],"name":"n"})", "invalid type: boolean `true`, expected null"},
        {R"({"version":1,"colours":[7],"name":"n"})",
         "invalid type: integer `7`, expected a string or a map with a single key"},
        {R"({"version":1,"colours":[null],"name":"n"})",
         "invalid type: null, expected a string or a map with a single key"},
        {R"([1,[]])", "invalid length 2, expected struct Palette with 4 elements"},
        {R"([])", "invalid length 0, expected struct Palette with 4 elements"},
        {R"([1,[],"n",null,"extra"])", "invalid length 5, expected fewer elements in array"},
        {R"(["x",[],"n",null,"extra"])", "invalid type: string \"x\", expected u8"},
        {R"("palette")", "invalid type: string \"palette\", expected struct Palette"},
        {R"(null)", "invalid type: null, expected struct Palette"},
        {R"(true)", "invalid type: boolean `true`, expected struct Palette"},
    };
    for (const auto& c : palette_cases) {
        auto read = read_both(palette_shape(), c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.refusal) << c.text;
    }

    // A null refusal marks text that must be accepted, here ids with escaped control characters.
    // The size 18446744073709551616 is 2^64, one past the u64 maximum; it is parsed as a floating
    // number, so the refusal speaks of its type, whereas -3 stays an integer and is refused by
    // value.
    const Case loose_cases[] = {
        {R"({"id":"x","saved":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"id":"x","inner":{"port":65536}})", "invalid value: integer `65536`, expected u16"},
        {R"({"id":"x","inner":{"port":1,"host":"h"}})", "unknown field `host`, expected one of `port`"},
        {R"({"id":"x","labels":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"id":"x","labels":[]})", "invalid type: sequence, expected a map"},
        {R"({"id":"x","size":-3})", "invalid value: integer `-3`, expected u64"},
        {R"({"id":"x","size":18446744073709551616})", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {R"({"id":"\u001b\"q"})", nullptr},
        {R"(["x",null,null])", "invalid length 3, expected struct Loose with 6 elements"},
        {R"(["x",null,null,null,{},0,1])", "invalid length 7, expected fewer elements in array"},
        {R"({"id":{"a":"b"}})", "invalid type: map, expected a string"},
        {R"({"id":["a"]})", "invalid type: sequence, expected a string"},
        {R"({"id":"\n\u001b"})", nullptr},
    };
    for (const auto& c : loose_cases) {
        auto read = read_both(loose_shape(), c.text);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(read) << c.text;
            continue;
        }
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.refusal) << c.text;
    }
}

TEST(RecordShape, FoundTextsAreEscapedOntoOneLine) {
    // The raw literal hands the parser JSON escapes, which decode to a real newline, a control
    // character and a quote. The refusal must encode them again, so the expected text spells them
    // as the input does.
    auto read = read_both(loose_shape(), R"({"id":"x","saved":"a\nb\u001b\"c"})");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), R"(invalid type: string "a\nb\u001b\"c", expected a boolean)");
}

TEST(RecordShape, TextFormRefusesDuplicatesTheValueFormNeverSees) {
    // A parsed object holds one value per key, so a repeat has to be caught while the text is
    // read. Column 43 is the closing quote of the second `name`. read_both does not fit, since
    // parse_strict refuses this text as well.
    auto read = palette_shape().read_text(R"({"version":1,"colours":[],"name":"a","name":"b"})");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "duplicate field `name` at line 1 column 43");
    auto broken = palette_shape().read_text(R"({"version":1,)");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "EOF while parsing a value at line 1 column 13");
}

// ---- enumerations -----------------------------------------------------------------------------------

TEST(EnumReader, ReadsNameOrSingleEntryObjectFromValueAndText) {
    // A std::expected equals a plain value only if it holds an equal one, so a refusal fails these
    // comparisons without a separate check.
    EXPECT_EQ(read_text_as<Colour>(R"("green")"), Colour::green);
    EXPECT_EQ(read_text_as<Colour>(" {\n\t\"light-blue\" :\r null } "), Colour::light_blue);
    EXPECT_EQ(read_as<Colour>(nlohmann::json::object({{"red", nullptr}})), Colour::red);
    EXPECT_EQ(enum_name<Colour>(Colour::light_blue, colour_names), "light-blue");
    auto refused = read_text_as<Colour>(R"("GREEN")");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unknown variant `GREEN`, expected one of `red`, `green`, `light-blue`");
    auto array = read_text_as<Colour>(R"(["red"])");
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error(), "invalid type: sequence, expected a string or a map with a single key");
}

// ---- tagged and untagged choices --------------------------------------------------------------------

TEST(TaggedShape, ReadsKindThenFieldsFromObjectOrArray) {
    // `kind` comes last here, so reading must not depend on meeting the tag before the fields. In
    // the array form it has to be the first element.
    auto opened = read_both(event_shape(), R"({"page":"welcome","kind":"opened"})");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(std::get<Opened>(*opened).page, "welcome");

    auto from_array = read_both(event_shape(), R"(["opened","install"])");
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(std::get<Opened>(*from_array).page, "install");

    EXPECT_TRUE(std::holds_alternative<Closed>(*read_both(event_shape(), R"({"kind":"closed"})")));
    EXPECT_TRUE(std::holds_alternative<Closed>(*read_both(event_shape(), R"(["closed"])")));
}

TEST(TaggedShape, Refusals) {
    struct Case { const char* text; const char* refusal; };
    // Array lengths are counted after the kind, so ["opened","p","q"] is refused as length 2. An
    // empty array has no kind to choose a record by, and its refusal names the enum instead.
    const Case cases[] = {
        {R"({"page":"p"})", "missing field `kind`"},
        {R"({})", "missing field `kind`"},
        {R"({"kind":"shut"})", "unknown variant `shut`, expected one of `opened`, `closed`"},
        {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"kind":"opened"})", "missing field `page`"},
        {R"({"kind":"opened","page":"p","at":1})", "unknown field `at`, expected one of `page`"},
        {R"({"kind":"closed","page":"p"})", "unknown field `page`, there are no fields"},
        {R"([])", "invalid length 0, expected internally tagged enum Event"},
        {R"([null])", "invalid type: null, expected variant identifier"},
        {R"(["opened"])", "invalid length 0, expected struct Opened with 1 elements"},
        {R"(["opened","p","q"])", "invalid length 2, expected fewer elements in array"},
        {R"(["closed",1])", "invalid length 1, expected fewer elements in array"},
        {R"("opened")", "invalid type: string \"opened\", expected internally tagged enum Event"},
        {R"(3)", "invalid type: integer `3`, expected internally tagged enum Event"},
    };
    for (const auto& c : cases) {
        auto read = read_both(event_shape(), c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.refusal) << c.text;
    }
}

TEST(UntaggedShape, TriesShapesInOrder) {
    auto one = read_both(listing_shape(), R"({"name":"a"})");
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(std::get<Row>(*one).name, "a");

    auto many = read_both(listing_shape(), R"([{"name":"a"},{"name":"b","x":1}])");
    ASSERT_TRUE(many) << many.error();
    EXPECT_EQ(std::get<std::vector<Row>>(*many).size(), 2u);

    // A one-element array reads as the first shape (a record in array form) before the list.
    auto ambiguous = read_both(listing_shape(), R"(["a"])");
    ASSERT_TRUE(ambiguous) << ambiguous.error();
    EXPECT_EQ(std::get<Row>(*ambiguous).name, "a");

    // One shared refusal stands for both alternatives, so the inner reasons are lost: [{"name":1}]
    // fails as a Row because an object stands where the name should be, and as a list because the
    // name inside is a number.
    for (const char* text : {R"("a")", R"([{"name":1}])", R"({})", "null"}) {
        auto read = read_both(listing_shape(), text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), "data did not match any variant of untagged enum Listing") << text;
    }
    // A syntax error is passed on as it is, not replaced by the no-match text, since no
    // alternative can be tried without a parsed value.
    auto broken = listing_shape().read_text("[");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "EOF while parsing a value at line 1 column 1");
}

}  // namespace
}  // namespace zephlin::json
