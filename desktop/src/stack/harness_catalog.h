#pragma once
// The built-in catalog of agent harnesses and what a resolved harness is.
//
// The catalog is `shared/harnesses.json`, compiled into the program at build time (the setup
// interface and the product's web app read the same file); it is parsed anew on every call and
// never read from disk. Its top level is {"harnesses": [rows]} (or a one-element array); each row is
// an object (or a ten-element array in field order) with the fields of `CatalogRow`; keys the
// program does not use (`_readme`, `webSummary`, `webCreate`) are ignored.
//
// A resolved harness is what the stack runs: a catalog harness's image and port, or the address of
// an agent the user already runs (row `byo-url`). The resolution of a choice needs the
// installation's release image list: `installation::resolve_harness` (installation/harness.h).

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zephlin::stack {

// Which model credential a harness works with: any-provider, anthropic, google, their-endpoint
// (kinds 0 to 3).
enum class CatalogCredential { any_provider, anthropic, google, their_endpoint };
// first-party, partnership, community.
enum class HarnessMaintainer { first_party, partnership, community };

struct CatalogRow {
    std::string id;
    std::string name;
    std::string summary;
    std::optional<std::string> image;         // key in the release's container-images.json
    std::optional<std::uint16_t> port;        // inside the harness's container
    std::optional<std::string> health_path;   // `healthPath`
    std::string run_path;                     // `runPath`, may be empty
    CatalogCredential credential = CatalogCredential::any_provider;
    HarnessMaintainer maintainer = HarnessMaintainer::community;
    std::optional<std::string> mark;          // file stem under shared/marks/

    bool operator==(const CatalogRow&) const = default;
};

// A catalog harness installed from the release.
struct CatalogImage {
    std::string image;     // the reference from the release's image list
    std::string name;      // the row's name
    std::string run_path;  // the row's runPath
    std::string agent_id;  // "zephlin" for mastra, else empty
    std::uint16_t port = 0;
    bool mastra = false;

    bool operator==(const CatalogImage&) const = default;
};

// An agent the user already runs, at the address they typed.
struct OwnEndpoint {
    std::string url;       // trimmed, otherwise exactly as typed
    std::string name;      // the row's name
    std::string agent_id;  // always empty

    bool operator==(const OwnEndpoint&) const = default;
};

using ResolvedHarness = std::variant<CatalogImage, OwnEndpoint>;

// The id of the row that takes the user's own agent address.
inline constexpr std::string_view own_endpoint_harness_id = "byo-url";
// The text the program stops with when the built-in catalog does not parse.
inline constexpr std::string_view catalog_must_parse_text =
    "shared/harnesses.json is baked in at build time and must parse";

// The names exactly (case counts); any other is refused with the list of the four accepted names.
std::expected<CatalogCredential, std::string> credential_kind_from_name(std::string_view name);
std::string_view credential_name(CatalogCredential credential);
std::string_view maintainer_name(HarnessMaintainer maintainer);

// Read from a JSON string naming the value (or a single-key object with null), for the record
// readers of this catalog and of the command surface.
std::expected<CatalogCredential, std::string> read_json_value(const nlohmann::json& value,
                                                              std::type_identity<CatalogCredential>);
std::expected<HarnessMaintainer, std::string> read_json_value(const nlohmann::json& value,
                                                              std::type_identity<HarnessMaintainer>);

// The rows of a catalog text in file order, or the JSON reader's refusal.
std::expected<std::vector<CatalogRow>, std::string> parse_harness_catalog(std::string_view text);
// The built-in catalog's own text.
std::string_view built_in_harness_catalog_text();
// The built-in catalog's rows in file order. A built-in catalog that does not parse is a broken
// build: the program writes `catalog_must_parse_text` and the reader's refusal to standard error and
// aborts.
std::vector<CatalogRow> load_harness_catalog();

// The non-empty trimmed lines of a command's output, sorted by byte order, without duplicates.
std::set<std::string> sorted_unique_names(std::string_view output);

// `load_harness_catalog` on another text, so a test can watch a catalog that does not parse stop
// the program.
std::vector<CatalogRow> load_harness_catalog_for_testing(std::string_view text);

}  // namespace zephlin::stack
