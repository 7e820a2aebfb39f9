/*
 * Downloads a URL into memory, with a time limit, a size limit, its own redirect handling and
 * retries. The public entry points lead to download_with_waits(), which checks the scheme and then
 * calls attempt_download() until it succeeds, meets a lasting failure or runs out of waits. Within
 * an attempt, resolve_redirect() turns a Location header into the next URL and redirect_allowed()
 * decides whether it may be followed. No state is kept between calls, and the calling thread
 * blocks throughout, including the pauses.
 */
#include "platform/http/download.h"

#include "platform/http/client.h"
#include "platform/http/url.h"

#include <cctype>

#include <thread>

namespace zephlin::http {
namespace {

using namespace std::chrono_literals;

// Covers a whole attempt and not a single request: after 12 seconds spent on redirects, the next
// request gets 18.
constexpr auto request_limit = 30s;
// Hops 0 to 9 may redirect; a redirect at hop 10 fails, so one attempt makes at most 11 requests.
constexpr int max_redirects = 10;
constexpr std::string_view user_agent = "zephlin-desktop";

// The failed side of an attempt: the message for the caller, and whether trying again could help.
struct Attempt {
    std::string failure;
    bool retry = false;
};

bool is_redirect_status(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Too many requests and server errors may pass with time. Other statuses, such as 404, would be
// the same on the next try and end the download at once.
bool may_retry(long status) { return status == 429 || (status >= 500 && status <= 599); }

// Empty when the URL does not parse, which both callers treat as a refusal.
std::optional<std::string> scheme_of(std::string_view url) {
    auto parts = http::parse_url(url);
    if (!parts) return std::nullopt;
    return parts->scheme;
}

// One attempt: the request and the redirects it is sent on, within one 30-second limit.
std::expected<std::string, Attempt> attempt_download(std::string_view url) {
    const auto started = std::chrono::steady_clock::now();
    std::string current(url);
    for (int hop = 0;; ++hop) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // Checked before the subtraction below, so that the next request is not given a zero or
        // negative timeout.
        if (spent >= request_limit) return std::unexpected(Attempt{"could not reach " + std::string(url) + ": timed out", true});

        // Created anew for each hop, so the body of a redirect cannot end up in front of the
        // file's bytes.
        std::string body;
        bool body_started = false;
        http::Request request;
        request.url = current;
        request.user_agent = std::string(user_agent);
        request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(request_limit) - spent;
        // Set to the full limit so that connecting is bounded only by the time left in the
        // attempt, which is the smaller of the two.
        request.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(request_limit);
        request.follow_redirects = false;  // followed here, so that none leaves https
        request.max_response_bytes = max_download_bytes;
        request.sink = [&](std::string_view chunk) -> std::expected<void, std::string> {
            body_started = true;
            body.append(chunk);
            return {};
        };

        auto response = http::send(request);
        if (!response) {
            // Decides the wording. The size limit can strike before the sink gets a byte, for
            // example on an announced length, so it is recognised by its message; this prefix has
            // to stay in step with the text send() produces.
            const bool reading = body_started || response.error().starts_with("response larger than");
            if (reading) return std::unexpected(Attempt{"the download did not finish: " + response.error(), true});
            return std::unexpected(Attempt{"could not reach " + std::string(url) + ": " + response.error(), true});
        }
        if (is_redirect_status(response->status)) {
            // A redirect status without a Location header falls through to the status check below
            // and is reported like any other unsuccessful answer.
            if (auto location = response->headers.get("location")) {
                // Resolved against the address just asked, not the original one, since a relative
                // Location refers to the latest hop.
                auto next = resolve_redirect(current, *location);
                if (!next || !redirect_allowed(current, *next)) {
                    return std::unexpected(Attempt{std::string(url) + " redirected to an address that is not https", false});
                }
                // Comes after the address check, so a forbidden target is reported as such even on
                // the last hop.
                if (hop >= max_redirects) {
                    return std::unexpected(Attempt{"could not reach " + std::string(url) + ": too many redirects", false});
                }
                current = std::move(*next);
                continue;
            }
        }
        if (response->status < 200 || response->status > 299) {
            return std::unexpected(
                Attempt{std::string(url) + " answered " + status_with_reason(response->status), may_retry(response->status)});
        }
        return body;
    }
}

// Makes one attempt more than there are waits. With waits of 1 and 3 seconds it tries, pauses 1,
// tries, pauses 3, tries a last time, and then reports the latest failure followed by "(3
// attempts)". A failure that is not worth retrying is returned at once without that count.
std::expected<std::string, std::string> download_with_waits(std::string_view url,
                                                            const std::vector<std::chrono::milliseconds>& waits) {
    const auto scheme = scheme_of(url);
    // Rejected before a request is made, so a malformed URL costs neither network traffic nor
    // waits.
    if (!scheme || (*scheme != "http" && *scheme != "https")) {
        return std::unexpected("could not prepare the download: invalid url " + std::string(url));
    }
    const std::size_t attempts = waits.size() + 1;
    std::string last;
    for (std::size_t attempt = 1; attempt <= attempts; ++attempt) {
        auto body = attempt_download(url);
        if (body) return std::move(*body);
        if (!body.error().retry) return std::unexpected(std::move(body.error().failure));
        last = std::move(body.error().failure);
        // Attempt 1 uses waits[0]. The condition keeps the index in range and avoids a pointless
        // pause after the last attempt.
        if (attempt < attempts) std::this_thread::sleep_for(waits[attempt - 1]);
    }
    return std::unexpected(last + " (" + std::to_string(attempts) + " attempts)");
}

// The views point at string literals and so stay valid. An unlisted status gives an empty view,
// which status_with_reason() tests for.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

// Accepts a letter followed by letters, digits, plus, dot or hyphen up to a colon. "mailto:x"
// qualifies; "a/b:c" does not, because the slash comes before the colon; "page" has no colon at
// all.
bool has_scheme(std::string_view text) {
    // The cast is needed because isalpha() is undefined for negative values, which a plain char
    // can hold.
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '.' && c != '-') return false;
    }
    return false;
}

}  // namespace

// Gives "404 Not Found" for 404 and just "599" for a status without a known phrase.
std::string status_with_reason(long status) {
    const auto reason = reason_phrase(status);
    if (reason.empty()) return std::to_string(status);
    return std::to_string(status) + " " + std::string(reason);
}

// Builds the target by slicing the base. For a base path of /a/b?q=1, the location "c" gives /a/c,
// "?p=2" gives /a/b?p=2 and "/d" gives /d, all on the same origin. A location with its own scheme
// is returned as it is, and one starting with two slashes takes over only the base's scheme.
std::optional<std::string> resolve_redirect(std::string_view base, std::string_view location) {
    if (!http::parse_url(base)) return std::nullopt;
    if (has_scheme(location)) return std::string(location);
    const auto colon = base.find(':');
    const auto scheme = base.substr(0, colon);
    if (location.starts_with("//")) return std::string(scheme) + ":" + std::string(location);
    // scheme://authority, then the path and what follows it.
    const auto authority_start = colon + 3;
    auto path_start = base.find_first_of("/?#", authority_start);
    // The base may end right after the authority; the path is then empty, and the lines below put
    // a slash in its place.
    if (path_start == std::string_view::npos) path_start = base.size();
    const auto origin = base.substr(0, path_start);
    if (location.starts_with('/')) return std::string(origin) + std::string(location);
    auto rest = base.substr(path_start);
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (location.starts_with('?')) return std::string(origin) + std::string(rest.empty() ? "/" : rest) + std::string(location);
    const auto last_slash = rest.rfind('/');
    // Keeps everything up to and including the last slash, so /a/b leaves /a/ and the location
    // replaces the final segment.
    const auto folder = last_slash == std::string_view::npos ? std::string_view("/") : rest.substr(0, last_slash + 1);
    return std::string(origin) + std::string(folder) + std::string(location);
}

// Going from http to http or https is fine, and https may only lead to https, so a download that
// began encrypted does not drop to plain text. An address that does not parse is refused.
bool redirect_allowed(std::string_view from, std::string_view to) {
    const auto from_scheme = scheme_of(from);
    const auto to_scheme = scheme_of(to);
    if (!from_scheme || !to_scheme) return false;
    if (*to_scheme != "http" && *to_scheme != "https") return false;
    return *from_scheme != "https" || *to_scheme == "https";
}

// Three attempts at most. With 30 seconds each and 4 seconds of waits, a call can block for
// roughly 94 seconds.
std::expected<std::string, std::string> download_bytes(std::string_view url) {
    return download_with_waits(url, {1s, 3s});
}

// Runs the same loop with the caller's waits; an empty list means a single attempt and no pause.
std::expected<std::string, std::string> download_bytes_with_waits_for_testing(
    std::string_view url, const std::vector<std::chrono::milliseconds>& waits) {
    return download_with_waits(url, waits);
}

}  // namespace zephlin::http
