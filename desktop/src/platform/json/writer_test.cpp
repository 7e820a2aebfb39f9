/*
 * Pins the writer's exact output: escaping through append_string, comma and key handling through
 * one JsonWriter document, and the optional overload of to_json_text. Expected values are whole
 * strings, so a change in spacing, key order or escape form shows up as a failure.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>
#include <limits>

namespace zephlin::json {
namespace {

std::string escaped(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
}

TEST(JsonWriter, EscapesExactlyTheControlCharactersQuoteAndBackslash) {
    struct Case { std::string in; std::string out; };
    // The case that begins with NUL passes its length, 7, because a plain literal would end at
    // that first byte.
    const Case cases[] = {
        {"a\nb", R"("a\nb")"},
        {"\x1b[2K", R"("\u001b[2K")"},
        {"a/b", R"("a/b")"},
        {"Zo\xc3\xab", "\"Zo\xc3\xab\""},
        {"\"q\" \\", R"("\"q\" \\")"},
        {std::string("\0\b\t\f\r\x1f\x7f", 7), R"("\u0000\b\t\f\r\u001f)" "\x7f\""},
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

TEST(JsonWriter, CompactObjectsWithSkippedAndNullFields) {
    std::string out;
    JsonWriter w(out);
    std::optional<std::string> none;
    // 18446744073709551615 would lose digits if it went through a double on the way.
    std::optional<std::uint64_t> big = std::numeric_limits<std::uint64_t>::max();
    w.begin_object();
    w.field_if("skipped", none);
    w.field("zero", std::uint64_t{0});
    w.field_if("alsoSkipped", none);
    w.field_or_null("nothing", none);
    w.field_or_null("max", big);
    w.string_list("empty", {});
    // Bytes decide the order, so B (0x42) comes before a (0x61) and b (0x62).
    w.string_map("map", {{"b", "1"}, {"a", "2"}, {"B", "3"}});
    w.key("nested");
    w.begin_array();
    w.begin_object();
    w.end_object();
    w.boolean(false);
    w.end_array();
    w.end_object();
    EXPECT_EQ(out, R"({"zero":0,"nothing":null,"max":18446744073709551615,"empty":[],)"
                   R"("map":{"B":"3","a":"2","b":"1"},"nested":[{},false]})");
}

TEST(JsonWriter, AbsentOptionalRecordIsNull) {
    std::optional<std::string> none;
    EXPECT_EQ(to_json_text(none), "null");
    EXPECT_EQ(to_json_text(std::optional<std::string>("x")), R"("x")");
}

}  // namespace
}  // namespace zephlin::json
