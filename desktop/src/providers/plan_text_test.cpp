/*
 * Feeds made-up terminal output to the text functions of the plan sign-ins and compares whole
 * results, so a stray escape byte or a cut address fails a case. The tests call pure functions on
 * literal strings and need no fixture, order or cleanup. Larger sets stand in tables, where one
 * loop runs each case and most print its name on failure.
 */
#include "providers/plan_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zephlin::providers {
namespace {

// The query after the path matters: a finder that stopped at "/oauth/authorize" would return a
// shorter address and fail.
const std::string authorize = "https://sign-in.test/oauth/authorize?code=true&state=abc";

TEST(PlanScreen, FindsTheSignInLinkHoweverItsHyperlinkEnds) {
    struct Case {
        const char* name;
        std::string screen;
        std::optional<std::string> link;
    };
    // An OSC 8 hyperlink reads ESC `]8;`, parameters, `;`, address. The cases cover an empty and a
    // filled parameter part (`id=1`), both terminators, and an address cut off by the end of the
    // text, whose surrounding blanks and line end must be trimmed. An address that is only
    // printed, not linked, gives nothing.
    const std::vector<Case> cases = {
        {"ended by BEL", "Open\x1b]8;;" + authorize + "\x07" "here\x1b]8;;\x07 now", authorize},
        {"ended by ESC backslash, no BEL later", "\x1b]8;id=1;" + authorize + "\x1b\\here\x1b]8;;\x1b\\", authorize},
        {"ended by nothing", "\x1b]8;;  " + authorize + "  \r\n", authorize},
        {"an earlier link elsewhere is skipped",
         "\x1b]8;;https://docs.test/help\x07help\x1b]8;;\x07 \x1b]8;;" + authorize + "\x07", authorize},
        {"no hyperlink at all", "Visit " + authorize, std::nullopt},
        {"only other links", "\x1b]8;;https://docs.test/\x07", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_sign_in_link(c.screen), c.link) << c.name;
}

TEST(PlanScreen, SeesThePromptAndTheErrorMarkerThroughCursorMovesAndSpacing) {
    // `ESC[1C` moves the cursor one column right, so the screen shows gaps where the bytes hold no
    // space. Without the escapes this reads "Pastecodehere>".
    EXPECT_TRUE(plan_prompt_shown("\x1b[2K\x1b[1GPaste\x1b[1Ccode\x1b[1Chere\x1b[1C>"));
    EXPECT_TRUE(plan_prompt_shown("Paste  code\r\n here if prompted"));
    // The gaps here are U+00A0 and U+3000 in UTF-8. The literal is split before "code" because `c`
    // is a hex digit and would be read as part of `\xa0`.
    EXPECT_TRUE(plan_prompt_shown("\x1b[31mPaste\xc2\xa0" "code\xe3\x80\x80here"));
    // White space is ignored but words are not: "Pastethecodehere" does not contain
    // "Pastecodehere".
    EXPECT_FALSE(plan_prompt_shown("Paste the code here"));
    EXPECT_TRUE(plan_error_shown("\x1b[31mOAuth Error: invalid_grant"));
    EXPECT_TRUE(plan_error_shown("OAuth\x1b[1Cerror: expired"));
    EXPECT_FALSE(plan_error_shown("OAuth failed"));
}

TEST(PlanScreen, TakesATokenOfAtLeastThirtyOneCharactersNotGluedToAWord) {
    const std::string prefix = "tk-test01-";  // ten characters, as the vendor's
    // 10 prefix characters and 21 more make 31, the shortest token taken; `t30` is one short.
    const std::string t31 = prefix + std::string(21, 'A');
    const std::string t30 = prefix + std::string(20, 'A');
    struct Case {
        const char* name;
        std::string screen;
        std::optional<std::string> token;
    };
    // In the fourth case the first candidate is refused for the `x` before it and the search goes
    // on; the second keeps its "_b", since a token runs on over all its allowed characters. The
    // last case needs the escapes removed before the prefix is looked for.
    const std::vector<Case> cases = {
        {"31 characters", "Your token:\r\n\x1b[1m" + t31 + "\x1b[0m\r\n", t31},
        {"30 characters", "Your token: " + t30 + "\r\n", std::nullopt},
        {"glued to a letter", "x" + t31, std::nullopt},
        {"glued, then a free one", "x" + t31 + " " + t31 + "_b", t31 + "_b"},
        {"prefix split by an escape", "tk-test01\x1b[0m-" + std::string(21, 'B'), prefix + std::string(21, 'B')},
    };
    for (const auto& c : cases) EXPECT_EQ(find_plan_token(c.screen, prefix), c.token) << c.name;
    EXPECT_EQ(find_plan_token(t31, ""), std::nullopt) << "a build without the prefix finds nothing";
}

TEST(PlanScreen, StripsEscapeSequences) {
    // `ESC ( B` goes as a whole, because `(` is an intermediate character and `B` ends the
    // sequence, while `ESC 7` is only two characters long. The split literals keep the `b` and the
    // `7` out of the hex escapes before them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\x1b[1;31mb\x1b[0mc", "abc"},
        {"a\x1b]0;title\x07" "b\x1b]8;;x\x1b\\c", "abc"},
        {"a\x1b(Bb\x1b" "7c", "abc"},
        {"a\x1b", "a"},
        {"a\x1b[12", "a"},
        {"a\x1b]8;;never ends", "a"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_terminal_escapes(in), out);
}

TEST(PlanText, RemovesEveryWhiteSpaceCharacter) {
    EXPECT_EQ(strip_white_space(" Paste  code here \r\n"), "Pastecodehere");
    // U+00A0, U+3000 and U+2028 take two or three bytes each, and all of them must go together.
    EXPECT_EQ(strip_white_space("a\xc2\xa0" "b\xe3\x80\x80" "c\xe2\x80\xa8"), "abc");
    EXPECT_EQ(strip_white_space(""), "");
    // 0xff never occurs in UTF-8. The space after it is still removed, so one bad byte does not
    // end the work.
    EXPECT_EQ(strip_white_space("a\xff b"), "a\xff" "b") << "invalid bytes are kept";
}

TEST(ChatGptOutput, FindsTheAuthorizationLinkThroughEscapes) {
    const std::string prefix = "https://auth.test:4430/oauth/authorize";
    const std::string link = prefix + "?client_id=x&state=s1";
    EXPECT_EQ(find_authorize_link("Open:\n\x1b]8;;" + link + "\x07\x1b[4m" + link + "\x1b[0m\n", prefix), link);
    EXPECT_EQ(find_authorize_link("\x1b[32m" + link + "\x1b[0m", prefix), link);
    // The space ends the word at "/oauth/author", before the prefix is complete.
    EXPECT_EQ(find_authorize_link("https://auth.test:4430/oauth/author ize", prefix), std::nullopt)
        << "shorter than the prefix";
    // An empty prefix would fit any word, "see" first, so it has to find nothing.
    EXPECT_EQ(find_authorize_link("see " + link, ""), std::nullopt);
}

TEST(ChatGptOutput, TakesAStoreLineOnlyOnceItIsComplete) {
    const std::string store = R"({"access_token":"a1","refresh_token":"r1"})";
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> found;
    };
    // A finished line that is not whole JSON does not end the search, and blanks or a carriage
    // return around the object are not part of the result. `{}` is refused although it is a whole
    // JSON object.
    const std::vector<Case> cases = {
        {"first chunk, unfinished", "working\nZEPHLIN_CHATGPT_STORE={\"access_tok", std::nullopt},
        {"closing brace arrived, no line feed yet", "working\nZEPHLIN_CHATGPT_STORE=" + store, store},
        {"first chunk ending with an inner object's brace", R"(ZEPHLIN_CHATGPT_STORE={"access_token":"a1","c":{"p":1})",
         std::nullopt},
        {"the same store once whole", R"(ZEPHLIN_CHATGPT_STORE={"access_token":"a1","c":{"p":1}})",
         R"({"access_token":"a1","c":{"p":1}})"},
        {"with its line feed and CR", "ZEPHLIN_CHATGPT_STORE=  " + store + " \r\n", store},
        {"empty braces never count", "ZEPHLIN_CHATGPT_STORE={}\n", std::nullopt},
        {"broken line skipped, later complete one taken",
         "ZEPHLIN_CHATGPT_STORE={\"x\nZEPHLIN_CHATGPT_STORE=" + store + "\n", store},
        {"behind colour codes", "\x1b[0mZEPHLIN_CHATGPT_STORE=" + store + "\x1b[0m\n", store},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_chatgpt_store_line(c.text), c.found) << c.name;
}

TEST(ChatGptOutput, LinesWithoutStoreDropEveryStoreLine) {
    // The marker includes its `=`, so the bare name without it stays, while a marker in the middle
    // of a line drops that whole line.
    EXPECT_EQ(lines_without_store("one\r\nsaid ZEPHLIN_CHATGPT_STORE={\"t\":1}\nZEPHLIN_CHATGPT_STORE\nlast"),
              (std::vector<std::string>{"one", "ZEPHLIN_CHATGPT_STORE", "last"}));
    // A line feed at the end closes the last line and does not open an empty one.
    EXPECT_EQ(lines_without_store("a\n"), std::vector<std::string>{"a"});
    EXPECT_TRUE(lines_without_store("").empty());
}

TEST(AnswerPage, ParagraphsAndPagePassTextThrough) {
    EXPECT_EQ(paragraphs_html({"one <b>", "two"}), "<p>one <b></p><p>two</p>");
    EXPECT_EQ(paragraphs_html({}), "");
    const std::string page = answer_page("Head", {"x"}, PageStyle::desktop);
    EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                                 "content=\"width=device-width, initial-scale=1\"><title>Head</title><style>"));
    EXPECT_TRUE(page.ends_with("</style></head><body><main><h1>Head</h1><p>x</p></main></body></html>"));
    // The gap between neighbouring paragraphs is the difference checked between the two styles:
    // desktop has the rule, relay does not.
    EXPECT_NE(page.find("p+p{margin-top:8px}"), std::string::npos);
    EXPECT_EQ(answer_page("Head", {"x"}, PageStyle::relay).find("p+p"), std::string::npos);
}

}  // namespace
}  // namespace zephlin::providers
