/*
 * Turns the harness a user chose into what the stack should run: an agent address of their own or
 * a container image from the release's list. The trimmed id picks a catalog row, and the row
 * decides which of the two paths is taken. A choice that names nothing ends early as an empty
 * success, while an unknown id, a bad address or a missing image is a failure text.
 */
#include "installation/harness.h"

#include "installation/release_files.h"
#include "platform/app/url.h"
#include "platform/text/utf8.h"

#include <fmt/core.h>

namespace zephlin::installation {

namespace {

constexpr std::string_view invalid_agent_url_text = "Enter a valid http:// or https:// address for the agent endpoint.";

// Works on code points, not bytes, since U+0085 arrives as the two bytes C2 85. Bytes that don't
// decode are stepped over and don't count as control characters.
bool has_control_character(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = text::decode_at(text, at);
        at += decoded.length;
        if (!decoded.code_point) continue;
        const char32_t c = *decoded.code_point;
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

std::expected<stack::OwnEndpoint, std::string> own_endpoint(const stack::CatalogRow& row,
                                                            const std::optional<std::string>& agent_url) {
    // Must look at the text before trimming, or a newline at the end would be trimmed away and
    // accepted.
    if (!agent_url || has_control_character(*agent_url)) return std::unexpected(std::string(invalid_agent_url_text));
    const auto trimmed = text::trim_white_space(*agent_url);
    auto url = app::Url::parse(trimmed);
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->has_host() || url->host().empty()) {
        return std::unexpected(std::string(invalid_agent_url_text));
    }
    return stack::OwnEndpoint{std::string(trimmed), row.name, {}};
}

}  // namespace

std::expected<std::optional<stack::ResolvedHarness>, std::string> resolve_harness(
    const std::optional<commands::HarnessChoice>& choice, const std::filesystem::path& root) {
    if (!choice) return std::nullopt;
    const auto id = text::trim_white_space(choice->id);
    if (id.empty()) return std::nullopt;

    const auto catalog = stack::load_harness_catalog();
    // Points into `catalog`, which must therefore outlive each use of `row` below.
    const stack::CatalogRow* row = nullptr;
    for (const auto& candidate : catalog) {
        if (candidate.id == id) {
            row = &candidate;
            break;
        }
    }
    if (!row) return std::unexpected(fmt::format("There is no Bot called \"{}\" to install.", id));

    // Checked before the image branch, so the own agent resolves without the release's image list
    // being read.
    if (row->id == stack::own_endpoint_harness_id) {
        auto endpoint = own_endpoint(*row, choice->agent_url);
        if (!endpoint) return std::unexpected(std::move(endpoint.error()));
        return stack::ResolvedHarness{std::move(*endpoint)};
    }
    if (row->image && row->port) {
        auto image = image_for_service(root, *row->image);
        if (!image) return std::unexpected(std::move(image.error()));
        const bool mastra = row->id == "mastra";
        return stack::ResolvedHarness{stack::CatalogImage{std::move(*image), row->name, row->run_path,
                                                          mastra ? std::string("zephlin") : std::string(),
                                                          *row->port, mastra}};
    }
    return std::unexpected(fmt::format("\"{}\" is not a Bot this can install.", id));
}

}  // namespace zephlin::installation
