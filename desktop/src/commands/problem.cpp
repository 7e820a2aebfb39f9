/*
 * Builds problem records and renders them as JSON text, as a JSON value, as one plain text and as
 * a diagnostic line. The two JSON forms come from separate code, so a field added to the record
 * must be handled in both, under the same key and with the same condition for leaving it out. The
 * builder drops a blank detail, but the renderers test only whether one is present, so a blank
 * detail assigned directly is still shown.
 */
#include "commands/problem.h"

#include <fmt/format.h>

#include "platform/json/reader.h"
#include "platform/text/utf8.h"

namespace zephlin::commands {

namespace {

constexpr json::EnumName<ProblemConnection> connection_names[] = {
    {"model", ProblemConnection::model},
    {"intelligence", ProblemConnection::intelligence},
    {"installation", ProblemConnection::installation},
};

// Each item is repaired before it enters the array, because dump() with its default error handling
// throws on invalid UTF-8.
nlohmann::json text_list(const std::vector<std::string>& items) {
    auto list = nlohmann::json::array();
    for (const auto& item : items) list.push_back(text::to_valid_utf8(item));
    return list;
}

std::string quoted_text(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

// Items are quoted one by one, so a comma inside a name cannot pass for a separator: a and b give
// ["a", "b"], and an empty list gives [].
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted_text(items[i]);
    }
    return out + "]";
}

}  // namespace

std::string_view problem_connection_name(ProblemConnection connection) {
    return json::enum_name<ProblemConnection>(connection, connection_names);
}

void write_json(json::JsonWriter& writer, ProblemConnection connection) {
    writer.string(problem_connection_name(connection));
}

bool is_blank(std::string_view value) { return text::is_blank(value); }

Problem make_problem(std::string said) { return Problem{.said = std::move(said)}; }

Problem make_problem_with_detail(std::string said, std::string_view detail) {
    Problem problem = make_problem(std::move(said));
    if (!is_blank(detail)) problem.detail = std::string(detail);
    return problem;
}

std::string describe_problem(const Problem& problem) {
    if (!problem.detail) return problem.said;
    return problem.said + "\n" + *problem.detail;
}

void write_json(json::JsonWriter& writer, const Problem& problem) {
    writer.begin_object();
    writer.field("said", problem.said);
    writer.field_or_null("detail", problem.detail);
    writer.field_if("connection", problem.connection);
    writer.field_if("database_reset", problem.database_reset);
    // An offer whose two lists are both empty adds no key, so it reads the same as no offer.
    if (problem.leftover && !problem.leftover->volumes.empty()) {
        writer.string_list("leftover_reset", problem.leftover->volumes);
    }
    if (problem.leftover && !problem.leftover->containers.empty()) {
        writer.string_list("leftover_containers", problem.leftover->containers);
    }
    writer.end_object();
}

std::string write_problem(const Problem& problem) { return json::to_json_text(problem); }

std::string write_problem(const std::optional<Problem>& problem) { return json::to_json_text(problem); }

nlohmann::json problem_to_value(const Problem& problem) {
    nlohmann::json value = nlohmann::json::object();
    value["said"] = text::to_valid_utf8(problem.said);
    // Both branches must have one type, hence the explicit JSON null. The key is set either way,
    // so a reader finds null and not a missing key.
    value["detail"] = problem.detail ? nlohmann::json(text::to_valid_utf8(*problem.detail)) : nlohmann::json(nullptr);
    if (problem.connection) value["connection"] = std::string(problem_connection_name(*problem.connection));
    if (problem.database_reset) value["database_reset"] = text::to_valid_utf8(*problem.database_reset);
    if (problem.leftover && !problem.leftover->volumes.empty()) {
        value["leftover_reset"] = text_list(problem.leftover->volumes);
    }
    if (problem.leftover && !problem.leftover->containers.empty()) {
        value["leftover_containers"] = text_list(problem.leftover->containers);
    }
    return value;
}

nlohmann::json failure_value(const Problem& problem) { return problem_to_value(problem); }

std::string problem_diagnostic_text(const Problem& problem) {
    // Present text is quoted and absent text is not, so a detail that says none prints as "none"
    // and stays distinct from a missing one.
    const auto or_none = [](const std::optional<std::string>& text) {
        return text ? quoted_text(*text) : std::string("none");
    };
    std::string leftover = "none";
    if (problem.leftover) {
        // Doubled braces are fmt's escape for literal ones. Unlike the JSON forms, an offer with
        // empty lists still prints, as { volumes: [], containers: [] }.
        leftover = fmt::format("{{ volumes: {}, containers: {} }}", quoted_list(problem.leftover->volumes),
                               quoted_list(problem.leftover->containers));
    }
    return fmt::format("Problem {{ said: {}, detail: {}, connection: {}, database_reset: {}, leftover: {} }}",
                       quoted_text(problem.said), or_none(problem.detail),
                       problem.connection ? problem_connection_name(*problem.connection) : "none",
                       or_none(problem.database_reset), leftover);
}

}  // namespace zephlin::commands
