/*
 * Finds the release tag an installation lays out, from its deployment marker while that still fits
 * the files beside it, otherwise from the code host. The network path takes the root's
 * distribution record or the build's defaults, puts the repository into the address, downloads the
 * answer and checks its tag before handing it on. Each step returns its failure as text and ends
 * the lookup. The one piece of state that can change is the API address override, which sits
 * behind a mutex and is read again on each network lookup.
 */
#include "installation/distribution.h"

#include "commands/build_settings.h"
#include "commands/problem.h"
#include "installation/compose_services.h"
#include "installation/release_download.h"
#include "installation/release_files.h"
#include "platform/fs/fs.h"
#include "platform/http/download.h"
#include "platform/json/reader.h"

#include <mutex>
#include <system_error>

namespace zephlin::installation {
namespace {

// A distribution record is a few hundred bytes.
constexpr std::uint64_t max_distribution_bytes = 64 * 1024;

// Guards the override below. The getter returns a copy made under the lock, so a caller holds no
// reference that a later set could change.
std::mutex api_url_mutex;
std::optional<std::string> api_url_for_testing;

// Unknown keys are refused so that a misspelt optional key fails the read instead of silently
// leaving its list empty. The local static is built once, on the first call, even with several
// threads.
const auto& distribution_shape() {
    static const auto shape = json::record_shape<Distribution>(
        "Distribution", json::UnknownKeys::refuse, json::required("distributionId", &Distribution::distribution_id),
        json::required("repository", &Distribution::repository), json::required("channel", &Distribution::channel),
        json::defaulted("intelligenceCapabilities", &Distribution::intelligence_capabilities));
    return shape;
}

struct Release {
    std::string tag_name;
};

// Other keys are skipped here, since the code host's answer describes a release with many fields
// besides the tag.
const auto& release_shape() {
    static const auto shape =
        json::record_shape<Release>("Release", json::UnknownKeys::skip, json::required("tag_name", &Release::tag_name));
    return shape;
}

bool is_repository_part(std::string_view part) {
    // "." and ".." are names here, but in an address they climb the path.
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

// Splitting at the first slash is enough to refuse a second one: "a/b/c" gives "a" and "b/c", and
// the slash left in "b/c" is not a plain character.
bool is_repository(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    return is_repository_part(text.substr(0, slash)) && is_repository_part(text.substr(slash + 1));
}

// The error_code form makes a missing or unreachable path answer false instead of throwing.
bool is_plain_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::string maker_release_repository() { return commands::build_settings().release_repository; }

std::string code_host_api_url() {
    std::lock_guard lock(api_url_mutex);
    return api_url_for_testing.value_or(commands::build_settings().code_host_api_url);
}

void set_code_host_api_url_for_testing(std::optional<std::string> url) {
    std::lock_guard lock(api_url_mutex);
    api_url_for_testing = std::move(url);
}

Distribution distribution_with_defaults(std::optional<std::string_view> distribution_id,
                                        std::optional<std::string_view> repository,
                                        std::optional<std::string_view> channel) {
    Distribution out;
    out.repository = repository && !repository->empty() ? std::string(*repository) : maker_release_repository();
    // Uses `out.repository`, so the repository must be settled first: no id with "acme/stack"
    // gives the id "acme/stack", not the maker's.
    out.distribution_id = distribution_id && !distribution_id->empty() ? std::string(*distribution_id) : out.repository;
    out.channel = channel && !channel->empty() ? std::string(*channel) : std::string("stable");
    return out;
}

std::expected<Distribution, std::string> read_distribution(const std::filesystem::path& root) {
    auto bytes = fs::read_file(root / distribution_file_name, max_distribution_bytes);
    if (!bytes) {
        // Defaults apply just to a missing file. A record that exists but can't be read is a
        // failure, or the installation would quietly follow the maker's releases instead of its
        // own.
        if (bytes.error().kind == fs::ReadErrorKind::not_found) {
            const auto repository = maker_release_repository();
            return distribution_with_defaults(repository, repository, "stable");
        }
        return std::unexpected(bytes.error().message);
    }
    auto distribution = distribution_shape().read_text(*bytes);
    if (!distribution) return std::unexpected("invalid " + std::string(distribution_file_name) + ": " + distribution.error());
    if (commands::is_blank(distribution->distribution_id) || commands::is_blank(distribution->channel) ||
        !is_repository(distribution->repository))
        return std::unexpected("invalid configured distribution");
    return std::move(*distribution);
}

std::expected<std::string, std::string> fetch_latest_release(const std::filesystem::path& root) {
    if (auto marker = read_deployment_marker(root)) {
        // A pinned v0.3.1 without its image list makes this false and the code host is asked;
        // unpinned, the same root keeps v0.3.1.
        const bool keeps_marker = !compose_runs_server_on_host(root) &&
                                  (!marker->pinned || is_plain_file(root / image_list_file_name));
        if (keeps_marker) return marker->version;
    }
    auto distribution = read_distribution(root);
    if (!distribution) return std::unexpected(std::move(distribution.error()));
    const auto url = code_host_api_url() + "/repos/" + distribution->repository + "/releases/latest";
    auto body = http::download_bytes(url);
    if (!body) return std::unexpected("could not find the latest Zephlin release: " + body.error());
    auto release = release_shape().read_text(*body);
    if (!release) return std::unexpected("the latest Zephlin release is not readable: " + release.error());
    // Comes before the general tag check so that a tag of " " is reported as missing, not as
    // unusable.
    if (commands::is_blank(release->tag_name)) return std::unexpected("the latest Zephlin release has no version tag");
    // The tag goes into the archive's address and the marker: nothing but a plain tag gets there.
    if (!is_usable_release_tag(release->tag_name))
        return std::unexpected("the latest Zephlin release has an unusable version tag");
    return std::move(release->tag_name);
}

}  // namespace zephlin::installation
