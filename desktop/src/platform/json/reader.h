#pragma once
// Strict JSON reading and the record-reading toolkit every record reader of the program uses.
//
// `parse_strict` turns text into a value or one refusal line. On top of nlohmann/json it refuses
// what the library would quietly accept: a key repeated in one object (the library keeps the last),
// anything but white space after the value, and nesting deeper than `max_parse_depth`. Numbers stay
// apart as the library keeps them: non-negative integers unsigned, negative integers signed, the
// rest (and integers beyond 64 bits) floating point. Strings must be valid UTF-8.
//
// A record reader is a few declarative lines: a `RecordShape` listing the record's fields in order,
// an enumeration table, a `TaggedShape` or an `UntaggedShape`. Each reads from an already parsed
// value (`read`) or from text (`read_text`: `parse_strict`, then `read`); both accept the same forms
// and give the same refusals, so a record file and a command argument are refused alike. A reader
// gives either the whole record or one refusal line, never a half-filled record.
//
// Object form: entries are walked in key byte order (a parsed value keeps its keys sorted), so
// when two entries are bad the one whose key sorts first is reported. A declared key (exact,
// case-sensitive) fills its field; any other key is skipped or refused, per record. `null` means
// absent for an optional field and is refused for a required one. After the walk the first missing
// required field in declared order is reported.
// Array form: the elements are the declared fields in order; trailing `defaulted` fields may be
// left off; too many elements are refused after the declared ones were read.
// Enumerations: a string naming the variant, or an object with exactly one entry whose key names
// the variant and whose value is null.
// Tagged choice (tag key such as `kind`): an object whose tag names the kind and whose other entries
// are the kind's fields, or an array whose first element is the kind and whose following elements
// are the kind's fields in order.
// Untagged choice: each shape is tried in order on the value; the first that reads wins.
//
// Refusal wording (one line each; callers and the page rely on the kinds and the quoted texts):
//   missing field `provider`
//   unknown field `x`, expected one of `a`, `b`          (a record without fields: "there are no fields")
//   invalid type: string "true", expected a boolean
//   invalid type: null, expected a string
//   invalid length 7, expected struct ChosenModel with 8 elements
//   invalid length 9, expected fewer elements in array
//   unknown variant `Start`, expected one of `status`, `start`, `stop`, `update`
//   invalid value: integer `256`, expected u8
//   invalid type: integer `5`, expected a string or a map with a single key     (enumeration)
//   invalid value: map with 2 entries, expected map with a single key           (enumeration)
//   invalid type: boolean `true`, expected null                                 (enumeration entry)
//   invalid type: integer `5`, expected variant identifier                      (tag of a choice)
//   invalid type: string "x", expected internally tagged enum EventData
//   data did not match any variant of untagged enum Listing
//   duplicate field `x` at line 1 column 12                                     (text only)
//   trailing characters at line 1 column 5 / EOF while parsing a value at line 1 column 0 /
//   <the library's syntax cause, e.g. invalid literal> at line L column C       (text only)
// Found values are named as: null, boolean `true`, integer `-5`, floating point `1.5`,
// string "..." (JSON-escaped, so always one line), sequence, map.
// Expectations: a string, a boolean, u8 / u16 / u32 / u64, f64, a sequence, a map,
// struct <Name>, struct <Name> with <N> elements.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zephlin::json {

// Deeper documents are refused; no record of the program nests anywhere near this.
inline constexpr std::size_t max_parse_depth = 128;

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text);

// ---- refusal texts (for readers written by hand, so they word refusals the same way) ------------

// How a found value is named in a refusal: "null", "boolean `true`", "string \"x\"", ...
std::string describe_found(const nlohmann::json& value);
std::string invalid_type(const nlohmann::json& found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> declared);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> accepted);
// "fewer elements in array", the expectation of an array with too many elements.
inline constexpr std::string_view fewer_elements = "fewer elements in array";

// ---- reading one value by its C++ type ------------------------------------------------------------
//
// Built in: std::string, bool, std::uint8_t to std::uint64_t (width-checked), double (any number),
// nlohmann::json (taken unchanged), std::optional<T> (null = absent), std::vector<T>,
// std::map<std::string, T>. Any other type T is read by a function found by argument-dependent
// lookup, declared next to T:
//     std::expected<T, std::string> read_json_value(const nlohmann::json&, std::type_identity<T>);
// which is how records, enumerations and choices nest inside each other.

template <class T>
std::expected<T, std::string> read_as(const nlohmann::json& value);

template <class T>
std::expected<T, std::string> read_text_as(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return read_as<T>(*parsed);
}

namespace detail {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_text_map : std::false_type {};
template <class T, class C, class A> struct is_text_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class U>
constexpr std::string_view unsigned_name() {
    if constexpr (sizeof(U) == 1) return "u8";
    else if constexpr (sizeof(U) == 2) return "u16";
    else if constexpr (sizeof(U) == 4) return "u32";
    else return "u64";
}

std::expected<std::uint64_t, std::string> read_unsigned(const nlohmann::json& value, std::uint64_t max,
                                                        std::string_view name);

}  // namespace detail

template <class T>
std::expected<T, std::string> read_as(const nlohmann::json& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
        return value.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
        return value.get<bool>();
    } else if constexpr (std::is_unsigned_v<T> && std::is_integral_v<T>) {
        auto number = detail::read_unsigned(value, std::numeric_limits<T>::max(), detail::unsigned_name<T>());
        if (!number) return std::unexpected(std::move(number.error()));
        return static_cast<T>(*number);
    } else if constexpr (std::is_same_v<T, double>) {
        if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
        return value.get<double>();
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return value;
    } else if constexpr (detail::is_optional<T>::value) {
        if (value.is_null()) return T{};
        auto inner = read_as<typename T::value_type>(value);
        if (!inner) return std::unexpected(std::move(inner.error()));
        return T{std::move(*inner)};
    } else if constexpr (detail::is_vector<T>::value) {
        if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
        T items;
        items.reserve(value.size());
        for (const auto& element : value) {
            auto item = read_as<typename T::value_type>(element);
            if (!item) return std::unexpected(std::move(item.error()));
            items.push_back(std::move(*item));
        }
        return items;
    } else if constexpr (detail::is_text_map<T>::value) {
        if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
        T entries;
        for (auto it = value.begin(); it != value.end(); ++it) {
            auto item = read_as<typename T::mapped_type>(it.value());
            if (!item) return std::unexpected(std::move(item.error()));
            entries.emplace(it.key(), std::move(*item));
        }
        return entries;
    } else {
        return read_json_value(value, std::type_identity<T>{});
    }
}

// ---- records ---------------------------------------------------------------------------------------

enum class UnknownKeys { skip, refuse };

enum class Presence {
    required,   // must be there and not null
    optional,   // std::optional member: missing or null is absent; in an array its element must be there
    defaulted,  // missing takes the fallback; may be left off at the end of an array
};

template <class R, class M>
struct FieldSpec {
    std::string_view key;
    M R::*member;
    Presence presence;
    M fallback{};
};

template <class R, class M>
FieldSpec<R, M> required(std::string_view key, M R::*member) {
    static_assert(!detail::is_optional<M>::value, "an optional member is declared with optional()");
    return {key, member, Presence::required, M{}};
}

template <class R, class M>
FieldSpec<R, M> optional(std::string_view key, M R::*member) {
    static_assert(detail::is_optional<M>::value, "optional() needs a std::optional member");
    return {key, member, Presence::optional, M{}};
}

template <class R, class M>
FieldSpec<R, M> defaulted(std::string_view key, M R::*member, M fallback = M{}) {
    return {key, member, Presence::defaulted, std::move(fallback)};
}

template <class R, class... Fields>
class RecordShape {
public:
    RecordShape(std::string_view type_name, UnknownKeys unknown, Fields... fields)
        : type_name_(type_name), unknown_(unknown), fields_(std::move(fields)...) {
        keys_ = std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(Fields)>{f.key...}; },
                           fields_);
    }

    std::expected<R, std::string> read(const nlohmann::json& value) const {
        if (value.is_object()) return read_object(value);
        if (value.is_array()) return read_array(value);
        return std::unexpected(invalid_type(value, expectation()));
    }

    std::expected<R, std::string> read_text(std::string_view text) const {
        auto parsed = parse_strict(text);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        return read(*parsed);
    }

    // "struct Name" and "struct Name with N elements".
    std::string expectation() const { return "struct " + std::string(type_name_); }
    std::string array_expectation() const {
        return expectation() + " with " + std::to_string(sizeof...(Fields)) + " elements";
    }

private:
    static constexpr std::size_t field_count = sizeof...(Fields);

    template <class Fn>
    bool each_field(Fn&& fn) const {  // stops when fn answers false
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return (fn(I, std::get<I>(fields_)) && ...);
        }(std::index_sequence_for<Fields...>{});
    }

    std::expected<R, std::string> read_object(const nlohmann::json& object) const {
        R out{};
        std::array<bool, field_count> seen{};
        std::optional<std::string> refusal;
        for (auto it = object.begin(); it != object.end(); ++it) {
            const std::string& key = it.key();
            bool matched = false;
            each_field([&](std::size_t index, const auto& field) {
                if (field.key != key) return true;
                matched = true;
                seen[index] = true;
                refusal = fill(out, field, it.value());
                return false;
            });
            if (refusal) return std::unexpected(std::move(*refusal));
            if (!matched && unknown_ == UnknownKeys::refuse) {
                return std::unexpected(unknown_field(key, keys_));
            }
        }
        each_field([&](std::size_t index, const auto& field) {
            if (seen[index]) return true;
            if (field.presence == Presence::required) {
                refusal = missing_field(field.key);
                return false;
            }
            out.*field.member = field.fallback;
            return true;
        });
        if (refusal) return std::unexpected(std::move(*refusal));
        return out;
    }

    std::expected<R, std::string> read_array(const nlohmann::json& array) const {
        R out{};
        std::optional<std::string> refusal;
        each_field([&](std::size_t index, const auto& field) {
            if (index < array.size()) {
                refusal = fill(out, field, array[index]);
                return !refusal;
            }
            if (field.presence == Presence::defaulted) {
                out.*field.member = field.fallback;
                return true;
            }
            refusal = invalid_length(array.size(), array_expectation());
            return false;
        });
        if (refusal) return std::unexpected(std::move(*refusal));
        if (array.size() > field_count) {
            return std::unexpected(invalid_length(array.size(), fewer_elements));
        }
        return out;
    }

    template <class M>
    static std::optional<std::string> fill(R& out, const FieldSpec<R, M>& field, const nlohmann::json& value) {
        auto read = read_as<M>(value);
        if (!read) return std::move(read.error());
        out.*field.member = std::move(*read);
        return std::nullopt;
    }

    std::string_view type_name_;
    UnknownKeys unknown_;
    std::tuple<Fields...> fields_;
    std::array<std::string_view, sizeof...(Fields)> keys_{};
};

// record_shape<ChosenModel>("ChosenModel", UnknownKeys::skip, required("provider", &ChosenModel::provider), ...)
template <class R, class... Fields>
RecordShape<R, Fields...> record_shape(std::string_view type_name, UnknownKeys unknown, Fields... fields) {
    return RecordShape<R, Fields...>(type_name, unknown, std::move(fields)...);
}

// ---- enumerations ----------------------------------------------------------------------------------

template <class E>
struct EnumName {
    std::string_view name;
    E value;
};

namespace detail {
// Reads the variant name of an enumeration value (string, or single-entry object with null).
std::expected<std::string_view, std::string> read_variant_name(const nlohmann::json& value);
}  // namespace detail

template <class E>
std::expected<E, std::string> read_enum(const nlohmann::json& value, std::span<const EnumName<E>> names) {
    auto name = detail::read_variant_name(value);
    if (!name) return std::unexpected(std::move(name.error()));
    for (const auto& entry : names) {
        if (entry.name == *name) return entry.value;
    }
    std::vector<std::string_view> accepted;
    for (const auto& entry : names) accepted.push_back(entry.name);
    return std::unexpected(unknown_variant(*name, accepted));
}

// The name of a value; empty for a value missing from the table (a programming error).
template <class E>
std::string_view enum_name(E value, std::span<const EnumName<E>> names) {
    for (const auto& entry : names) {
        if (entry.value == value) return entry.name;
    }
    return {};
}

// ---- internally tagged choice ----------------------------------------------------------------------

template <class V>
struct TaggedKind {
    std::string_view name;
    // Reads the kind's fields: an object without the tag, or an array without the leading tag.
    std::function<std::expected<V, std::string>(const nlohmann::json&)> read_fields;
};

// A kind whose fields are the record R; the choice V is built from the R read.
template <class V, class R, class... Fields>
TaggedKind<V> tagged_kind(std::string_view name, RecordShape<R, Fields...> shape) {
    return {name, [shape = std::move(shape)](const nlohmann::json& fields) -> std::expected<V, std::string> {
                auto record = shape.read(fields);
                if (!record) return std::unexpected(std::move(record.error()));
                return V{std::move(*record)};
            }};
}

namespace detail {
std::expected<std::string_view, std::string> read_tag(const nlohmann::json& value);
}  // namespace detail

template <class V>
class TaggedShape {
public:
    TaggedShape(std::string_view type_name, std::string_view tag_key, std::vector<TaggedKind<V>> kinds)
        : type_name_(type_name), tag_key_(tag_key), kinds_(std::move(kinds)) {}

    std::expected<V, std::string> read(const nlohmann::json& value) const {
        if (value.is_object()) {
            auto tag = value.find(std::string(tag_key_));
            if (tag == value.end()) return std::unexpected(missing_field(tag_key_));
            auto kind = find_kind(*tag);
            if (!kind) return std::unexpected(std::move(kind.error()));
            nlohmann::json fields = value;
            fields.erase(std::string(tag_key_));
            return (*kind)->read_fields(fields);
        }
        if (value.is_array()) {
            if (value.empty()) return std::unexpected(invalid_length(0, expectation()));
            auto kind = find_kind(value[0]);
            if (!kind) return std::unexpected(std::move(kind.error()));
            nlohmann::json fields = nlohmann::json::array();
            for (std::size_t i = 1; i < value.size(); ++i) fields.push_back(value[i]);
            return (*kind)->read_fields(fields);
        }
        return std::unexpected(invalid_type(value, expectation()));
    }

    std::expected<V, std::string> read_text(std::string_view text) const {
        auto parsed = parse_strict(text);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        return read(*parsed);
    }

    std::string expectation() const { return "internally tagged enum " + std::string(type_name_); }

private:
    std::expected<const TaggedKind<V>*, std::string> find_kind(const nlohmann::json& tag) const {
        auto name = detail::read_tag(tag);
        if (!name) return std::unexpected(std::move(name.error()));
        std::vector<std::string_view> accepted;
        for (const auto& kind : kinds_) {
            if (kind.name == *name) return &kind;
            accepted.push_back(kind.name);
        }
        return std::unexpected(unknown_variant(*name, accepted));
    }

    std::string_view type_name_;
    std::string_view tag_key_;
    std::vector<TaggedKind<V>> kinds_;
};

// ---- untagged choice -------------------------------------------------------------------------------

template <class T>
class UntaggedShape {
public:
    using Alternative = std::function<std::expected<T, std::string>(const nlohmann::json&)>;

    UntaggedShape(std::string_view type_name, std::vector<Alternative> alternatives)
        : type_name_(type_name), alternatives_(std::move(alternatives)) {}

    std::expected<T, std::string> read(const nlohmann::json& value) const {
        for (const auto& alternative : alternatives_) {
            if (auto read = alternative(value)) return read;
        }
        return std::unexpected("data did not match any variant of untagged enum " + std::string(type_name_));
    }

    std::expected<T, std::string> read_text(std::string_view text) const {
        auto parsed = parse_strict(text);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        return read(*parsed);
    }

private:
    std::string_view type_name_;
    std::vector<Alternative> alternatives_;
};

// An alternative that reads U by its type and makes the choice T of it.
template <class T, class U>
typename UntaggedShape<T>::Alternative alternative() {
    return [](const nlohmann::json& value) -> std::expected<T, std::string> {
        auto read = read_as<U>(value);
        if (!read) return std::unexpected(std::move(read.error()));
        return T{std::move(*read)};
    };
}

}  // namespace zephlin::json
