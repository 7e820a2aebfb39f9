/*
 * Parses the compiled-in JSON into the host name and extension identifiers, and derives from them
 * the list of origins. The two required members cause a refusal when absent or not strings, while
 * unusable store identifiers are simply dropped. The parsed value and the origin list are each
 * built on first use and shared from then on; asking for the origins first also triggers the
 * parse.
 */
#include "recorder/recorder_extension.h"

#include "platform/json/reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zephlin::recorder {
namespace {

// The data file as it ships; its exact bytes are part of the build (160 bytes).
constexpr std::string_view built_in_text = R"({
  "nativeHost": "ai.quorvantis.zephlin.recorder",
  "extensionId": "hbkdpmagfleocnijhkbpamdgoflecnij",
  "storeIds": {
    "chrome": "",
    "edge": ""
  }
}
)";

// A missing key, a wrong type and a malformed identifier all give the same empty result, so the
// caller cannot tell them apart and parsing goes on.
std::optional<std::string> store_id(const nlohmann::json& store_ids, const char* key) {
    if (!store_ids.is_object()) return std::nullopt;
    auto it = store_ids.find(key);
    if (it == store_ids.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (!is_extension_id(text)) return std::nullopt;
    return text;
}

}  // namespace

std::string_view built_in_recorder_extension_text() { return built_in_text; }

std::expected<RecorderExtension, std::string> parse_recorder_extension(std::string_view text) {
    constexpr std::string_view file = "shared/recorder-extension.json";
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::unexpected(std::string(file) + " is not JSON");
    const auto& value = *parsed;
    // Checks for an object first, so valid JSON such as [] is reported as lacking nativeHost.
    auto text_member = [&value](const char* key) -> std::optional<std::string> {
        if (!value.is_object()) return std::nullopt;
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    RecorderExtension extension;
    auto host = text_member("nativeHost");
    if (!host) return std::unexpected(std::string(file) + " has no nativeHost");
    auto id = text_member("extensionId");
    if (!id) return std::unexpected(std::string(file) + " has no extensionId");
    extension.native_host = std::move(*host);
    extension.extension_id = std::move(*id);
    // The value is known to be an object here, since both lookups above would have failed
    // otherwise.
    if (auto it = value.find("storeIds"); it != value.end()) {
        extension.chrome_store_id = store_id(*it, "chrome");
        extension.edge_store_id = store_id(*it, "edge");
    }
    return extension;
}

const RecorderExtension& recorder_extension() {
    // A magic static: the first caller parses, concurrent callers wait for it. Never destroyed,
    // since the background installation may still read it while the process exits.
    static const auto& shared = *[] {
        auto parsed = parse_recorder_extension(built_in_text);
        if (!parsed) {
            std::fprintf(stderr, "%s\n", parsed.error().c_str());
            std::abort();
        }
        return new RecorderExtension(std::move(*parsed));
    }();
    return shared;
}

bool is_extension_id(std::string_view text) {
    // The length test comes first and also rejects the empty text, for which all_of alone would be
    // true.
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

std::vector<std::string> allowed_origins(const RecorderExtension& extension) {
    std::vector<std::string> origins;
    auto add = [&origins](const std::string& id) {
        std::string origin = "chrome-extension://" + id + "/";
        // Keeps the first occurrence, so the order stays extension, Chrome, Edge. A linear search
        // is enough for at most three entries.
        if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(std::move(origin));
    };
    add(extension.extension_id);
    if (extension.chrome_store_id) add(*extension.chrome_store_id);
    if (extension.edge_store_id) add(*extension.edge_store_id);
    return origins;
}

const std::vector<std::string>& allowed_origins() {
    // Calls the overload with an argument. The vector is deliberately never freed, so references
    // to it stay valid even during process exit.
    static const auto& shared = *new std::vector<std::string>(allowed_origins(recorder_extension()));
    return shared;
}

}  // namespace zephlin::recorder
