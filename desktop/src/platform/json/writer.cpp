/*
 * Builds compact JSON by appending to one output string and places the commas itself. has_items_
 * is a stack with one flag per open object or array, telling whether it already holds an item; key
 * and before_value consult it to decide on a comma. Begin and end calls must balance, since the
 * end calls pop that stack, and inside an object each value must follow a key.
 */
#include "platform/json/writer.h"

namespace zephlin::json {

void append_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        // Plain char may be signed. Without this conversion, UTF-8 bytes from 0x80 up could be
        // negative and pass the test for control characters below.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0xf]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

void JsonWriter::before_value() {
    // key has already written the comma and marked the item, so its value must do neither.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_items_.empty()) {
        if (has_items_.back()) out_.push_back(',');
        has_items_.back() = true;
    }
}

void JsonWriter::null() { before_value(); out_ += "null"; }
void JsonWriter::boolean(bool value) { before_value(); out_ += value ? "true" : "false"; }

void JsonWriter::uint(std::uint64_t value) {
    before_value();
    // The largest value, 18446744073709551615, has exactly 20 digits. They are produced lowest
    // first and copied out in reverse; the do-while gives zero its one digit.
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) out_.push_back(digits[--n]);
}

void JsonWriter::string(std::string_view value) { before_value(); append_string(out_, value); }
void JsonWriter::raw(std::string_view json_value) { before_value(); out_ += json_value; }

void JsonWriter::begin_object() { before_value(); out_.push_back('{'); has_items_.push_back(false); }
void JsonWriter::end_object() { has_items_.pop_back(); out_.push_back('}'); }
void JsonWriter::begin_array() { before_value(); out_.push_back('['); has_items_.push_back(false); }
void JsonWriter::end_array() { has_items_.pop_back(); out_.push_back(']'); }

void JsonWriter::key(std::string_view name) {
    if (!has_items_.empty()) {
        if (has_items_.back()) out_.push_back(',');
        has_items_.back() = true;
    }
    append_string(out_, name);
    out_.push_back(':');
    after_key_ = true;
}

void JsonWriter::string_list(std::string_view name, std::span<const std::string> items) {
    key(name);
    begin_array();
    for (const auto& item : items) string(item);
    end_array();
}

void JsonWriter::string_map(std::string_view name, const std::map<std::string, std::string>& values) {
    // std::map<std::string> orders by std::string::compare, which is byte order (char_traits<char>
    // compares as unsigned char).
    key(name);
    begin_object();
    for (const auto& [k, v] : values) {
        key(k);
        string(v);
    }
    end_object();
}

}  // namespace zephlin::json
