/*
 * Reads service names out of a compose file with a small line scanner instead of a YAML parser,
 * and decides from them whether the stack's server runs on the host. The scanner carries one piece
 * of state from line to line, whether it is inside the `services:` section.
 */
#include "installation/compose_services.h"

#include "platform/text/utf8.h"

#include "platform/fs/fs.h"
#include "platform/fs/paths.h"

#include <algorithm>
#include <string>

namespace zephlin::installation {
namespace {

// Compose files are small; far beyond this it is not one.
constexpr std::uint64_t max_compose_bytes = 16 * 1024 * 1024;

// Each end is stripped by itself, without checking for a matching pair, so a name made only of
// quotes becomes empty.
std::string_view strip_quotes(std::string_view name) {
    auto quote = [](char c) { return c == '"' || c == '\''; };
    while (!name.empty() && quote(name.front())) name.remove_prefix(1);
    while (!name.empty() && quote(name.back())) name.remove_suffix(1);
    return name;
}

}  // namespace

std::vector<std::string> compose_service_names(std::string_view text) {
    std::vector<std::string> names;
    bool in_services = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto content = fs::trim_folder_text(line);
        if (!content.empty() && content.front() != '#') {
            // `front()` is allowed because trimmed content that is not empty means the line is not
            // empty. A tab is not a space, so a line starting with one counts as top level.
            if (line.front() != ' ') {
                // Every top-level line sets the flag anew, so "volumes:" closes the section and
                // text after "services:" does no harm.
                in_services = line.size() >= 9 && line.starts_with("services:");
            } else if (in_services && line.size() > 2 && line[1] == ' ' && line[2] != ' ') {
                const auto rest = line.substr(2);
                if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
                    // Trimming before the quotes matters: in "'worker' :" a space stands between
                    // the closing quote and the colon.
                    names.emplace_back(strip_quotes(fs::trim_folder_text(rest.substr(0, colon))));
                }
            }
        }
        if (last) break;
        start = end + 1;
    }
    return names;
}

bool compose_runs_server_on_host(const std::filesystem::path& root) {
    auto bytes = fs::read_file(root / "docker-compose.yml", max_compose_bytes);
    if (!bytes || !text::is_valid_utf8(*bytes)) return false;
    const auto names = compose_service_names(*bytes);
    auto has = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    // Both services are needed; a file with only one of them still counts as the older kind.
    return !(has("server") && has("worker"));
}

}  // namespace zephlin::installation
