#pragma once
// What the loopback listeners read from the browser: the request line (method, path, query) and
// the OAuth callback's query (code, state, error). Pure functions; the serving code
// (google_sign_in.cpp, chatgpt_relay.cpp) reads the bytes, calls them and answers.

#include "platform/http/form.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::providers {

// The most the Google redirect listener reads of a connection before its line feed.
inline constexpr std::size_t max_request_line_bytes = 8192;
// The most the ChatGPT answerer goes on reading while no line break has come.
inline constexpr std::size_t max_answerer_request_bytes = 16384;

struct RequestLine {
    std::string method;
    std::string path;
    http::FormFields query;  // decoded, in the order given

    bool operator==(const RequestLine&) const = default;
};

// The Google redirect listener's reading of the bytes before the first line feed: made valid UTF-8,
// a final carriage return dropped, split at runs of white space; the first word is the method, the
// second the target, read as the path and query of "http://localhost" + target (a missing target
// reads as "/"). None when the line is over max_request_line_bytes or the target makes no URL.
std::optional<RequestLine> parse_redirect_request_line(std::string_view line);

// The ChatGPT answerer's reading of what it received: the line up to its first carriage return;
// the method up to the first space, the target from after it to the next space, the path the
// target up to "?" and the query the rest. A line with nothing after its first space has no
// target: empty method, path and query.
RequestLine parse_answerer_request_line(std::string_view received);

struct CallbackQuery {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;

    bool operator==(const CallbackQuery&) const = default;
};

// The last value given for each name; other names are ignored.
CallbackQuery parse_callback_query(const http::FormFields& query);

}  // namespace zephlin::providers
