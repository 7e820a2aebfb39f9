// The telemetry store: switches, the state file and the queue rules.

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "platform/fs/fs.h"
#include "telemetry/telemetry.h"
#include "telemetry/internal.h"

namespace zephlin::telemetry {

namespace {

// Far above 256 queued events; a larger file is not ours to read.
constexpr std::uint64_t max_state_file_bytes = 16ull * 1024 * 1024;

// Renders the data as JSON for the mismatch message, so the text shows the kind an event really
// holds, such as {"kind":"activated"}.
std::string describe_data(const EventData& data) {
    std::string text;
    json::JsonWriter writer(text);
    write_json(writer, data);
    return text;
}

}  // namespace

// ---- switches and configuration --------------------------------------------------------------------------

bool env_switch_is_on(const fs::EnvLookup& env, std::string_view name) {
    // Unset and invalid UTF-8 both read as off. The UTF-8 check looks at the raw value, so a stray
    // byte before "1" is not trimmed or skipped: the whole value counts as off.
    const auto value = env(name);
    if (!value || !internal::is_valid_utf8(*value)) return false;
    const std::string_view trimmed = fs::trim_folder_text(*value);
    return trimmed == "1" || internal::equals_ascii_case_insensitive(trimmed, "true");
}

// The switches can only turn telemetry off. A first variable set to "0" does not outvote a second
// one set to "true".
bool telemetry_disabled(const fs::EnvLookup& env) {
    return env_switch_is_on(env, telemetry_disabled_variable) || env_switch_is_on(env, do_not_track_variable);
}

// With a limit of 0, `push_event` would erase the very event it had just appended, so the least
// limit is 1. A configured 100000 comes out as 256.
std::uint64_t queue_limit(std::uint64_t configured) {
    if (configured == 0) return 1;
    return std::min(configured, max_queue_length);
}

void push_event(std::vector<Event>& queue, Event event, std::uint64_t limit) {
    queue.push_back(std::move(event));
    if (queue.size() > limit) {
        // Cuts the whole surplus from the front, not just one event: a file holding 256 events,
        // opened with a limit of 10, loses 247 at its next event. The size check above keeps the
        // unsigned subtraction from wrapping.
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - limit));
    }
}

// ---- the state file -------------------------------------------------------------------------------------

void write_json(json::JsonWriter& writer, const PersistedState& state) {
    // The order of these calls is the order of the keys in the file, and a test compares the whole
    // text.
    writer.begin_object();
    writer.field("schema_version", state.schema_version);
    writer.field("install_id", state.install_id);
    writer.field("activated", state.activated);
    // A missing step is written as null, not left out. The reader takes either form.
    writer.field_or_null("last_step", state.last_step);
    writer.key("queue");
    writer.write_value(state.queue);
    writer.end_object();
}

std::expected<PersistedState, std::string> read_persisted_state(std::string_view text) {
    using json::optional;
    using json::required;
    // Built once, on the first call, and then shared; C++ makes that first initialization
    // thread-safe. A `schema_version` that does not fit its 8-bit field, such as 300, already
    // fails here and not in `check_telemetry_state`.
    static const auto shape = json::record_shape<PersistedState>(
        "PersistedState", json::UnknownKeys::refuse, required("schema_version", &PersistedState::schema_version),
        required("install_id", &PersistedState::install_id), required("activated", &PersistedState::activated),
        optional("last_step", &PersistedState::last_step), required("queue", &PersistedState::queue));
    return shape.read_text(text);
}

// Checks what the strict reader lets through: a file can have every key with the right type and
// still carry another schema or a broken id.
std::expected<void, std::string> check_telemetry_state(const PersistedState& state) {
    if (state.schema_version != 1) {
        return std::unexpected(fmt::format("unsupported telemetry state schema {}", state.schema_version));
    }
    if (!is_uuid_text(state.install_id)) return std::unexpected("install_id is not a UUID");
    for (const auto& event : state.queue) {
        if (!is_uuid_text(event.event_id)) return std::unexpected("event_id is not a UUID");
        // The name is stored beside the data it is derived from, so the two can disagree in a
        // file; such a state is refused as a whole.
        if (event.event_name != event_name_for_kind(event.data)) {
            return std::unexpected(
                fmt::format("event_name {} does not match {}", event.event_name, describe_data(event.data)));
        }
    }
    return {};
}

std::expected<void, TelemetryError> write_telemetry_state(const std::filesystem::path& path,
                                                          const PersistedState& state) {
    // A bare file name has no parent folder to make. A folder that already exists is not an error.
    if (path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) return std::unexpected(TelemetryError::io(error.message()));
    }
    // The whole text is built in memory before the file is touched.
    const std::string text = json::to_json_text(state);
    if (auto written = fs::write_file_atomic(path, text); !written) {
        return std::unexpected(TelemetryError::io(written.error()));
    }
    return {};
}

// ---- the store ------------------------------------------------------------------------------------------

TelemetryClient build_telemetry_client() { return TelemetryClient{}; }

// `Key` is a private type with an explicit constructor. That lets `make_shared` use this public
// constructor while outside code cannot name a key or pass `{}` for it. An empty `state` marks a
// store with telemetry off.
TelemetryStore::TelemetryStore(Key, std::filesystem::path state_path, TelemetryConfig config,
                               TelemetryClient client, LogSink log, Context context,
                               std::optional<PersistedState> state)
    : state_path_(std::move(state_path)),
      config_(std::move(config)),
      client_(client),
      log_(std::move(log)),
      context_(std::move(context)),
      state_(std::move(state)) {}

bool TelemetryStore::enabled() const {
    std::lock_guard lock(state_mutex_);
    return state_.has_value();
}

void TelemetryStore::log(std::string_view line) const {
    // Calling an empty `std::function` throws, so a store without a sink drops the line instead.
    if (log_) log_(line);
}

bool TelemetryStore::wait_for_delivery_threads_for_testing(std::chrono::milliseconds limit) {
    std::unique_lock lock(threads_mutex_);
    // The lock is released while waiting and the count is tested again at each wake-up, so a
    // spurious one does no harm. With no thread running it returns true at once, whatever the
    // limit.
    return threads_done_.wait_for(lock, limit, [&] { return running_threads_ == 0; });
}

std::expected<std::shared_ptr<TelemetryStore>, TelemetryError> open_telemetry_store(
    const std::filesystem::path& folder, const Context& context, const TelemetryConfig& config,
    const StoreHooks& hooks) {
    const std::filesystem::path state_path = folder / state_file_name;
    const TelemetryClient client = build_telemetry_client();

    // Tested before the folder is made or the file is read, so a broken file cannot fail an
    // opening that is switched off.
    if (telemetry_disabled(hooks.env) || !config.enabled) {
        // Off also forgets the installation: the next run with telemetry on gets a new id.
        std::error_code ignored;
        // A file that is not there is no error, and a failed removal still gives a store that is
        // off.
        std::filesystem::remove(state_path, ignored);
        return std::make_shared<TelemetryStore>(TelemetryStore::Key{}, state_path, config, client, hooks.log,
                                                context, std::nullopt);
    }

    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(TelemetryError::io(error.message()));

    PersistedState state;
    std::error_code status_error;
    const auto status = std::filesystem::status(state_path, status_error);
    if (status_error || !std::filesystem::exists(status)) {
        // The other members keep their defaults: schema 1, not activated, no last step, empty
        // queue.
        auto id = random_uuid();
        if (!id) return std::unexpected(std::move(id.error()));
        state.install_id = std::move(*id);
    } else {
        // The error kind tells how far the file got: Io when it could not be read, Json when the
        // text was refused, InvalidState when the checks failed. Each returns before the write
        // below, which is what leaves the refused file unchanged.
        auto bytes = fs::read_file(state_path, max_state_file_bytes);
        if (!bytes) return std::unexpected(TelemetryError::io(bytes.error().message));
        auto read = read_persisted_state(*bytes);
        if (!read) return std::unexpected(TelemetryError::json(std::move(read.error())));
        if (auto checked = check_telemetry_state(*read); !checked) {
            return std::unexpected(TelemetryError::invalid_state(std::move(checked.error())));
        }
        state = std::move(*read);
        // The previous run ended without its exit flush: report the setup it left.
        if (!state.activated && state.last_step) {
            // The step is copied into the event before the reset. The reset makes the report
            // happen once: "model" in the file becomes one `setup_abandoned` and a null
            // `last_step`, so the next opening adds nothing.
            auto abandoned = new_event(SetupAbandoned{*state.last_step}, context);
            if (!abandoned) return std::unexpected(std::move(abandoned.error()));
            state.last_step.reset();
            push_event(state.queue, std::move(*abandoned), queue_limit(config.max_queued_events));
        }
    }

    // Written even when nothing changed. A fresh id is thus on disk before any caller sees the
    // store, and a file that cannot be written fails the opening.
    if (auto written = write_telemetry_state(state_path, state); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return std::make_shared<TelemetryStore>(TelemetryStore::Key{}, state_path, config, client, hooks.log, context,
                                            std::move(state));
}

std::expected<void, TelemetryError> enqueue_setup_event(TelemetryStore& store, const EventData& data) {
    Context context;
    {
        // The context is copied and its lock released before the state lock is taken, so
        // `set_context_engine` need not wait for a file write.
        std::lock_guard lock(store.context_mutex_);
        context = store.context_;
    }
    std::lock_guard state_lock(store.state_mutex_);
    // Telemetry off counts as success, as do the events the rules below turn away.
    if (!store.state_) return {};
    PersistedState& state = *store.state_;
    {
        // Two steps are tracked. `last_viewed_step_` lives in memory and only serves to spot
        // repeats; `state.last_step` goes to the file and tells the next opening where setup
        // stopped.
        std::lock_guard viewed_lock(store.last_viewed_mutex_);
        if (const auto* viewed = std::get_if<StepViewed>(&data)) {
            // A screen shown again with nothing recorded in between counts once.
            if (store.last_viewed_step_ == viewed->step) return {};
            // The remembered step is empty after each opening, so the first screen of a run counts
            // even if the file already names it.
            store.last_viewed_step_ = viewed->step;
            state.last_step = viewed->step;
        } else if (std::holds_alternative<Activated>(data)) {
            // Returns before the resets, so a second `activated` leaves both steps as they are.
            if (state.activated) return {};
            state.activated = true;
            state.last_step.reset();
            store.last_viewed_step_.reset();
        } else if (std::holds_alternative<SetupAbandoned>(data)) {
            if (state.activated) return {};
            state.last_step.reset();
            store.last_viewed_step_.reset();
        } else {
            // Other kinds end the repeat but keep `state.last_step`: install, a chosen harness,
            // install again gives three events.
            store.last_viewed_step_.reset();
        }
    }
    auto event = new_event(data, context);
    if (!event) return std::unexpected(std::move(event.error()));
    // Queued in memory before the write. If the write fails, the caller gets the error but the
    // event stays and goes out with the next write that succeeds.
    push_event(state.queue, std::move(*event), queue_limit(store.config_.max_queued_events));
    // Held across the write, so records and removals reach the file in the order they happen.
    return write_telemetry_state(store.state_path_, state);
}

std::optional<std::string> read_install_id(const TelemetryStore& store) {
    std::lock_guard lock(store.state_mutex_);
    if (!store.state_) return std::nullopt;
    return store.state_->install_id;
}

std::expected<PersistedState, TelemetryError> snapshot_telemetry_state(const TelemetryStore& store) {
    std::lock_guard lock(store.state_mutex_);
    // A store that is off has no state to copy, so callers must be ready for this error.
    if (!store.state_) return std::unexpected(TelemetryError{TelemetryErrorKind::EndpointMissing, {}});
    return *store.state_;
}

// Changes memory only and works with telemetry off too. Events already queued keep the context
// they were stamped with.
std::expected<void, TelemetryError> set_context_engine(TelemetryStore& store, Engine engine) {
    std::lock_guard lock(store.context_mutex_);
    store.context_.zephlin_engine = engine;
    return {};
}

Context context_of(const TelemetryStore& store) {
    std::lock_guard lock(store.context_mutex_);
    return store.context_;
}

}  // namespace zephlin::telemetry
