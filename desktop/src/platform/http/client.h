#pragma once
// The program's HTTP client: one blocking request per call, for worker threads.
//
// Contract:
// - Only http and https, also after redirects. TLS peers are always verified (certificate and
//   name); there is no switch to turn that off. On Windows the system's certificate store is used.
// - Proxies as `proxy.h` decides, per hop; loopback is always reached directly.
// - Redirects (301, 302, 303, 307, 308) are followed up to `max_redirects` when asked: 303 turns
//   the request into a GET (HEAD stays HEAD), 301 and 302 turn a POST into a GET, 307 and 308 keep
//   method and body. When a redirect leaves the origin (scheme, host, port), `Authorization`,
//   `Cookie` and `Proxy-Authorization` are not sent on. Bodies of followed redirects are read and
//   dropped: they never reach the sink or the progress callback, and each is held on its own to
//   `max_redirect_body_bytes`, else to `max_response_bytes` ("redirect body larger than N bytes").
//   `check_redirect` may refuse a hop before it is followed.
// - HTTP error statuses are answers, not failures. Failures are short texts: "timed out",
//   "connection refused", "response larger than N bytes", "cancelled", "too many redirects",
//   the sink's own text, or libcurl's text for the rest.
// - `max_response_bytes` counts body bytes (as sent, no content decoding): an announced length over
//   it is refused before the body is read, and reading stops as soon as the limit is passed.
// - No User-Agent header unless the request names one. No Content-Type is made up for a body.
// - Each call uses its own connection state; calls on many threads at once are fine.

#include "platform/http/proxy.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephlin::http {

// Header fields in order, repeated names kept; names compare without regard to ASCII case.
class HeaderList {
public:
    HeaderList() = default;
    HeaderList(std::initializer_list<std::pair<std::string, std::string>> items) : items_(items) {}

    void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
    // Removes every field of that name.
    void remove(std::string_view name);

    // The first value of that name.
    std::optional<std::string> get(std::string_view name) const;
    std::vector<std::string> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// Body bytes so far and the announced length, when there is one. Called repeatedly during the
// transfer, also while no bytes arrive (so a stalled transfer can be cancelled); false cancels.
using ProgressCallback = std::function<bool(std::uint64_t received, std::optional<std::uint64_t> total)>;

// Receives the body piece by piece instead of `Response::body`; a failure stops the transfer and
// becomes the request's failure.
using BodySink = std::function<std::expected<void, std::string>(std::string_view chunk)>;

inline constexpr std::uint64_t default_max_response_bytes = 64ull * 1024 * 1024;

struct Request {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    std::string body;
    // Sent as the User-Agent header; empty sends none.
    std::string user_agent;

    // For the whole request, redirects included; none waits as long as the server keeps talking.
    std::optional<std::chrono::milliseconds> timeout;
    std::chrono::milliseconds connect_timeout{30'000};
    // None: no limit (for downloads into a sink whose size is checked elsewhere).
    std::optional<std::uint64_t> max_response_bytes = default_max_response_bytes;
    // For the dropped body of each followed redirect; none: `max_response_bytes`.
    std::optional<std::uint64_t> max_redirect_body_bytes;

    bool follow_redirects = true;
    int max_redirects = 10;
    // Asked before each redirect is followed, with the absolute address it leads to; a failure ends
    // the request with its text. Empty: every http and https address is followed.
    std::function<std::expected<void, std::string>(std::string_view next_url)> check_redirect;

    ProgressCallback on_progress;
    BodySink sink;

    // Where the system proxy settings come from; null: the system's own (`native_system_proxy_source`).
    const SystemProxySource* system_proxy = nullptr;
};

struct Response {
    long status = 0;
    // The final answer's header fields (not those of followed redirects).
    HeaderList headers;
    // Empty when the request had a sink.
    std::string body;
    // The URL that gave this answer, after redirects.
    std::string effective_url;
};

std::expected<Response, std::string> send(const Request& request);

}  // namespace zephlin::http
