/*
 * Sends blocking HTTP requests through libcurl, with one easy handle per call, and follows
 * redirects itself. After checking the request, send runs one loop pass per hop: it resets the
 * handle, sets each option again, gives the callbacks a new Transfer and performs the transfer.
 * The header callback decides whether the body is kept, and the body callback then stores,
 * forwards or drops the bytes. A callback can only tell libcurl to stop, so it leaves its reason
 * in the Transfer, and send reads that before libcurl's own code. The Hop, the redirect count and
 * the start time live across passes.
 */
#include "platform/http/client.h"

#include "platform/http/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

namespace zephlin::http {
namespace {

// Folds only the bytes A to Z, so the result does not depend on the locale. The size test must
// come first, as std::equal reads as many bytes from b as a has.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
               return fold(x) == fold(y);
           });
}

// Returns a view into the given text, which must outlive it. "  text/html \r\n" becomes
// "text/html".
std::string_view trim_header_value(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Methods and header names are written into the request as they are, so a space, colon or line
// break in one would change its structure. Empty text needs its own test because all_of is true
// for an empty range.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// Taking unsigned char matters: where char is signed, bytes from 0x80 up would be negative and
// count as control bytes.
bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Header values may hold tabs, never line breaks or other control bytes.
bool is_field_value(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// Other 3xx statuses, such as 304, are returned to the caller as ordinary answers.
bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Used for both the announced length and the counted bytes, so callers see one text for either.
std::string too_large(std::uint64_t limit) { return fmt::format("response larger than {} bytes", limit); }

std::expected<void, std::string> global_init() {
    // Once per process, before any handle; a magic static makes the first callers wait for it.
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    // The stored code is never renewed, so a failed start is reported by each later call without
    // another try.
    if (code != CURLE_OK) return std::unexpected(fmt::format("http client unavailable: {}", curl_easy_strerror(code)));
    return {};
}

struct HandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// Frees the list from the node it is given, so HeaderLines must always hold the head.
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;
using HeaderLines = std::unique_ptr<curl_slist, ListDeleter>;

// The state one transfer's callbacks share.
struct Transfer {
    // A reference, so the request must outlive the transfer; send's caller keeps it alive for the
    // whole call.
    const Request& request;
    CURL* handle = nullptr;
    bool follow = false;  // whether a redirect answer on this hop will be followed

    // Read from the status line by on_header, because the callbacks need it before the transfer
    // ends. It stays 0 if the line cannot be read.
    long status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    bool headers_done = false;
    bool discard_body = false;  // the body of a redirect we follow
    // The answer's own Content-Length, read once with its fields: the size limit and every
    // progress call use it.
    std::optional<std::uint64_t> announced;

    // Counts kept body bytes and is raised before the sink sees the chunk.
    std::uint64_t received = 0;
    std::uint64_t discarded = 0;  // body bytes of a redirect we follow
    std::string body;
    // Once set, this text becomes the request's failure, whatever code libcurl returns.
    std::optional<std::string> abort_reason;
};

// The returned view points into the fields and ends with any change to them. With repeated names
// the first one wins.
std::optional<std::string_view> field_value(const std::vector<std::pair<std::string, std::string>>& fields,
                                           std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

// libcurl hands over one complete header line per call, without a terminating zero. Returning
// anything but the full byte count makes the transfer fail, so ignored lines also return total.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t total = size * count;
    std::string_view line(data, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        // A new answer begins (after an interim 1xx too): only the last one's fields count.
        t.fields.clear();
        t.headers_done = false;
        t.discard_body = false;
        t.announced.reset();
        t.status = 0;
        auto space = line.find(' ');
        // Needs three characters after the space. In "HTTP/1.1 200 OK" the space is at index 8, so
        // characters 9 to 11 are read as 200; the reason text may be absent, as in "HTTP/2 200".
        if (space != std::string_view::npos && line.size() >= space + 4) {
            std::from_chars(line.data() + space + 1, line.data() + space + 4, t.status);
        }
        return total;
    }
    if (line.empty()) {
        // The blank line after a 1xx answer does not end the headers, since the final answer is
        // still to come.
        if (t.status >= 200) {
            t.headers_done = true;
            // Without a Location there is nowhere to go, so such a redirect is kept as a normal
            // answer, body included.
            t.discard_body = t.follow && is_redirect(t.status) && field_value(t.fields, "location");
            if (auto length = field_value(t.fields, "content-length")) {
                std::uint64_t announced = 0;
                auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
                // Accepts the length only if the whole value is a number. For "12abc" no length is
                // announced, and the limit rests on the count in on_body.
                if (ec == std::errc() && end == length->data() + length->size()) t.announced = announced;
            }
            const auto& limit = t.request.max_response_bytes;
            // Stops before any body byte arrives. With a limit of 100, an announced 100 passes and
            // 101 is refused.
            if (!t.discard_body && limit && t.announced && *t.announced > *limit) {
                t.abort_reason = too_large(*limit);
                return 0;
            }
        }
        return total;
    }
    // Given "X: a" and then " b", the field's value becomes "a b".
    if ((line.front() == ' ' || line.front() == '\t') && !t.fields.empty()) {
        // An old-style continuation line belongs to the previous field.
        auto& value = t.fields.back().second;
        value += ' ';
        value += trim_header_value(line);
        return total;
    }
    // Splits at the first colon, so a value may hold more of them, as in "Host: a:80". A line
    // without a colon is ignored.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t.fields.emplace_back(std::string(trim_header_value(line.substr(0, colon))), std::string(trim_header_value(line.substr(colon + 1))));
    }
    return total;
}

// Called once per chunk, in order; any result but the full count stops the transfer. The limit is
// tested before progress and sink, so neither hears of a chunk that is refused for its size.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t total = size * count;
    const auto& limit = t.request.max_response_bytes;
    if (t.discard_body) {
        // Dropped, but not without end: a redirect may not stream for ever.
        const auto& dropped_limit = t.request.max_redirect_body_bytes ? t.request.max_redirect_body_bytes : limit;
        // The chunk is counted before the test: with a limit of 10, two chunks of 6 stop at 12,
        // while exactly 10 would pass.
        t.discarded += total;
        if (dropped_limit && t.discarded > *dropped_limit) {
            t.abort_reason = fmt::format("redirect body larger than {} bytes", *dropped_limit);
            return 0;
        }
        return total;
    }
    // A chunk that would cross the limit is refused whole. With a limit of 10 and 8 bytes
    // received, a chunk of 3 fails and the sink has seen 8 bytes.
    if (limit && t.received + total > *limit) {
        t.abort_reason = too_large(*limit);
        return 0;
    }
    // The announced length before the first byte: the engine's own progress calls may come only
    // after the whole body has gone to the sink.
    if (t.received == 0 && t.request.on_progress && !t.request.on_progress(0, t.announced)) {
        t.abort_reason = "cancelled";
        return 0;
    }
    t.received += total;
    if (t.request.sink) {
        // The view points into libcurl's buffer and is valid only during this call, so a sink that
        // needs the bytes later must copy them.
        auto accepted = t.request.sink(std::string_view(data, total));
        if (!accepted) {
            t.abort_reason = accepted.error().empty() ? std::string("the receiver stopped the download") : accepted.error();
            return 0;
        }
    } else {
        t.body.append(data, total);
    }
    return total;
}

// libcurl's own counters are ignored in favour of the Transfer's, which count kept body bytes
// alone. A result other than 0 stops the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (!t.request.on_progress || t.discard_body) return 0;
    const auto announced = t.headers_done ? t.announced : std::nullopt;
    if (!t.request.on_progress(t.received, announced)) {
        t.abort_reason = "cancelled";
        return 1;
    }
    return 0;
}

// Goes from the most specific text to the most general: fixed words for a timeout or a refused
// connection, then libcurl's detailed message, then its general text for the code when the buffer
// is empty.
std::string failure_text(CURL* handle, CURLcode code, const char* error_buffer) {
    if (code == CURLE_OPERATION_TIMEDOUT) return "timed out";
    if (code == CURLE_COULDNT_CONNECT) {
        long os_error = 0;
        if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error == ECONNREFUSED) {
            return "connection refused";
        }
    }
    if (error_buffer != nullptr && error_buffer[0] != '\0') return error_buffer;
    return curl_easy_strerror(code);
}

// What one hop sends; redirects change it.
struct Hop {
    std::string url;
    std::string method;
    std::string body;
    HeaderList headers;
};

// Runs once, before anything is sent. Later hops take their headers from this request, so only the
// redirect addresses need checks of their own in the loop.
std::expected<void, std::string> check_request(const Request& request) {
    if (!is_token(request.method)) return std::unexpected("invalid method");
    if (has_control(request.url) || !parse_url(request.url)) return std::unexpected("invalid url");
    for (const auto& [name, value] : request.headers.items()) {
        if (!is_token(name)) return std::unexpected("invalid header name");
        if (!is_field_value(value)) return std::unexpected("header value contains a line break");
    }
    if (!is_field_value(request.user_agent)) return std::unexpected("header value contains a line break");
    // Zero is allowed and means that the first redirect to be followed fails with "too many
    // redirects".
    if (request.max_redirects < 0) return std::unexpected("invalid redirect limit");
    return {};
}

}  // namespace

void HeaderList::remove(std::string_view name) {
    std::erase_if(items_, [&](const auto& item) { return same_name(item.first, name); });
}

// Returns a copy, unlike field_value, so the result survives changes to the list.
std::optional<std::string> HeaderList::get(std::string_view name) const {
    for (const auto& [key, value] : items_) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

// Keeps the list's order and gives an empty vector when the name is absent. Fields such as
// Set-Cookie need this, as they may repeat and cannot be joined into one value.
std::vector<std::string> HeaderList::get_all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : items_) {
        if (same_name(key, name)) out.push_back(value);
    }
    return out;
}

std::expected<Response, std::string> send(const Request& request) {
    // Must come before curl_easy_init, which relies on the global setup.
    if (auto ready = global_init(); !ready) return std::unexpected(ready.error());
    if (auto valid = check_request(request); !valid) return std::unexpected(valid.error());

    Handle handle(curl_easy_init());
    if (!handle) return std::unexpected("http client unavailable");
    CURL* h = handle.get();

    const auto& source = request.system_proxy ? *request.system_proxy : native_system_proxy_source();
    // Read once, so all hops of a request see the same system settings even if they change
    // meanwhile.
    const auto system_proxy = source.read();
    // A steady clock keeps the timeout right when the system time is changed.
    const auto started = std::chrono::steady_clock::now();

    // Copies what redirects may alter, since the caller's request is const.
    Hop hop{request.url, request.method, request.body, request.headers};
    int redirects = 0;
    char error_buffer[CURL_ERROR_SIZE];

    for (;;) {
        std::optional<std::chrono::milliseconds> remaining;
        if (request.timeout) {
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            // The timeout covers all hops together: if 12 of 30 seconds are spent, the next hop
            // gets 18.
            remaining = *request.timeout - spent;
            // Also keeps zero away from libcurl, which would take it as no timeout at all.
            if (remaining->count() <= 0) return std::unexpected("timed out");
        }

        // A new one per hop, so fields, counters and body of a followed redirect do not reach the
        // response.
        Transfer t{request, h};
        t.follow = request.follow_redirects;

        // A reset handle keeps its connections, so hops to the same server reuse them.
        curl_easy_reset(h);
        // Prevents the message of an earlier hop from being reported for this one.
        error_buffer[0] = '\0';
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps libcurl from using signals for its timeouts, which does not work in a program with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // The loop below does this instead, so that each hop gets its own proxy choice, redirect
        // check and header cleanup.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
        curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
        if (remaining) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining->count()));

        // Always set: the empty text stops libcurl from reading the environment by its own rules.
        const auto proxy = choose_proxy(hop.url, fs::read_process_env, system_proxy);
        curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
        // Otherwise a proxy's answer to CONNECT would reach on_header and look like the server's.
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
        // The address of t is good for this pass only; the reset at the next one drops it before
        // the new Transfer is set.
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        // libcurl makes no progress calls by default, and without them a stalled transfer could
        // not be cancelled.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());

        if (hop.method == "HEAD") {
            // Tells libcurl to expect no body. Merely changing the method's name to HEAD would
            // leave it waiting for the announced bytes.
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (hop.method == "GET" && hop.body.empty()) {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else {
            // A POST goes this way even with an empty body, so that libcurl sends zero bytes
            // instead of asking its read function for data.
            if (hop.method == "POST" || !hop.body.empty()) {
                // libcurl keeps this pointer without copying, so hop.body must not change until
                // the transfer is over. The explicit size lets the body hold zero bytes.
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
            }
            // Changes only the method's name. A PUT with a body is sent like a POST, and a DELETE
            // without one like a GET.
            if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        }

        // libcurl does not copy the list, so it must live until the transfer has ended.
        HeaderLines lines;
        auto add_line = [&](const std::string& line) {
            curl_slist* next = curl_slist_append(lines.get(), line.c_str());
            // Append returns the list's head, usually the pointer already held. Resetting without
            // releasing first would free the list just extended. On failure it returns null and
            // the old list stays owned.
            if (next) {
                (void)lines.release();
                lines.reset(next);
            }
        };
        for (const auto& [name, value] : hop.headers.items()) {
            // "Name;" is libcurl's way to send a field with an empty value ("Name:" would remove it).
            add_line(value.empty() ? name + ";" : name + ": " + value);
        }
        // libcurl would otherwise claim a form body and wait for "100 Continue" on large ones.
        if (!hop.body.empty() && !hop.headers.contains("content-type")) add_line("Content-Type:");
        if (!hop.headers.contains("expect")) add_line("Expect:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines.get());

        const CURLcode code = curl_easy_perform(h);
        // Tested before the code, which for a stopped transfer would give only a general write or
        // callback error.
        if (t.abort_reason) return std::unexpected(*t.abort_reason);
        if (code != CURLE_OK) return std::unexpected(failure_text(h, code, error_buffer));

        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

        if (t.discard_body) {
            const char* location = nullptr;
            // libcurl resolves a relative Location against the current address. The text belongs
            // to the handle, so it is copied into hop.url before the next reset.
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
            if (location == nullptr) return std::unexpected("redirect to an unusable address");
            // Compared before counting: with a limit of 10, ten redirects are followed and the
            // eleventh fails.
            if (redirects >= request.max_redirects) return std::unexpected("too many redirects");
            auto from = parse_url(hop.url);
            auto to = parse_url(location);
            if (!to || (to->scheme != "http" && to->scheme != "https")) {
                return std::unexpected("redirect to an unusable address");
            }
            // Asked last, so the callback sees only http and https addresses within the redirect
            // limit.
            if (request.check_redirect) {
                if (auto allowed = request.check_redirect(location); !allowed) return std::unexpected(allowed.error());
            }
            ++redirects;
            // A PUT answered with 303 becomes a GET, but with 302 it stays a PUT with its body; a
            // POST becomes a GET for 301, 302 and 303.
            if ((status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST")) {
                hop.method = "GET";
                hop.body.clear();
                // These two fields describe the body that has just been dropped.
                hop.headers.remove("content-type");
                hop.headers.remove("content-length");
            }
            // Going from http to https on the same host counts as another origin too. The fields
            // are removed from the Hop itself, so they stay away even if a later redirect leads
            // back to the first server.
            if (!from || from->scheme != to->scheme || from->host != to->host || from->port != to->port) {
                // Credentials meant for one server are not handed to another.
                for (auto name : {"authorization", "cookie", "proxy-authorization"}) hop.headers.remove(name);
            }
            hop.url = location;
            continue;
        }

        Response response;
        response.status = status;
        // The fields and the body can be moved out, as this pass is the last to use t.
        for (auto& [name, value] : t.fields) response.headers.add(std::move(name), std::move(value));
        response.body = std::move(t.body);
        const char* effective = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
        // The address belongs to the handle, so it is copied before the handle is freed on return.
        response.effective_url = effective ? effective : hop.url;
        return response;
    }
}

}  // namespace zephlin::http
