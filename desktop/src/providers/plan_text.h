#pragma once
// What the plan sign-ins read in their tools' output, and the pages they answer on the loopback
// port. Pure text work: no locks, no I/O, safe from any thread.
//
// - `strip_terminal_escapes`: ESC `[` ... up to its final byte (64..126); ESC `]` ... up to BEL or
//   ESC `\`; ESC plus one character (and the intermediate characters 32..47 after it); a lone ESC
//   at the end. A sequence cut off by the end of the text is dropped to the end.
// - The screen tests see the text without escapes and without any white space, so words the
//   terminal spread with cursor moves or padding still match.
// - Token: the configured prefix, not glued to a letter, digit, `-` or `_` before it, followed by
//   letters, digits, `-` and `_` to at least 31 characters in all.
// - Store line: "ZEPHLIN_CHATGPT_STORE=" then a JSON object text; the unfinished last line is only
//   taken once it ends with "}" and reads as one whole JSON object (a first chunk can end with the
//   brace of an object inside the store).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::providers {

inline constexpr std::string_view chatgpt_store_marker = "ZEPHLIN_CHATGPT_STORE=";
inline constexpr std::string_view authorize_path = "/oauth/authorize";

// Every Unicode White_Space character removed; everything else (invalid bytes too) kept in order.
std::string strip_white_space(std::string_view text);
std::string strip_terminal_escapes(std::string_view text);

// The address of the first OSC 8 hyperlink that contains "/oauth/authorize".
std::optional<std::string> find_sign_in_link(std::string_view screen);
bool plan_prompt_shown(std::string_view screen);
bool plan_error_shown(std::string_view screen);
std::optional<std::string> find_plan_token(std::string_view screen, std::string_view prefix);

// The first white-space separated word that starts with `prefix` (the https authorization prefix).
std::optional<std::string> find_authorize_link(std::string_view text, std::string_view prefix);
std::optional<std::string> find_chatgpt_store_line(std::string_view text);
// The lines of `text` (split at line feeds, a carriage return before one dropped) that do not hold
// the store marker anywhere.
std::vector<std::string> lines_without_store(std::string_view text);

std::string paragraphs_html(const std::vector<std::string>& paragraphs);

// The answer page of the loopback port; headings and paragraphs are our own fixed texts, inserted
// as they stand.
enum class PageStyle { desktop, relay };
std::string answer_page(std::string_view heading, const std::vector<std::string>& paragraphs, PageStyle style);

}  // namespace zephlin::providers
