#pragma once
// UTF-8 text helpers shared by everything that shows or checks outside text (engine output,
// failure details, page input).
//
// Decoding is strict: no overlong forms, no UTF-16 surrogates, nothing above U+10FFFF. Where text
// must be made valid, each maximal invalid subpart becomes one U+FFFD, the way browsers decode, so
// one broken character costs one replacement and the rest survives. White space is Unicode's
// White_Space property (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::text {

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

struct Decoded {
    std::optional<char32_t> code_point;  // none: an invalid sequence
    std::size_t length = 0;              // bytes read; for an invalid sequence its maximal subpart (>= 1)
};

// Decodes the sequence starting at `at` (which must be inside `text`).
Decoded decode_at(std::string_view text, std::size_t at);

// Whether the bytes are valid UTF-8 as a whole.
bool is_valid_utf8(std::string_view bytes);

// The text with every invalid sequence replaced by U+FFFD; valid text comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

// Appends the code point's UTF-8 bytes; the caller passes a scalar value (no surrogate, <= U+10FFFF).
void append_utf8(std::string& out, char32_t c);

bool is_white_space(char32_t c);

// Empty, or only white space. Bytes that are not valid UTF-8 are not white space.
bool is_blank(std::string_view text);

// The text without white space at either end; invalid bytes count as text and stay.
std::string_view trim_white_space(std::string_view text);
// Offset of the first character at or after `at` that is not white space.
std::size_t skip_white_space(std::string_view text, std::size_t at);

}  // namespace zephlin::text
