#pragma once
// The resolution of the harness a start or an installation asks for: a `HarnessChoice` turned into
// what the stack runs (stack/harness_catalog.h), a catalog harness's image looked up in the
// installation's release image list. No choice, or a blank id, is no harness and no failure; the
// program applies no default id of its own.

#include "commands/arguments.h"
#include "stack/harness_catalog.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zephlin::installation {

// None for no choice or a blank id (trimmed of white space at both ends). Otherwise the first row
// whose id equals the trimmed id exactly, resolved:
// - `byo-url`: the choice's agentUrl, which must hold no control character (U+0000-U+001F,
//   U+007F-U+009F) and, trimmed, parse as an http or https URL with a host; else "Enter a valid
//   http:// or https:// address for the agent endpoint.". Any other row ignores agentUrl.
// - a row with image and port: the image reference `image_for_service` (release_files.h) finds in
//   the root's release image list under the row's image key (its failure text is the answer).
// Failures: "There is no Bot called \"<id>\" to install." for an unknown id, "\"<id>\" is not a Bot
// this can install." for a row with neither an address nor an image.
std::expected<std::optional<stack::ResolvedHarness>, std::string> resolve_harness(
    const std::optional<commands::HarnessChoice>& choice, const std::filesystem::path& root);

}  // namespace zephlin::installation
