/*
 * Builds the status record from the shell's slots, the engine's container table, the ports and the
 * back end's record under the root. The engine's answer becomes lines of name, tab and amount,
 * which parse_container_stats sorts into two lists and parse_memory_amount turns into bytes.
 * Detection, the running-stack probe and the stack id go through StatusSources, so a caller can
 * replace them, while the table query, the container listing and the ports are called directly.
 * The stack id has to be known before the table is sorted, and the held state before the running
 * probe is considered.
 */
#include "intelligence/desktop_status.h"

#include "commands/build_info.h"
#include "engine/command.h"
#include "engine/detection.h"
#include "engine/held_runtime.h"
#include "intelligence/local_eval_record.h"
#include "platform/text/utf8.h"
#include "stack/ports.h"
#include "stack/project.h"
#include "state/root.h"
#include "state/shell.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace zephlin::intelligence {
namespace {

struct Unit {
    std::string_view name;
    double bytes;
};
// Names are compared exactly, case included. Both "kB" and "KB" mean 1000, while "KiB" means 1024;
// a name outside the table, such as "TB", makes the whole amount unreadable.
constexpr std::array<Unit, 9> units = {{
    {"B", 1.0},
    {"kB", 1000.0},
    {"KB", 1000.0},
    {"MB", 1000000.0},
    {"GB", 1000000000.0},
    {"KiB", 1024.0},
    {"MiB", 1048576.0},
    {"GiB", 1073741824.0},
    {"TiB", 1099511627776.0},
}};

// Bytes of multi-byte UTF-8 characters fall outside both ranges, whatever the locale and whether
// char is signed or not.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The engine table: the memory query without endpoint flags, so it asks the default endpoint.
std::string engine_table(engine::Engine engine, bool memory) {
    // The tab in both formats is what parse_container_stats splits at. The `ps` form ends in a tab
    // with nothing after it, so its lines still count as rows and get no amount.
    auto command = memory ? engine::engine_tool_command(engine, {"stats", "--no-stream", "--format", "{{.Name}}\t{{.MemUsage}}"})
                          : engine::engine_tool_command(engine, {"ps", "--format", "{{.Names}}\t"});
    if (auto path = engine::docker_path_value()) command.environment.set["PATH"] = *path;
    // A hung engine client must not hold the status view; the probe limit is the safety net.
    auto output = engine::run_engine_command(std::move(command), engine::probe_time_limit());
    // Output cut off by the time limit is dropped whole rather than shown as a partial list; empty
    // text then parses to two empty lists.
    if (!output || !output->status.success() || output->timed_out) return {};
    return text::to_valid_utf8(output->out);
}

}  // namespace

std::optional<std::uint64_t> parse_memory_amount(std::string_view amount) {
    // Only the part before the slash, the usage, is read. Without a slash `find` gives npos and
    // `substr` keeps the whole text.
    const auto slash = amount.find('/');
    amount = text::trim_white_space(amount.substr(0, slash));
    // The split at the first letter rules out exponents: "1e3MiB" becomes "1" and "e3MiB", which
    // is no unit.
    const auto letter = std::find_if(amount.begin(), amount.end(), is_ascii_letter);
    if (letter == amount.end()) return std::nullopt;
    const auto at = static_cast<std::size_t>(letter - amount.begin());
    auto number = text::trim_white_space(amount.substr(0, at));
    const auto unit = text::trim_white_space(amount.substr(at));
    const auto found = std::find_if(units.begin(), units.end(), [&](const Unit& u) { return u.name == unit; });
    if (found == units.end()) return std::nullopt;
    // `from_chars` does not accept a leading plus sign, so it is taken off first.
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    if (number.empty()) return std::nullopt;
    double value = 0;
    const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::general);
    // The number must be used up to its last character; "1.2.3MB" stops at the second dot and is
    // refused.
    if (parsed.ec != std::errc() || parsed.ptr != number.data() + number.size()) return std::nullopt;
    if (!std::isfinite(value) || value < 0) return std::nullopt;
    const double bytes = std::round(value * found->bytes);
    // As a double this literal is 2^64, so whatever passes the test fits the cast below, which
    // would be undefined for a larger value. A product that overflowed to infinity is capped here
    // too.
    if (bytes >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(bytes);
}

ContainerMemory parse_container_stats(std::string_view text, const std::vector<std::string>& installation_names,
                                      const std::optional<std::string>& stack_id) {
    ContainerMemory memory;
    // The closing dash keeps stack "s1" from claiming "k3d-s10-server-0".
    const std::optional<std::string> prefix = stack_id ? std::optional("k3d-" + *stack_id + "-") : std::nullopt;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        // After a last line without a newline this steps one past the end, which ends the loop.
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        auto name = text::trim_white_space(line.substr(0, tab));
        while (!name.empty() && name.front() == '/') name.remove_prefix(1);
        // An unreadable amount leaves the memory empty but keeps the row, so the container is
        // still listed.
        commands::ProcessMemory entry{std::string(name), parse_memory_amount(line.substr(tab + 1))};
        // The installation's names are tried first and win over the prefix. Rows that match
        // neither are dropped, and a repeated name gives a repeated entry.
        if (std::find(installation_names.begin(), installation_names.end(), entry.name) != installation_names.end()) {
            memory.installation.push_back(std::move(entry));
        } else if (prefix && entry.name.starts_with(*prefix)) {
            memory.intelligence.push_back(std::move(entry));
        }
    }
    return memory;
}

StatusSources StatusSources::real() {
    StatusSources sources;
    sources.detect_engine = engine::probe_both_engines;
    sources.find_running_stack = [](const std::optional<engine::ContainerRuntime>& runtime,
                                    const std::filesystem::path& root, std::uint16_t app_port,
                                    std::uint16_t server_port) {
        return installation::find_running_stack(runtime, root, app_port, server_port);
    };
    sources.intelligence_stack_id = [](const std::filesystem::path& root) -> std::optional<std::string> {
        auto record = read_local_eval_record(root);
        // Without a record there is no prefix, and so no row can reach the back end's list.
        if (!record) return std::nullopt;
        return recorded_stack_id(record->stack);
    };
    return sources;
}

commands::DesktopStatus collect_desktop_status(app::App& app, bool memory) {
    return collect_desktop_status(state::shell_state(app), memory, StatusSources::real());
}

commands::DesktopStatus collect_desktop_status(state::Shell& shell, bool memory, const StatusSources& sources) {
    commands::DesktopStatus status;
    const auto root = state::resolve_current_root(shell, state::default_root_folder());
    // One slot at a time: the held root, then (only when one is held) the running stack.
    const bool root_held = shell.held_root.get().has_value();
    status.zephlin_held = root_held && shell.running_stack.get().has_value();
    status.intelligence_stack = sources.intelligence_stack_id(root);

    const auto engine_status = sources.detect_engine();
    if (engine_status.responding && engine_status.engine) {
        status.engine = engine_status.engine;
        const auto table = engine_table(*engine_status.engine, memory);
        // Without an address nothing can be listed, and the empty list keeps every row out of the
        // installation's containers.
        const auto names = engine_status.address ? stack::list_zephlin_containers(*engine_status.address, root)
                                                 : std::vector<std::string>{};
        auto containers = parse_container_stats(table, names, status.intelligence_stack);
        status.containers = std::move(containers.installation);
        status.intelligence_containers = std::move(containers.intelligence);
    }

    if (auto ports = stack::read_ports(root)) {
        status.app_port = ports->app;
        // A held stack settles the answer, so the probe is reached only when nothing is held.
        status.zephlin_running =
            status.zephlin_held ||
            sources.find_running_stack(engine::held_runtime_for_root(shell, root), root, ports->app, ports->server)
                .has_value();
    } else {
        status.zephlin_running = status.zephlin_held;
    }
    // A path may hold bytes that are not valid UTF-8, while the record carries text.
    status.root = text::to_valid_utf8(root.string());
    status.version = ZEPHLIN_VERSION;
    status.build = commands::build_description();
    return status;
}

}  // namespace zephlin::intelligence
