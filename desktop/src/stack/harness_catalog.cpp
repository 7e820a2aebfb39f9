/*
 * Turns the catalog's JSON text into rows, and its enum values into names and back. Parsing starts
 * at the top-level record, whose reader calls the `read_json_value` overloads for each row and,
 * inside a row, for its credential and maintainer. A refusal travels up as a string; only the
 * loader of the built-in text turns it into an abort. The two name tables serve both directions,
 * so reading and naming cannot drift apart.
 */
#include "stack/harness_catalog.h"

#include "platform/json/reader.h"
#include "shared_data/harnesses_json.h"
#include "stack/project.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace zephlin::stack {
namespace {

using json::EnumName;

// A new enumerator needs a row here and a new array size; until then no text can be read as it.
// The order is also that of the names listed in a refusal.
constexpr std::array<EnumName<CatalogCredential>, 4> credential_table{{
    {"any-provider", CatalogCredential::any_provider},
    {"anthropic", CatalogCredential::anthropic},
    {"google", CatalogCredential::google},
    {"their-endpoint", CatalogCredential::their_endpoint},
}};

constexpr std::array<EnumName<HarnessMaintainer>, 3> maintainer_table{{
    {"first-party", HarnessMaintainer::first_party},
    {"partnership", HarnessMaintainer::partnership},
    {"community", HarnessMaintainer::community},
}};

struct CatalogFile {
    std::vector<CatalogRow> harnesses;
};

}  // namespace

// Found by the record toolkit for the rows of `CatalogFile`.
static std::expected<CatalogRow, std::string> read_json_value(const nlohmann::json& value,
                                                              std::type_identity<CatalogRow>) {
    using json::optional;
    using json::required;
    // Built once, on the first row read, and shared by later calls. A field listed as `required`
    // makes the row fail when its key is missing, which refuses the whole catalog.
    static const auto shape = json::record_shape<CatalogRow>(
        "CatalogRow", json::UnknownKeys::skip, required("id", &CatalogRow::id), required("name", &CatalogRow::name),
        required("summary", &CatalogRow::summary), optional("image", &CatalogRow::image),
        optional("port", &CatalogRow::port), optional("healthPath", &CatalogRow::health_path),
        required("runPath", &CatalogRow::run_path), required("credential", &CatalogRow::credential),
        required("maintainer", &CatalogRow::maintainer), optional("mark", &CatalogRow::mark));
    return shape.read(value);
}

std::expected<CatalogCredential, std::string> credential_kind_from_name(std::string_view name) {
    for (const auto& entry : credential_table) {
        if (entry.name == name) return entry.value;
    }
    // Reached only when no name matched exactly: "google" returns above, while "Google" ends here
    // and is refused with the four names.
    std::vector<std::string_view> accepted;
    for (const auto& entry : credential_table) accepted.push_back(entry.name);
    return std::unexpected(json::unknown_variant(name, accepted));
}

std::string_view credential_name(CatalogCredential credential) {
    return json::enum_name(credential, std::span<const EnumName<CatalogCredential>>(credential_table));
}

std::string_view maintainer_name(HarnessMaintainer maintainer) {
    return json::enum_name(maintainer, std::span<const EnumName<HarnessMaintainer>>(maintainer_table));
}

std::expected<CatalogCredential, std::string> read_json_value(const nlohmann::json& value,
                                                              std::type_identity<CatalogCredential>) {
    return json::read_enum(value, std::span<const EnumName<CatalogCredential>>(credential_table));
}

std::expected<HarnessMaintainer, std::string> read_json_value(const nlohmann::json& value,
                                                              std::type_identity<HarnessMaintainer>) {
    return json::read_enum(value, std::span<const EnumName<HarnessMaintainer>>(maintainer_table));
}

std::expected<std::vector<CatalogRow>, std::string> parse_harness_catalog(std::string_view text) {
    static const auto shape = json::record_shape<CatalogFile>("CatalogFile", json::UnknownKeys::skip,
                                                              json::required("harnesses", &CatalogFile::harnesses));
    auto file = shape.read_text(text);
    if (!file) return std::unexpected(std::move(file.error()));
    // A member of a local is not moved implicitly, so without the move all rows would be copied.
    return std::move(file->harnesses);
}

std::string_view built_in_harness_catalog_text() { return shared_data::harnesses_json(); }

std::vector<CatalogRow> load_harness_catalog_for_testing(std::string_view text) {
    auto rows = parse_harness_catalog(text);
    // The message is printed with an explicit length because a string view need not end in a null
    // character.
    if (!rows) {
        // Only a broken build gets here: there is no catalog to fall back on.
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(catalog_must_parse_text.size()),
                     catalog_must_parse_text.data(), rows.error().c_str());
        std::abort();
    }
    return std::move(*rows);
}

std::vector<CatalogRow> load_harness_catalog() { return load_harness_catalog_for_testing(built_in_harness_catalog_text()); }

std::set<std::string> sorted_unique_names(std::string_view output) {
    const auto lines = collect_lines(output);
    // The set does the sorting and drops repeats: lines b, a, b give a, b. It owns its strings, so
    // the result outlives `output`.
    return std::set<std::string>(lines.begin(), lines.end());
}

}  // namespace zephlin::stack
