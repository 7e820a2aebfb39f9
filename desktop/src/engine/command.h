#pragma once
// The one builder of every engine and compose command line, and the runner for them.
//
// Shape of every endpoint command line (`engine_command`):
//   executable, then "--connection" NAME when the runtime names a Podman connection, then
//   "--context" NAME / "--host" ADDRESS / "--url" ADDRESS when it has a selector, then the
//   caller's arguments. Compose commands are engine commands whose first argument is "compose".
// Machine commands (`engine_tool_command`) carry no endpoint flags.
//
// The executable is the engine's program found on this computer (`find_engine_executable`), else
// the bare name "docker" / "podman"; a bare name is looked up on this process's own PATH (never on
// the engine bin folder: this program does not change its own search path), so an engine that is
// not installed fails to start with the system's own error, which each caller reports.
//
// The child's PATH: the engine bin folder first (when start-up recorded it), then the inherited
// PATH, joined with the system's own separator; for a Docker executable given as an absolute path
// its folder and its canonical folder go in front unless PATH already holds them. Every other
// variable is inherited. Children never get a console window (the process layer's rule).
//
// Everything that differs by computer comes through `EngineHost`, so the Windows forms (`.exe`
// names, `;` search paths, the program folders) are built and tested on any system. Building a
// command runs nothing and never fails; safe from any thread.
//
// Time limits: `run_engine_command` kills the whole tree of a child that outlives its limit.
// Every probe (version, compose version, selector queries, machine listing) runs with
// `probe_time_limit()`, so a hung engine client cannot freeze whoever asked.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "commands/engine_runtime.h"
#include "platform/fs/host_system.h"
#include "platform/fs/paths.h"
#include "platform/process/process.h"

namespace zephlin::engine {

// The computer an engine command is built for.
struct EngineHost {
    fs::HostSystem system = fs::build_host_system();
    fs::EnvLookup env = fs::read_process_env;
    // The folder that goes first on every engine command's PATH; none: not recorded.
    std::optional<std::string> bin_dir;
    // Whether a path names an existing regular file (links followed). Default: the file system.
    std::function<bool(const std::string&)> is_regular_file;
    // A path with links resolved, or none when that fails. Default: the file system.
    std::function<std::optional<std::string>(const std::string&)> canonical;

    // This process: the build's system, its environment, the start-up setting of the bin folder.
    static EngineHost current();
};

// The engine's executable: the first regular file among PATH's folders joined with the engine's
// file name ("podman.exe" on Windows, "podman" elsewhere), then the engine's usual install
// folders under LOCALAPPDATA and ProgramFiles (a candidate whose variable is unset is skipped).
std::optional<std::string> find_engine_executable(Engine engine, const EngineHost& host = EngineHost::current());

struct EngineInvocation {
    std::string executable;
    std::vector<std::string> global_args;

    bool operator==(const EngineInvocation&) const = default;
};

// The executable (found, else the bare name) and the endpoint flags of a runtime.
EngineInvocation engine_invocation(const ContainerRuntime& runtime, const EngineHost& host = EngineHost::current());

// The executable with no arguments yet and the engine's PATH; other streams left to the caller.
process::Command engine_process(Engine engine, const std::string& executable,
                                const EngineHost& host = EngineHost::current());

// Executable, endpoint flags, then `arguments`. The caller may append more to `argv`, set the
// working folder, environment entries, input or a time limit, and runs it as it likes.
process::Command engine_command(const ContainerRuntime& runtime, std::vector<std::string> arguments = {},
                                const EngineHost& host = EngineHost::current());

// Executable and `arguments`, without any endpoint flag (machine commands, memory query).
process::Command engine_tool_command(Engine engine, std::vector<std::string> arguments = {},
                                     const EngineHost& host = EngineHost::current());

// The inherited PATH with the folders of the found engines' executables (and their canonical
// folders) appended when not already there; none when no listed engine is found.
std::optional<std::string> path_with_dirs(std::span<const Engine> engines,
                                          const EngineHost& host = EngineHost::current());
// `path_with_dirs` for Docker alone.
std::optional<std::string> docker_path_value(const EngineHost& host = EngineHost::current());

// How long an engine probe may run before its tree is killed (default 20 s).
std::chrono::milliseconds probe_time_limit();
void set_probe_time_limit_for_testing(std::chrono::milliseconds limit);

// Runs a built command to its end with both outputs captured. `time_limit` applies unless the
// command carries its own. A limit that ends the child gives the output with `timed_out` set;
// only a child that cannot start gives the error (the system's text).
std::expected<process::Output, std::string> run_engine_command(
    process::Command command, std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// How long a compose command that changes the stack (up, stop, down) may write nothing before the
// engine is asked whether it still answers (default 5 minutes: a slow computer's compose is quiet
// while it creates or removes containers).
std::chrono::milliseconds compose_silence_limit();
void set_compose_silence_limit_for_testing(std::chrono::milliseconds limit);

// Watches one running command for silence. `hook()` goes into `Command::cancel_requested` (the
// process layer asks it every few milliseconds); the caller calls `heard()` for every line it
// reads. The hook answers true, and the process layer kills the tree, once `cancelled` answers
// true, or once nothing was heard for `limit` and, when a runtime is given, the engine does not
// answer a version probe either (run beside the command within the probe limit; an engine that
// answers starts the silence over, so a slow command on a live engine is never ended). `stalled()`
// then tells a silence from a cancellation. Without a limit only the cancellation ends it. The
// watch outlives the process that uses its hook; all but the probe run on the caller's thread.
class SilenceWatch {
public:
    SilenceWatch(std::optional<std::chrono::milliseconds> limit, std::optional<ContainerRuntime> probe_runtime,
                 std::function<bool()> cancelled);
    SilenceWatch(const SilenceWatch&) = delete;
    SilenceWatch& operator=(const SilenceWatch&) = delete;

    std::function<bool()> hook();
    void heard();
    // Asked about four times a second; true counts as heard (a child that is receiving data
    // without writing a line about it).
    void also_moving(std::function<bool()> moving) { moving_ = std::move(moving); }
    void set_limit(std::optional<std::chrono::milliseconds> limit) { limit_ = limit; }
    // While a limit is set: `told` gets the whole seconds of silence once `after` of it has passed
    // and every second after, and zero once the command is heard again (or the engine answered).
    void on_silent(std::chrono::milliseconds after, std::function<void(std::chrono::seconds)> told) {
        silent_after_ = after;
        told_ = std::move(told);
    }
    bool stalled() const { return stalled_; }

private:
    bool silent_too_long();
    void tell_silence(std::chrono::steady_clock::time_point now);

    std::optional<std::chrono::milliseconds> limit_;
    std::function<bool()> moving_;
    std::chrono::steady_clock::time_point moving_checked_;
    std::optional<ContainerRuntime> probe_runtime_;
    std::function<bool()> cancelled_;
    std::chrono::milliseconds silent_after_{0};
    std::function<void(std::chrono::seconds)> told_;
    std::chrono::seconds told_seconds_{0};
    std::chrono::steady_clock::time_point heard_;
    bool stalled_ = false;
    // The running probe's answer: 0 while it runs, 1 answered, 2 did not answer.
    std::shared_ptr<std::atomic<int>> probe_answer_;
    std::jthread prober_;
};

// Runs a compose command that changes the stack to its end under a `SilenceWatch` of
// `compose_silence_limit()` with an engine probe: an engine that stopped answering ends it with
// `timed_out` set, `cancelled` answering true ends it with `cancelled` set. Both outputs are kept
// whole, or up to the command's `out_cap` / `err_cap` when it sets them. Only a child that cannot start gives the error (the system's text).
// `on_silent`, when given, is told of the silence as `SilenceWatch::on_silent` says, from 20 s of
// it on (or half the limit, when that is sooner), so a caller can show that it waits.
std::expected<process::Output, std::string> run_watched_compose(
    process::Command command, const ContainerRuntime& runtime, const std::function<bool()>& cancelled = {},
    const std::function<void(std::chrono::seconds)>& on_silent = {});

// `run_watched_compose` with a silence of `silence_limit` before the engine is asked, for an
// engine command of a stop or a clean-up that writes nothing until it is done (a removal, a
// listing): a frozen engine ends it within about the limit and the probe limit, a live engine
// never does.
std::expected<process::Output, std::string> run_watched_command(
    process::Command command, const ContainerRuntime& runtime, std::chrono::milliseconds silence_limit,
    const std::function<bool()>& cancelled = {}, const std::function<void(std::chrono::seconds)>& on_silent = {});

// "The container engine stopped answering, ..." for a watched compose command that was ended.
inline constexpr std::string_view engine_stopped_answering_sentence =
    "The container engine stopped answering, so Zephlin stopped waiting for it. Restart Docker or Podman, "
    "wait for it to finish starting, and try again.";

// `run_watched_command` with the probe limit as its silence, for an engine command run while a
// start, a stop or an update holds its lock: a frozen engine ends it, and then the error is
// `engine_stopped_answering_sentence` itself, so each caller can say it as it stands. Output is
// collected line by line, each stream up to its cap (the lines past it dropped, and the stream
// marked truncated); a `stdout_file` still takes standard output.
std::expected<process::Output, std::string> run_guarded_command(process::Command command,
                                                                const ContainerRuntime& runtime);
// Whether an error of `run_guarded_command` (or text ending with one) says the engine stopped answering.
bool is_engine_silence(std::string_view error);

// "version --format {{.Server.APIVersion}}" against the runtime, within the probe limit: true only
// when it started, exited 0 and printed at least one byte.
bool engine_answers(const ContainerRuntime& runtime, const EngineHost& host = EngineHost::current());

// "compose version" against the runtime, within the probe limit: true only when it exited 0.
bool has_compose_v2(const ContainerRuntime& runtime, const EngineHost& host = EngineHost::current());

}  // namespace zephlin::engine
