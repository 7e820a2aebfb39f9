#pragma once
// Setup telemetry: start-up and its switches, the per-user state file with its queue, delivery to
// the intake, and the entry points the rest of the program calls.
//
// Who calls what:
// - The shell owns one `Telemetry` (the process-wide `process_telemetry()`, or its own) and calls
//   `init_setup_telemetry` once from its setup hook, and `persist_pending_telemetry` from the quit
//   clean-up. Until start-up has succeeded, and for the whole run when it failed, every entry point
//   silently does nothing and the stack environment is empty.
// - Producers record events through `save_setup_event`, `record_engine_detected` and
//   `record_setup_failed`; the setup window's `record_setup_event` command hands its `event` value
//   to `record_page_setup_event`. The start sequence adds `telemetry_stack_environment` to the
//   compose environment. Each has an overload on the process-wide instance.
// - Tests make private `Telemetry` instances with their own folders, environment and log sink
//   (`TelemetrySettings`), or open a `TelemetryStore` directly.
//
// Contract:
// - Telemetry never fails the operation that records an event: failures end in one "[telemetry] "
//   line on the log sink (standard error by default) and never throw.
// - Off (QUORVANTIS_TELEMETRY_DISABLED or DO_NOT_TRACK set to "1" or "true", trimmed, any ASCII
//   case; or a configuration not enabled): the state file is deleted at start-up, nothing is
//   recorded or sent, and the stack is told QUORVANTIS_TELEMETRY_DISABLED=1. Decided once per run.
// - State file `telemetry-state.json` in `<local data>/ai.quorvantis.zephlin.desktop/telemetry`:
//   compact JSON {schema_version:1, install_id, activated, last_step, queue}, rewritten through the
//   atomic writer at every opening, after every recorded event and after every event the intake
//   takes. A file that does not read strictly, of another schema version, or that fails its checks
//   keeps telemetry off for the run and is left byte for byte as it was.
// - Queue: oldest first, at most 256 events (the oldest is dropped); a `step_viewed` repeating the
//   last one with nothing in between, a second `activated` and a `setup_abandoned` after activation
//   are not recorded.
// - Delivery: one POST per event, oldest first, with `X-Quorvantis-Telemetry-Id: <install_id>`,
//   3 s per request and to connect, redirects not followed, no request started after 6 s. A 2xx
//   answer removes the event. A 400, 413 or 422 answer means the intake will never take that event:
//   it is removed too, with one "[telemetry] " line, so it cannot hold back every later event. Any
//   other answer keeps it first and ends the run; a transport failure does too and is reported.
//   At most one delivery runs at a time: each saved event starts a short-lived detached
//   `zephlin-telemetry` thread that gives up at once when another delivery runs; the exit flush
//   waits up to 6 s for it.
// - Threads: every function may be called from any thread. Lock order: context before state;
//   delivery before state; no lock is held during a request.
//
// Limits: no retry schedule of its own (what is left goes at the next saved event or start); the
// 6 s budget bounds a delivery, not one request beyond its own 3 s.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/records.h"
#include "platform/fs/paths.h"
#include "platform/json/writer.h"
#include "telemetry/events.h"

namespace zephlin::telemetry {

// ---- names and lines ---------------------------------------------------------------------------------

inline constexpr std::string_view telemetry_url_variable = "QUORVANTIS_TELEMETRY_URL";
inline constexpr std::string_view telemetry_disabled_variable = "QUORVANTIS_TELEMETRY_DISABLED";
inline constexpr std::string_view do_not_track_variable = "DO_NOT_TRACK";
inline constexpr std::string_view telemetry_id_header = "X-Quorvantis-Telemetry-Id";
inline constexpr std::string_view application_identifier = "ai.quorvantis.zephlin.desktop";
inline constexpr std::string_view state_file_name = "telemetry-state.json";
inline constexpr std::string_view telemetry_thread_name = "zephlin-telemetry";
inline constexpr std::uint64_t max_queue_length = 256;

inline constexpr std::string_view init_failed_line = "[telemetry] local setup telemetry could not initialize";
inline constexpr std::string_view save_failed_line = "[telemetry] setup event could not be saved";
inline constexpr std::string_view deferred_line = "[telemetry] delivery deferred until the next flush";
inline constexpr std::string_view retained_line = "[telemetry] pending setup events retained for next launch";
inline constexpr std::string_view refused_event_line =
    "[telemetry] the intake refused an event as malformed; it was dropped";

// The built-in intake address: https, path /ingest. A build may set ZEPHLIN_TELEMETRY_INTAKE_URL.
std::string_view built_in_intake_url();

// One diagnostic line, without its line feed.
using LogSink = std::function<void(std::string_view line)>;
// Writes the line and a line feed to standard error in one call.
void log_to_stderr(std::string_view line);

// ---- switches and configuration --------------------------------------------------------------------------

// Set to valid UTF-8 that, trimmed of white space and without regard to ASCII case, is "1" or "true".
bool env_switch_is_on(const fs::EnvLookup& env, std::string_view name);
// QUORVANTIS_TELEMETRY_DISABLED on, else DO_NOT_TRACK on (read only when the first is off).
bool telemetry_disabled(const fs::EnvLookup& env);

struct TelemetryConfig {
    // Where delivery posts; absent or blank: nothing is ever sent (events are still kept).
    std::optional<std::string> endpoint;
    std::uint64_t max_queued_events = max_queue_length;
    // False keeps telemetry off whatever the switches say.
    bool enabled = true;
};

// 1 for 0, else the configured limit capped at 256.
std::uint64_t queue_limit(std::uint64_t configured);
// Appends, then drops the oldest events while the queue is longer than the limit.
void push_event(std::vector<Event>& queue, Event event, std::uint64_t limit);

// ---- the state file -------------------------------------------------------------------------------------

struct PersistedState {
    std::uint8_t schema_version = 1;
    std::string install_id;
    bool activated = false;
    std::optional<Step> last_step;
    std::vector<Event> queue;
    bool operator==(const PersistedState&) const = default;
};

void write_json(json::JsonWriter& writer, const PersistedState& state);
// Strict: all keys but `last_step` required (absent or null: none), any other key refused.
std::expected<PersistedState, std::string> read_persisted_state(std::string_view text);
// "unsupported telemetry state schema N", "install_id is not a UUID", "event_id is not a UUID",
// "event_name X does not match <data>"; the first failure found.
std::expected<void, std::string> check_telemetry_state(const PersistedState& state);
// Creates the parent folder, then replaces the file through the atomic writer.
std::expected<void, TelemetryError> write_telemetry_state(const std::filesystem::path& path,
                                                          const PersistedState& state);

// ---- the store ------------------------------------------------------------------------------------------

// The request settings of delivery.
struct TelemetryClient {
    std::chrono::milliseconds timeout{3000};
    std::chrono::milliseconds connect_timeout{3000};
    bool follow_redirects = false;
};
TelemetryClient build_telemetry_client();

// What the store reads from and writes to the world besides its file.
struct StoreHooks {
    fs::EnvLookup env = fs::read_process_env;
    LogSink log = log_to_stderr;
};

class TelemetryStore {
    struct Key {
        explicit Key() = default;
    };

public:
    // Made only by `open_telemetry_store`.
    TelemetryStore(Key, std::filesystem::path state_path, TelemetryConfig config, TelemetryClient client,
                   LogSink log, Context context, std::optional<PersistedState> state);
    TelemetryStore(const TelemetryStore&) = delete;
    TelemetryStore& operator=(const TelemetryStore&) = delete;

    const std::filesystem::path& state_path() const { return state_path_; }
    const TelemetryConfig& config() const { return config_; }
    const TelemetryClient& client() const { return client_; }
    // Whether telemetry is on for this run (the store holds a state).
    bool enabled() const;
    void log(std::string_view line) const;

    // Waits until no delivery thread of this store runs any more; false when the limit passed first.
    bool wait_for_delivery_threads_for_testing(std::chrono::milliseconds limit);

private:
    friend std::expected<std::shared_ptr<TelemetryStore>, TelemetryError> open_telemetry_store(
        const std::filesystem::path&, const Context&, const TelemetryConfig&, const StoreHooks&);
    friend std::expected<void, TelemetryError> enqueue_setup_event(TelemetryStore&, const EventData&);
    friend std::optional<std::string> read_install_id(const TelemetryStore&);
    friend std::expected<PersistedState, TelemetryError> snapshot_telemetry_state(const TelemetryStore&);
    friend std::expected<void, TelemetryError> set_context_engine(TelemetryStore&, Engine);
    friend Context context_of(const TelemetryStore&);
    friend std::expected<void, TelemetryError> deliver_telemetry(TelemetryStore&, std::chrono::seconds);
    friend bool start_telemetry_thread(const std::shared_ptr<TelemetryStore>&);

    std::filesystem::path state_path_;
    TelemetryConfig config_;
    TelemetryClient client_;
    LogSink log_;

    mutable std::mutex context_mutex_;
    Context context_;
    mutable std::mutex state_mutex_;  // the state lock
    std::optional<PersistedState> state_;
    std::mutex delivery_mutex_;  // held by the one delivery that may run
    std::mutex last_viewed_mutex_;  // taken only under the state lock
    std::optional<Step> last_viewed_step_;

    std::mutex threads_mutex_;
    std::condition_variable threads_done_;
    std::size_t running_threads_ = 0;
};

// Opens (or, telemetry off, deletes) the state file in `folder`: a missing file starts a fresh state
// with a new install id; a state left unactivated with a last step gets its `setup_abandoned`.
std::expected<std::shared_ptr<TelemetryStore>, TelemetryError> open_telemetry_store(
    const std::filesystem::path& folder, const Context& context, const TelemetryConfig& config,
    const StoreHooks& hooks = {});

// Records one event under the queue rules and writes the file; nothing with telemetry off.
std::expected<void, TelemetryError> enqueue_setup_event(TelemetryStore& store, const EventData& data);
std::optional<std::string> read_install_id(const TelemetryStore& store);
// A copy of the state; EndpointMissing with telemetry off.
std::expected<PersistedState, TelemetryError> snapshot_telemetry_state(const TelemetryStore& store);
std::expected<void, TelemetryError> set_context_engine(TelemetryStore& store, Engine engine);
Context context_of(const TelemetryStore& store);

// ---- delivery -----------------------------------------------------------------------------------------

// One delivery run; waits up to `wait` (whole seconds, in 10 ms steps) for another running delivery.
std::expected<void, TelemetryError> deliver_telemetry(TelemetryStore& store, std::chrono::seconds wait);
// The body of a `zephlin-telemetry` thread: one try, the deferred line on failure.
void telemetry_thread(TelemetryStore& store);
// Starts one detached `zephlin-telemetry` thread holding a share of the store; false (and the
// deferred line) when no thread could be started.
bool start_telemetry_thread(const std::shared_ptr<TelemetryStore>& store);
// Records `setup_abandoned` for an unactivated last step, then delivers with a 6 s wait.
std::expected<void, TelemetryError> flush_telemetry_at_exit(TelemetryStore& store);

// ---- start-up and the entry points ----------------------------------------------------------------------

// The stack environment built from a store: its identity and context, or, with telemetry off,
// only QUORVANTIS_TELEMETRY_DISABLED=1.
std::map<std::string, std::string> build_stack_environment(const TelemetryStore& store);

// The first dotted number in the output of `cmd /C ver` that is a `NumericVersion`.
std::optional<NumericVersion> parse_os_version_output(std::string_view output);
// Runs "cmd /C ver" (no console window, 10 s at most) from the Windows system folder (`SystemRoot`,
// else `windir`, joined with System32), never from PATH or the current folder, so no other program
// of that name runs. Off Windows, or with neither variable set, nothing runs and the version is absent.
std::optional<NumericVersion> detect_os_version(fs::HostSystem system = fs::build_host_system(),
                                                const fs::EnvLookup& env = fs::read_process_env);

// The managed telemetry value: the store and the environment handed to the stack.
struct TelemetryHandle {
    std::shared_ptr<TelemetryStore> store;
    LogSink log;
    mutable std::mutex environment_mutex;
    std::map<std::string, std::string> stack_environment;  // sorted by name
};

// What start-up reads from the world; each member defaults to the real thing.
struct TelemetrySettings {
    // The application version ("0.3.2"); none: this build's version.
    std::optional<std::string> program_version;
    fs::EnvLookup env = fs::read_process_env;
    // The program's own local data folder; empty: the system's local data folder joined with the
    // application identifier.
    std::function<std::optional<std::filesystem::path>()> local_data_folder;
    // Empty: `detect_os_version()`.
    std::function<std::optional<NumericVersion>()> os_version;
    std::string built_in_endpoint = std::string(built_in_intake_url());
    LogSink log = log_to_stderr;
};

// Holds the handle once start-up succeeded. Safe to share between threads.
class Telemetry {
public:
    Telemetry() = default;
    Telemetry(const Telemetry&) = delete;
    Telemetry& operator=(const Telemetry&) = delete;

    // Null before start-up and after a failed one. While a start-up runs on its own thread, other
    // threads wait here for its end, so no event of theirs is dropped for a handle still coming.
    std::shared_ptr<TelemetryHandle> handle() const;
    void register_handle(std::shared_ptr<TelemetryHandle> handle);

    // The start-up on its own thread: `begin_start_up` before that thread starts, `start_up_runs_here`
    // first thing on it, `end_start_up` when it has ended, either way.
    void begin_start_up();
    void start_up_runs_here();
    void end_start_up();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    std::shared_ptr<TelemetryHandle> handle_;
    bool starting_ = false;
    std::thread::id start_up_thread_;
};

// The instance the desktop shell owns for the run; never destroyed, so late threads stay safe.
Telemetry& process_telemetry();

// Start-up: version, OS version, folder, switches, store, stack environment, then `step_viewed`
// `welcome`. Any failure: the init line, no handle. A second call after a success does nothing.
void init_setup_telemetry(Telemetry& telemetry, const TelemetrySettings& settings = {});
// The same start-up on a thread that `start_thread` starts (named `zephlin-telemetry`), so the
// store's files and the OS version's probe keep off the caller's thread; when the thread cannot
// start, the start-up runs here.
using TelemetryThreadStarter = std::function<std::expected<void, std::string>(std::string, std::function<void()>)>;
void init_setup_telemetry_in_background(Telemetry& telemetry, const TelemetryThreadStarter& start_thread,
                                        TelemetrySettings settings = {});
// Records one event and starts a delivery thread; failures are logged, never returned.
void save_setup_event(Telemetry& telemetry, const EventData& data);
// Sets the context's engine and the stack's ZEPHLIN_ENGINE (also with telemetry off), then records
// `engine_detected`.
void record_engine_detected(Telemetry& telemetry, const commands::EngineStatus& status);
// Records `setup_failed` with the state's last step (`install` when there is none).
void record_setup_failed(Telemetry& telemetry, SetupErrorClass error_class);
// The `record_setup_event` command's work: reads the page's value strictly and saves it when it is
// a kind the page may record; anything else is dropped without a word.
void record_page_setup_event(Telemetry& telemetry, const nlohmann::json& event);
// A copy of the stack environment; empty without a handle.
std::map<std::string, std::string> telemetry_stack_environment(const Telemetry& telemetry);
// The quit clean-up's part: the exit flush, and the retained line when it fails. Nothing without
// a handle.
void persist_pending_telemetry(Telemetry& telemetry);

// The same entry points on `process_telemetry()`.
void init_setup_telemetry(const TelemetrySettings& settings = {});
void save_setup_event(const EventData& data);
void record_engine_detected(const commands::EngineStatus& status);
void record_setup_failed(SetupErrorClass error_class);
void record_page_setup_event(const nlohmann::json& event);
std::map<std::string, std::string> telemetry_stack_environment();
void persist_pending_telemetry();

}  // namespace zephlin::telemetry
