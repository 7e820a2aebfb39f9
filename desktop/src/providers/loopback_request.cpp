/*
 * Turns the bytes read from a loopback connection into a method, a path and decoded query fields,
 * and picks the OAuth values out of those fields. One reading goes through the URL parser and can
 * refuse the line; the other cuts at spaces and returns empty fields instead. Nothing is kept
 * between calls.
 */
#include "providers/loopback_request.h"

#include "platform/app/url.h"
#include "platform/text/utf8.h"

#include <vector>

namespace zephlin::providers {
namespace {

// The line split at runs of white space.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = text::skip_white_space(line, 0);
    while (at < line.size()) {
        std::size_t end = at;
        while (end < line.size()) {
            auto decoded = text::decode_at(line, end);
            if (decoded.code_point && text::is_white_space(*decoded.code_point)) break;
            // Steps by whole characters, so white space that takes several bytes also ends a word.
            end += decoded.length;
        }
        words.push_back(line.substr(at, end - at));
        at = text::skip_white_space(line, end);
    }
    return words;
}

}  // namespace

std::optional<RequestLine> parse_redirect_request_line(std::string_view raw_line) {
    if (raw_line.size() > max_request_line_bytes) return std::nullopt;
    std::string line = text::to_valid_utf8(raw_line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto words = words_of(line);
    // A lone "GET" leaves the target empty, which still parses as the root path; ":99999/x" would
    // become a port out of range and is refused.
    const std::string target = words.size() >= 2 ? std::string(words[1]) : std::string();
    auto url = app::Url::parse("http://localhost" + target);
    if (!url) return std::nullopt;
    return RequestLine{.method = words.empty() ? std::string() : std::string(words[0]),
                       .path = url->path(),
                       .query = http::form_decode(url->query().value_or(""))};
}

RequestLine parse_answerer_request_line(std::string_view received) {
    const std::string_view line = received.substr(0, received.find('\r'));
    const auto space = line.find(' ');
    // "GET " has its space at 3 and a size of 4, so it returns here and even the method is
    // dropped.
    if (space == std::string_view::npos || space + 1 >= line.size()) return {};
    std::string_view target = line.substr(space + 1);
    target = target.substr(0, target.find(' '));
    const auto question = target.find('?');
    // Without a "?" the position is npos, and substr then keeps the whole target as the path.
    RequestLine request{.method = std::string(line.substr(0, space)), .path = std::string(target.substr(0, question))};
    if (question != std::string_view::npos) request.query = http::form_decode(target.substr(question + 1));
    return request;
}

CallbackQuery parse_callback_query(const http::FormFields& query) {
    CallbackQuery out;
    for (const auto& [name, value] : query) {
        if (name == "code") out.code = value;
        else if (name == "state") out.state = value;
        else if (name == "error") out.error = value;
    }
    return out;
}

}  // namespace zephlin::providers
