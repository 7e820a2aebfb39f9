/*
 * Finds the bundled command-line tool, checks its two files against expected digests and runs it
 * with a filtered environment, a time limit and an output cap. The run does not register itself: a
 * caller passes in a flag from the attempt registry, and Stop and quit raise those same flags to
 * end it. While output arrives, complete lines are searched for a sign-in event, whose page is
 * kept under the attempt's name for lookup. Registry, pages and counters live in one process-wide
 * state.
 */
#include "intelligence/back_end_tool.h"

#include <algorithm>
#include <array>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "commands/build_settings.h"
#include "engine/command.h"
#include "engine/endpoint.h"
#include "engine/machine.h"
#include "engine/remembered_endpoint.h"
#include "platform/app/url.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "platform/fs/paths.h"
#include "platform/http/form.h"
#include "platform/json/reader.h"
#include "platform/text/utf8.h"

namespace zephlin::intelligence {
namespace {

// Bounds the entries left by cancels whose command never registers, since nothing else would
// remove them.
constexpr std::size_t max_early_cancels = 64;
constexpr auto poll_step = std::chrono::milliseconds(20);
constexpr auto shut_down_wait = std::chrono::seconds(10);

// The variables a tool run may see of this process, in this order; everything else stays behind.
constexpr std::array<std::string_view, 36> copied_variables = {
    "PATH",         "HOME",         "USER",          "LOGNAME",       "TMPDIR",          "LANG",
    "LC_ALL",       "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HTTP_PROXY",   "HTTPS_PROXY",
    "NO_PROXY",     "http_proxy",   "https_proxy",   "no_proxy",      "DOCKER_HOST",     "DOCKER_CONTEXT",
    "DOCKER_CONFIG", "DO_NOT_TRACK", "QUORVANTIS_TELEMETRY_DISABLED", "SystemRoot", "SystemDrive", "windir",
    "ComSpec",      "PATHEXT",      "USERPROFILE",   "HOMEDRIVE",     "HOMEPATH",        "APPDATA",
    "LOCALAPPDATA", "ProgramData",  "ProgramFiles",  "ProgramFiles(x86)", "TEMP",         "TMP"};

// The flag is shared with the running command, so raising it through the registry reaches the run
// even after the entry is erased.
struct Entry {
    std::string attempt;
    CancelFlag flag;
    // Made by a cancel that came before its command registered.
    bool early = false;
};

// Each mutex guards the member declared below it. The atomics are read without a lock, and
// cli_lock guards no field here; it is handed out to callers.
struct State {
    std::mutex registry_mutex;
    std::vector<Entry> registry;

    std::mutex page_mutex;
    std::vector<std::pair<std::string, SignInPage>> pages;

    std::mutex source_mutex;
    std::optional<CliBundleSource> source_for_testing;

    std::atomic<unsigned> running{0};
    // A count rather than a switch, because Stops may overlap: new commands are held off until the
    // last one has ended.
    std::atomic<unsigned> stops{0};
    std::atomic<bool> shutting_down{false};

    std::mutex cli_lock;
};

State& state() {
    static State instance;
    return instance;
}

void set_all_flags() {
    auto& s = state();
    std::lock_guard lock(s.registry_mutex);
    for (auto& entry : s.registry) entry.flag->store(true);
}

// Upper-case digits are refused because the value is later compared as text with a lower-case
// digest.
bool is_lower_hex_digest(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- the engine part of a run's environment --------------------------------------------------------

struct PodmanDetails {
    std::optional<std::string> machine_address;
    std::optional<std::string> rootful_connection;
    bool rootless = false;
};

// Makes adding the suffix repeatable: "machine" and "machine-root" both give "machine", so the
// caller never builds "machine-root-root".
std::string_view without_root_suffix(std::string_view name) {
    constexpr std::string_view suffix = "-root";
    if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
        name.remove_suffix(suffix.size());
    }
    return name;
}

// Takes the connection from the runtime, or resolves it when the runtime names none, then asks
// that machine for its address and mode. Each failed step returns what is known so far instead of
// an error.
PodmanDetails podman_details(const engine::ContainerRuntime& runtime) {
    PodmanDetails details;
    std::optional<std::string> connection = runtime.connection;
    if (!connection) {
        if (auto resolved = engine::resolve_engine_endpoint(runtime)) connection = resolved->connection;
    }
    // Without a machine to ask, the run is pointed at nothing and counts as rootful.
    if (!connection) return details;
    auto machine = engine::inspect_podman_machine(*connection);
    if (!machine) return details;
    details.machine_address = machine->address;
    // With a named-pipe address the rootful connection is also passed by name; for other addresses
    // it stays empty and the variable is removed from the run.
    if (details.machine_address && details.machine_address->starts_with("npipe:")) {
        details.rootful_connection = std::string(without_root_suffix(*connection)) + "-root";
    }
    details.rootless = machine->rootful == false;
    return details;
}

// Other commands, "local stop" among them, still run on a rootless machine, so a back end can be
// stopped there.
bool needs_rootful_machine(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2 || arguments[0] != "local") return false;
    return arguments[1] == "setup" || arguments[1] == "start" || arguments[1] == "update";
}

// Builds the whole environment in layers: copied variables first, then the search path, then the
// engine settings. The order matters because later layers overwrite or erase what was copied from
// this process.
std::map<std::string, std::string> tool_environment(const std::optional<engine::ContainerRuntime>& endpoint,
                                                    const PodmanDetails& podman) {
    std::map<std::string, std::string> env;
    for (auto name : copied_variables) {
        if (auto value = fs::read_process_env(name)) env.emplace(std::string(name), std::move(*value));
    }
    const bool on_podman = endpoint && endpoint->engine == engine::Engine::podman;
    // Docker's folders are wanted on Podman too, so the list grows rather than switches.
    const std::vector<engine::Engine> engines =
        on_podman ? std::vector{engine::Engine::docker, engine::Engine::podman} : std::vector{engine::Engine::docker};
    if (auto path = engine::path_with_dirs(engines)) env["PATH"] = std::move(*path);

    // Without a remembered engine the copied DOCKER_HOST and DOCKER_CONTEXT stand, and the tool
    // finds its engine by itself.
    if (!endpoint) return env;
    env["QUORVANTIS_LOCAL_ENGINE"] = std::string(engine::engine_name(endpoint->engine));
    if (!on_podman) return env;
    // Erasing matters as much as setting: a DOCKER_HOST copied from this process would otherwise
    // survive and point the tool at a different engine.
    auto set_or_remove = [&](const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    };
    set_or_remove("CONTAINER_HOST", podman.machine_address);
    set_or_remove("CONTAINER_CONNECTION", podman.rootful_connection);
    set_or_remove("DOCKER_HOST", podman.machine_address);
    // A copied context could name another engine than the Podman machine chosen above.
    env.erase("DOCKER_CONTEXT");
    return env;
}

// A process ended by signal 9 gives 128 + 9 = 137.
std::uint32_t exit_code_of(const process::ExitStatus& status) {
    if (status.code) return *status.code;
    // A signal is no exit code the tool chose; 128 + signal, as shells report it, is never 0 to 2.
    if (status.signal) return 128u + static_cast<std::uint32_t>(*status.signal);
    // Neither a code nor a signal is known; 255 keeps this apart from success.
    return 255;
}

// ---- the sign-in event ------------------------------------------------------------------------------

bool is_user_code(std::string_view code) {
    // Accepts 1 to 32 ASCII letters, digits or hyphens, so the code needs no escaping where it is
    // shown or compared.
    return !code.empty() && code.size() <= 32 && std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // The URL parser writes IPv4 hosts in dotted decimal, so the first part is the first octet.
    const auto dot = host.find('.');
    if (dot == std::string_view::npos || host.substr(0, dot) != "127") return false;
    return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Compares after form decoding, so a percent-encoded code still matches. With repeated keys one
// matching pair is enough.
bool query_holds_user_code(std::string_view query, std::string_view code) {
    for (const auto& [key, value] : http::form_decode(query)) {
        if (key == "user_code" && value == code) return true;
    }
    return false;
}

// Accepts https addresses, or http on this machine, that carry no user details and repeat the
// event's own code in their query. The address and the code therefore have to agree before a page
// is offered.
bool is_sign_in_url(std::string_view text, std::string_view code) {
    if (text.size() > 2048) return false;
    auto url = app::Url::parse(text);
    if (!url || !url->has_host()) return false;
    if (url->scheme() != "https" && !(url->scheme() == "http" && is_loopback_host(url->host()))) return false;
    // The parser keeps a password but shows only the user name; the written form shows both.
    const auto written = url->serialize();
    const auto authority_start = written.find("://");
    if (authority_start == std::string::npos) return false;
    const auto authority = std::string_view(written).substr(authority_start + 3);
    // The authority ends at the first slash, question mark or hash, so an "@" later in the path or
    // query does not refuse the address.
    if (authority.substr(0, authority.find_first_of("/?#")).find('@') != std::string_view::npos) return false;
    if (!url->username().empty()) return false;
    return url->query() && query_holds_user_code(*url->query(), code);
}

}  // namespace

// ---- the bundle ---------------------------------------------------------------------------------------

std::string_view built_in_runtime_sha256() { return commands::build_settings().cli_runtime_sha256; }
std::string_view built_in_script_sha256() { return commands::build_settings().cli_script_sha256; }

std::optional<std::filesystem::path> running_program_folder() {
    auto program = fs::running_program_path();
    if (!program || program->empty() || !program->has_parent_path()) return std::nullopt;
    return program->parent_path();
}

// Opens the file once, hashes it through that handle and returns the same handle. The expected
// digest is checked first, so a build without one answers no_digest whether or not the file
// exists.
std::expected<std::shared_ptr<const process::HeldFile>, ToolFileFault> verify_cli_file(
    const std::filesystem::path& path, std::string_view expected_sha256) {
    if (!is_lower_hex_digest(expected_sha256)) return std::unexpected(ToolFileFault::no_digest);
    // Opened without following a link; the digest is of what this handle reads, and the run
    // starts from the same handle.
    auto held = process::HeldFile::open(path);
    if (!held) {
        switch (held.error()) {
            case process::HeldFile::Fault::missing: return std::unexpected(ToolFileFault::missing);
            case process::HeldFile::Fault::not_a_file: return std::unexpected(ToolFileFault::not_a_file);
            case process::HeldFile::Fault::unreadable: break;
        }
        return std::unexpected(ToolFileFault::unreadable);
    }
    crypto::Sha256Hasher hasher;
    if (!held->read_all([&hasher](std::string_view piece) { hasher.update(piece); })) {
        return std::unexpected(ToolFileFault::unreadable);
    }
    const auto digest = hasher.finish();
    if (crypto::to_hex(digest) != expected_sha256) {
        return std::unexpected(ToolFileFault::digest_mismatch);
    }
    // Shared ownership lets the bundle and the command hold one open file, which stays open until
    // the last of them lets go.
    return std::make_shared<const process::HeldFile>(std::move(*held));
}

// Both files must pass before a bundle is returned. The runtime is checked first, so when both are
// bad its fault is the one reported.
std::expected<CliBundle, LocalEvalFailure> locate_cli_bundle_in(const CliBundleSource& source) {
    const auto bundle_folder = source.program_folder / "cli-bundle";
    CliBundle bundle;
    bundle.runtime = bundle_folder / "runtime" / (source.system == fs::HostSystem::windows ? "node.exe" : "node");
    bundle.script = bundle_folder / "cli" / "index.js";
    auto runtime = verify_cli_file(bundle.runtime, source.runtime_sha256);
    if (!runtime) return std::unexpected(LocalEvalFailure(LocalEvalError::unverified, runtime.error()));
    auto script = verify_cli_file(bundle.script, source.script_sha256);
    if (!script) return std::unexpected(LocalEvalFailure(LocalEvalError::unverified, script.error()));
    bundle.runtime_sha256 = source.runtime_sha256;
    bundle.runtime_file = std::move(*runtime);
    bundle.script_file = std::move(*script);
    return bundle;
}

std::expected<CliBundle, LocalEvalFailure> locate_cli_bundle() {
    std::optional<CliBundleSource> source;
    {
        // The source is copied inside this block so that the lock is not held while the files are
        // read and hashed.
        auto& s = state();
        std::lock_guard lock(s.source_mutex);
        source = s.source_for_testing;
    }
    if (!source) {
        auto folder = running_program_folder();
        // Without a folder there is nothing to verify, hence unavailable rather than unverified;
        // is_missing_tool counts both this and an absent file as no tool.
        if (!folder) return std::unexpected(LocalEvalFailure(LocalEvalError::unavailable, ToolFileFault::no_program_folder));
        source = CliBundleSource{*folder, std::string(built_in_runtime_sha256()), std::string(built_in_script_sha256())};
    }
    return locate_cli_bundle_in(*source);
}

void set_cli_bundle_source_for_testing(std::optional<CliBundleSource> source) {
    auto& s = state();
    std::lock_guard lock(s.source_mutex);
    s.source_for_testing = std::move(source);
}

// ---- one run ------------------------------------------------------------------------------------------

void kill_process_tree(process::RunningProcess& child) {
    // Killing comes before waiting, or the wait could last as long as the child does. The wait
    // then collects the ended process.
    child.kill_tree();
    (void)child.wait();
}

// Blocks until the tool ends, is cancelled, runs out of time or writes too much. A non-zero exit
// code is still a result, not a failure: the caller gets it with the output and decides what it
// means.
std::expected<CliOutput, LocalEvalFailure> run_local_cli(const CliBundle& bundle,
                                                         const std::vector<std::string>& arguments,
                                                         const std::optional<std::filesystem::path>& working_folder,
                                                         const CliLimits& limits, const CancelFlag& cancel,
                                                         PageSink* page_sink) {
    auto& s = state();
    const auto endpoint = engine::remembered_container_endpoint();
    PodmanDetails podman;
    if (endpoint && endpoint->engine == engine::Engine::podman) podman = podman_details(*endpoint);
    // Refused before anything is spawned, so a setup, start or update leaves no half-done work on
    // a rootless machine.
    if (endpoint && needs_rootful_machine(arguments) && podman.rootless) {
        return std::unexpected(LocalEvalError::rootless_podman);
    }

    if (!bundle.runtime_file || !bundle.script_file) return std::unexpected(LocalEvalError::spawn);
    process::Command command;
    command.program_file = bundle.runtime_file;
    // The 1 is the script's place in argv: the runtime's path is pushed at 0, the script's at 1,
    // and the caller's arguments follow. Changing that order means changing this number.
    command.file_arguments = {{1, bundle.script_file}};
    command.argv.reserve(arguments.size() + 2);
    command.argv.push_back(bundle.runtime.string());
    command.argv.push_back(bundle.script.string());
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    // Without this the child would also see variables outside the copied list.
    command.environment.inherit = false;
    command.environment.set = tool_environment(endpoint, podman);
    command.working_directory = working_folder;
    // One byte past the limit is enough to refuse the output.
    const auto limit = limits.output_limit;
    command.out_pieces = true;
    // A limit of 1,048,576 gives a cap of 1,048,577. Taking the smaller value before adding one
    // keeps the largest limit from wrapping to zero.
    command.out_cap = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX - 1) + 1);
    command.err_cap = 0;
    // Rounds up, so a limit below one millisecond does not become zero; negative limits count as
    // zero.
    command.time_limit = std::chrono::ceil<std::chrono::milliseconds>(std::max(limits.time_limit, std::chrono::nanoseconds(0)));
    // A caller without a flag gets a private one that nobody raises, which spares the callback a
    // null check.
    CancelFlag flag = cancel ? cancel : std::make_shared<std::atomic<bool>>(false);
    command.cancel_requested = [flag] { return flag->load(); };

    auto child = process::spawn(command);
    if (!child) return std::unexpected(LocalEvalError::spawn);
    s.running.fetch_add(1);
    // Lowers the count on every return below, early ones included; a missed one would make quit
    // wait its full ten seconds.
    struct Lower {
        std::atomic<unsigned>& count;
        ~Lower() { count.fetch_sub(1); }
    } lower{s.running};

    std::string output;
    // Pieces may split a line, so both positions outlive a piece. If 40 bytes arrive without a
    // line feed, the next search starts at byte 40 while the line still starts at 0.
    std::size_t line_start = 0;  // the first line the sign-in scan has not read
    std::size_t searched = 0;    // no line feed from the line start up to here
    bool scanning = page_sink != nullptr;
    while (auto piece = child->next_line()) {
        if (child->cancelled() || child->timed_out()) break;
        if (piece->stream != process::Stream::out) continue;
        output += piece->text;
        // The child is still writing at this point, so it is killed before the error is returned.
        if (piece->truncated || output.size() > limit) {
            kill_process_tree(*child);
            return std::unexpected(LocalEvalError::output_limit);
        }
        while (scanning) {
            const auto feed = output.find('\n', searched);
            if (feed == std::string::npos) {
                searched = output.size();
                break;
            }
            auto line = std::string_view(output).substr(line_start, feed - line_start);
            // Moved on before the line is judged, so a line that holds no event is not read again.
            line_start = searched = feed + 1;
            if (line.ends_with('\r')) line.remove_suffix(1);
            // A line that is not UTF-8 yields no page, and every later part still holds it.
            if (!text::is_valid_utf8(line)) {
                scanning = false;
            } else if (auto page = read_sign_in_event_line(line)) {
                scanning = false;  // the first qualifying event is the page
                // The sink keeps its last page between runs, so a repeated event does not store
                // the same page again.
                if (page != page_sink->last) {
                    page_sink->last = *page;
                    record_sign_in_page(page_sink->attempt, *page);
                }
            }
        }
    }
    auto status = child->wait();
    // Cancel and timeout are asked before the status, because a killed child also has an exit
    // status and would otherwise look like a tool that ended by itself.
    if (child->cancelled()) return std::unexpected(LocalEvalError::cancelled);
    if (child->timed_out()) return std::unexpected(LocalEvalError::timeout);
    if (!status) return std::unexpected(LocalEvalError::spawn);
    if (output.size() > limit) return std::unexpected(LocalEvalError::output_limit);
    return CliOutput{exit_code_of(*status), std::move(output)};
}

// ---- attempts -----------------------------------------------------------------------------------------

CancelFlag register_local_eval_attempt(std::string_view attempt, bool cancel_on_stop) {
    auto& s = state();
    std::lock_guard lock(s.registry_mutex);
    CancelFlag flag;
    auto same = std::find_if(s.registry.begin(), s.registry.end(), [&](const Entry& e) { return e.attempt == attempt; });
    if (same != s.registry.end()) {
        flag = same->flag;
        s.registry.erase(same);
    } else {
        flag = std::make_shared<std::atomic<bool>>(false);
    }
    // Stop and quit change their counter or switch before they take the registry lock. A command
    // registering meanwhile therefore either sees the change here or is already listed when the
    // flags are raised.
    if (cancel_on_stop && (s.shutting_down.load() || s.stops.load() > 0)) flag->store(true);
    // The entry is no longer early, which protects it from being dropped to make room.
    s.registry.push_back(Entry{std::string(attempt), flag, false});
    return flag;
}

// Matches the flag's identity, not the attempt's name. A flag that is not listed, or was already
// released, changes nothing.
void release_local_eval_attempt(const CancelFlag& flag) {
    auto& s = state();
    std::lock_guard lock(s.registry_mutex);
    auto it = std::find_if(s.registry.begin(), s.registry.end(), [&](const Entry& e) { return e.flag == flag; });
    if (it != s.registry.end()) s.registry.erase(it);
}

// Raises the flag of a known attempt, or leaves a raised one behind for a command that has yet to
// register. Repeating it for the same name adds no second entry.
void cancel_local_eval(std::string_view attempt) {
    auto& s = state();
    std::lock_guard lock(s.registry_mutex);
    auto same = std::find_if(s.registry.begin(), s.registry.end(), [&](const Entry& e) { return e.attempt == attempt; });
    if (same != s.registry.end()) {
        same->flag->store(true);
        return;
    }
    // Only early cancels make room: dropping a registered command would put it out of reach of
    // Stop and Quit.
    const auto early = std::count_if(s.registry.begin(), s.registry.end(), [](const Entry& e) { return e.early; });
    if (static_cast<std::size_t>(early) >= max_early_cancels) {
        // New entries go to the back, so the first early one found is the oldest. At 64 early
        // cancels one leaves before the new one enters.
        s.registry.erase(std::find_if(s.registry.begin(), s.registry.end(), [](const Entry& e) { return e.early; }));
    }
    s.registry.push_back(Entry{std::string(attempt), std::make_shared<std::atomic<bool>>(true), true});
}

// Reaches the commands registered now and leaves the stop count alone, so a command registered
// afterwards, such as the back end's own stop, starts with its flag down.
void cancel_all_local_eval() { set_all_flags(); }

// Opens a Stop that also cancels commands registering later with cancel_on_stop. It must be paired
// with end_local_eval_stop, or those commands stay cancelled.
void cancel_running_local_eval() {
    state().stops.fetch_add(1);
    set_all_flags();
}

void end_local_eval_stop() {
    auto& stops = state().stops;
    unsigned current = stops.load();
    // Retries when another thread changed the count in between, and an extra call at zero does
    // nothing. A plain subtraction there would wrap to a huge count and hold off every later
    // command.
    while (current > 0 && !stops.compare_exchange_weak(current, current - 1)) {
    }
}

// Closes the door for good: apart from the test reset nothing lowers the switch. It then polls
// every 20 ms for running tools to end and gives up after ten seconds, so a stuck tool cannot
// block quit forever.
void shut_down_local_eval() {
    auto& s = state();
    s.shutting_down.store(true);
    set_all_flags();
    const auto deadline = std::chrono::steady_clock::now() + shut_down_wait;
    while (s.running.load() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(poll_step);
}

unsigned running_local_cli_count() { return state().running.load(); }

// Running the tool does not take this lock; callers that need one command at a time hold it around
// the run.
std::mutex& local_cli_lock() { return state().cli_lock; }

// ---- sign-in pages --------------------------------------------------------------------------------------

void record_sign_in_page(std::string_view attempt, const SignInPage& page) {
    auto& s = state();
    std::lock_guard lock(s.page_mutex);
    // Removing the old page first keeps one page per attempt, so the lookup returns the newest.
    std::erase_if(s.pages, [&](const auto& entry) { return entry.first == attempt; });
    s.pages.emplace_back(std::string(attempt), page);
}

void forget_sign_in_page(std::string_view attempt) {
    auto& s = state();
    std::lock_guard lock(s.page_mutex);
    std::erase_if(s.pages, [&](const auto& entry) { return entry.first == attempt; });
}

// Returns a copy made under the lock, so it stays valid if the page is replaced or forgotten
// afterwards.
std::optional<SignInPage> quorvantis_sign_in_page(std::string_view attempt) {
    auto& s = state();
    std::lock_guard lock(s.page_mutex);
    for (const auto& [owner, page] : s.pages) {
        if (owner == attempt) return page;
    }
    return std::nullopt;
}

// Reads one line without its line ending. Ordinary output, broken JSON and events with a bad code
// or address all answer nothing, so callers can try each line in turn.
std::optional<SignInPage> read_sign_in_event_line(std::string_view line) {
    auto value = json::parse_strict(line);
    if (!value || !value->is_object()) return std::nullopt;
    const auto type = value->find("type");
    const auto url = value->find("url");
    const auto code = value->find("user_code");
    if (type == value->end() || !type->is_string() || type->get_ref<const std::string&>() != "authentication_url") {
        return std::nullopt;
    }
    if (url == value->end() || !url->is_string() || code == value->end() || !code->is_string()) return std::nullopt;
    const auto& url_text = url->get_ref<const std::string&>();
    const auto& code_text = code->get_ref<const std::string&>();
    if (!is_user_code(code_text) || !is_sign_in_url(url_text, code_text)) return std::nullopt;
    return SignInPage{url_text, code_text};
}

// Does in one pass over finished bytes what the run does piece by piece. Text after the last line
// feed is ignored as incomplete: in "a\nb" only "a" is tried. Invalid UTF-8 in one complete line
// rejects them all.
std::optional<SignInPage> scan_sign_in_event(std::string_view bytes) {
    const auto last_feed = bytes.rfind('\n');
    if (last_feed == std::string_view::npos) return std::nullopt;
    bytes = bytes.substr(0, last_feed + 1);
    if (!text::is_valid_utf8(bytes)) return std::nullopt;
    while (!bytes.empty()) {
        const auto feed = bytes.find('\n');
        auto line = bytes.substr(0, feed);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto page = read_sign_in_event_line(line)) return page;
        // The bytes end with a line feed, so one is found on each pass and the loop reaches empty.
        bytes.remove_prefix(feed + 1);
    }
    return std::nullopt;
}

// Leaves the running count alone, because each live run lowers it itself and a count zeroed here
// would wrap. The bundle source set for testing also stays.
void reset_local_eval_state_for_testing() {
    auto& s = state();
    engine::forget_container_endpoint_for_testing();
    {
        std::lock_guard lock(s.registry_mutex);
        s.registry.clear();
    }
    {
        std::lock_guard lock(s.page_mutex);
        s.pages.clear();
    }
    s.stops.store(0);
    s.shutting_down.store(false);
}

}  // namespace zephlin::intelligence
