#pragma once
// Telemetry records: the value lists, the setup event payload (`EventData`), the queued `Event` with
// its `Context`, the `NumericVersion` of the two version fields, the intake envelope, and the
// subsystem's failure type `TelemetryError`.
//
// Writing: compact JSON, keys in declaration order. `EventData` puts `kind` first, then the kind's
// fields; an absent `bytes` of `image_pull` is written as null. A `Context` leaves
// `zephlin_os_version` out when it is absent. The generic-value forms (`event_data_to_json_value`,
// the envelope's `properties` and `global_properties`) hold their keys in ascending byte order.
//
// Reading is strict everywhere (platform/json/reader.h): keys compared exactly, an unknown key
// refuses `Event`, `Context` and every kind of `EventData` except `activated` (which ignores all
// members besides `kind`), a repeated key is refused by the text parser, a missing required key is
// refused, counts must be JSON integers in range (5.0, 1e3, -1 and "5" are refused), flags must be
// `true`/`false`, enumeration values their exact snake_case names. As every record reader of the
// program, the readers also take the array form (a kind followed by its fields in declaration
// order, a record as its fields in order) and an enumeration value given as a one-entry object
// whose value is null; no writer produces those forms.
//
// A reader gives the whole record or one refusal line; the lines are for tests and diagnostics
// only: no caller shows, logs or stores them. Everything here is pure and thread-safe.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace zephlin::telemetry {

// ---- failures -------------------------------------------------------------------------------------

enum class TelemetryErrorKind { Io, Json, Http, EndpointMissing, InvalidState, LockPoisoned };

struct TelemetryError {
    TelemetryErrorKind kind = TelemetryErrorKind::Io;
    std::string detail;  // the cause, for the kinds that carry one

    static TelemetryError io(std::string cause) { return {TelemetryErrorKind::Io, std::move(cause)}; }
    static TelemetryError json(std::string cause) { return {TelemetryErrorKind::Json, std::move(cause)}; }
    static TelemetryError http(std::string cause) { return {TelemetryErrorKind::Http, std::move(cause)}; }
    static TelemetryError invalid_state(std::string text) {
        return {TelemetryErrorKind::InvalidState, std::move(text)};
    }

    // "telemetry I/O error: ...", "telemetry JSON error: ...", "telemetry HTTP error: ...",
    // "telemetry endpoint is missing", "invalid telemetry state: ...", "telemetry state lock is poisoned".
    std::string text() const;

    bool operator==(const TelemetryError&) const = default;
};

// ---- enumerations -----------------------------------------------------------------------------------
//
// Each is written as a JSON string holding its snake_case name and read from exactly that name.

enum class Step { Welcome, Harness, Install, Account, Model, Connect, Ask };
enum class Harness {
    Crewai,
    Llamaindex,
    Agno,
    Langgraph,
    GoogleAdk,
    PydanticAi,
    MicrosoftAgentFramework,
    ClaudeAgentSdk,
    Strands,
    Ag2,
    Langroid,
    Mastra,
    ByoUrl,
};
enum class Provider { Openai, Anthropic, Google, Xai, Compatible, None };
enum class CredentialPath { Subscription, ApiKey, Oauth, None };
// The engine as telemetry reports it; unlike the engine subsystem's own type it has `none`.
enum class Engine { Docker, Podman, None };
enum class EngineInstallOutcome { Success, Failure };
enum class Outcome { Success, Failure };
enum class WindowsStageOutcome {
    Ready,
    WslAbsent,
    WslOne,
    WslNoKernel,
    VirtualMachinePlatformDisabled,
    VirtualizationDisabled,
    NestedVirtualizationUnavailable,
    NotAdministrator,
    CheckFailed,
};
enum class SetupErrorClass {
    EngineUnavailable,
    EngineInstallFailed,
    ImagePullFailed,
    InvalidConfiguration,
    NetworkUnavailable,
    PermissionDenied,
    Unknown,
};
enum class TelemetryDistribution { Desktop };
enum class RuntimeEnv { Development, Production, Test };
enum class Platform { Windows, Macos, Linux, Other };
enum class Arch { X86_64, Aarch64, Other };

// The name table of each enumeration, in declaration order.
std::span<const json::EnumName<Step>> enum_names(std::type_identity<Step>);
std::span<const json::EnumName<Harness>> enum_names(std::type_identity<Harness>);
std::span<const json::EnumName<Provider>> enum_names(std::type_identity<Provider>);
std::span<const json::EnumName<CredentialPath>> enum_names(std::type_identity<CredentialPath>);
std::span<const json::EnumName<Engine>> enum_names(std::type_identity<Engine>);
std::span<const json::EnumName<EngineInstallOutcome>> enum_names(std::type_identity<EngineInstallOutcome>);
std::span<const json::EnumName<Outcome>> enum_names(std::type_identity<Outcome>);
std::span<const json::EnumName<WindowsStageOutcome>> enum_names(std::type_identity<WindowsStageOutcome>);
std::span<const json::EnumName<SetupErrorClass>> enum_names(std::type_identity<SetupErrorClass>);
std::span<const json::EnumName<TelemetryDistribution>> enum_names(std::type_identity<TelemetryDistribution>);
std::span<const json::EnumName<RuntimeEnv>> enum_names(std::type_identity<RuntimeEnv>);
std::span<const json::EnumName<Platform>> enum_names(std::type_identity<Platform>);
std::span<const json::EnumName<Arch>> enum_names(std::type_identity<Arch>);

template <class E>
concept TelemetryEnum = requires { enum_names(std::type_identity<E>{}); };

// The JSON (and stack environment) name of a value: "welcome", "api_key", "x86_64".
template <TelemetryEnum E>
std::string_view value_name(E value) {
    return json::enum_name(value, enum_names(std::type_identity<E>{}));
}

template <TelemetryEnum E>
void write_json(json::JsonWriter& writer, E value) {
    writer.string(value_name(value));
}

template <TelemetryEnum E>
std::expected<E, std::string> read_json_value(const nlohmann::json& value, std::type_identity<E> type) {
    return json::read_enum(value, enum_names(type));
}

// The class of a failed setup progress step, by the step's id (compared exactly): `engine`,
// `create-machine`, `start-machine`, `health-gate` → EngineUnavailable; `install-engine` →
// EngineInstallFailed; `env`, `ports` → InvalidConfiguration; anything else → Unknown.
SetupErrorClass setup_error_class_for_step(std::string_view step_id);

// The outcome for a Windows readiness blocker named in its kebab-case form (`wsl-absent` →
// WslAbsent ... `not-administrator` → NotAdministrator); none for any other text.
std::optional<WindowsStageOutcome> windows_stage_outcome_for_blocker(std::string_view blocker);

// ---- setup event payload ------------------------------------------------------------------------------

struct StepViewed {
    Step step = Step::Welcome;
    bool operator==(const StepViewed&) const = default;
};
struct HarnessChosen {
    Harness harness = Harness::Crewai;
    bool operator==(const HarnessChosen&) const = default;
};
struct ModelChosen {
    Provider provider = Provider::Openai;
    CredentialPath credential_path = CredentialPath::Subscription;
    bool custom_base_url = false;
    bool operator==(const ModelChosen&) const = default;
};
struct EngineDetected {
    Engine engine = Engine::None;
    bool responding = false;
    bool operator==(const EngineDetected&) const = default;
};
struct EngineInstalled {
    Engine engine = Engine::Podman;
    EngineInstallOutcome outcome = EngineInstallOutcome::Success;
    bool operator==(const EngineInstalled&) const = default;
};
struct WindowsStage {
    WindowsStageOutcome outcome = WindowsStageOutcome::Ready;
    bool operator==(const WindowsStage&) const = default;
};
struct ImagePull {
    Outcome outcome = Outcome::Success;
    std::uint64_t duration_ms = 0;
    std::optional<std::uint64_t> bytes;  // absent when the pull reported no total
    bool operator==(const ImagePull&) const = default;
};
struct SetupFailed {
    Step step = Step::Install;
    SetupErrorClass error_class = SetupErrorClass::Unknown;
    bool operator==(const SetupFailed&) const = default;
};
struct Activated {
    bool operator==(const Activated&) const = default;
};
struct SetupAbandoned {
    Step step = Step::Welcome;
    bool operator==(const SetupAbandoned&) const = default;
};

// One setup event; the alternatives stand in the kinds' declaration order.
using EventData = std::variant<StepViewed, HarnessChosen, ModelChosen, EngineDetected, EngineInstalled,
                               WindowsStage, ImagePull, SetupFailed, Activated, SetupAbandoned>;

// "step_viewed", "harness_chosen", ... "setup_abandoned".
std::string_view kind_name(const EventData& data);
// "oss.desktop." followed by the kind.
std::string event_name_for_kind(const EventData& data);

// Compact form, `kind` first (the state file's form).
void write_json(json::JsonWriter& writer, const EventData& data);
inline void write_event_data(json::JsonWriter& writer, const EventData& data) { write_json(writer, data); }
// The same members as a generic object (keys in byte order when written); `bytes` null when absent.
nlohmann::json event_data_to_json_value(const EventData& data);

// The strict reader, from a parsed value (the setup window's `event`, a state file member).
std::expected<EventData, std::string> read_json_value(const nlohmann::json& value, std::type_identity<EventData>);
inline std::expected<EventData, std::string> deserialize_event_data(const nlohmann::json& value) {
    return read_json_value(value, std::type_identity<EventData>{});
}
// From text: strict parse (a repeated key anywhere is refused), then the reader above.
std::expected<EventData, std::string> read_event_data_text(std::string_view text);

// Whether the setup window may record this kind itself: step_viewed, harness_chosen, model_chosen.
bool page_may_record(const EventData& data);

// ---- versions ----------------------------------------------------------------------------------------

// 2 to 4 unsigned 32-bit parts.
struct NumericVersion {
    std::vector<std::uint32_t> parts;
    bool operator==(const NumericVersion&) const = default;
};

// Parts in decimal joined by ".": "0.3.2".
std::string format_numeric_version(const NumericVersion& version);
// Refusals (kind InvalidState): "numeric version is too long" (over 32 bytes), "numeric version
// contains a non-numeric part: <part>", "numeric version part is too large: <part>", "numeric
// version must have 2 to 4 dot-separated numeric parts". Leading zeros are accepted.
std::expected<NumericVersion, TelemetryError> parse_numeric_version(std::string_view text);

void write_json(json::JsonWriter& writer, const NumericVersion& version);
std::expected<NumericVersion, std::string> read_json_value(const nlohmann::json& value,
                                                           std::type_identity<NumericVersion>);

// ---- context and event ----------------------------------------------------------------------------------

struct Context {
    TelemetryDistribution zephlin_distribution = TelemetryDistribution::Desktop;
    NumericVersion zephlin_version;
    Platform zephlin_platform = Platform::Other;
    Arch zephlin_arch = Arch::Other;
    std::optional<NumericVersion> zephlin_os_version;
    Engine zephlin_engine = Engine::None;
    RuntimeEnv runtime_env = RuntimeEnv::Production;
    bool operator==(const Context&) const = default;
};

struct Event {
    std::string event_id;
    std::uint64_t occurred_at_ms = 0;
    std::string event_name;
    Context context;
    EventData data;
    bool operator==(const Event&) const = default;
};

// The platform and processor this binary was built for.
Platform build_platform();
Arch build_arch();

void write_json(json::JsonWriter& writer, const Context& context);
void write_json(json::JsonWriter& writer, const Event& event);
inline void write_telemetry_context(json::JsonWriter& writer, const Context& context) { write_json(writer, context); }
inline void write_telemetry_event(json::JsonWriter& writer, const Event& event) { write_json(writer, event); }

std::expected<Context, std::string> read_json_value(const nlohmann::json& value, std::type_identity<Context>);
std::expected<Event, std::string> read_json_value(const nlohmann::json& value, std::type_identity<Event>);
std::expected<Context, std::string> read_telemetry_context(std::string_view text);
std::expected<Event, std::string> read_telemetry_event(std::string_view text);
// A JSON array of events, in order; the first element that fails fails the whole read.
std::expected<std::vector<Event>, std::string> read_event_queue(std::string_view text);

// Milliseconds since the Unix epoch; 0 before the epoch, the 64-bit maximum when it does not fit.
std::uint64_t unix_millis(std::chrono::system_clock::time_point when);

// The UUID text form: 36 characters, "-" at 8, 13, 18 and 23, hexadecimal digits (either case)
// everywhere else.
bool is_uuid_text(std::string_view text);
// A random version-4 UUID in lower case from the operating system's generator. Fails only when that
// generator does (kind Io).
std::expected<std::string, TelemetryError> random_uuid();
// The same text form from 16 given bytes, version and variant bits set.
std::string uuid_from_bytes(std::span<const std::uint8_t, 16> bytes);

// A new event: fresh `event_id`, `occurred_at_ms` from `now`, the name of its kind, copies of the
// context and the data.
std::expected<Event, TelemetryError> new_event(const EventData& data, const Context& context,
                                               std::chrono::system_clock::time_point now =
                                                   std::chrono::system_clock::now());

// ---- intake envelope -------------------------------------------------------------------------------------

// The one request body for an event: {"event","event_id","properties","global_properties",
// "package":{"name","version"},"ts"}, compact; `ts` is whole seconds (the milliseconds cut off);
// `global_properties` come from the event's own context, with `zephlin_os_version` only when known.
std::string telemetry_envelope(const Event& event);

}  // namespace zephlin::telemetry
