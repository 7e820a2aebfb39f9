/*
 * Reads the JSON lines of a compose pull and derives byte counts and failure texts from them. For
 * counts, parse_progress_line makes a record, apply_progress_line folds it into a LayerTracker,
 * and image_totals reads the tracker at any point; pulled_bytes does the folding in one go over
 * finished output. pull_line_message goes a separate way, through the more lenient Line shape, and
 * judges each line without a tracker.
 */
#include "installation/pull_progress.h"

#include "platform/json/reader.h"
#include "platform/text/utf8.h"

#include <limits>

namespace zephlin::installation {
namespace {

const auto& progress_shape() {
    static const auto shape = json::record_shape<Progress>(
        "Progress", json::UnknownKeys::skip, json::required("id", &Progress::id),
        json::optional("parent_id", &Progress::parent_id), json::required("text", &Progress::text),
        json::optional("current", &Progress::current), json::optional("total", &Progress::total));
    return shape;
}

const auto& line_shape() {
    // Optional keys keep absence visible, which pull_line_message relies on for id and message;
    // defaulted ones fall back to the field's initial value.
    static const auto shape = json::record_shape<Line>(
        "Line", json::UnknownKeys::skip, json::optional("id", &Line::id), json::defaulted("status", &Line::status),
        json::defaulted("text", &Line::text), json::defaulted("details", &Line::details),
        json::defaulted("error", &Line::error), json::optional("message", &Line::message));
    return shape;
}

// Progress lines are objects; the record toolkit's array form is no line the tool writes.
template <class Shape>
auto read_object_line(const Shape& shape, std::string_view line) -> decltype(shape.read_text(line)) {
    auto parsed = json::parse_strict(line);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!parsed->is_object()) return std::unexpected(std::string("not an object"));
    return shape.read(*parsed);
}

// Compares against the room left before adding, so the sum never wraps; on false it is unchanged.
bool add_checked(std::uint64_t& sum, std::uint64_t value) {
    if (value > std::numeric_limits<std::uint64_t>::max() - sum) return false;
    sum += value;
    return true;
}

template <class Fn>
void for_each_line(std::string_view bytes, Fn&& fn) {
    // The piece after the last line feed is a line too (possibly empty).
    for (;;) {
        const auto end = bytes.find('\n');
        fn(bytes.substr(0, end));
        // Has to come before the prefix is removed: npos + 1 wraps to 0, which would remove
        // nothing and loop forever.
        if (end == std::string_view::npos) return;
        bytes.remove_prefix(end + 1);
    }
}

bool is_reason(const std::string& text) { return !text.empty() && text != "Error"; }

}  // namespace

std::optional<Progress> parse_progress_line(std::string_view line) {
    auto record = read_object_line(progress_shape(), line);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::optional<Line> parse_line_record(std::string_view line) {
    auto record = read_object_line(line_shape(), line);
    if (!record) return std::nullopt;
    return std::move(*record);
}

void apply_progress_line(LayerTracker& tracker, const Progress& record) {
    if (record.id.empty() || !record.parent_id || record.parent_id->empty()) return;
    const std::string& layer = record.id;
    const std::string& text = record.text;
    if (text == "Already exists") {
        // Only needed is changed. Bytes already recorded for the layer still count in the totals,
        // and a later line with another status puts it back.
        tracker.needed.erase(layer);
        return;
    }
    if (text == "Downloading") {
        if (record.current) {
            // Keeps the maximum: a layer reported at 400 and then at 300 stays at 400, so the
            // image's byte count does not run backwards.
            auto [it, inserted] = tracker.downloaded.try_emplace(layer, *record.current);
            if (!inserted && *record.current > it->second) it->second = *record.current;
        }
        if (record.total && *record.total != 0) tracker.sizes[layer] = *record.total;
    } else if (text == "Verifying Checksum" || text == "Download complete" || text == "Extracting" ||
               text == "Pull complete") {
        tracker.complete.insert(layer);
    }
    // Finished layers stay in needed as well, so the image's size keeps covering them after their
    // download ends.
    tracker.needed.insert(layer);
}

bool reports_bytes(const Progress& record) { return record.current.has_value() || record.total.has_value(); }

ImageProgress image_totals(const LayerTracker& tracker) {
    ImageProgress out;
    for (const auto& [layer, bytes] : tracker.downloaded) {
        if (!add_checked(out.bytes, bytes)) {
            out.bytes = std::numeric_limits<std::uint64_t>::max();
            break;
        }
    }
    if (tracker.needed.empty()) return out;
    std::uint64_t size = 0;
    // A known size wins over the downloaded count. With layer a sized 1000 and layer b complete at
    // 300 bytes without a size, the image's size is 1300; a third layer with neither leaves it
    // absent.
    for (const auto& layer : tracker.needed) {
        std::uint64_t part = 0;
        if (auto known = tracker.sizes.find(layer); known != tracker.sizes.end()) {
            part = known->second;
        } else if (tracker.complete.contains(layer)) {
            auto got = tracker.downloaded.find(layer);
            part = got == tracker.downloaded.end() ? 0 : got->second;
        } else {
            return out;
        }
        // The bytes in out are already final, so giving up here loses only the size.
        if (!add_checked(size, part)) return out;
    }
    out.size = size;
    return out;
}

std::optional<std::uint64_t> pulled_bytes(std::string_view out, std::string_view err) {
    LayerTracker tracker;
    const auto apply = [&](std::string_view line) {
        // Lines that are no record, such as plain text or the empty piece after a final line feed,
        // are skipped.
        if (auto record = parse_progress_line(line)) apply_progress_line(tracker, *record);
    };
    for_each_line(out, apply);
    for_each_line(err, apply);
    if (tracker.downloaded.empty()) return std::nullopt;
    std::uint64_t sum = 0;
    for (const auto& [layer, bytes] : tracker.downloaded)
        if (!add_checked(sum, bytes)) return std::nullopt;
    // Unlike image_totals, which holds its sum at the maximum, an overflow here gives no figure at
    // all.
    return sum;
}

std::optional<std::string> pull_line_message(std::string_view line) {
    const auto trimmed = text::trim_white_space(line);
    if (trimmed.empty()) return std::nullopt;
    auto record = parse_line_record(trimmed);
    if (!record) return std::string(trimmed);
    // Comes before the id check, so an error line without an id still yields its bare message
    // instead of the whole JSON text.
    if (record->error && record->message) return *record->message;
    if (!record->id) return std::string(trimmed);
    if (record->status == "Error" || record->text == "Error") {
        // With empty details, status "Error" and text "denied", the reason is "denied"; if text is
        // "Error" as well, the result ends in that word.
        const std::string& reason = is_reason(record->details) ? record->details
                                    : is_reason(record->status) ? record->status
                                                                : record->text;
        return *record->id + ": " + reason;
    }
    return std::nullopt;
}

}  // namespace zephlin::installation
