#pragma once
// The program's one downloader of whole files over HTTP: the release files, the engine downloads
// and the release lookup all fetch through it.
//
// `download_bytes` makes at most three attempts, each with a fresh client, the user agent
// `zephlin-desktop` and a 30-second limit for the whole request. Between attempts it waits 1 s,
// then 3 s (4 s at most in all). What may be retried: no answer ("could not reach " + URL + ": " +
// cause), an answer 429 or 500..599 (URL + " answered " + status and reason phrase, e.g.
// "... answered 503 Service Unavailable"), a body that broke off ("the download did not finish: " +
// cause). Any other status is returned at once. After the third failure the last text gets
// " (3 attempts)". A client that cannot be set up gives "could not prepare the download: " + cause.
//
// Redirects are followed (at most 10), but a download that began on https never follows one to
// another scheme: a redirect off https ends it at once with URL + " redirected to an address that
// is not https". The body is held in memory whole and capped at `max_download_bytes`.
//
// Blocking, including the waits: call it from the blocking pool or a thread of its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::http {

// Far above any release file or engine installer the program fetches.
inline constexpr std::uint64_t max_download_bytes = 512ull * 1024 * 1024;

// The body of a 2xx answer, or one failure text (see above).
std::expected<std::string, std::string> download_bytes(std::string_view url);

// `download_bytes` with other waits between attempts (one attempt more than waits), so tests of the
// retry rules need not wait 4 s each. Same behaviour otherwise.
std::expected<std::string, std::string> download_bytes_with_waits_for_testing(
    std::string_view url, const std::vector<std::chrono::milliseconds>& waits);

// "429 Too Many Requests", "503 Service Unavailable"; only the number for a status without a
// standard reason phrase.
std::string status_with_reason(long status);

// Where a redirect's Location leads from `base`: absolute URLs as they stand, "//host/..." with the
// base's scheme, "/path" on the base's origin, anything else beside the base's last path segment.
// None when the base is not an absolute URL.
std::optional<std::string> resolve_redirect(std::string_view base, std::string_view location);

// Whether a download may follow a redirect from `from` to `to`: never from https to anything else.
bool redirect_allowed(std::string_view from, std::string_view to);

}  // namespace zephlin::http
