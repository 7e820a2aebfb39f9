/*
 * Picks the useful parts out of raw sign-in output (links, the code prompt, errors, a token, a
 * stored JSON line) and builds the HTML pages shown as answers. The search functions keep no state
 * and take the whole text so far, so a caller can repeat them as output grows. Most strip terminal
 * escapes first, and the prompt and error tests strip white space too. The search for the terminal
 * hyperlink must read the raw text, because its address sits inside an escape sequence that
 * stripping would delete.
 */
#include "providers/plan_text.h"

#include "platform/json/reader.h"
#include "platform/text/utf8.h"

namespace zephlin::providers {
namespace {

constexpr char esc = '\x1b';
constexpr char bel = '\x07';

// Serves two purposes in `find_plan_token`: it finds where a token ends, and it tells whether a
// match starts in the middle of a longer word.
bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Terminal programs may place words with cursor moves or wrap them, so spacing is unreliable. With
// escapes and white space gone, a phrase compares the same however it was laid out.
std::string screen_words(std::string_view screen) { return strip_white_space(strip_terminal_escapes(screen)); }

// Splits at line feeds; the last piece (after the last line feed) comes back as `rest`.
std::vector<std::string_view> split_lines(std::string_view text, std::string_view& rest) {
    // The pieces are views into `text`, which must outlive them. "a\r\nb" gives the line "a" and
    // the rest "b"; a carriage return at the end of the rest is kept, since its line feed may
    // still follow.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', start)) {
        std::string_view line = text.substr(start, at - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = at + 1;
    }
    rest = text.substr(start);
    return lines;
}

// `unfinished`: the line may still be written. Its rest can then end with the brace of an object
// inside the store, so it counts only once it reads as one whole JSON object.
std::optional<std::string> complete_store_text(std::string_view line, bool unfinished) {
    line = text::trim_white_space(line);
    if (!line.starts_with(chatgpt_store_marker)) return std::nullopt;
    std::string_view rest = text::trim_white_space(line.substr(chatgpt_store_marker.size()));
    // The size test turns away an empty object "{}", which has exactly two characters.
    if (rest.size() <= 2 || rest.front() != '{' || rest.back() != '}') return std::nullopt;
    // For example, {"a":{"b":1} ends with a brace but lacks the outer one, so it fails to parse
    // and the caller waits for more.
    if (unfinished && !json::parse_strict(rest)) return std::nullopt;
    return std::string(rest);
}

constexpr std::string_view desktop_style =
    "<style>body{margin:0;min-height:100vh;display:grid;place-items:center;font-family:-apple-system,"
    "BlinkMacSystemFont,'Segoe UI',sans-serif;background:#f6f7f9;color:#1f2328}main{max-width:440px;margin:24px;"
    "padding:32px;border:1px solid #d8dee4;border-radius:12px;background:#fff}h1{font-size:22px;line-height:1.25;"
    "margin:0 0 12px}p{font-size:15px;line-height:1.5;margin:0;color:#57606a}p+p{margin-top:8px}@media "
    "(prefers-color-scheme: dark){body{background:#0d1117;color:#e6edf3}main{background:#161b22;border-color:#30363d}"
    "p{color:#9da7b3}}</style>";
// Differs from `desktop_style` only in lacking the p+p rule, which puts space between consecutive
// paragraphs.
constexpr std::string_view relay_style =
    "<style>body{margin:0;min-height:100vh;display:grid;place-items:center;font-family:-apple-system,"
    "BlinkMacSystemFont,'Segoe UI',sans-serif;background:#f6f7f9;color:#1f2328}main{max-width:440px;margin:24px;"
    "padding:32px;border:1px solid #d8dee4;border-radius:12px;background:#fff}h1{font-size:22px;line-height:1.25;"
    "margin:0 0 12px}p{font-size:15px;line-height:1.5;margin:0;color:#57606a}@media "
    "(prefers-color-scheme: dark){body{background:#0d1117;color:#e6edf3}main{background:#161b22;border-color:#30363d}"
    "p{color:#9da7b3}}</style>";

}  // namespace

std::string strip_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = text::decode_at(text, at);
        // Bytes that do not decode to a code point are copied unchanged; only recognised white
        // space is dropped.
        if (!decoded.code_point || !text::is_white_space(*decoded.code_point)) {
            out.append(text.substr(at, decoded.length));
        }
        at += decoded.length;
    }
    return out;
}

std::string strip_terminal_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] != esc) {
            out.push_back(text[at++]);
            continue;
        }
        ++at;
        // A sequence cut off at the end of the text is dropped. As callers pass the whole text
        // again later, it is then read complete.
        if (at >= text.size()) break;
        const char kind = text[at++];
        if (kind == '[') {
            while (at < text.size()) {
                const auto c = static_cast<unsigned char>(text[at++]);
                // Parameters lie below 64, so the first byte from 64 to 126 ends the sequence: in
                // ESC [31m the digits are passed over and "m" (109) closes it.
                if (c >= 64 && c <= 126) break;
            }
        } else if (kind == ']') {
            // An operating system command runs to a BEL or to ESC and a backslash. Everything in
            // between is dropped, including a hyperlink's address, while the visible link text
            // after it stays.
            while (at < text.size()) {
                if (text[at] == bel) {
                    ++at;
                    break;
                }
                if (text[at] == esc && at + 1 < text.size() && text[at + 1] == '\\') {
                    at += 2;
                    break;
                }
                ++at;
            }
        } else {
            // Bytes 32 to 47 are intermediates and the next byte outside that range ends the
            // sequence: ESC ( B loses all three characters, ESC 7 just two.
            auto c = static_cast<unsigned char>(kind);
            while (c >= 32 && c <= 47 && at < text.size()) c = static_cast<unsigned char>(text[at++]);
        }
    }
    return out;
}

std::optional<std::string> find_sign_in_link(std::string_view screen) {
    // A terminal hyperlink has the form ESC ]8; parameters ; address, then a terminator. The
    // parameters are often empty, so the search goes to the next semicolon instead of assuming a
    // fixed offset.
    constexpr std::string_view osc8 = "\x1b]8;";
    for (std::size_t found = screen.find(osc8); found != std::string_view::npos;
         found = screen.find(osc8, found + 1)) {
        const std::size_t params_end = screen.find(';', found + osc8.size());
        if (params_end == std::string_view::npos) continue;
        const std::size_t start = params_end + 1;
        std::size_t end = screen.find(bel, start);
        if (end == std::string_view::npos) end = screen.find(esc, start);
        if (end == std::string_view::npos) end = screen.size();
        const std::string_view address = text::trim_white_space(screen.substr(start, end - start));
        // The sequence that closes a hyperlink has an empty address, and the screen may hold other
        // links; both fail this test and the search moves on.
        if (address.find(authorize_path) != std::string_view::npos) return std::string(address);
    }
    return std::nullopt;
}

bool plan_prompt_shown(std::string_view screen) {
    // Spaces are gone by now, so "Paste code here" is sought as one word.
    return screen_words(screen).find("Pastecodehere") != std::string::npos;
}

bool plan_error_shown(std::string_view screen) {
    const std::string words = screen_words(screen);
    // Two spellings are accepted, and the comparison is case-sensitive: "OAuth error:" arrives
    // here as "OAutherror:".
    return words.find("OAuthError:") != std::string::npos || words.find("OAutherror:") != std::string::npos;
}

std::optional<std::string> find_plan_token(std::string_view screen, std::string_view prefix) {
    // An empty prefix would be found at every position and make any long word look like a token.
    if (prefix.empty()) return std::nullopt;
    // White space is kept here, unlike in the prompt test, because a space or line feed is what
    // separates the token from the text after it.
    const std::string text = strip_terminal_escapes(screen);
    for (std::size_t found = text.find(prefix); found != std::string::npos; found = text.find(prefix, found + 1)) {
        if (found > 0 && is_token_char(text[found - 1])) continue;
        std::size_t end = found;
        while (end < text.size() && is_token_char(text[end])) ++end;
        // The 31 characters include the prefix: with a prefix of 10, at least 21 more must follow.
        // Shorter matches are passed over.
        if (end - found >= 31) return text.substr(found, end - found);
    }
    return std::nullopt;
}

std::optional<std::string> find_authorize_link(std::string_view text, std::string_view prefix) {
    // Each word starts with an empty prefix, so without this the first word would be returned as
    // the link.
    if (prefix.empty()) return std::nullopt;
    const std::string stripped = strip_terminal_escapes(text);
    const std::string_view view = stripped;
    std::size_t at = 0;
    while (at < view.size()) {
        at = text::skip_white_space(view, at);
        std::size_t end = at;
        while (end < view.size()) {
            const auto decoded = text::decode_at(view, end);
            if (decoded.code_point && text::is_white_space(*decoded.code_point)) break;
            end += decoded.length;
        }
        const std::string_view word = view.substr(at, end - at);
        // The prefix must open the word, so a link directly after a quote or bracket is not taken.
        // Trailing white space yields an empty word, which fails the size test and ends the loop.
        if (word.size() >= prefix.size() && word.starts_with(prefix)) return std::string(word);
        at = end;
    }
    return std::nullopt;
}

std::optional<std::string> find_chatgpt_store_line(std::string_view text) {
    const std::string stripped = strip_terminal_escapes(text);
    std::string_view rest;
    // Finished lines are tried first and need no JSON parse here; only the unfinished rest gets
    // the stricter check. The views point into `stripped`, so the result is returned as its own
    // string.
    for (std::string_view line : split_lines(stripped, rest)) {
        if (auto found = complete_store_text(line, false)) return found;
    }
    if (rest.empty()) return std::nullopt;
    return complete_store_text(rest, true);
}

std::vector<std::string> lines_without_store(std::string_view text) {
    std::string_view rest;
    std::vector<std::string> kept;
    auto lines = split_lines(text, rest);
    if (!rest.empty()) lines.push_back(rest);
    for (std::string_view line : lines) {
        // Drops a line with the marker anywhere in it, not just at the start, so that a store
        // behind other output is left out as well. Kept lines retain their escapes, and empty
        // lines stay.
        if (line.find(chatgpt_store_marker) == std::string_view::npos) kept.emplace_back(line);
    }
    return kept;
}

std::string paragraphs_html(const std::vector<std::string>& paragraphs) {
    std::string out;
    // Paragraphs are inserted as markup without escaping, so the caller must pass text that is
    // already valid HTML.
    for (const auto& paragraph : paragraphs) out += "<p>" + paragraph + "</p>";
    return out;
}

std::string answer_page(std::string_view heading, const std::vector<std::string>& paragraphs, PageStyle style) {
    std::string page =
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1\"><title>";
    // The heading appears twice, as title and as h1, and like the paragraphs it is inserted
    // unescaped.
    page += heading;
    page += "</title>";
    page += style == PageStyle::desktop ? desktop_style : relay_style;
    page += "</head><body><main><h1>";
    page += heading;
    page += "</h1>";
    page += paragraphs_html(paragraphs);
    page += "</main></body></html>";
    return page;
}

}  // namespace zephlin::providers
