#pragma once
// One container image into the selected engine: `pull_images` skips an image the engine has,
// asks the compose tool which form of pull it offers, runs one pull process and turns its JSON
// progress lines into the image's running byte counts.
//
// Command lines, after the engine's executable and endpoint flags (`engine_command`):
//   Plain        pull REFERENCE
//   Compose      compose --project-name zephlin-image-pull -f - pull --policy missing
//   ComposeJson  compose --progress json --project-name zephlin-image-pull -f - pull --policy missing
// Plain gets the null device as standard input; the compose forms read the one-line document
// `{"services":{"image":{"image":REFERENCE}}}` from it. Only ComposeJson's output is parsed.
//
// Contract:
// - A reference that is not a valid image reference (`check_image_reference`) never reaches an
//   engine command line; nothing runs for it.
// - An image the engine already has: no probe, no process, no callback, no telemetry event.
// - The progress callback runs on the calling thread only, zero or more times, each time with a
//   value other than the one before, and never after `pull_images` returns.
// - Every attempt that reaches the pull process records one `image_pull` telemetry event before
//   it answers (success or failure, its duration, and with JSON progress the bytes it pulled).
// - The process's output is read as it arrives (both streams through the process layer's one
//   reader, in arrival order), so a callback that waits makes the engine wait on its pipe instead
//   of memory growing; both outputs are kept whole for the failure text.
// - A pull that moves nothing for `pull_stall_limit()` is ended (its tree killed) and answers
//   `pull_stall_problem`: a registry that keeps the connection open but sends nothing would
//   otherwise hold the installation for ever. Moving means writing a line, or the engine client
//   reading bytes (`bytes_read_by`; an engine writes nothing while it copies a layer unless it
//   reports JSON progress). The limit follows what the pull shows, not the endpoint: a pull whose
//   JSON progress has carried a byte count keeps it from that line on, and so does a client that
//   copies the layers itself while its reads are counted; Docker's JSON progress keeps it from the
//   start, its daemon reporting every step. A pull that has shown neither (a Podman
//   client whose service copies and tells it nothing until the layer is in, JSON lines without any
//   byte count yet) goes without it, and its progress says it awaits the engine
//   (`ImageProgress::awaiting_engine`). Through a service the limit also rests, and the progress
//   says it awaits the engine, while the engine stores what it has: once every layer has finished,
//   or while one has all its bytes (or all but two seconds of them at its own pace) and has not
//   finished, since a service tells nothing while it stores a layer. A cancellation hook that
//   answers true (Stop, the quit) ends a pull at once, answering `cancelled_by_stop_sentence`.
//   There is no limit on a pull that keeps moving. The probe's help commands run within the
//   engine probe limit.
//
// Blocking; safe to call from several threads at once, each call with its own process.

#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "installation/pull_progress.h"
#include "platform/process/process.h"
#include "state/start_ticket.h"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::installation {

enum class PullMode { Plain, Compose, ComposeJson };

inline constexpr std::string_view pull_project_name = "zephlin-image-pull";
inline constexpr std::string_view pull_failure_prefix = "Could not pull the images Zephlin needs: ";

using ImageProgressCallback = std::function<void(const ImageProgress&)>;

// How long a pull may move nothing before it is ended (default 60 s).
std::chrono::milliseconds pull_stall_limit();
void set_pull_stall_limit_for_testing(std::chrono::milliseconds limit);

// The registry a reference is pulled from: its first path part when that names a host (holds a
// "." or a ":", or is "localhost"), else "docker.io".
std::string image_registry(std::string_view image);

// The failure of a pull ended by the stall limit, naming the registry and the image; `output` (the
// pull's cleaned output so far) is the detail unless blank.
commands::Problem pull_stall_problem(std::string_view image, std::chrono::milliseconds limit, std::string_view output);

// The compose document for one reference, compact JSON without a final line break.
std::string compose_document(std::string_view image);

// The arguments of a mode's row, to append after the endpoint flags.
std::vector<std::string> pull_arguments(PullMode mode, std::string_view image);

// Whether the text after the first occurrence of `option`, up to the next "--", holds `value` as
// one word (a maximal run of ASCII letters; case matters). Later occurrences are never looked at.
bool help_mentions(std::string_view output, std::string_view option, std::string_view value);

// `compose pull --help` naming `--policy` `missing` (on either stream), then `compose --help`
// naming `--progress` `json`: ComposeJson; only the first: Compose; a help command that cannot
// start or fails: the form below it (Plain, or Compose without JSON progress).
PullMode probe_pull_options(const engine::ContainerRuntime& runtime);

// The failure of a pull that exited with a code other than 0, from its cleaned output: the
// messages of its lines (`pull_line_message`) joined by line feeds, or the whole text when no line
// gives one, classified (`classify_setup_failure`) as `said`, and kept as `detail` unless blank.
commands::Problem pull_failure_problem(std::string_view cleaned);

// Runs one built pull command with `document` (or nothing) on standard input. Failures: the
// process cannot start, or its end cannot be collected: `pull_failure_prefix` + the system's text,
// no detail; an exit code other than 0: `pull_failure_problem` of the cleaned standard error
// (standard output when standard error is empty). Exit code 0 is success whatever was printed.
// `image` names the pull in the stall failure; `cancelled` is asked while it runs.
// `client_downloads`: the process copies the layers itself (a Podman without a service), so the
// bytes it reads show a pull moving; a client of a service reads nothing while the service copies.
// `engine_reports_copying`: the engine writes JSON progress from the pull's first step on (Docker's
// daemon), so the limit holds from the start there, a registry silent before the first byte too.
std::expected<void, commands::Problem> run_pull_process(process::Command command, std::optional<std::string> document,
                                                        bool json_progress, const ImageProgressCallback& on_progress,
                                                        std::string_view image = {},
                                                        const std::function<bool()>& cancelled = {},
                                                        bool client_downloads = true,
                                                        bool engine_reports_copying = false);

// Whether `runtime`'s engine client copies the layers of a pull itself: Podman reaching no
// service (no connection, no `--url`, no CONTAINER_HOST or CONTAINER_CONNECTION; never on
// Windows, where Podman always runs in its machine). Docker's client never does, but its daemon
// streams the progress of every layer to it.
bool client_downloads_layers(const engine::ContainerRuntime& runtime);

// The whole pull of one image, as in the contract above. A failed presence check answers its own
// `Problem` unchanged.
std::expected<void, commands::Problem> pull_images(const engine::ContainerRuntime& runtime, std::string_view image,
                                                   const ImageProgressCallback& on_progress,
                                                   const std::function<bool()>& cancelled = {});

}  // namespace zephlin::installation
