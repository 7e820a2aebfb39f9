#include "engine/command_output.h"

#include "platform/text/utf8.h"

#include <array>

namespace zephlin::engine {

namespace {

constexpr std::string_view kComposeNotice = "Executing external compose provider";

std::string strip_escapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '\x1B') {
            out.push_back(s[i++]);
            continue;
        }
        if (i + 1 >= s.size()) break;
        if (s[i + 1] == '[') {
            // Bytes of other characters are all 0x80 and up, so a byte scan finds the final.
            std::size_t j = i + 2;
            while (j < s.size() && !(s[j] >= '\x40' && s[j] <= '\x7E')) ++j;
            i = j < s.size() ? j + 1 : s.size();
            continue;
        }
        i += 1 + text::decode_at(s, i + 1).length;
    }
    return out;
}

bool is_compose_notice(std::string_view line) {
    std::size_t at = text::skip_white_space(line, 0);
    while (at < line.size() && line[at] == '>') ++at;
    at = text::skip_white_space(line, at);
    return line.substr(at).starts_with(kComposeNotice);
}

// Lower case as Unicode has it, as far as it matters for ASCII phrases: ASCII letters, and the two
// characters whose lower case holds an ASCII letter (KELVIN SIGN to "k", and CAPITAL I WITH DOT
// ABOVE to "i" and a combining dot). Everything else is copied, so a match can neither be made up
// nor lost by the characters around it.
std::string lower_for_matching(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
            ++i;
        } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
            out.push_back('k');
            i += 3;
        } else if (text.substr(i, 2) == "\xC4\xB0") {  // U+0130
            out.append("i\xCC\x87");
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
            ++i;
        }
    }
    return out;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
    for (auto phrase : phrases) {
        if (text.find(phrase) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::string_view classify_setup_failure(std::string_view text) {
    const std::string lower = lower_for_matching(text);
    const std::string_view t(lower);
    constexpr std::array<std::string_view, 4> missing_image = {"pull access denied", "repository does not exist",
                                                               "manifest unknown", "not found: manifest"};
    constexpr std::array<std::string_view, 2> port_in_use = {"port is already allocated", "address already in use"};
    constexpr std::array<std::string_view, 1> disk_full = {"no space left"};
    // The engine itself not answering: its client saying so, or a refused or missing socket or pipe
    // of its own (registries are never reached through a unix socket or a named pipe). Tried before
    // the network row, since a dying engine also writes "error response from daemon".
    constexpr std::array<std::string_view, 4> engine_gone = {"cannot connect to podman", "unable to connect to podman socket",
                                                             "cannot connect to the docker daemon",
                                                             "docker daemon is not running"};
    constexpr std::array<std::string_view, 3> engine_socket = {"dial unix ", "//./pipe/", "error during connect"};
    constexpr std::array<std::string_view, 3> socket_gone = {"connection refused", "no such file or directory",
                                                             "cannot find the file"};
    // "happened during read": a layer's download cut off part way (the registry went away).
    constexpr std::array<std::string_view, 5> network = {"failed to resolve reference", "failed to do request",
                                                         "error pulling", "pinging container registry",
                                                         "happened during read"};
    constexpr std::array<std::string_view, 1> daemon = {"error response from daemon"};
    constexpr std::array<std::string_view, 7> daemon_network = {
        "dial tcp",           "connection refused", "no such host",    "i/o timeout",
        "network is unreachable", "no route to host", "connection reset"};
    constexpr std::array<std::string_view, 3> unreachable = {"cannot connect", "is the docker daemon running",
                                                             "connection refused"};
    constexpr std::array<std::string_view, 2> time_out = {"timeout", "timed out"};
    constexpr std::array<std::string_view, 2> permission = {"unauthorized", "permission denied"};

    if (contains_any(t, missing_image)) return missing_image_sentence;
    if (contains_any(t, port_in_use)) return port_in_use_sentence;
    if (contains_any(t, disk_full)) return disk_full_sentence;
    if (contains_any(t, engine_gone) || (contains_any(t, engine_socket) && contains_any(t, socket_gone))) {
        return engine_unreachable_sentence;
    }
    if (contains_any(t, network) || (contains_any(t, daemon) && contains_any(t, daemon_network))) {
        return network_sentence;
    }
    if (contains_any(t, unreachable)) return engine_unreachable_sentence;
    if (contains_any(t, time_out)) return time_out_sentence;
    if (contains_any(t, permission)) return permission_sentence;
    return other_failure_sentence;
}

std::expected<engine::ContainerRuntime, commands::Problem> not_answering_problem(
    const std::optional<engine::ContainerRuntime>& found, std::string_view detail) {
    if (found) return *found;
    return std::unexpected(commands::make_problem_with_detail(std::string(not_answering_sentence), detail));
}

std::string clean_command_output(std::string_view bytes) {
    const std::string cleaned = strip_escapes(text::to_valid_utf8(bytes));
    const std::string_view view(cleaned);

    std::string joined;
    joined.reserve(cleaned.size());
    bool first = true;
    std::size_t start = 0;
    while (start < view.size()) {
        const std::size_t feed = view.find('\n', start);
        const std::size_t end = feed == std::string_view::npos ? view.size() : feed;
        std::string_view line = view.substr(start, end - start);
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!is_compose_notice(line)) {
            if (!first) joined.push_back('\n');
            joined.append(line);
            first = false;
        }
        if (feed == std::string_view::npos) break;
        start = feed + 1;
    }
    return std::string(text::trim_white_space(joined));
}

}  // namespace zephlin::engine
