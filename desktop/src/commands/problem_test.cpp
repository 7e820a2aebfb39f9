/*
 * Pins the exact text of a problem's JSON, of its JSON value when dumped, of its plain description
 * and of its diagnostic form, along with the rule for keeping a detail. Expected texts are
 * compared whole, so a change in key order, spacing, escaping or omission fails a test. Records
 * start from the builders, which fill only the sentence and the detail, and the tests set further
 * fields afterwards. The streamed form is expected in declared order and the dumped value in name
 * order, so one record can have two different expected texts.
 */
#include "commands/problem.h"

#include <gtest/gtest.h>

namespace zephlin::commands {
namespace {

// The cases go from ASCII and multi-byte white space to look-alikes that must be kept. One
// sequence that is not white space keeps the whole detail, as with a space followed by a cut-off
// sequence.
TEST(Problem, KeepsDetailOnlyWhenNotBlank) {
    struct Case { std::string detail; bool kept; };
    const Case cases[] = {
        {"", false},
        {" \t\n\r\v\f", false},
        {"\xe3\x80\x80", false},                  // U+3000 ideographic space
        {"\xc2\xa0", false},                      // U+00A0 no-break space
        {"\xc2\x85 \xe2\x80\xa8\xe2\x80\xa9", false},  // U+0085, U+2028, U+2029
        {"\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9f\xe1\x9a\x80", false},  // U+2000, U+200A, U+202F, U+205F, U+1680
        {"\xe2\x80\x8b", true},                   // U+200B zero-width space is not white space
        {"\xe1\xa0\x8e", true},                   // U+180E left White_Space long ago
        {"  spaced words \n", true},
        {"\xff", true},                           // not UTF-8: not white space either
        {" \xe2\x80", true},                      // a cut-off sequence
        {std::string("\0", 1), true},
    };
    for (const auto& c : cases) {
        const Problem problem = make_problem_with_detail("Zephlin failed.", c.detail);
        // Many of these details are invisible when printed raw; PrintToString quotes them and
        // escapes control characters, so a failure shows which case broke.
        EXPECT_EQ(problem.detail.has_value(), c.kept) << ::testing::PrintToString(c.detail);
        if (c.kept) {
            EXPECT_EQ(*problem.detail, c.detail);
        }
        EXPECT_EQ(problem.said, "Zephlin failed.");
        EXPECT_FALSE(problem.connection || problem.database_reset || problem.leftover);
    }
    // Comparing whole records also catches a field that the builder set by mistake.
    EXPECT_EQ(make_problem("Only said."), (Problem{.said = "Only said."}));
}

// Takes the record by value and returns the changed copy, so a table entry can vary the shared
// base without altering it for the entries that follow.
Problem with(Problem problem, auto&& change) {
    change(problem);
    return problem;
}

TEST(Problem, WritesCompactJsonInDeclaredOrder) {
    const Problem base = make_problem("Zephlin could not start. Try Start again.");
    struct Case { const char* name; Problem problem; std::string json; };
    const Case cases[] = {
        {"smallest", base, R"({"said":"Zephlin could not start. Try Start again.","detail":null})"},
        {"blank detail dropped", make_problem_with_detail("S.", " \n\t"), R"({"said":"S.","detail":null})"},
        {"escapes", make_problem_with_detail("a\nb", "\x1b[31m a/b Zo\xc3\xab \"q\" \\"),
         "{\"said\":\"a\\nb\",\"detail\":\"\\u001b[31m a/b Zo\xc3\xab \\\"q\\\" \\\\\"}"},
        {"connection right after detail",
         with(base, [](Problem& p) { p.connection = ProblemConnection::installation; }),
         R"({"said":"Zephlin could not start. Try Start again.","detail":null,"connection":"installation"})"},
        {"all fields",
         with(make_problem_with_detail("S.", "d"),
              [](Problem& p) {
                  p.connection = ProblemConnection::model;
                  p.database_reset = "zephlin_pg";
                  // The braces fill volumes first and containers second, so v1 and v2 are expected
                  // under leftover_reset and c1 under leftover_containers.
                  p.leftover = LeftoverReset{{"v1", "v2"}, {"c1"}};
              }),
         R"({"said":"S.","detail":"d","connection":"model","database_reset":"zephlin_pg",)"
         R"("leftover_reset":["v1","v2"],"leftover_containers":["c1"]})"},
        {"volumes only", with(base, [](Problem& p) { p.leftover = LeftoverReset{{"v"}, {}}; }),
         R"({"said":"Zephlin could not start. Try Start again.","detail":null,"leftover_reset":["v"]})"},
        {"containers only", with(base, [](Problem& p) { p.leftover = LeftoverReset{{}, {"c"}}; }),
         R"({"said":"Zephlin could not start. Try Start again.","detail":null,"leftover_containers":["c"]})"},
        {"empty offer", with(base, [](Problem& p) { p.leftover = LeftoverReset{}; }),
         R"({"said":"Zephlin could not start. Try Start again.","detail":null})"},
        {"intelligence", with(make_problem("S."), [](Problem& p) { p.connection = ProblemConnection::intelligence; }),
         R"({"said":"S.","detail":null,"connection":"intelligence"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_problem(c.problem), c.json) << c.name;
    // An empty optional gives the JSON literal null, while a filled one must give exactly the text
    // of the bare record.
    EXPECT_EQ(write_problem(std::optional<Problem>{}), "null");
    EXPECT_EQ(write_problem(std::optional<Problem>{base}), write_problem(base));
}

TEST(Problem, DescribesAsOneText) {
    EXPECT_EQ(describe_problem(make_problem("Said.")), "Said.");
    // The detail's leading spaces, inner line feed and trailing space all survive; the only
    // character added is the line feed after the sentence.
    EXPECT_EQ(describe_problem(make_problem_with_detail("Said.", "  cause\nline 2 ")), "Said.\n  cause\nline 2 ");
    // The remaining fields are set to show that the plain text ignores them.
    Problem with_extras = make_problem_with_detail("Said.", "cause");
    with_extras.connection = ProblemConnection::model;
    with_extras.database_reset = "vol";
    with_extras.leftover = LeftoverReset{{"v"}, {"c"}};
    EXPECT_EQ(describe_problem(with_extras), "Said.\ncause");
}

TEST(Problem, ValueHasTheSameKeysAndDumpsThemSorted) {
    Problem problem = make_problem_with_detail("S.", "d");
    problem.connection = ProblemConnection::installation;
    problem.database_reset = "db";
    problem.leftover = LeftoverReset{{"v"}, {"c"}};
    // The default nlohmann object is a sorted map, so connection comes first and said last,
    // whatever order the keys were assigned in.
    EXPECT_EQ(problem_to_value(problem).dump(),
              R"({"connection":"installation","database_reset":"db","detail":"d",)"
              R"("leftover_containers":["c"],"leftover_reset":["v"],"said":"S."})");

    const nlohmann::json smallest = problem_to_value(make_problem("S."));
    EXPECT_EQ(smallest.dump(), R"({"detail":null,"said":"S."})");

    // An empty container list must drop its key here too, not produce an empty array.
    Problem offer_without_containers = make_problem("S.");
    offer_without_containers.leftover = LeftoverReset{{"v"}, {}};
    EXPECT_EQ(problem_to_value(offer_without_containers).dump(), R"({"detail":null,"leftover_reset":["v"],"said":"S."})");

    // Engine output that is not UTF-8 must not make the shell's dump throw.
    const nlohmann::json bad = problem_to_value(make_problem_with_detail("S\xc3", "a\xff" "b\xed\xa0\x80"));
    // In said, \xc3 opens a two-byte sequence that never ends and becomes one U+FFFD. In detail,
    // \xff becomes one, and \xed\xa0\x80, a surrogate that UTF-8 forbids, becomes three, one for
    // each byte. The literals are split before b because a hex escape would otherwise take it as
    // another digit.
    EXPECT_EQ(bad.dump(), "{\"detail\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\",\"said\":\"S\xef\xbf\xbd\"}");
}

// Unset fields read none here, where JSON would leave out connection and database_reset, and the
// empty container list is still shown.
TEST(Problem, DiagnosticTextNamesTheRecordAndItsFieldsInOrder) {
    Problem problem = make_problem("S.");
    problem.leftover = LeftoverReset{{"v"}, {}};
    EXPECT_EQ(problem_diagnostic_text(problem),
              R"(Problem { said: "S.", detail: none, connection: none, database_reset: none, )"
              R"(leftover: { volumes: ["v"], containers: [] } })");
}

}  // namespace
}  // namespace zephlin::commands
