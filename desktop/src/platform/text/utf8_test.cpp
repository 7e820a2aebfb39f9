/*
 * Pins the edge cases of the UTF-8 helpers: how many replacements each kind of broken sequence
 * costs, and which characters count as white space when testing for blank text or trimming.
 */
#include "platform/text/utf8.h"

#include <gtest/gtest.h>

namespace zephlin::text {
namespace {

TEST(Utf8, InvalidSequencesBecomeOneReplacementPerMaximalSubpart) {
    struct Case { std::string in; std::string out; };
    const std::string r(replacement_character);
    // A literal is split where a letter after an escape would be read as another hex digit, as
    // with the b after FF.
    const Case cases[] = {
        {"plain", "plain"},
        {"Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80", "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE2\x82", r},                    // truncated three-byte sequence: one subpart
        {"\xE2\x82" "x", r + "x"},
        {"\xC0\xAF", r + r},                // overlong: neither byte starts a valid subpart
        {"\xED\xA0\x80", r + r + r},        // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF0\x9F\x98", r},
    };
    for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
}

TEST(Utf8, WhiteSpaceIsUnicodesAndInvalidBytesAreNotBlank) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\r\n\xC2\xA0\xE3\x80\x80"));  // NBSP, ideographic space
    EXPECT_FALSE(is_blank(" x "));
    EXPECT_FALSE(is_blank("\xFF"));
    EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // zero-width space is not White_Space

    // Multi-byte white space goes from both ends, while the space between a and b stays. The cases
    // with FF and 80 show that an invalid byte stops the trimming on its side.
    EXPECT_EQ(trim_white_space("\xE2\x80\xA8 a b \xC2\x85\n"), "a b");
    EXPECT_EQ(trim_white_space("a\xFF"), "a\xFF");
    EXPECT_EQ(trim_white_space("   "), "");
    EXPECT_EQ(trim_white_space("\x80 x"), "\x80 x");
}

}  // namespace
}  // namespace zephlin::text
