#pragma once
// Streaming JSON writer for the program's records.
//
// Output is compact (no white space at all), keys come out in the order the caller writes them,
// and texts are escaped exactly one way: `"` and `\` by a backslash; U+0008, U+0009, U+000A,
// U+000C, U+000D as \b \t \n \f \r; every other control character below U+0020 as \u00XX with
// lower-case hex digits. The slash, U+007F and non-ASCII text are written unchanged (as UTF-8).
// Integers are unsigned decimal digits. No intermediate tree is built: one pass into one string.
//
// Records expose `void write_json(JsonWriter&, const Record&)`; `to_json_text(record)` returns the
// whole text. Optional fields have two forms, chosen per field by the record's writer:
// `field_or_null` (key always present, `null` for no value) and `field_if` (key left out).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::json {

// Appends `text` to `out` as a JSON string literal (quotes included).
void append_string(std::string& out, std::string_view text);

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    // --- values (inside an array, or after key()) ---
    void null();
    void boolean(bool value);
    void uint(std::uint64_t value);
    void string(std::string_view value);
    // Already written JSON (one value), copied as it stands.
    void raw(std::string_view json_value);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();

    // Starts a field of the current object: comma when needed, the key, the colon.
    void key(std::string_view name);

    // --- field helpers: key then value ---
    void field(std::string_view name, std::string_view value) { key(name); string(value); }
    void field(std::string_view name, const char* value) { key(name); string(value); }
    void field(std::string_view name, const std::string& value) { key(name); string(value); }
    void field(std::string_view name, bool value) { key(name); boolean(value); }
    template <class U>
        requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
    void field(std::string_view name, U value) { key(name); uint(value); }

    // Optional value whose key is always written, `null` when absent.
    template <class T>
    void field_or_null(std::string_view name, const std::optional<T>& value) {
        key(name);
        if (value) {
            write_value(*value);
        } else {
            null();
        }
    }
    // Optional value whose key is left out when absent.
    template <class T>
    void field_if(std::string_view name, const std::optional<T>& value) {
        if (value) {
            key(name);
            write_value(*value);
        }
    }

    void string_list(std::string_view name, std::span<const std::string> items);
    // A map of text to text: an object with keys in ascending byte order.
    void string_map(std::string_view name, const std::map<std::string, std::string>& values);

    // Nested record, list of records: anything with a write_json overload found by ADL.
    template <class T>
    void write_value(const T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            boolean(value);
        } else if constexpr (std::is_unsigned_v<T>) {
            uint(value);
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            string(std::string_view(value));
        } else {
            write_json(*this, value);
        }
    }
    template <class T>
    void write_value(const std::vector<T>& items) {
        begin_array();
        for (const auto& item : items) write_value(item);
        end_array();
    }

    std::string& out() { return out_; }

private:
    // Writes the comma that separates this value from the previous one of the same array.
    void before_value();

    std::string& out_;
    // One entry per open object or array: whether something was written in it yet.
    std::vector<bool> has_items_;
    bool after_key_ = false;
};

template <class T>
std::string to_json_text(const T& value) {
    std::string out;
    JsonWriter writer(out);
    writer.write_value(value);
    return out;
}

// `null` for an absent optional record, its object otherwise.
template <class T>
std::string to_json_text(const std::optional<T>& value) {
    if (!value) return "null";
    return to_json_text(*value);
}

}  // namespace zephlin::json
