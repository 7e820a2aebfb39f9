/*
 * Turns raw command output into readable text in four passes: lossy decoding, removal of terminal
 * escapes, a line-by-line filter for the compose notice, and a trim of both ends. Decoding has to
 * come first, because the later helpers take a character's length from its lead byte and read that
 * many bytes without a bounds check. Removing escapes never cuts a character in half, so the text
 * stays valid UTF-8 for the filter and the trim. The functions keep no state between calls.
 */
#include "installation/command_output.h"


namespace zephlin::installation {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kComposeNotice = "Executing external compose provider";

// Invalid input becomes U+FFFD per maximal invalid subpart, the way browsers decode, so one
// broken character costs one replacement and the rest of the text survives.
std::string decode_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto lead = static_cast<unsigned char>(in[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        int need = 0;
        // Narrowed below for some leads, and only for the second byte; the loop sets it back to
        // the full range after the first match.
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the next byte
        // C0 and C1 are left out since they could only start overlong forms of ASCII; they end in
        // the last branch with stray continuation bytes and F5 and up.
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead == 0xE0) {
            // A second byte below A0 would be an overlong form of something under U+0800.
            need = 2, low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            need = 2;
        } else if (lead == 0xED) {
            need = 2, high = 0x9F;  // no UTF-16 surrogates
        } else if (lead == 0xF0) {
            // A second byte below 90 would be an overlong form of something under U+10000.
            need = 3, low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            need = 3;
        } else if (lead == 0xF4) {
            need = 3, high = 0x8F;  // nothing above U+10FFFF
        } else {
            out.append(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int got = 0;
        while (got < need && j < in.size()) {
            const auto next = static_cast<unsigned char>(in[j]);
            // The byte that does not fit is not consumed but read again as a lead: E2 82 "z" gives
            // one U+FFFD and keeps the "z".
            if (next < low || next > high) break;
            low = 0x80, high = 0xBF;
            ++j, ++got;
        }
        if (got == need) {
            out.append(in.substr(i, j - i));
        } else {
            out.append(kReplacement);
        }
        // `j` is at least `i + 1`, so the loop moves on even when nothing after the lead fitted.
        i = j;
    }
    return out;
}

// Length of the (valid) UTF-8 character starting with `lead`.
std::size_t char_length(unsigned char lead) {
    // Takes lead bytes only: a continuation byte such as 0x80 would come out as length 2.
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// `length` must be the one that belongs to the lead byte, and all its bytes must be there. For E2
// 80 83 the parts are 0x2000, 0 and 3, which gives U+2003.
char32_t code_point_at(std::string_view s, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
    switch (length) {
        case 1: return byte(0);
        case 2: return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3: return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        default:
            return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
                   (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

bool is_white_space(char32_t c) {
    // The range from U+2000 stops at U+200A, so the zero-width space U+200B counts as text and is
    // kept.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Offset of the first character at or after `at` that is not white space.
std::size_t skip_white_space(std::string_view s, std::size_t at) {
    while (at < s.size()) {
        const std::size_t length = char_length(static_cast<unsigned char>(s[at]));
        if (!is_white_space(code_point_at(s, at, length))) break;
        at += length;
    }
    return at;
}

// Returns a view into the argument, so the caller has to copy it before the text behind it goes
// away.
std::string_view trim_white_space(std::string_view s) {
    s.remove_prefix(skip_white_space(s, 0));
    while (!s.empty()) {
        // Steps back over continuation bytes (10xxxxxx) to the lead, so a character of several
        // bytes is judged and removed as a whole.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(code_point_at(s, start, s.size() - start))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::string strip_escapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '\x1B') {
            out.push_back(s[i++]);
            continue;
        }
        if (i + 1 >= s.size()) break;
        if (s[i + 1] == '[') {
            // Bytes of other characters are all 0x80 and up, so a byte scan finds the final.
            std::size_t j = i + 2;
            while (j < s.size() && !(s[j] >= '\x40' && s[j] <= '\x7E')) ++j;
            // A line feed does not end the scan, so an unfinished sequence takes the following
            // lines with it.
            i = j < s.size() ? j + 1 : s.size();
            continue;
        }
        // Skips the whole character after ESC: for ESC C3 A9 that is three bytes. Skipping just
        // two would leave a lone continuation byte behind.
        i += 1 + char_length(static_cast<unsigned char>(s[i + 1]));
    }
    return out;
}

// The marks and the blanks on either side are each optional, so ">>Executing ..." matches as well
// as "  >> Executing ...".
bool is_compose_notice(std::string_view line) {
    std::size_t at = skip_white_space(line, 0);
    while (at < line.size() && line[at] == '>') ++at;
    at = skip_white_space(line, at);
    return line.substr(at).starts_with(kComposeNotice);
}

}  // namespace

std::string clean_command_output(std::string_view bytes) {
    const std::string text = strip_escapes(decode_lossy(bytes));
    const std::string_view view(text);

    std::string joined;
    joined.reserve(text.size());
    // Tells "no line kept yet" from "an empty line kept", which `joined.empty()` could not.
    bool first = true;
    std::size_t start = 0;
    while (start < view.size()) {
        const std::size_t feed = view.find('\n', start);
        const std::size_t end = feed == std::string_view::npos ? view.size() : feed;
        std::string_view line = view.substr(start, end - start);
        // Only a carriage return before a line feed goes here; one at the end of an unfinished
        // last line is left to the final trim.
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!is_compose_notice(line)) {
            // The separator goes before a kept line, so a dropped notice leaves no blank line in
            // its place.
            if (!first) joined.push_back('\n');
            joined.append(line);
            first = false;
        }
        if (feed == std::string_view::npos) break;
        start = feed + 1;
    }
    return std::string(trim_white_space(joined));
}

}  // namespace zephlin::installation
