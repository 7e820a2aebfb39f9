#pragma once
// Which releases an installation follows, and the lookup of the release tag to lay out.
//
// `.zephlin-distribution.json` in the installation root (only read, never written here):
//   {"distributionId":"…","repository":"owner/name","channel":"…","intelligenceCapabilities":[…]}
// The first three are required; the list is optional (absent: empty). A key not listed, a wrong
// type or a duplicate key makes the file unreadable: "invalid .zephlin-distribution.json: " + the
// reader's text. A blank `distributionId` or `channel`, or a `repository` that is not exactly two
// non-empty parts of ASCII letters, digits, ".", "_" and "-" joined by one "/" (or has a part "."
// or "..", which would change the address it is put into), gives "invalid configured
// distribution". Without the file the build's defaults apply.
//
// Build settings (commands/build_settings.h; the defaults are placeholders of the maker's domain):
//   ZEPHLIN_RELEASE_REPOSITORY   owner/name of the maker's release repository
//   ZEPHLIN_CODE_HOST_API_URL    base address of the code host's REST API (no trailing "/")
//
// `fetch_latest_release` answers the tag an installation lays out. A root with a deployment marker,
// a compose file that runs the server in a container (or none) and, for a pinned marker, an image
// list, keeps its marker's version without asking the network. Otherwise it fetches
// GET <api>/repos/<repository>/releases/latest through `download_bytes` and answers its `tag_name`.
// A tag from the network is refused unless it is 1 to 128 characters of A-Z a-z 0-9 "+" "." "_" "-"
// and neither "." nor "..", before it reaches an address or a path. Failures (plain texts):
//   the distribution's texts, unchanged
//   "could not find the latest Zephlin release: " + the download's text
//   "the latest Zephlin release is not readable: " + the reader's text
//   "the latest Zephlin release has no version tag"          (blank tag_name)
//   "the latest Zephlin release has an unusable version tag"  (any other tag outside the rule)
//
// Blocking (files, HTTP with its retry waits); no lock.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::installation {

inline constexpr std::string_view distribution_file_name = ".zephlin-distribution.json";

struct Distribution {
    std::string distribution_id;
    std::string repository;  // owner/name
    std::string channel;
    std::vector<std::string> intelligence_capabilities;
    bool operator==(const Distribution&) const = default;
};

// The build's release repository, owner and name joined by "/".
std::string maker_release_repository();

// The code host's API address in use: the build's, unless a test set another.
std::string code_host_api_url();
// None: back to the build's address.
void set_code_host_api_url_for_testing(std::optional<std::string> url);

// An absent or empty argument takes its default: the maker's repository; the resulting repository
// as distribution id; "stable". The capability list is empty.
Distribution distribution_with_defaults(std::optional<std::string_view> distribution_id,
                                        std::optional<std::string_view> repository,
                                        std::optional<std::string_view> channel);

// The root's distribution, or the defaults when the file does not exist. Other read failures give
// the file system's text.
std::expected<Distribution, std::string> read_distribution(const std::filesystem::path& root);

std::expected<std::string, std::string> fetch_latest_release(const std::filesystem::path& root);

}  // namespace zephlin::installation
