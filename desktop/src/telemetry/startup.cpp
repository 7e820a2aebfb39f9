// Telemetry start-up, the stack environment and the entry points of the rest of the program.

#include <cstdio>

#include <fmt/format.h>

#include "commands/build_settings.h"
#include "platform/fs/host_system.h"
#include "platform/process/process.h"
#include "platform/windows/system_tools.h"
#include "telemetry/internal.h"
#include "telemetry/telemetry.h"


#ifndef ZEPHLIN_VERSION
// This fallback parses as a numeric version, so a build that does not define the macro still gets
// past the version check in init_setup_telemetry.
#define ZEPHLIN_VERSION "0.0.0"
#endif

namespace zephlin::telemetry {

namespace {

// Callers of Telemetry::handle() wait while a background start-up runs, so this limit also bounds
// how long the version query can hold them up.
constexpr std::chrono::milliseconds os_version_time_limit{10'000};

// The program's own value of a variable, when it is valid UTF-8.
std::optional<std::string> own_value(const fs::EnvLookup& env, std::string_view name) {
    auto value = env(name);
    // Invalid UTF-8 counts as not set: the endpoint then falls back to the built-in one, and the
    // variable is not copied into the stack environment.
    if (!value || !internal::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<std::filesystem::path> default_local_data_folder(const fs::EnvLookup& env) {
    auto base = fs::local_app_data_folder(fs::build_host_system(), env);
    if (!base) return std::nullopt;
    return *base / application_identifier;
}

void log_line(const LogSink& log, std::string_view line) {
    // The sink may be unset, in which case the line is dropped.
    if (log) log(line);
}

Engine telemetry_engine(const std::optional<engine::Engine>& engine) {
    if (!engine) return Engine::None;
    // Whatever is set and is not podman is reported as Docker, so a further engine value needs its
    // own case here.
    return *engine == engine::Engine::podman ? Engine::Podman : Engine::Docker;
}

}  // namespace

std::string_view built_in_intake_url() { return commands::build_settings().telemetry_intake_url; }

void log_to_stderr(std::string_view line) {
    // One write per line, so lines of several threads do not interleave.
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// ---- operating-system version ------------------------------------------------------------------------------

std::optional<NumericVersion> parse_os_version_output(std::string_view output) {
    // Pieces are cut at every byte that is neither an ASCII digit nor "."; bytes of other characters
    // (or of invalid UTF-8) are separators either way, so the text needs no decoding first.
    std::size_t start = 0;
    // Runs one step past the last byte so that the end of the text closes the final piece too.
    for (std::size_t i = 0; i <= output.size(); ++i) {
        const bool separator = i == output.size() || !((output[i] >= '0' && output[i] <= '9') || output[i] == '.');
        if (!separator) continue;
        // The first piece that parses wins. In "[Version 10.0.22631.4169]" the letters and the
        // space leave empty pieces, which the parser refuses, and then the number is taken. A lone
        // "11" is passed over because it has a single part.
        if (auto version = parse_numeric_version(output.substr(start, i - start))) return std::move(*version);
        start = i + 1;
    }
    return std::nullopt;
}

std::optional<NumericVersion> detect_os_version(fs::HostSystem system, const fs::EnvLookup& env) {
    if (system != fs::HostSystem::windows) return std::nullopt;
    // A hung shell must not hold up the program's start.
    auto output = windows::run_system_tool(env, "cmd", {"/C", "ver"}, os_version_time_limit);
    // Output of a run that timed out is dropped as well, since it may be cut short. The context
    // then has no OS version, and start-up goes on.
    if (!output || !output->status.success() || output->timed_out) return std::nullopt;
    return parse_os_version_output(output->out);
}

// ---- the stack environment -----------------------------------------------------------------------------------

std::map<std::string, std::string> build_stack_environment(const TelemetryStore& store) {
    const auto install_id = read_install_id(store);
    // Without an install identifier the stack gets nothing but the switch that turns telemetry
    // off, and no details of the machine.
    if (!install_id) return {{std::string(telemetry_disabled_variable), "1"}};
    const Context context = context_of(store);
    std::map<std::string, std::string> environment{
        {"QVT_TELEMETRY_ID", *install_id},
        {"QUORVANTIS_TELEMETRY_SAMPLE_RATE", "1"},
        {"ZEPHLIN_DISTRIBUTION", std::string(value_name(context.zephlin_distribution))},
        {"ZEPHLIN_VERSION", format_numeric_version(context.zephlin_version)},
        {"ZEPHLIN_PLATFORM", std::string(value_name(context.zephlin_platform))},
        {"ZEPHLIN_ARCH", std::string(value_name(context.zephlin_arch))},
        {"ZEPHLIN_ENGINE", std::string(value_name(context.zephlin_engine))},
    };
    // An unknown version leaves the variable out, so a reader does not have to tell an empty value
    // from a real one.
    if (context.zephlin_os_version) {
        environment["ZEPHLIN_OS_VERSION"] = format_numeric_version(*context.zephlin_os_version);
    }
    return environment;
}

// ---- the managed value -----------------------------------------------------------------------------------------

std::shared_ptr<TelemetryHandle> Telemetry::handle() const {
    std::unique_lock lock(mutex_);
    // Callers wait until the start-up has ended, so they do not take a handle that is still to
    // come for a missing one. The start-up thread is let through because it calls handle() itself
    // and would otherwise wait for its own end. The result can still be null when start-up failed
    // or never ran.
    ended_.wait(lock, [this] { return !starting_ || std::this_thread::get_id() == start_up_thread_; });
    return handle_;
}

void Telemetry::begin_start_up() {
    // Must come before the thread is started. Otherwise a caller could ask for the handle in
    // between, find no start-up under way and get null.
    std::lock_guard lock(mutex_);
    starting_ = true;
}

void Telemetry::start_up_runs_here() {
    std::lock_guard lock(mutex_);
    start_up_thread_ = std::this_thread::get_id();
}

void Telemetry::end_start_up() {
    {
        std::lock_guard lock(mutex_);
        starting_ = false;
        // The system may reuse a thread id, and a stale one would let an unrelated thread skip the
        // wait during a later start-up.
        start_up_thread_ = {};
    }
    // Several threads may be waiting. The lock is released first, so they do not wake up just to
    // block on it.
    ended_.notify_all();
}

void Telemetry::register_handle(std::shared_ptr<TelemetryHandle> handle) {
    // Wakes nobody: waiting threads go on when end_start_up runs, after the first event has been
    // saved as well.
    std::lock_guard lock(mutex_);
    handle_ = std::move(handle);
}

Telemetry& process_telemetry() {
    // Leaked on purpose: delivery threads and the quit path may still reach it during exit.
    static Telemetry* instance = new Telemetry();
    return *instance;
}

// ---- start-up ----------------------------------------------------------------------------------------------

void init_setup_telemetry(Telemetry& telemetry, const TelemetrySettings& settings) {
    // A second call changes nothing once a handle is registered. After a failed start-up there is
    // none, so a later call tries again.
    if (telemetry.handle()) return;
    try {
        const std::string version_text = settings.program_version.value_or(ZEPHLIN_VERSION);
        const std::optional<NumericVersion> os_version =
            settings.os_version ? settings.os_version() : detect_os_version();

        // A pre-release suffix ("0.3.2-beta.1") is no part of the numeric version.
        auto version = parse_numeric_version(std::string_view(version_text).substr(0, version_text.find('-')));
        // The text is cut at the first hyphen, so "0.3.2-beta.1" is parsed as "0.3.2". Without a
        // hyphen find() gives npos and the whole text is used.
        if (!version) return log_line(settings.log, init_failed_line);

        // The engine starts as None and is replaced when record_engine_detected gets a status.
        const Context context{
            .zephlin_distribution = TelemetryDistribution::Desktop,
            .zephlin_version = std::move(*version),
            .zephlin_platform = build_platform(),
            .zephlin_arch = build_arch(),
            .zephlin_os_version = os_version,
            .zephlin_engine = Engine::None,
            .runtime_env = RuntimeEnv::Production,
        };

        const auto local_data =
            settings.local_data_folder ? settings.local_data_folder() : default_local_data_folder(settings.env);
        if (!local_data) return log_line(settings.log, init_failed_line);

        // A URL from the program's own environment takes precedence over the built-in endpoint.
        const TelemetryConfig config{
            .endpoint = own_value(settings.env, telemetry_url_variable).value_or(settings.built_in_endpoint),
            .max_queued_events = max_queue_length,
            .enabled = true,
        };

        // Whatever went wrong, start-up says one fixed line; the cause is not shown.
        auto store = open_telemetry_store(*local_data / "telemetry", context, config,
                                          StoreHooks{.env = settings.env, .log = settings.log});
        if (!store) return log_line(settings.log, init_failed_line);

        auto environment = build_stack_environment(**store);
        // The program's own settings are laid over the built values, so the stack gets the same
        // choices as the program.
        for (const auto name : {telemetry_disabled_variable, do_not_track_variable, telemetry_url_variable}) {
            if (auto value = own_value(settings.env, name)) environment[std::string(name)] = std::move(*value);
        }
        // Has to come after the loop. If the store is disabled, the switch must read "1" even when
        // the loop has just copied some other value into it.
        if (!(*store)->enabled()) environment.insert_or_assign(std::string(telemetry_disabled_variable), std::string("1"));

        // Filled in completely before it is registered, because other threads may use the handle
        // from then on.
        auto handle = std::make_shared<TelemetryHandle>();
        handle->store = std::move(*store);
        handle->log = settings.log;
        handle->stack_environment = std::move(environment);
        telemetry.register_handle(std::move(handle));
    } catch (...) {
        // An exception must not leave this function: in a background start-up it would skip
        // end_start_up, and callers of handle() would wait for good.
        return log_line(settings.log, init_failed_line);
    }
    // Comes after the registration because save_setup_event looks the handle up again. It catches
    // its own exceptions, so it can stand outside the try block.
    save_setup_event(telemetry, StepViewed{Step::Welcome});
}

void init_setup_telemetry_in_background(Telemetry& telemetry, const TelemetryThreadStarter& start_thread,
                                        TelemetrySettings settings) {
    telemetry.begin_start_up();
    // The settings are copied, but telemetry is held by reference and must outlive the thread.
    auto body = [&telemetry, settings] {
        telemetry.start_up_runs_here();
        init_setup_telemetry(telemetry, settings);
        telemetry.end_start_up();
    };
    // If no thread could be started, the same body runs on the calling thread, so the start-up
    // still ends and waiting callers are released. The starter must therefore return false only
    // when it has not run the body.
    if (start_thread("zephlin-telemetry", body)) return;
    body();
}

// ---- entry points ---------------------------------------------------------------------------------------------

void save_setup_event(Telemetry& telemetry, const EventData& data) {
    // The shared pointer keeps the handle and its store alive for the whole call.
    const auto handle = telemetry.handle();
    if (!handle) return;
    try {
        if (auto saved = enqueue_setup_event(*handle->store, data); !saved) {
            return log_line(handle->log, save_failed_line);
        }
        // Also when nothing was recorded: it may still find older events to send.
        start_telemetry_thread(handle->store);
    } catch (...) {
        log_line(handle->log, save_failed_line);
    }
}

void record_engine_detected(Telemetry& telemetry, const commands::EngineStatus& status) {
    const auto handle = telemetry.handle();
    if (!handle) return;
    const Engine engine = telemetry_engine(status.engine);
    // The context first, so the event below already carries the new engine; one lock at a time.
    (void)set_context_engine(*handle->store, engine);
    {
        std::lock_guard lock(handle->environment_mutex);
        // Affects the maps handed out from now on; copies that callers already hold keep the old
        // engine.
        handle->stack_environment["ZEPHLIN_ENGINE"] = std::string(value_name(engine));
    }
    save_setup_event(telemetry, EngineDetected{engine, status.responding});
}

void record_setup_failed(Telemetry& telemetry, SetupErrorClass error_class) {
    const auto handle = telemetry.handle();
    if (!handle) return;
    // Used when the state cannot be read or holds no last step, so the failure is recorded in
    // either case.
    Step step = Step::Install;
    if (auto state = snapshot_telemetry_state(*handle->store); state && state->last_step) step = *state->last_step;
    save_setup_event(telemetry, SetupFailed{step, error_class});
}

void record_page_setup_event(Telemetry& telemetry, const nlohmann::json& event) {
    // The page may only tell what it saw; everything else is the program's own to record.
    auto data = deserialize_event_data(event);
    // An unreadable or disallowed event is dropped without a log line.
    if (!data || !page_may_record(*data)) return;
    save_setup_event(telemetry, *data);
}

std::map<std::string, std::string> telemetry_stack_environment(const Telemetry& telemetry) {
    const auto handle = telemetry.handle();
    if (!handle) return {};
    std::lock_guard lock(handle->environment_mutex);
    // Returns a copy made under the lock, so the caller can use it while record_engine_detected
    // changes the map.
    return handle->stack_environment;
}

void persist_pending_telemetry(Telemetry& telemetry) {
    const auto handle = telemetry.handle();
    if (!handle) return;
    bool flushed = false;
    try {
        // A failed result and an exception are treated alike: both lead to the one fixed line
        // below.
        flushed = flush_telemetry_at_exit(*handle->store).has_value();
    } catch (...) {
        flushed = false;
    }
    if (!flushed) log_line(handle->log, retained_line);
}

// The overloads from here on pass the process-wide instance; the ones above take the instance from
// the caller.
void init_setup_telemetry(const TelemetrySettings& settings) { init_setup_telemetry(process_telemetry(), settings); }
void save_setup_event(const EventData& data) { save_setup_event(process_telemetry(), data); }
void record_engine_detected(const commands::EngineStatus& status) {
    record_engine_detected(process_telemetry(), status);
}
void record_setup_failed(SetupErrorClass error_class) { record_setup_failed(process_telemetry(), error_class); }
void record_page_setup_event(const nlohmann::json& event) { record_page_setup_event(process_telemetry(), event); }
std::map<std::string, std::string> telemetry_stack_environment() {
    return telemetry_stack_environment(process_telemetry());
}
void persist_pending_telemetry() { persist_pending_telemetry(process_telemetry()); }

}  // namespace zephlin::telemetry
