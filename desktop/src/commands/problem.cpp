#include "commands/problem.h"

#include <fmt/format.h>

#include "platform/json/reader.h"

namespace zephlin::commands {

namespace {

constexpr json::EnumName<ProblemConnection> connection_names[] = {
    {"model", ProblemConnection::model},
    {"intelligence", ProblemConnection::intelligence},
    {"installation", ProblemConnection::installation},
};

// Decodes one UTF-8 sequence at `at` and moves past it; nothing (and one byte on) when the bytes
// there are not a well-formed sequence: no overlong forms, no surrogates, nothing past U+10FFFF.
std::optional<char32_t> decode_one(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        ++at;
        return std::nullopt;
    }
    if (at + length > text.size()) {
        ++at;
        return std::nullopt;
    }
    char32_t code = lead & (0xff >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        const unsigned char min = i == 1 ? low : 0x80;
        const unsigned char max = i == 1 ? high : 0xbf;
        if (next < min || next > max) {
            ++at;
            return std::nullopt;
        }
        code = (code << 6) | (next & 0x3f);
    }
    at += length;
    return code;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = at;
        if (decode_one(text, at)) {
            out.append(text.substr(start, at - start));
        } else {
            out += "\xef\xbf\xbd";
        }
    }
    return out;
}

nlohmann::json text_list(const std::vector<std::string>& items) {
    auto list = nlohmann::json::array();
    for (const auto& item : items) list.push_back(valid_utf8(item));
    return list;
}

std::string quoted_text(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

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

bool is_blank(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto code = decode_one(text, at);
        if (!code || !is_white_space(*code)) return false;
    }
    return true;
}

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
    value["said"] = valid_utf8(problem.said);
    value["detail"] = problem.detail ? nlohmann::json(valid_utf8(*problem.detail)) : nlohmann::json(nullptr);
    if (problem.connection) value["connection"] = std::string(problem_connection_name(*problem.connection));
    if (problem.database_reset) value["database_reset"] = valid_utf8(*problem.database_reset);
    if (problem.leftover && !problem.leftover->volumes.empty()) {
        value["leftover_reset"] = text_list(problem.leftover->volumes);
    }
    if (problem.leftover && !problem.leftover->containers.empty()) {
        value["leftover_containers"] = text_list(problem.leftover->containers);
    }
    return value;
}

std::string problem_diagnostic_text(const Problem& problem) {
    const auto or_none = [](const std::optional<std::string>& text) {
        return text ? quoted_text(*text) : std::string("none");
    };
    std::string leftover = "none";
    if (problem.leftover) {
        leftover = fmt::format("{{ volumes: {}, containers: {} }}", quoted_list(problem.leftover->volumes),
                               quoted_list(problem.leftover->containers));
    }
    return fmt::format("Problem {{ said: {}, detail: {}, connection: {}, database_reset: {}, leftover: {} }}",
                       quoted_text(problem.said), or_none(problem.detail),
                       problem.connection ? problem_connection_name(*problem.connection) : "none",
                       or_none(problem.database_reset), leftover);
}

}  // namespace zephlin::commands
