/*
 * Defines the telemetry event records and their JSON forms, both for the saved state and for the
 * intake. new_event joins a payload with a context, a fresh identifier and a time. The write_json
 * functions and the read_json_value functions mirror each other, so a member changed in one has to
 * change in the other. The name tables give the enumerations their JSON names. telemetry_envelope
 * builds the separate, write-only form that is sent out, and the payload passes through the same
 * writer in both forms.
 */
#include "telemetry/events.h"

#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"

namespace zephlin::telemetry {

namespace {

using json::EnumName;
using json::UnknownKeys;

// These names appear in saved events and in requests, so renaming one makes events saved under the
// old name unreadable. The array size has to follow the entries: too small does not compile, while
// too large leaves entries with empty names at the end.
constexpr std::array<EnumName<Step>, 7> step_table{{
    {"welcome", Step::Welcome},
    {"harness", Step::Harness},
    {"install", Step::Install},
    {"account", Step::Account},
    {"model", Step::Model},
    {"connect", Step::Connect},
    {"ask", Step::Ask},
}};

constexpr std::array<EnumName<Harness>, 13> harness_table{{
    {"crewai", Harness::Crewai},
    {"llamaindex", Harness::Llamaindex},
    {"agno", Harness::Agno},
    {"langgraph", Harness::Langgraph},
    {"google_adk", Harness::GoogleAdk},
    {"pydantic_ai", Harness::PydanticAi},
    {"microsoft_agent_framework", Harness::MicrosoftAgentFramework},
    {"claude_agent_sdk", Harness::ClaudeAgentSdk},
    {"strands", Harness::Strands},
    {"ag2", Harness::Ag2},
    {"langroid", Harness::Langroid},
    {"mastra", Harness::Mastra},
    {"byo_url", Harness::ByoUrl},
}};

constexpr std::array<EnumName<Provider>, 6> provider_table{{
    {"openai", Provider::Openai},
    {"anthropic", Provider::Anthropic},
    {"google", Provider::Google},
    {"xai", Provider::Xai},
    {"compatible", Provider::Compatible},
    {"none", Provider::None},
}};

constexpr std::array<EnumName<CredentialPath>, 4> credential_path_table{{
    {"subscription", CredentialPath::Subscription},
    {"api_key", CredentialPath::ApiKey},
    {"oauth", CredentialPath::Oauth},
    {"none", CredentialPath::None},
}};

constexpr std::array<EnumName<Engine>, 3> engine_table{{
    {"docker", Engine::Docker},
    {"podman", Engine::Podman},
    {"none", Engine::None},
}};

constexpr std::array<EnumName<EngineInstallOutcome>, 2> engine_install_outcome_table{{
    {"success", EngineInstallOutcome::Success},
    {"failure", EngineInstallOutcome::Failure},
}};

constexpr std::array<EnumName<Outcome>, 2> outcome_table{{
    {"success", Outcome::Success},
    {"failure", Outcome::Failure},
}};

// Seven of these names double as the spelling of a blocker once "-" is turned into "_"; see
// windows_stage_outcome_for_blocker. Renaming an entry therefore also changes which blocker it
// answers to.
constexpr std::array<EnumName<WindowsStageOutcome>, 9> windows_stage_outcome_table{{
    {"ready", WindowsStageOutcome::Ready},
    {"wsl_absent", WindowsStageOutcome::WslAbsent},
    {"wsl_one", WindowsStageOutcome::WslOne},
    {"wsl_no_kernel", WindowsStageOutcome::WslNoKernel},
    {"virtual_machine_platform_disabled", WindowsStageOutcome::VirtualMachinePlatformDisabled},
    {"virtualization_disabled", WindowsStageOutcome::VirtualizationDisabled},
    {"nested_virtualization_unavailable", WindowsStageOutcome::NestedVirtualizationUnavailable},
    {"not_administrator", WindowsStageOutcome::NotAdministrator},
    {"check_failed", WindowsStageOutcome::CheckFailed},
}};

constexpr std::array<EnumName<SetupErrorClass>, 7> setup_error_class_table{{
    {"engine_unavailable", SetupErrorClass::EngineUnavailable},
    {"engine_install_failed", SetupErrorClass::EngineInstallFailed},
    {"image_pull_failed", SetupErrorClass::ImagePullFailed},
    {"invalid_configuration", SetupErrorClass::InvalidConfiguration},
    {"network_unavailable", SetupErrorClass::NetworkUnavailable},
    {"permission_denied", SetupErrorClass::PermissionDenied},
    {"unknown", SetupErrorClass::Unknown},
}};

// A single value today, but still written and read by name like the other enumerations, so a saved
// context that names another distribution does not match.
constexpr std::array<EnumName<TelemetryDistribution>, 1> distribution_table{{
    {"desktop", TelemetryDistribution::Desktop},
}};

constexpr std::array<EnumName<RuntimeEnv>, 3> runtime_env_table{{
    {"development", RuntimeEnv::Development},
    {"production", RuntimeEnv::Production},
    {"test", RuntimeEnv::Test},
}};

constexpr std::array<EnumName<Platform>, 4> platform_table{{
    {"windows", Platform::Windows},
    {"macos", Platform::Macos},
    {"linux", Platform::Linux},
    {"other", Platform::Other},
}};

constexpr std::array<EnumName<Arch>, 3> arch_table{{
    {"x86_64", Arch::X86_64},
    {"aarch64", Arch::Aarch64},
    {"other", Arch::Other},
}};

// Writes a generic value built by this file (objects, strings, flags, counts, null) through the
// record writer, so the envelope keeps the one escaping rule of every record.
void write_generic(json::JsonWriter& writer, const nlohmann::json& value) {
    // Calls itself for the members of objects and arrays, so nested values need nothing special.
    // The depth is that of the value passed in.
    switch (value.type()) {
        case nlohmann::json::value_t::object:
            writer.begin_object();
            // A generic object keeps its keys sorted by byte, which is the delivered order.
            for (auto it = value.begin(); it != value.end(); ++it) {
                writer.key(it.key());
                write_generic(writer, it.value());
            }
            writer.end_object();
            return;
        case nlohmann::json::value_t::array:
            writer.begin_array();
            for (const auto& item : value) write_generic(writer, item);
            writer.end_array();
            return;
        case nlohmann::json::value_t::string:
            // get_ref borrows the string inside the value, so no copy is made for the writer.
            writer.string(value.get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::boolean:
            writer.boolean(value.get<bool>());
            return;
        // Counts arrive here: the parser stores whole numbers without a sign as unsigned, and so
        // do the literals with a u suffix in telemetry_envelope.
        case nlohmann::json::value_t::number_unsigned:
            writer.uint(value.get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_float:
            // Negative and fractional numbers take the library's own text, which needs no
            // escaping.
            writer.raw(value.dump());
            return;
        default:
            // Covers null, such as an image pull without a byte count, and the kinds that JSON
            // text cannot hold.
            writer.null();
            return;
    }
}

}  // namespace

// ---- failures ---------------------------------------------------------------------------------------

std::string TelemetryError::text() const {
    // There is no default case, so compilers that check enumeration switches can point out a kind
    // added without a text here. Two kinds have a fixed text and ignore the detail.
    switch (kind) {
        case TelemetryErrorKind::Io: return "telemetry I/O error: " + detail;
        case TelemetryErrorKind::Json: return "telemetry JSON error: " + detail;
        case TelemetryErrorKind::Http: return "telemetry HTTP error: " + detail;
        case TelemetryErrorKind::EndpointMissing: return "telemetry endpoint is missing";
        case TelemetryErrorKind::InvalidState: return "invalid telemetry state: " + detail;
        case TelemetryErrorKind::LockPoisoned: return "telemetry state lock is poisoned";
    }
    // Reached only when kind holds a value outside the enumeration.
    return detail;
}

// ---- enumerations ----------------------------------------------------------------------------------------

std::span<const EnumName<Step>> enum_names(std::type_identity<Step>) { return step_table; }
// The type_identity argument carries no data; it picks the overload by type, as overloads cannot
// differ in their return type alone. The spans point into constant tables that live as long as the
// program, so callers may keep them.
std::span<const EnumName<Harness>> enum_names(std::type_identity<Harness>) { return harness_table; }
std::span<const EnumName<Provider>> enum_names(std::type_identity<Provider>) { return provider_table; }
std::span<const EnumName<CredentialPath>> enum_names(std::type_identity<CredentialPath>) {
    return credential_path_table;
}
std::span<const EnumName<Engine>> enum_names(std::type_identity<Engine>) { return engine_table; }
std::span<const EnumName<EngineInstallOutcome>> enum_names(std::type_identity<EngineInstallOutcome>) {
    return engine_install_outcome_table;
}
std::span<const EnumName<Outcome>> enum_names(std::type_identity<Outcome>) { return outcome_table; }
std::span<const EnumName<WindowsStageOutcome>> enum_names(std::type_identity<WindowsStageOutcome>) {
    return windows_stage_outcome_table;
}
std::span<const EnumName<SetupErrorClass>> enum_names(std::type_identity<SetupErrorClass>) {
    return setup_error_class_table;
}
std::span<const EnumName<TelemetryDistribution>> enum_names(std::type_identity<TelemetryDistribution>) {
    return distribution_table;
}
std::span<const EnumName<RuntimeEnv>> enum_names(std::type_identity<RuntimeEnv>) { return runtime_env_table; }
std::span<const EnumName<Platform>> enum_names(std::type_identity<Platform>) { return platform_table; }
std::span<const EnumName<Arch>> enum_names(std::type_identity<Arch>) { return arch_table; }

SetupErrorClass setup_error_class_for_step(std::string_view step_id) {
    // Several step ids fall into one class: "health-gate" and "start-machine" both give
    // EngineUnavailable. An id that is not listed gives Unknown, so a new or renamed step still
    // yields an event but loses its class until it is added here. The classes for image pull,
    // network and permission failures do not come from this function.
    if (step_id == "engine" || step_id == "create-machine" || step_id == "start-machine" ||
        step_id == "health-gate") {
        return SetupErrorClass::EngineUnavailable;
    }
    if (step_id == "install-engine") return SetupErrorClass::EngineInstallFailed;
    if (step_id == "env" || step_id == "ports") return SetupErrorClass::InvalidConfiguration;
    return SetupErrorClass::Unknown;
}

std::optional<WindowsStageOutcome> windows_stage_outcome_for_blocker(std::string_view blocker) {
    // `ready` and `check_failed` are no blockers; the rest differ from the blocker only by "-" → "_".
    std::string snake(blocker);
    // "wsl-no-kernel" becomes "wsl_no_kernel" and matches. Text that already has a "_" is refused,
    // as otherwise "wsl_no_kernel" itself would pass for a blocker too.
    for (char& c : snake) {
        if (c == '-') c = '_';
        else if (c == '_') return std::nullopt;
    }
    for (const auto& entry : windows_stage_outcome_table) {
        // Without this, a blocker spelled "check-failed" would turn into "check_failed" and match
        // an outcome that is not a blocker.
        if (entry.value == WindowsStageOutcome::Ready || entry.value == WindowsStageOutcome::CheckFailed) continue;
        if (entry.name == snake) return entry.value;
    }
    return std::nullopt;
}

// ---- setup event payload ----------------------------------------------------------------------------

std::string_view kind_name(const EventData& data) {
    // Indexed by the variant's position, so the order must be that of the alternatives in
    // EventData. The size comes from the variant: one name too many does not compile, but a
    // missing name leaves an empty one at the end and two swapped names go unnoticed.
    static constexpr std::array<std::string_view, std::variant_size_v<EventData>> names{
        "step_viewed", "harness_chosen", "model_chosen", "engine_detected", "engine_installed",
        "windows_stage", "image_pull", "setup_failed", "activated", "setup_abandoned",
    };
    return names[data.index()];
}

// A StepViewed payload gives "oss.desktop.step_viewed". The prefix is added here only, so the kind
// inside the payload stays short.
std::string event_name_for_kind(const EventData& data) { return "oss.desktop." + std::string(kind_name(data)); }

bool page_may_record(const EventData& data) {
    // A list of what is allowed, so a kind added to EventData is refused until it is named here.
    return std::holds_alternative<StepViewed>(data) || std::holds_alternative<HarnessChosen>(data) ||
           std::holds_alternative<ModelChosen>(data);
}

// The kind comes first, then the members of that kind. Names and members must match the shapes in
// read_json_value for EventData; those shapes refuse unknown keys, so a key added only here makes
// the event unreadable later.
void write_json(json::JsonWriter& writer, const EventData& data) {
    writer.begin_object();
    writer.field("kind", kind_name(data));
    auto enum_field = [&](std::string_view key, auto value) {
        writer.key(key);
        writer.write_value(value);
    };
    // The branches are picked at compile time for each alternative, so each one may name members
    // that only its own type has.
    std::visit(
        [&](const auto& event) {
            using T = std::decay_t<decltype(event)>;
            // Both kinds carry just a step, so they share a branch; the kind written above is what
            // tells them apart.
            if constexpr (std::is_same_v<T, StepViewed> || std::is_same_v<T, SetupAbandoned>) {
                enum_field("step", event.step);
            } else if constexpr (std::is_same_v<T, HarnessChosen>) {
                enum_field("harness", event.harness);
            } else if constexpr (std::is_same_v<T, ModelChosen>) {
                enum_field("provider", event.provider);
                enum_field("credential_path", event.credential_path);
                writer.field("custom_base_url", event.custom_base_url);
            } else if constexpr (std::is_same_v<T, EngineDetected>) {
                enum_field("engine", event.engine);
                writer.field("responding", event.responding);
            } else if constexpr (std::is_same_v<T, EngineInstalled>) {
                enum_field("engine", event.engine);
                enum_field("outcome", event.outcome);
            } else if constexpr (std::is_same_v<T, WindowsStage>) {
                enum_field("outcome", event.outcome);
            } else if constexpr (std::is_same_v<T, ImagePull>) {
                enum_field("outcome", event.outcome);
                writer.field("duration_ms", event.duration_ms);
                // The key is written even when the size is unknown, with null as its value; the
                // reader takes this member as optional.
                writer.field_or_null("bytes", event.bytes);
            } else if constexpr (std::is_same_v<T, SetupFailed>) {
                enum_field("step", event.step);
                enum_field("error_class", event.error_class);
            } else {
                // A new alternative that has no branch above ends up here and stops the build,
                // instead of being written with its kind alone.
                static_assert(std::is_same_v<T, Activated>);
            }
        },
        data);
    writer.end_object();
}

nlohmann::json event_data_to_json_value(const EventData& data) {
    // Built from the compact text so that both forms can never disagree on a member.
    std::string text;
    // The writer appends to text, so the parse below must wait until write_json has closed the
    // object.
    json::JsonWriter writer(text);
    write_json(writer, data);
    // The parsed object sorts its keys, so the writer's order is lost: an image pull comes out as
    // bytes, duration_ms, kind, outcome.
    return nlohmann::json::parse(text);
}

std::expected<EventData, std::string> read_json_value(const nlohmann::json& value, std::type_identity<EventData>) {
    using json::optional;
    using json::record_shape;
    using json::required;
    using json::tagged_kind;
    // Built at the first call and shared afterwards; C++ makes the initialisation of a local
    // static safe when several threads arrive together. The "kind" member selects which record
    // shape reads the rest, so a kind added to the variant needs an entry here as well as in
    // kind_name.
    static const json::TaggedShape<EventData> shape(
        "EventData", "kind",
        {
            tagged_kind<EventData>("step_viewed", record_shape<StepViewed>("StepViewed", UnknownKeys::refuse,
                                                                           required("step", &StepViewed::step))),
            tagged_kind<EventData>("harness_chosen",
                                   record_shape<HarnessChosen>("HarnessChosen", UnknownKeys::refuse,
                                                               required("harness", &HarnessChosen::harness))),
            tagged_kind<EventData>(
                "model_chosen",
                record_shape<ModelChosen>("ModelChosen", UnknownKeys::refuse,
                                          required("provider", &ModelChosen::provider),
                                          required("credential_path", &ModelChosen::credential_path),
                                          required("custom_base_url", &ModelChosen::custom_base_url))),
            tagged_kind<EventData>("engine_detected",
                                   record_shape<EngineDetected>("EngineDetected", UnknownKeys::refuse,
                                                                required("engine", &EngineDetected::engine),
                                                                required("responding", &EngineDetected::responding))),
            tagged_kind<EventData>("engine_installed",
                                   record_shape<EngineInstalled>("EngineInstalled", UnknownKeys::refuse,
                                                                 required("engine", &EngineInstalled::engine),
                                                                 required("outcome", &EngineInstalled::outcome))),
            tagged_kind<EventData>("windows_stage",
                                   record_shape<WindowsStage>("WindowsStage", UnknownKeys::refuse,
                                                              required("outcome", &WindowsStage::outcome))),
            tagged_kind<EventData>("image_pull",
                                   record_shape<ImagePull>("ImagePull", UnknownKeys::refuse,
                                                           required("outcome", &ImagePull::outcome),
                                                           required("duration_ms", &ImagePull::duration_ms),
                                                           optional("bytes", &ImagePull::bytes))),
            tagged_kind<EventData>("setup_failed",
                                   record_shape<SetupFailed>("SetupFailed", UnknownKeys::refuse,
                                                             required("step", &SetupFailed::step),
                                                             required("error_class", &SetupFailed::error_class))),
            // The one kind that ignores what else it is sent: it carries nothing to get wrong.
            tagged_kind<EventData>("activated", record_shape<Activated>("Activated", UnknownKeys::skip)),
            tagged_kind<EventData>("setup_abandoned",
                                   record_shape<SetupAbandoned>("SetupAbandoned", UnknownKeys::refuse,
                                                                required("step", &SetupAbandoned::step))),
        });
    return shape.read(value);
}

std::expected<EventData, std::string> read_event_data_text(std::string_view text) {
    return json::read_text_as<EventData>(text);
}

// ---- versions ----------------------------------------------------------------------------------------

std::string format_numeric_version(const NumericVersion& version) {
    // The parts are joined with dots between them, so 1, 2 and 3 give "1.2.3", and a version
    // without parts gives an empty text. The result is in plain decimal: "1.02" is read as 1 and 2
    // and written back as "1.2".
    std::string out;
    for (std::size_t i = 0; i < version.parts.size(); ++i) {
        if (i > 0) out += '.';
        out += std::to_string(version.parts[i]);
    }
    return out;
}

std::expected<NumericVersion, TelemetryError> parse_numeric_version(std::string_view text) {
    // Checked before any splitting, so the work below is bounded by 32 characters; a text of
    // exactly 32 still passes.
    if (text.size() > 32) return std::unexpected(TelemetryError::invalid_state("numeric version is too long"));
    NumericVersion version;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // Without a further dot the part runs to the end. After a final dot, as in "1.", start
        // equals the size; substr allows that and gives an empty part, which the next check
        // refuses.
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        // This refuses empty parts, as in "1..2", as well as signs, spaces and suffixes such as
        // "3-beta".
        const bool digits_only =
            !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
        if (!digits_only) {
            return std::unexpected(TelemetryError::invalid_state(
                fmt::format("numeric version contains a non-numeric part: {}", part)));
        }
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // The part is known to be all digits by now, so what fails here is its size: 4294967295
        // still fits the 32 bits, 4294967296 does not.
        if (error != std::errc() || end != part.data() + part.size()) {
            return std::unexpected(
                TelemetryError::invalid_state(fmt::format("numeric version part is too large: {}", part)));
        }
        version.parts.push_back(value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Counted after the loop, so a bad part is reported before a wrong count: "1" and "1.2.3.4.5"
    // fail here, "x" has already failed above.
    if (version.parts.size() < 2 || version.parts.size() > 4) {
        return std::unexpected(
            TelemetryError::invalid_state("numeric version must have 2 to 4 dot-separated numeric parts"));
    }
    return version;
}

// A version is one JSON string and not a list of numbers, the form that read_json_value for
// NumericVersion expects.
void write_json(json::JsonWriter& writer, const NumericVersion& version) {
    writer.string(format_numeric_version(version));
}

std::expected<NumericVersion, std::string> read_json_value(const nlohmann::json& value,
                                                           std::type_identity<NumericVersion>) {
    // The type is tested first because get_ref throws when the value does not hold a string; a
    // number such as 1.2 is refused here.
    if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
    auto version = parse_numeric_version(value.get_ref<const std::string&>());
    // Readers report plain text, so the error is flattened; it keeps its "invalid telemetry state:
    // " prefix.
    if (!version) return std::unexpected(version.error().text());
    return std::move(*version);
}

// ---- context and event ----------------------------------------------------------------------------------

Platform build_platform() {
#if defined(_WIN32)
    // Decided when the program is compiled, so it names the target of the build and nothing is
    // asked of the running system.
    return Platform::Windows;
#elif defined(__APPLE__)
    return Platform::Macos;
#elif defined(__linux__)
    return Platform::Linux;
#else
    return Platform::Other;
#endif
}

// Also fixed by the build: an x86_64 program run through emulation on an ARM machine still reports
// X86_64.
Arch build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
    return Arch::X86_64;
#elif defined(__aarch64__) || defined(_M_ARM64)
    return Arch::Aarch64;
#else
    return Arch::Other;
#endif
}

void write_json(json::JsonWriter& writer, const Context& context) {
    writer.begin_object();
    writer.key("zephlin_distribution");
    writer.write_value(context.zephlin_distribution);
    writer.key("zephlin_version");
    writer.write_value(context.zephlin_version);
    writer.key("zephlin_platform");
    writer.write_value(context.zephlin_platform);
    writer.key("zephlin_arch");
    writer.write_value(context.zephlin_arch);
    // The one member that may be absent. The reader marks it optional and requires all the others.
    writer.field_if("zephlin_os_version", context.zephlin_os_version);
    writer.key("zephlin_engine");
    writer.write_value(context.zephlin_engine);
    writer.key("runtime_env");
    writer.write_value(context.runtime_env);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const Event& event) {
    writer.begin_object();
    writer.field("event_id", event.event_id);
    writer.field("occurred_at_ms", event.occurred_at_ms);
    writer.field("event_name", event.event_name);
    writer.key("context");
    // Context and data are written as nested objects after their keys; a key without a value
    // following it would break the text.
    write_json(writer, event.context);
    writer.key("data");
    write_json(writer, event.data);
    writer.end_object();
}

std::expected<Context, std::string> read_json_value(const nlohmann::json& value, std::type_identity<Context>) {
    using json::optional;
    using json::required;
    // Built once, as for the event payload. Unknown keys are refused and all but one member are
    // required, so a renamed member, or a new one added as required, makes contexts saved earlier
    // unreadable. Adding it as optional avoids that.
    static const auto shape = json::record_shape<Context>(
        "Context", UnknownKeys::refuse, required("zephlin_distribution", &Context::zephlin_distribution),
        required("zephlin_version", &Context::zephlin_version),
        required("zephlin_platform", &Context::zephlin_platform), required("zephlin_arch", &Context::zephlin_arch),
        optional("zephlin_os_version", &Context::zephlin_os_version),
        required("zephlin_engine", &Context::zephlin_engine), required("runtime_env", &Context::runtime_env));
    return shape.read(value);
}

std::expected<Event, std::string> read_json_value(const nlohmann::json& value, std::type_identity<Event>) {
    using json::required;
    // The event name is read as stored and is not compared with the kind inside the data, so a
    // saved event keeps the name it was created with.
    static const auto shape = json::record_shape<Event>(
        "Event", UnknownKeys::refuse, required("event_id", &Event::event_id),
        required("occurred_at_ms", &Event::occurred_at_ms), required("event_name", &Event::event_name),
        required("context", &Event::context), required("data", &Event::data));
    return shape.read(value);
}

std::expected<Context, std::string> read_telemetry_context(std::string_view text) {
    return json::read_text_as<Context>(text);
}

std::expected<Event, std::string> read_telemetry_event(std::string_view text) {
    return json::read_text_as<Event>(text);
}

std::expected<std::vector<Event>, std::string> read_event_queue(std::string_view text) {
    return json::read_text_as<std::vector<Event>>(text);
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point when) {
    const auto since = when.time_since_epoch();
    // A time before 1970 has no unsigned form, so it becomes 0 instead of wrapping round to a huge
    // number.
    if (since.count() < 0) return 0;
    using namespace std::chrono;
    // Split into whole seconds and the rest: 1.5 s gives 1 and 500, and then 1 * 1000 + 500 =
    // 1500. Anything finer than a millisecond is cut off.
    const auto whole_seconds = duration_cast<seconds>(since);
    const auto sub_millis = duration_cast<milliseconds>(since - whole_seconds);
    const auto secs = static_cast<std::uint64_t>(whole_seconds.count());
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // The limit is rearranged into a subtraction and a division, so the test itself cannot
    // overflow. A time beyond it gives the largest value instead of a wrapped one.
    if (secs > (max - static_cast<std::uint64_t>(sub_millis.count())) / 1000) return max;
    return secs * 1000 + static_cast<std::uint64_t>(sub_millis.count());
}

bool is_uuid_text(std::string_view text) {
    // 32 hexadecimal digits and 4 dashes make 36; braces or a prefix around the text are refused
    // by the length alone.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The dashes end the groups of 8, 4, 4 and 4 digits: 8, then 8 + 1 + 4 = 13, then 18 and
        // 23. Digits may be of either case, and the version and variant digits are not looked at.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string uuid_from_bytes(std::span<const std::uint8_t, 16> bytes) {
    std::array<std::uint8_t, 16> b{};
    // Copied because two bytes are changed below and the caller's span is read-only.
    std::copy(bytes.begin(), bytes.end(), b.begin());
    // The upper half of this byte becomes 4, the mark of a random UUID: 0xab gives 0x0b, then
    // 0x4b.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    // The top two bits become 10, the standard variant: 0xff gives 0x3f, then 0xbf. The digit in
    // this place is thus 8, 9, a or b, and 122 of the 128 bits remain as given.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    const std::string hex = crypto::to_hex(crypto::ByteView(b));
    // 16 bytes give 32 digits, cut at 0, 8, 12, 16 and 20 into groups of 8, 4, 4, 4 and 12.
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20, 12));
}

std::expected<std::string, TelemetryError> random_uuid() {
    std::array<std::uint8_t, 16> bytes{};
    // There is no fallback to a weaker source: delivery finds a sent event in the queue by its id,
    // so two equal ids could remove the wrong one.
    if (auto filled = crypto::fill_random(bytes); !filled) {
        return std::unexpected(TelemetryError::io("no random identifier: " + filled.error()));
    }
    return uuid_from_bytes(bytes);
}

// The time is passed in instead of being read here, so callers can fix it. The name is derived
// from the data, so the two agree in a new event. The only failure is that of the random
// identifier, and then no event is made.
std::expected<Event, TelemetryError> new_event(const EventData& data, const Context& context,
                                               std::chrono::system_clock::time_point now) {
    auto id = random_uuid();
    if (!id) return std::unexpected(std::move(id.error()));
    return Event{
        .event_id = std::move(*id),
        .occurred_at_ms = unix_millis(now),
        .event_name = event_name_for_kind(data),
        .context = context,
        .data = data,
    };
}

// ---- intake envelope -------------------------------------------------------------------------------------

std::string telemetry_envelope(const Event& event) {
    // Holds the context members under their JSON names, plus the sampling values. The order of the
    // assignments does not matter, since the object sorts its keys. The install id is not part of
    // the body; delivery sends it as a header.
    nlohmann::json global = nlohmann::json::object();
    global["zephlin_distribution"] = value_name(event.context.zephlin_distribution);
    // Turned into text first, because write_generic knows only plain JSON values and no version
    // type.
    global["zephlin_version"] = format_numeric_version(event.context.zephlin_version);
    global["zephlin_platform"] = value_name(event.context.zephlin_platform);
    global["zephlin_arch"] = value_name(event.context.zephlin_arch);
    global["zephlin_engine"] = value_name(event.context.zephlin_engine);
    global["runtime_env"] = value_name(event.context.runtime_env);
    // Nothing is sampled out, and the stack is told the same rate.
    global["sampleRate"] = 1u;
    global["sampleWeight"] = 1u;
    global["sampleRateAdjustmentFactor"] = 0u;
    // An unknown system version leaves the key out altogether instead of sending null.
    if (event.context.zephlin_os_version) {
        global["zephlin_os_version"] = format_numeric_version(*event.context.zephlin_os_version);
    }

    std::string out;
    // The writer appends straight to out, and the calls below fix the order of the outer members.
    // Each key must be followed by exactly one value or object.
    json::JsonWriter writer(out);
    writer.begin_object();
    writer.field("event", event.event_name);
    writer.field("event_id", event.event_id);
    writer.key("properties");
    // The payload goes through its generic form here, so its keys are sorted, unlike in the saved
    // state, where the kind comes first.
    write_generic(writer, event_data_to_json_value(event.data));
    writer.key("global_properties");
    // Sorted by byte as well: runtime_env, then the sample keys, then the zephlin ones.
    write_generic(writer, global);
    writer.key("package");
    writer.begin_object();
    writer.field("name", "zephlin-desktop");
    // The same version as in the global properties, since both come from the event's context. An
    // event queued before an update therefore still reports the version that recorded it.
    writer.field("version", format_numeric_version(event.context.zephlin_version));
    writer.end_object();
    // Whole seconds, with the rest cut off: 1500 ms is sent as 1. The time is that of the event
    // and not of the delivery, so an event sent late keeps its place.
    writer.field("ts", event.occurred_at_ms / 1000);
    writer.end_object();
    return out;
}

}  // namespace zephlin::telemetry
