#include "platform/json/reader.h"

#include <fmt/format.h>

#include <iterator>

#include "platform/json/writer.h"

namespace zephlin::json {

namespace {

// Where the lexer stands, for refusals raised inside the value builder: the library's callbacks
// carry no position, so the input iterator records how far it has read.
struct TrackingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at = nullptr;
    const char* begin = nullptr;
    std::size_t* consumed = nullptr;

    reference operator*() const { return *at; }
    TrackingIterator& operator++() {
        ++at;
        *consumed = static_cast<std::size_t>(at - begin);
        return *this;
    }
    TrackingIterator operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackingIterator& other) const { return at == other.at; }
};

// " at line L column C": the line and the column (in bytes, from 1) of the last byte read; 0 when
// nothing was read. The library counts the end of input as one more character read: not a byte.
std::string position_suffix(std::string_view text, std::size_t consumed) {
    consumed = std::min(consumed, text.size());
    if (consumed == 0) return " at line 1 column 0";
    const std::size_t last = consumed - 1;
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < last; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format(" at line {} column {}", line, last - line_start + 1);
}

// Builds the value like the library's own builder, but stops at a repeated key or too deep a
// nesting, which the library itself would accept.
class StrictBuilder {
public:
    StrictBuilder(std::string_view text, const std::size_t& consumed) : text_(text), consumed_(consumed) {}

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(nlohmann::json::number_integer_t value) { return add(value); }
    bool number_unsigned(nlohmann::json::number_unsigned_t value) { return add(value); }
    bool number_float(nlohmann::json::number_float_t value, const std::string&) { return add(value); }
    bool string(std::string& value) { return add(std::move(value)); }
    bool binary(nlohmann::json::binary_t& value) { return add(nlohmann::json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(nlohmann::json::object()); }
    bool start_array(std::size_t) { return open(nlohmann::json::array()); }
    bool end_object() { open_.pop_back(); return true; }
    bool end_array() { open_.pop_back(); return true; }

    bool key(std::string& name) {
        if (open_.back()->contains(name)) {
            std::string quoted = "duplicate field `" + name + "`";
            refusal_ = one_line(quoted) + position_suffix(text_, consumed_);
            return false;
        }
        pending_key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& error) {
        refusal_ = describe_syntax_error(error) + position_suffix(text_, position);
        return false;
    }

    nlohmann::json& root() { return root_; }
    const std::string& refusal() const { return refusal_; }

private:
    // Keys are copied into refusals as they stand; keep the refusal on one line whatever they hold.
    static std::string one_line(std::string text) {
        for (auto& c : text) {
            if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        }
        return text;
    }

    static std::string describe_syntax_error(const nlohmann::json::exception& error) {
        const std::string_view what = error.what();
        if (error.id == 406 || what.find("number overflow") != std::string_view::npos) {
            return "number out of range";
        }
        if (what.find("unexpected end of input") != std::string_view::npos) return "EOF while parsing a value";
        if (what.find("expected end of input") != std::string_view::npos) return "trailing characters";
        // "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while
        // parsing value - invalid literal; last read: 'nul'": keep the cause, drop the echo of the
        // input (it may hold anything) and the library's own position.
        std::string_view cause = what;
        if (auto dash = cause.find(" - "); dash != std::string_view::npos) cause.remove_prefix(dash + 3);
        if (auto echo = cause.find("; last read"); echo != std::string_view::npos) cause = cause.substr(0, echo);
        if (cause.empty()) return "invalid JSON";
        return one_line(std::string(cause));
    }

    bool open(nlohmann::json container) {
        if (open_.size() >= max_parse_depth) {
            refusal_ = "recursion limit exceeded" + position_suffix(text_, consumed_);
            return false;
        }
        nlohmann::json* placed = place(std::move(container));
        open_.push_back(placed);
        return true;
    }

    bool add(nlohmann::json value) {
        place(std::move(value));
        return true;
    }

    // Puts a value where the document is at: the root, the end of the open array, or under the key
    // just read. Pointers into open containers stay valid: a container only grows while it is the
    // innermost open one.
    nlohmann::json* place(nlohmann::json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        nlohmann::json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        auto& slot = parent[pending_key_];
        slot = std::move(value);
        return &slot;
    }

    std::string_view text_;
    const std::size_t& consumed_;
    nlohmann::json root_;
    std::vector<nlohmann::json*> open_;
    std::string pending_key_;
    std::string refusal_;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
    std::size_t consumed = 0;
    StrictBuilder builder(text, consumed);
    const TrackingIterator first{text.data(), text.data(), &consumed};
    const TrackingIterator last{text.data() + text.size(), text.data(), &consumed};
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& error) {
        return std::unexpected(std::string("invalid JSON: ") + error.what());
    }
    if (!ok) {
        if (builder.refusal().empty()) return std::unexpected("invalid JSON" + position_suffix(text, consumed));
        return std::unexpected(builder.refusal());
    }
    return std::move(builder.root());
}

std::string describe_found(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: {
        std::string digits = fmt::format("{}", value.get<double>());
        if (digits.find_first_not_of("-0123456789") == std::string::npos) digits += ".0";
        return "floating point `" + digits + "`";
    }
    case nlohmann::json::value_t::string: {
        std::string out = "string ";
        append_string(out, value.get_ref<const std::string&>());
        return out;
    }
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "bytes";
    case nlohmann::json::value_t::discarded: break;
    }
    return "value";
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_found(found), expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

namespace {
std::string quoted_list(std::span<const std::string_view> names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        out += fmt::format("`{}`", name);
    }
    return out;
}

// A name found in the input, as a refusal shows it: control characters would break the one line.
std::string shown_name(std::string_view name) {
    std::string out(name);
    for (auto& c : out) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return out;
}
}  // namespace

std::string unknown_field(std::string_view key, std::span<const std::string_view> declared) {
    if (declared.empty()) return fmt::format("unknown field `{}`, there are no fields", shown_name(key));
    return fmt::format("unknown field `{}`, expected one of {}", shown_name(key), quoted_list(declared));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> accepted) {
    if (accepted.empty()) return fmt::format("unknown variant `{}`, there are no variants", shown_name(name));
    return fmt::format("unknown variant `{}`, expected one of {}", shown_name(name), quoted_list(accepted));
}

namespace detail {

std::expected<std::uint64_t, std::string> read_unsigned(const nlohmann::json& value, std::uint64_t max,
                                                        std::string_view name) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > max) return std::unexpected(invalid_value(describe_found(value), name));
        return number;
    }
    if (value.is_number_integer()) {
        // Values built in code may hold a non-negative signed number; a parsed one never does.
        const auto number = value.get<std::int64_t>();
        if (number < 0 || static_cast<std::uint64_t>(number) > max) {
            return std::unexpected(invalid_value(describe_found(value), name));
        }
        return static_cast<std::uint64_t>(number);
    }
    return std::unexpected(invalid_type(value, name));
}

std::expected<std::string_view, std::string> read_variant_name(const nlohmann::json& value) {
    if (value.is_string()) return std::string_view(value.get_ref<const std::string&>());
    if (value.is_object()) {
        if (value.size() != 1) {
            return std::unexpected(
                invalid_value(fmt::format("map with {} entries", value.size()), "map with a single key"));
        }
        const auto entry = value.begin();
        if (!entry.value().is_null()) return std::unexpected(invalid_type(entry.value(), "null"));
        return std::string_view(entry.key());
    }
    return std::unexpected(invalid_type(value, "a string or a map with a single key"));
}

std::expected<std::string_view, std::string> read_tag(const nlohmann::json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "variant identifier"));
    return std::string_view(value.get_ref<const std::string&>());
}

}  // namespace detail

}  // namespace zephlin::json
