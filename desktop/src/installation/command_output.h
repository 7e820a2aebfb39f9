#pragma once
// Readable text from the raw output of an outside command (engine tools, compose, PowerShell).
//
// `clean_command_output`:
// 1. decodes the bytes as UTF-8, each invalid sequence (its longest valid-looking start, at
//    least one byte) becoming U+FFFD;
// 2. removes terminal escapes: ESC "[" up to and including the first character in
//    U+0040..U+007E (or to the end of the text when none comes), ESC with the character after it,
//    and an ESC at the very end;
// 3. splits at line feeds, dropping one carriage return before each, without an empty last line
//    after a final feed;
// 4. drops lines that, past leading white space, a run of ">" and white space again, begin with
//    "Executing external compose provider" (case-sensitive);
// 5. joins what is left with line feeds and trims white space at both ends.
// White space is Unicode's White_Space set. Pure; no state.

#include <string>
#include <string_view>

namespace zephlin::installation {

std::string clean_command_output(std::string_view bytes);

}  // namespace zephlin::installation
