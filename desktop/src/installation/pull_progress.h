#pragma once
// The lines a compose pull writes with JSON progress on, and what the program makes of them.
//
// - `Progress`: one JSON object per line about one layer (or the image itself):
//   {"id": text, "parent_id": text|null, "text": text, "current": u64|null, "total": u64|null};
//   `id` and `text` are required, other keys are ignored. A line is a record only when it is
//   exactly one JSON object with at most white space around it, no key twice, and counts that are
//   whole numbers from 0 to 2^64 - 1 (-1, 1.5 or "5" make the whole line no record).
// - `Line`: the same kind of line read for failure messages: `id` (text|null), `status`, `text`,
//   `details` (texts), `error` (boolean), `message` (text|null), each optional; a key of the wrong
//   type (null where a text is expected) makes the line no record.
// - `LayerTracker`: the bookkeeping of one pull process, turning its `Progress` lines into the
//   image's `ImageProgress` (`image_totals`): bytes downloaded so far, and the image's size once
//   every layer that has to be downloaded has a known size or a finished download.
//
// Everything here is pure: no input or output, no lock; safe from any thread on its own values.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace zephlin::installation {

struct Progress {
    std::string id;
    std::optional<std::string> parent_id;
    std::string text;
    std::optional<std::uint64_t> current;
    std::optional<std::uint64_t> total;
    bool operator==(const Progress&) const = default;
};

struct Line {
    std::optional<std::string> id;
    std::string status;
    std::string text;
    std::string details;
    bool error = false;
    std::optional<std::string> message;
    bool operator==(const Line&) const = default;
};

// The image's size in bytes (absent until it can be told) and the bytes downloaded so far.
struct ImageProgress {
    std::optional<std::uint64_t> size;
    std::uint64_t bytes = 0;
    // The pull goes without the stall limit: nothing it has shown yet tells a slow download from a
    // stalled one, so only the engine's answer ends it.
    bool awaiting_engine = false;
    bool operator==(const ImageProgress&) const = default;
};

// Whether a progress line carries a byte count (`current` or `total`): an engine that sends them
// reports its copying, so its silence is a stall.
bool reports_bytes(const Progress& record);

struct LayerTracker {
    std::map<std::string, std::uint64_t> downloaded;  // largest `current` of a "Downloading" line
    std::map<std::string, std::uint64_t> sizes;       // last non-zero `total` of a "Downloading" line
    std::set<std::string> needed;                     // layers that have to be downloaded
    std::set<std::string> complete;                   // layers whose download has finished
};

// None when the line is not a record of that shape.
std::optional<Progress> parse_progress_line(std::string_view line);
std::optional<Line> parse_line_record(std::string_view line);

// Ignores lines without `id` or without `parent_id` (those about the image as a whole).
// "Already exists" takes the layer out of `needed`; "Downloading" records `current` (never going
// down) and a non-zero `total`; "Verifying Checksum", "Download complete", "Extracting" and
// "Pull complete" mark it complete; every status but "Already exists" puts it in `needed`.
void apply_progress_line(LayerTracker& tracker, const Progress& record);

// `bytes`: the sum of `downloaded` (held at 2^64 - 1 rather than wrapping). `size`: absent while
// `needed` is empty or some needed layer has neither a size nor a finished download (a finished
// one without a size counts its downloaded bytes, or 0); also absent when the sum overflows.
ImageProgress image_totals(const LayerTracker& tracker);

// The bytes a finished pull downloaded, for telemetry: every `Progress` line of standard output,
// then of standard error, through a fresh tracker; absent when no layer reported `current` or the
// sum does not fit in 64 bits.
std::optional<std::uint64_t> pulled_bytes(std::string_view out, std::string_view err);

// What one output line adds to the text of a failed pull: nothing for a blank line or an ordinary
// progress line; the trimmed line itself when it is not a `Line` (plain text, JSON of another
// shape) or has no `id`; `message` for an error line that carries one; "id: reason" for a line
// whose `status` or `text` is "Error", the reason being the first of `details`, `status`, `text`
// that is neither empty nor "Error" (else `text`).
std::optional<std::string> pull_line_message(std::string_view line);

}  // namespace zephlin::installation
