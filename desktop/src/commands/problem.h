#pragma once
// `Problem`: the failure record the setup interface reads (a sentence, its technical detail, which
// connection failed, and reset offers), with its renderings.
//
// - `write_problem` / `write_json`: compact JSON in declared order: `said`, `detail` (null when
//   none), then only when set `connection`, `database_reset`, `leftover_reset` (volumes, when not
//   empty), `leftover_containers` (containers, when not empty). There is no `leftover` key.
// - `problem_to_value`: the same keys and omissions as a JSON value, for the shell to hand to the
//   page; the value keeps keys by name, so its dump lists them in ascending byte order. In text
//   that is not valid UTF-8 (engine output can be anything) each byte that starts no valid
//   sequence becomes U+FFFD here, so that dumping the value can never fail.
// - `describe_problem`: one text, the sentence, or the sentence, a line feed and the detail.
//
// A detail is kept only when it is not blank: blank means empty or only Unicode White_Space
// characters (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). A kept detail is stored unchanged, surrounding white space included.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/writer.h"

namespace zephlin::commands {

enum class ProblemConnection { model, intelligence, installation };

std::string_view problem_connection_name(ProblemConnection connection);
void write_json(json::JsonWriter& writer, ProblemConnection connection);

// Volumes and containers a previous installation left, which the interface may offer to remove.
struct LeftoverReset {
    std::vector<std::string> volumes;
    std::vector<std::string> containers;

    bool operator==(const LeftoverReset&) const = default;
};

struct Problem {
    std::string said;
    std::optional<std::string> detail;
    std::optional<ProblemConnection> connection;
    std::optional<std::string> database_reset;
    std::optional<LeftoverReset> leftover;

    bool operator==(const Problem&) const = default;
};

// Whether a text is empty or only Unicode white space (list above); bytes that are not valid UTF-8
// are not white space.
bool is_blank(std::string_view text);

Problem make_problem(std::string said);
// The detail is kept only when it is not blank.
Problem make_problem_with_detail(std::string said, std::string_view detail);

std::string describe_problem(const Problem& problem);

void write_json(json::JsonWriter& writer, const Problem& problem);
std::string write_problem(const Problem& problem);
// `null` for no problem.
std::string write_problem(const std::optional<Problem>& problem);

nlohmann::json problem_to_value(const Problem& problem);
// The form a command's failure takes when it is a `Problem` (the dispatcher's hook): `problem_to_value`.
nlohmann::json failure_value(const Problem& problem);

// For internal-error texts only, never for the interface: the record's name and its five fields in
// declaration order, e.g. `Problem { said: "…", detail: none, connection: model, … }`.
std::string problem_diagnostic_text(const Problem& problem);

}  // namespace zephlin::commands
