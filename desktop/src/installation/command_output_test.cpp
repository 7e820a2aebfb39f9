/*
 * Runs `clean_command_output` over a table of raw byte strings and the text each must give. The
 * cases go through escapes, line ends, the compose notice, broken UTF-8 and the trim, alone and
 * combined. Each is independent, since the function keeps no state.
 */
#include "installation/command_output.h"

#include <gtest/gtest.h>

namespace zephlin::installation {
namespace {

TEST(CleanCommandOutput, TableOfCases) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // Some literals are split because a hex escape takes in every hex digit after it: "\x1B7b"
    // would be a single escape. In the unfinished sequence no character reaches 0x40 ("?" is
    // 0x3F), so even the line feed and the "9" go. ED A0 80 gives three U+FFFD: after ED the next
    // byte may be at most 9F, so ED fails alone, and A0 and 80 then fail as leads. E2 82 "z" gives
    // one, because 82 fits after E2 and is replaced together with it.
    const Case cases[] = {
        {"plain text stays", "hello world", "hello world"},
        {"progress line keeps only its text", "\x1B[2Kpulling layer\x1B[1A", "pulling layer"},
        {"colour codes inside a line", "\x1B[31mError:\x1B[0m no such image", "Error: no such image"},
        {"control sequence with parameters and intermediates", "a\x1B[38;5;196mb\x1B[?25lc", "abc"},
        {"unfinished control sequence drops the rest", "kept\x1B[12;3 ?! 0123\n9", "kept"},
        {"non-ASCII inside an unfinished sequence", "kept\x1B[1\xC3\xA9", "kept"},
        {"ESC with another character drops both", "a\x1B" "7b\x1B(c", "abc"},
        {"ESC with a multibyte character drops the whole character", "a\x1B\xC3\xA9z", "az"},
        {"ESC at the very end", "text\x1B", "text"},
        {"only escapes and blanks", "\x1B[2K\r\n  \x1B[1A\n\t", ""},
        {"empty", "", ""},
        {"CRLF becomes LF", "one\r\ntwo\r\nthree\r\n", "one\ntwo\nthree"},
        {"leading and trailing blank lines go", "\r\n\r\n  first\n\nsecond  \r\n\n", "first\n\nsecond"},
        {"a lone carriage return inside a line stays", "50%\r100%\ndone", "50%\r100%\ndone"},
        {"compose notice dropped", "Executing external compose provider \"/usr/bin/x\".\nreal line",
         "real line"},
        {"compose notice after marks dropped", ">>>> Executing external compose provider anything\nnext",
         "next"},
        {"compose notice after blanks and marks", "first\n  \t>> \t Executing external compose provider\nlast",
         "first\nlast"},
        {"compose notice after a unicode blank", "\xE2\x80\x83>\xC2\xA0" "Executing external compose provider",
         ""},
        {"phrase later in a line stays", "note: Executing external compose provider",
         "note: Executing external compose provider"},
        {"phrase compared with case", "executing external compose provider", "executing external compose provider"},
        {"marks without a blank after them", ">>Executing external compose provider x\ny", "y"},
        {"invalid byte becomes U+FFFD and cleaning goes on", "bad\xFF" "byte\r\nnext\x1B[0m", "bad" + fffd + "byte\nnext"},
        {"truncated character is one U+FFFD", "a\xE2\x82z", "a" + fffd + "z"},
        {"surrogate encoding is three U+FFFD", "\xED\xA0\x80", fffd + fffd + fffd},
        {"overlong encoding is two U+FFFD", "\xC0\xAF", fffd + fffd},
        {"stray continuation bytes each", "\x80\x80", fffd + fffd},
        {"valid multibyte text stays", "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x90\xB3", "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x90\xB3"},
        {"unicode white space trimmed at both ends", "\xE3\x80\x80\xC2\x85text\xE2\x80\xA8\xC2\xA0", "text"},
        {"non-white-space format character kept", "\xE2\x80\x8Btext", "\xE2\x80\x8Btext"},
    };
    for (const auto& c : cases) {
        // `EXPECT_EQ` lets the remaining cases run after a failure, and the name tells which one
        // failed.
        EXPECT_EQ(clean_command_output(c.bytes), c.text) << c.name;
    }
}

}  // namespace
}  // namespace zephlin::installation
