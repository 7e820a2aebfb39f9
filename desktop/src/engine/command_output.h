#pragma once
// Readable text from the raw output of an outside command (engine tools, compose, PowerShell).
//
// `clean_command_output`:
// 1. decodes the bytes as UTF-8, each invalid sequence (its longest valid-looking start, at
//    least one byte) becoming U+FFFD;
// 2. removes terminal escapes: ESC "[" up to and including the first character in
//    U+0040..U+007E (or to the end of the text when none comes), ESC with the character after it,
//    and an ESC at the very end;
// 3. splits at line feeds, dropping one carriage return before each, without an empty last line
//    after a final feed;
// 4. drops lines that, past leading white space, a run of ">" and white space again, begin with
//    "Executing external compose provider" (case-sensitive);
// 5. joins what is left with line feeds and trims white space at both ends.
// White space is Unicode's White_Space set. Pure; no state.
//
// `classify_setup_failure` picks one of eight plain sentences for an engine failure text, by the
// first row whose phrase the lower-cased text contains: missing image, port in use, disk full,
// the engine not answering (its own socket or pipe, or its client saying it cannot connect),
// network (or "error response from daemon" with a connection phrase), engine unreachable (any other
// "connection refused" or "cannot connect"), time-out, permission, anything else. Callers put the sentence in `said` and the engine's text in `detail`.
//
// `not_answering_problem`: the endpoint found after an engine was set up, or the `Problem` "Zephlin
// set up the software it runs on, but it is still not answering. Try again." with the detail (kept
// only when not blank).

#include "commands/engine_runtime.h"
#include "commands/problem.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::engine {

std::string clean_command_output(std::string_view bytes);

std::string_view classify_setup_failure(std::string_view text);

std::expected<engine::ContainerRuntime, commands::Problem> not_answering_problem(
    const std::optional<engine::ContainerRuntime>& found, std::string_view detail);

// The eight sentences, in the order the rows are tried.
inline constexpr std::string_view missing_image_sentence =
    "Zephlin could not download one of the parts it needs. That version may not have been published yet. "
    "Check for an Zephlin update, and try again.";
inline constexpr std::string_view port_in_use_sentence =
    "Something else on this computer is using a port Zephlin needs. Close it, or restart the computer, and "
    "try again.";
inline constexpr std::string_view disk_full_sentence =
    "This computer has run out of disk space, so Zephlin could not finish. Free some space and try again.";
inline constexpr std::string_view network_sentence =
    "Zephlin couldn't download the software it needs. Check your internet connection, proxy or firewall, and "
    "try again.";
inline constexpr std::string_view engine_unreachable_sentence =
    "Zephlin cannot reach the container engine. Start Docker or Podman, wait for it to finish starting, and "
    "try again.";
inline constexpr std::string_view time_out_sentence =
    "That took too long and stopped. It is usually a slow or interrupted connection, so trying again often "
    "works.";
inline constexpr std::string_view permission_sentence =
    "Zephlin was refused permission for something it needed. The details below say what, and are worth "
    "sending to whoever set this up.";
inline constexpr std::string_view other_failure_sentence =
    "Something went wrong while setting Zephlin up. The details below are worth sending to whoever set this "
    "up.";
inline constexpr std::string_view not_answering_sentence =
    "Zephlin set up the software it runs on, but it is still not answering. Try again.";

}  // namespace zephlin::engine
