#pragma once
// The local back end's own command-line tool: finding and verifying it, running one command of it,
// and the process-wide state its commands share (the running attempts and their cancel flags, the
// sign-in page it announces, the stop and quit latches).
//
// The tool ships beside the program as `cli-bundle/runtime/node[.exe]` (a script runtime) and
// `cli-bundle/cli/index.js` (its script). Both files are checked against the build's SHA-256
// digests before every command; nothing is cached, so a file replaced after start-up is caught at
// its next use. A file that is missing, a folder, a link or junction, or any other non-regular
// file is refused without being read; the refusal says which check failed (`ToolFileFault`), the
// kind the interface sees is `unverified` either way. A build without digests runs no tool.
// Each file is hashed through a handle that the bundle then keeps (`process::HeldFile`), and the
// run starts from those handles: on Linux the runtime is executed and the script handed over as
// the open files themselves; on Windows the handles deny writing and deleting from the check until
// the last copy of the bundle is gone, after the run. A file swapped after its check never runs.
//
// Running (`run_local_cli`): the runtime with the script and the arguments, as a hidden child with
// standard input empty and standard error dropped, and an environment built from nothing: 36 named
// variables copied from this process (paths, locale, proxies, the engine's own variables and the
// Windows basics), `PATH` with the engine folders, and, once the engine has remembered an endpoint
// (engine/remembered_endpoint.h), `QUORVANTIS_LOCAL_ENGINE` and the engine variables that point the
// tool at the program's engine. Standard output is read while the tool runs. The time limit, the
// cancel flag and the output limit each end the whole process tree (the tool and everything it
// started) before the call returns; the caller never sees a tool still running. "local setup",
// "local start" and "local update" are refused (`rootless_podman`) against a Podman machine that
// reports itself rootless, before anything starts.
//
// Output accounting: the output is the bytes the tool wrote, as it wrote them, counted as they are
// read: the run is ended as output-limit as soon as one byte more than the limit has arrived,
// line feeds or not, and memory never holds more than the limit plus one byte.
//
// State and locks: the attempt registry and the sign-in pages each have their own mutex, held only
// while their value is read or changed and never while a tool runs. Counters and latches are atomic.
// `local_cli_lock` is the one-tool-at-a-time lock the verbs take; nothing here takes it, so
// cancelling, page queries and the quit's shut-down work while a tool runs.
//
// Stops: `cancel_running_local_eval` (a stop of the stack begins) raises the stop count and
// cancels every registered command; until the same stop calls `end_local_eval_stop`, every
// cancellable command that registers starts cancelled. `shut_down_local_eval` (quit) does the same
// for good. The back end's own stop registers as not cancellable and still runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/engine_runtime.h"
#include "intelligence/results.h"
#include "platform/fs/host_system.h"
#include "platform/process/process.h"

namespace zephlin::intelligence {

struct CliBundle {
    std::filesystem::path runtime;
    std::filesystem::path script;
    // 64 lower-case hexadecimal characters: the runtime's verified digest.
    std::string runtime_sha256;
    // The two files as they were verified, held open; a run starts from these. A bundle put
    // together by hand holds none and does not run (spawn).
    std::shared_ptr<const process::HeldFile> runtime_file;
    std::shared_ptr<const process::HeldFile> script_file;

    // The same paths and digest; the held files are what those paths held at the check.
    bool operator==(const CliBundle& other) const {
        return runtime == other.runtime && script == other.script && runtime_sha256 == other.runtime_sha256;
    }
};

struct CliLimits {
    std::uint64_t output_limit = 0;
    std::chrono::nanoseconds time_limit{0};
};

struct CliOutput {
    // As the system reports it; a POSIX child ended by a signal reads as 128 + the signal.
    std::uint32_t exit_code = 0;
    std::string output;  // never more than the output limit

    bool operator==(const CliOutput&) const = default;
};

// The cancel flag of one attempt: starts false, is only ever set, freed by its last holder.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Where the tool is looked for and what its two files must hash to.
struct CliBundleSource {
    std::filesystem::path program_folder;  // the folder holding `cli-bundle`
    std::string runtime_sha256;
    std::string script_sha256;
    fs::HostSystem system = fs::build_host_system();  // decides the runtime's ".exe"
};

// The build's digests (empty when the build was given none).
std::string_view built_in_runtime_sha256();
std::string_view built_in_script_sha256();

// The folder of the running executable, or none when the system does not tell.
std::optional<std::filesystem::path> running_program_folder();

// The bundle beside the running executable, checked against the built-in digests (or against the
// test source). Fails with unavailable (no program folder) or unverified.
std::expected<CliBundle, LocalEvalFailure> locate_cli_bundle();
std::expected<CliBundle, LocalEvalFailure> locate_cli_bundle_in(const CliBundleSource& source);
// Checks one file: a regular file (links not followed) whose SHA-256, read through the returned
// handle, is `expected_sha256`.
std::expected<std::shared_ptr<const process::HeldFile>, ToolFileFault> verify_cli_file(
    const std::filesystem::path& path, std::string_view expected_sha256);
// Makes `locate_cli_bundle` use `source` in place of the executable's folder and the built-in
// digests; nullopt goes back to those.
void set_cli_bundle_source_for_testing(std::optional<CliBundleSource> source);

// Where a run records the sign-in page the tool announces: the attempt it belongs to and the page
// last recorded during this run.
struct PageSink {
    std::string attempt;
    std::optional<SignInPage> last;
};

// Runs one tool command to its end. Fails with spawn, output-limit, timeout, cancelled or
// rootless-podman; never leaves the tool or anything it started running.
std::expected<CliOutput, LocalEvalFailure> run_local_cli(const CliBundle& bundle,
                                                         const std::vector<std::string>& arguments,
                                                         const std::optional<std::filesystem::path>& working_folder,
                                                         const CliLimits& limits, const CancelFlag& cancel,
                                                         PageSink* page_sink = nullptr);

// Ends a started child with everything it started, and waits for it.
void kill_process_tree(process::RunningProcess& child);

// ---- attempts and their cancel flags ------------------------------------------------------------

// Takes over the flag of an earlier `cancel_local_eval` of the same attempt, else makes a new one.
// With `cancel_on_stop`, the flag starts set while a stop of the stack is in progress or the quit
// has begun.
CancelFlag register_local_eval_attempt(std::string_view attempt, bool cancel_on_stop);
// Removes the entry holding this very flag, if any.
void release_local_eval_attempt(const CancelFlag& flag);
// Cancels that attempt; an attempt not registered yet is kept cancelled for its registration (at
// most 64 such early cancels are kept; the oldest goes first, never a registered command).
void cancel_local_eval(std::string_view attempt);
// Sets every registered flag.
void cancel_all_local_eval();
// A stop of the stack begins: raises the stop count, then sets every registered flag.
void cancel_running_local_eval();
// That stop has ended: lowers the stop count (never below zero). Commands registered after the
// last stop ended run again.
void end_local_eval_stop();
// Quit: sets the shutting-down latch for good, cancels every registered command and waits until
// no tool runs or 10 s have passed, looking every 20 ms.
void shut_down_local_eval();
// Tool processes running now.
unsigned running_local_cli_count();

// The lock that lets one tool command run at a time (the verbs hold it for a whole command).
std::mutex& local_cli_lock();

// ---- the maker-account sign-in page -------------------------------------------------------------

void record_sign_in_page(std::string_view attempt, const SignInPage& page);
void forget_sign_in_page(std::string_view attempt);
// The body of the setup window's command of that name.
std::optional<SignInPage> quorvantis_sign_in_page(std::string_view attempt);

// The page of the first qualifying "authentication_url" event among the complete lines (those
// ending in a line feed) of `bytes`; nothing when that part is not UTF-8.
std::optional<SignInPage> scan_sign_in_event(std::string_view bytes);
// One line (without its line feed) read as such an event.
std::optional<SignInPage> read_sign_in_event_line(std::string_view line);

// Empties the registry, the pages, the endpoint, the counters and the latches.
void reset_local_eval_state_for_testing();

}  // namespace zephlin::intelligence
