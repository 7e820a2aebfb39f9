/*
 * Finds the docker and podman executables, builds the commands that run them, and runs those
 * commands with guards against an engine that hangs. Building goes from find_engine_executable
 * through engine_invocation and engine_process to engine_command, with EngineHost supplying the
 * environment and file system where its hooks are set. Probes run under a time limit and treat a
 * failure to run as no answer. Long commands are read line by line under a SilenceWatch, which
 * normally stops one only when it has been silent too long and the engine fails a probe as well.
 * The two time limits are process-wide and atomic.
 */
#include "engine/command.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#include "engine/engine_settings.h"
#include "engine/path_text.h"

namespace zephlin::engine {
namespace {

// Atomic because a SilenceWatch probe reads it on its own thread.
std::atomic<long long> probe_limit_ms{20'000};
std::atomic<long long> compose_silence_ms{300'000};

// The error_code overload makes a path that can't be examined count as no file instead of
// throwing.
bool file_system_is_regular_file(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(std::filesystem::path(path), error);
}

// Resolves symbolic links. A path that does not exist has no canonical form and gives nullopt.
std::optional<std::string> file_system_canonical(const std::string& path) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(std::filesystem::path(path), error);
    if (error) return std::nullopt;
    return resolved.string();
}

bool is_file(const EngineHost& host, const std::string& path) {
    return host.is_regular_file ? host.is_regular_file(path) : file_system_is_regular_file(path);
}

std::optional<std::string> canonical_of(const EngineHost& host, const std::string& path) {
    return host.canonical ? host.canonical(path) : file_system_canonical(path);
}

// A variable that names a folder: set and not empty.
std::optional<std::string> folder_variable(const EngineHost& host, std::string_view name) {
    auto value = host.env ? host.env(name) : fs::read_process_env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::string join_all(fs::HostSystem system, std::string base, std::initializer_list<std::string_view> parts) {
    for (auto part : parts) base = fs::join_path(system, base, part);
    return base;
}

std::string engine_file_name(Engine engine, fs::HostSystem system) {
    std::string name(engine_name(engine));
    if (system == fs::HostSystem::windows) name += ".exe";
    return name;
}

// Compares with the path rules of the given system, not as plain text.
bool holds_entry(fs::HostSystem system, const std::vector<std::string>& entries, const std::string& folder) {
    for (const auto& entry : entries)
        if (fs::is_same_path(system, entry, folder)) return true;
    return false;
}

// The folder of the executable, then the folder of its canonical path when that resolves.
std::vector<std::string> executable_folders(const EngineHost& host, const std::string& executable) {
    std::vector<std::string> folders;
    if (auto folder = parent_folder(host.system, executable)) folders.push_back(*folder);
    if (auto resolved = canonical_of(host, executable))
        if (auto folder = parent_folder(host.system, *resolved)) folders.push_back(*folder);
    return folders;
}

}  // namespace

EngineHost EngineHost::current() {
    EngineHost host;
    if (auto dir = engine_bin_dir_setting()) host.bin_dir = dir->string();
    return host;
}

// The first match on PATH wins over the install folders, so the user's own choice of client is
// kept. The test is for a regular file only; nothing is run. nullopt means neither place has it.
std::optional<std::string> find_engine_executable(Engine engine, const EngineHost& host) {
    const auto file_name = engine_file_name(engine, host.system);
    if (auto path = folder_variable(host, "PATH")) {
        for (const auto& folder : fs::split_search_path(host.system, *path)) {
            auto candidate = fs::join_path(host.system, folder, file_name);
            if (is_file(host, candidate)) return candidate;
        }
    }
    std::vector<std::string> candidates;
    // These variables are normally unset off Windows, which leaves the candidate list empty there.
    const auto local = folder_variable(host, "LOCALAPPDATA");
    const auto program_files = folder_variable(host, "ProgramFiles");
    if (engine == Engine::podman) {
        if (local) candidates.push_back(join_all(host.system, *local, {"Programs", "Podman", file_name}));
        if (program_files) {
            candidates.push_back(join_all(host.system, *program_files, {"Podman", file_name}));
            candidates.push_back(join_all(host.system, *program_files, {"RedHat", "Podman", file_name}));
        }
    } else {
        if (local)
            candidates.push_back(
                join_all(host.system, *local, {"Programs", "DockerDesktop", "resources", "bin", file_name}));
        if (program_files)
            candidates.push_back(
                join_all(host.system, *program_files, {"Docker", "Docker", "resources", "bin", file_name}));
    }
    for (auto& candidate : candidates)
        if (is_file(host, candidate)) return candidate;
    return std::nullopt;
}

EngineInvocation engine_invocation(const ContainerRuntime& runtime, const EngineHost& host) {
    EngineInvocation invocation;
    // Falls back to the bare engine name, so a command can be built even when nothing was found; a
    // missing engine then shows up when the command is started.
    invocation.executable = find_engine_executable(runtime.engine, host).value_or(std::string(engine_name(runtime.engine)));
    if (runtime.connection) {
        invocation.global_args.push_back("--connection");
        invocation.global_args.push_back(*runtime.connection);
    }
    if (runtime.selector) {
        invocation.global_args.emplace_back(selector_flag(runtime.selector->kind));
        invocation.global_args.push_back(runtime.selector->value);
    }
    return invocation;
}

process::Command engine_process(Engine engine, const std::string& executable, const EngineHost& host) {
    process::Command command;
    command.argv.push_back(executable);

    // Read directly, not through folder_variable, so an empty PATH stays distinct from an unset
    // one.
    const auto inherited = host.env ? host.env("PATH") : fs::read_process_env("PATH");
    std::optional<std::string> value = inherited;
    if (host.bin_dir) {
        value = *host.bin_dir;
        // Joined only when there is something to join: a trailing separator would add an empty
        // entry, which POSIX systems read as the current folder.
        if (inherited && !inherited->empty()) *value += fs::search_path_separator(host.system) + *inherited;
    }

    // Docker Desktop's client finds its helpers (credential stores, compose) beside itself.
    if (engine == Engine::docker && fs::is_absolute_path(host.system, executable)) {
        // Each folder is put in front, so the last one leads. Example: bin_dir /b, PATH /usr/bin
        // and /usr/local/bin/docker linking to /opt/d/docker give
        // /opt/d:/usr/local/bin:/b:/usr/bin.
        for (const auto& folder : executable_folders(host, executable)) {
            auto entries = value ? fs::split_search_path(host.system, *value) : std::vector<std::string>{};
            // A folder already listed keeps its position and is not moved to the front.
            if (holds_entry(host.system, entries, folder)) continue;
            entries.insert(entries.begin(), folder);
            // When the entries can't be joined, the value built so far stays in use without this
            // folder.
            if (auto joined = fs::join_search_path(host.system, entries)) value = std::move(*joined);
        }
    }
    if (value) command.environment.set["PATH"] = *value;

    // A bare name is found the way the system finds it for this process, not on the child's PATH.
    if (!fs::is_absolute_path(host.system, executable) && inherited) command.search_path = *inherited;
    return command;
}

process::Command engine_command(const ContainerRuntime& runtime, std::vector<std::string> arguments,
                                const EngineHost& host) {
    auto invocation = engine_invocation(runtime, host);
    auto command = engine_process(runtime.engine, invocation.executable, host);
    // Global arguments such as --connection belong before the subcommand, so they go in ahead of
    // the caller's arguments.
    command.argv.insert(command.argv.end(), invocation.global_args.begin(), invocation.global_args.end());
    command.argv.insert(command.argv.end(), std::make_move_iterator(arguments.begin()),
                        std::make_move_iterator(arguments.end()));
    return command;
}

// Like engine_command but without connection or selector, for calls that are not aimed at a
// particular engine endpoint.
process::Command engine_tool_command(Engine engine, std::vector<std::string> arguments, const EngineHost& host) {
    auto executable = find_engine_executable(engine, host).value_or(std::string(engine_name(engine)));
    auto command = engine_process(engine, executable, host);
    command.argv.insert(command.argv.end(), std::make_move_iterator(arguments.begin()),
                        std::make_move_iterator(arguments.end()));
    return command;
}

// Builds a PATH value that also reaches the given engines. New folders go at the end, unlike in
// engine_process, so programs already on PATH keep their precedence. bin_dir is not added. nullopt
// means that no engine was found or the entries could not be joined.
std::optional<std::string> path_with_dirs(std::span<const Engine> engines, const EngineHost& host) {
    std::vector<std::string> executables;
    for (auto engine : engines)
        if (auto found = find_engine_executable(engine, host)) executables.push_back(std::move(*found));
    if (executables.empty()) return std::nullopt;

    const auto inherited = host.env ? host.env("PATH") : fs::read_process_env("PATH");
    auto entries = inherited ? fs::split_search_path(host.system, *inherited) : std::vector<std::string>{};
    for (const auto& executable : executables)
        for (const auto& folder : executable_folders(host, executable))
            if (!holds_entry(host.system, entries, folder)) entries.push_back(folder);
    auto joined = fs::join_search_path(host.system, entries);
    if (!joined) return std::nullopt;
    return std::move(*joined);
}

std::optional<std::string> docker_path_value(const EngineHost& host) {
    const Engine docker[] = {Engine::docker};
    return path_with_dirs(docker, host);
}

std::chrono::milliseconds probe_time_limit() { return std::chrono::milliseconds(probe_limit_ms.load()); }

void set_probe_time_limit_for_testing(std::chrono::milliseconds limit) { probe_limit_ms.store(limit.count()); }

std::expected<process::Output, std::string> run_engine_command(process::Command command,
                                                               std::optional<std::chrono::milliseconds> time_limit) {
    // A limit already set on the command wins; with neither given, none is added.
    if (!command.time_limit && time_limit) command.time_limit = time_limit;
    return process::run(command);
}

namespace {

// Probes keep little output: an answer is one short line, and a runaway client must not fill memory.
constexpr std::size_t probe_output_cap = 256 * 1024;

// Reduces a run to an output worth reading: a failed start, a timeout and a cancellation all give
// nullopt. A command that ended with an error status is still returned, so callers check the
// status themselves.
std::optional<process::Output> run_probe(process::Command command) {
    command.out_cap = probe_output_cap;
    command.err_cap = probe_output_cap;
    auto output = run_engine_command(std::move(command), probe_time_limit());
    if (!output || output->timed_out || output->cancelled) return std::nullopt;
    return std::move(*output);
}

// Asks for a field of the server, because the client's own version would say nothing about the
// engine behind it.
process::Command version_probe(const ContainerRuntime& runtime, const EngineHost& host) {
    return engine_command(runtime, {"version", "--format", "{{.Server.APIVersion}}"}, host);
}

// Success with empty output is not an answer: the server's version has to be there.
bool answered(const std::optional<process::Output>& output) {
    return output && output->status.success() && !output->out.empty();
}

}  // namespace

bool engine_answers(const ContainerRuntime& runtime, const EngineHost& host) {
    return answered(run_probe(version_probe(runtime, host)));
}

std::chrono::milliseconds compose_silence_limit() { return std::chrono::milliseconds(compose_silence_ms.load()); }

void set_compose_silence_limit_for_testing(std::chrono::milliseconds limit) { compose_silence_ms.store(limit.count()); }

// Silence is counted from construction, so the time taken to start the command is included.
SilenceWatch::SilenceWatch(std::optional<std::chrono::milliseconds> limit, std::optional<ContainerRuntime> probe_runtime,
                           std::function<bool()> cancelled)
    : limit_(limit),
      probe_runtime_(std::move(probe_runtime)),
      cancelled_(std::move(cancelled)),
      heard_(std::chrono::steady_clock::now()) {}

// The function holds `this`, so the watch must outlive the command that polls it. A true result
// means cancelled or stalled; stalled() tells which. A cancellation is tested first and skips the
// silence check.
std::function<bool()> SilenceWatch::hook() {
    return [this] { return (cancelled_ && cancelled_()) || silent_too_long(); };
}

void SilenceWatch::heard() { heard_ = std::chrono::steady_clock::now(); }

// Tells the listener whole seconds, and only when the number changes, however often the hook is
// polled. Example: with a 20 s threshold, 20.7 s of silence tells 20. With a 200 ms threshold, 250
// ms would round down to 0 and is raised to 1.
void SilenceWatch::tell_silence(std::chrono::steady_clock::time_point now) {
    if (!told_) return;
    const auto silence = now - heard_;
    // Past the point of telling, at least 1: zero means heard again.
    const auto seconds = silence < silent_after_ ? std::chrono::seconds(0)
                                                 : std::max(std::chrono::seconds(1),
                                                            std::chrono::duration_cast<std::chrono::seconds>(silence));
    if (seconds == told_seconds_) return;
    told_seconds_ = seconds;
    told_(seconds);
}

// Runs on each poll and never waits for the engine. Without a limit it does nothing, so there are
// no silence notices either.
bool SilenceWatch::silent_too_long() {
    if (!limit_) return false;
    const auto now = std::chrono::steady_clock::now();
    // Other signs of progress count as being heard. They are looked at no more than once in 250
    // ms, however fast the polling is.
    if (moving_ && now - moving_checked_ >= std::chrono::milliseconds(250)) {
        moving_checked_ = now;
        if (moving_()) heard_ = now;
    }
    tell_silence(now);
    if (now - heard_ < *limit_) return false;
    // With no engine to ask, silence alone is enough to call it stalled.
    if (!probe_runtime_) return stalled_ = true;
    if (!probe_answer_) {
        // The probe runs beside the command, so a Stop meanwhile is still seen at once; it ends
        // too when the watch goes (the jthread's stop) or the cancellation comes.
        probe_answer_ = std::make_shared<std::atomic<int>>(0);
        // The thread gets its own copies of the command and the cancellation and shares only the
        // answer: 0 while running, 1 for answered, 2 for not. It touches no other state of the
        // watch, so the polling side needs no lock.
        prober_ = std::jthread([answer = probe_answer_, command = version_probe(*probe_runtime_, EngineHost::current()),
                                cancelled = cancelled_](std::stop_token stop) mutable {
            command.cancel_requested = [&stop, &cancelled] { return stop.stop_requested() || (cancelled && cancelled()); };
            answer->store(answered(run_probe(std::move(command))) ? 1 : 2);
        });
        return false;
    }
    const int answer = probe_answer_->load();
    if (answer == 0) return false;
    // Cleared so that the next long silence starts a new probe instead of reusing this answer.
    probe_answer_.reset();
    // Output that came while the probe ran counts as much as an answer.
    if (answer == 1 || std::chrono::steady_clock::now() - heard_ < *limit_) {
        // An answer buys one more full limit, so a quiet command may run on for as long as the
        // engine keeps answering. With the defaults, a Compose command is given up after about 320
        // s without output: 300 s of silence and up to 20 s for the probe.
        heard_ = std::chrono::steady_clock::now();
        return false;
    }
    return stalled_ = true;
}

std::expected<process::Output, std::string> run_watched_compose(
    process::Command command, const ContainerRuntime& runtime, const std::function<bool()>& cancelled,
    const std::function<void(std::chrono::seconds)>& on_silent) {
    return run_watched_command(std::move(command), runtime, compose_silence_limit(), cancelled, on_silent);
}

std::expected<process::Output, std::string> run_watched_command(
    process::Command command, const ContainerRuntime& runtime, std::chrono::milliseconds silence_limit,
    const std::function<bool()>& cancelled, const std::function<void(std::chrono::seconds)>& on_silent) {
    // Declared before the child, so it is destroyed after it and the hook stays valid for the
    // child's whole life.
    SilenceWatch watch(silence_limit, runtime, cancelled);
    // Half the limit at most, so the notice comes before the stall can be declared: a limit of 300
    // s gives 20 s, a limit of 10 s gives 5 s.
    if (on_silent) watch.on_silent(std::min<std::chrono::milliseconds>(std::chrono::seconds(20), silence_limit / 2), on_silent);
    command.cancel_requested = watch.hook();
    const auto out_cap = command.out_cap;
    const auto err_cap = command.err_cap;
    auto child = process::spawn(command);
    if (!child) return std::unexpected(child.error());
    process::Output output;
    while (auto line = child->next_line()) {
        watch.heard();
        const bool out = line->stream == process::Stream::out;
        auto& collected = out ? output.out : output.err;
        // Past its cap a stream is still read (and heard), as a plain run reads and drops it.
        if (const auto cap = out ? out_cap : err_cap; cap && collected.size() + line->text.size() + 1 > *cap) {
            (out ? output.out_truncated : output.err_truncated) = true;
            continue;
        }
        // Lines are kept or dropped whole, with one byte counted for the newline. With a cap of 10
        // and 6 bytes collected, a line of 3 still fits and a line of 4 is dropped.
        collected += line->text;
        collected += '\n';
    }
    auto status = child->wait();
    if (!status) return std::unexpected(status.error());
    output.status = *status;
    // A stall ends the child through the cancel hook, so the child reports it as cancelled. It is
    // told apart here: timed_out means the silence limit, cancelled means the caller's own
    // request.
    output.timed_out = watch.stalled();
    output.cancelled = child->cancelled() && !watch.stalled();
    return output;
}

// The limit is on silence, not on total time: a command that keeps printing, or whose engine
// answers probes, may run longer. A stall becomes an error with a fixed sentence, so callers need
// not look at timed_out.
std::expected<process::Output, std::string> run_guarded_command(process::Command command,
                                                                const ContainerRuntime& runtime) {
    auto output = run_watched_command(std::move(command), runtime, probe_time_limit());
    if (output && output->timed_out) return std::unexpected(std::string(engine_stopped_answering_sentence));
    return output;
}

// Matches the end only, so the sentence is still recognised after a caller puts its own words in
// front.
bool is_engine_silence(std::string_view error) { return error.ends_with(engine_stopped_answering_sentence); }

// Only the exit status counts, not the printed version. false also covers an engine that could not
// be started or did not reply in time, so it does not prove that Compose is missing.
bool has_compose_v2(const ContainerRuntime& runtime, const EngineHost& host) {
    auto output = run_probe(engine_command(runtime, {"compose", "version"}, host));
    return output && output->status.success();
}

}  // namespace zephlin::engine
