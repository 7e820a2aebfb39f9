#pragma once
// Which generation of release an installation's compose file is: an older one ran the stack's
// server on the host instead of in a container.

#include <filesystem>
#include <string_view>
#include <vector>

namespace zephlin::installation {

// The service names that a compose text declares at the first level under a top-level
// `services:` key. Only lines indented by exactly two spaces count (four-space files give none);
// blank and comment lines are skipped; any other top-level line ends the section; names are
// trimmed, then single and double quotes are taken off both ends.
std::vector<std::string> compose_service_names(std::string_view text);

// True when the root's `docker-compose.yml` lacks a top-level `server` or `worker` service; false
// when the file cannot be read (missing, not UTF-8, any other error).
bool compose_runs_server_on_host(const std::filesystem::path& root);

}  // namespace zephlin::installation
