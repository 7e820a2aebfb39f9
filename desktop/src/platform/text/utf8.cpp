/*
 * Decodes, checks, repairs, trims and writes UTF-8. The reading functions all step through the
 * text with decode_at, which reports either a code point or an invalid stretch and, in both cases,
 * a length of at least one byte. Adding that length always moves forward, so the loops end on
 * broken input too. Nothing here keeps state between calls.
 */
#include "platform/text/utf8.h"

namespace zephlin::text {

// For example, E2 82 AC needs two more bytes. The lead gives 0x2, the next byte makes it 0x82 and
// the last 0x20AC, with length 3.
Decoded decode_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {lead, 1};
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        // A continuation byte, C0, C1 or anything from F5 up cannot start a sequence, so it is an
        // invalid stretch of its own.
        return {std::nullopt, 1};
    }
    // Keeps the lead's payload bits: the mask is 0x1F, 0x0F or 0x07 for one, two or three further
    // bytes.
    char32_t code = lead & (0x3F >> need);
    std::size_t next = at + 1;
    for (std::size_t got = 0; got < need; ++got, ++next) {
        if (next >= text.size()) return {std::nullopt, next - at};
        const auto byte = static_cast<unsigned char>(text[next]);
        // The length leaves out the byte that did not fit, so the caller looks at it again as a
        // possible lead. E2 82 78 gives an invalid stretch of 2, then the letter x.
        if (byte < low || byte > high) return {std::nullopt, next - at};
        // The narrowed range holds for the second byte only.
        low = 0x80, high = 0xBF;
        code = (code << 6) | (byte & 0x3F);
    }
    return {code, next - at};
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const Decoded d = decode_at(bytes, at);
        if (!d.code_point) return false;
        at += d.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const Decoded d = decode_at(bytes, at);
        if (d.code_point) {
            out.append(bytes.substr(at, d.length));
        } else {
            out.append(replacement_character);
        }
        at += d.length;
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_blank(std::string_view text) { return skip_white_space(text, 0) == text.size(); }

std::size_t skip_white_space(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const Decoded d = decode_at(text, at);
        if (!d.code_point || !is_white_space(*d.code_point)) break;
        at += d.length;
    }
    return at;
}

std::string_view trim_white_space(std::string_view text) {
    text.remove_prefix(skip_white_space(text, 0));
    while (!text.empty()) {
        // Step back to the start of the last sequence (at most four bytes) and look at it.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const Decoded d = decode_at(text, start);
        // The sequence must reach exactly to the end. In 20 80 the step back lands on the space,
        // but its length of 1 does not cover the stray 80, so trimming stops and both bytes stay.
        if (!d.code_point || start + d.length != text.size() || !is_white_space(*d.code_point)) break;
        text.remove_suffix(d.length);
    }
    return text;
}

// The inverse of decode_at: the size of the value picks one to four bytes. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace zephlin::text
