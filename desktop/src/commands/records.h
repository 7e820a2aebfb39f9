#pragma once
// The records that many commands, events and the interface share, with their JSON writers, and the
// few of them the program reads back (`Failure`, `CleanupFailure`).
//
// Every writer appends one compact object, keys in the order listed at each record. For optional
// values the comment at each field says which form it takes: "null when absent" (key always written)
// or "left out when absent" (no key, never null). Lists keep their producer's order; the one map
// (`SavedSetup::values`) is written in ascending byte order of its keys. Enumerations are written as
// their names. `json::to_json_text(record)` gives a command's whole answer; an absent optional
// record as a whole answer is `null`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/arguments.h"
#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "platform/json/writer.h"

namespace zephlin::commands {

// ---- enumerations carried by these records --------------------------------------------------------

enum class WindowsFixOutcome { restart_needed, done };                              // restart-needed, done
enum class LoginKind { plan, api_key, endpoint, oauth };                            // plan, api-key, endpoint, oauth
enum class CleanupFailure { host_processes, containers };                           // host-processes, containers
enum class LocalEvalOwnership { created, shared };                                  // created, shared
enum class LocalEvalPhase { installed, app_opened, signed_in, provider_validated };  // installed, app-opened, ...
// The way a saved model choice connects: open-ai-api-key, anthropic-api-key, claude-plan,
// chat-gpt-plan, compatible-endpoint, google-oauth, xai-oauth.
enum class ModelIntent {
    open_ai_api_key,
    anthropic_api_key,
    claude_plan,
    chat_gpt_plan,
    compatible_endpoint,
    google_oauth,
    xai_oauth,
};

std::string_view windows_fix_outcome_name(WindowsFixOutcome value);
std::string_view login_kind_name(LoginKind value);
std::string_view cleanup_failure_name(CleanupFailure value);
std::string_view local_eval_ownership_name(LocalEvalOwnership value);
std::string_view local_eval_phase_name(LocalEvalPhase value);
std::string_view model_intent_name(ModelIntent value);

void write_json(json::JsonWriter& writer, WindowsFixOutcome value);
void write_json(json::JsonWriter& writer, LoginKind value);
void write_json(json::JsonWriter& writer, CleanupFailure value);
void write_json(json::JsonWriter& writer, LocalEvalOwnership value);
void write_json(json::JsonWriter& writer, LocalEvalPhase value);
void write_json(json::JsonWriter& writer, ModelIntent value);

// Read back from the program's own files (the enumeration rules of the JSON reader: the name, or a
// single-key object with null).
std::expected<CleanupFailure, std::string> read_cleanup_failure(const nlohmann::json& value);
std::expected<CleanupFailure, std::string> read_json_value(const nlohmann::json& value,
                                                           std::type_identity<CleanupFailure>);
std::expected<LocalEvalOwnership, std::string> read_json_value(const nlohmann::json& value,
                                                               std::type_identity<LocalEvalOwnership>);
std::expected<LocalEvalPhase, std::string> read_json_value(const nlohmann::json& value,
                                                           std::type_identity<LocalEvalPhase>);
std::expected<ModelIntent, std::string> read_json_value(const nlohmann::json& value, std::type_identity<ModelIntent>);

// ---- progress -------------------------------------------------------------------------------------

struct PullingImage {
    std::string name;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> size;  // left out when absent
    bool awaiting_engine = false;       // `awaitingEngine`, left out when false
};

struct DownloadProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> bytes_per_second;  // `bytesPerSecond`, left out when absent
    std::vector<PullingImage> pulling;
};

// Keys: step, ok, detail, running, downloadBytes, downloads.
struct SetupStep {
    std::string step;
    bool ok = true;
    std::string detail;
    bool running = false;
    std::optional<std::uint64_t> download_bytes;  // `downloadBytes`, left out when absent
    std::optional<DownloadProgress> downloads;    // left out when absent
};

struct QuitProgress {
    std::uint64_t seq = 0;
    std::vector<SetupStep> steps;
};

void write_json(json::JsonWriter& writer, const PullingImage& record);
void write_json(json::JsonWriter& writer, const DownloadProgress& record);
void write_json(json::JsonWriter& writer, const SetupStep& record);
void write_json(json::JsonWriter& writer, const QuitProgress& record);

// ---- status ---------------------------------------------------------------------------------------

struct ProcessMemory {
    std::string name;
    std::optional<std::uint64_t> memory_bytes;  // `memoryBytes`, null when absent
};

// Keys: zephlinRunning, zephlinHeld, processes, containers, intelligenceStack,
// intelligenceContainers, engine, root, appPort, version, build.
struct DesktopStatus {
    bool zephlin_running = false;
    bool zephlin_held = false;
    std::vector<ProcessMemory> processes;
    std::vector<ProcessMemory> containers;
    std::optional<std::string> intelligence_stack;  // null when absent
    std::vector<ProcessMemory> intelligence_containers;
    std::optional<engine::Engine> engine;  // null when absent
    std::string root;
    std::optional<std::uint16_t> app_port;  // null when absent
    std::string version;
    std::string build;
};

void write_json(json::JsonWriter& writer, const ProcessMemory& record);
void write_json(json::JsonWriter& writer, const DesktopStatus& record);

// ---- engine and Windows readiness -----------------------------------------------------------------

// Keys: engine, address, responding, engine_socket, detail.
struct EngineStatus {
    std::optional<engine::Engine> engine;             // null when absent
    std::optional<engine::ContainerRuntime> address;  // null when absent; {engine, connection}
    bool responding = false;
    std::optional<std::string> engine_socket;  // null when absent
    std::string detail;
};

void write_json(json::JsonWriter& writer, const EngineStatus& record);

// ---- installation upgrades ------------------------------------------------------------------------

struct UpgradeDue {
    std::string from;
    std::string to;
};

struct UpgradeOutcome {
    std::string from;
    std::string to;
    bool moved = false;
    std::optional<Problem> notice;  // null when absent
};

void write_json(json::JsonWriter& writer, const UpgradeDue& record);
void write_json(json::JsonWriter& writer, const UpgradeOutcome& record);

// ---- app updates ----------------------------------------------------------------------------------

struct UpdateProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;  // null when absent
    bool restarting = false;
};

struct UpdateOffer {
    std::optional<std::string> version;  // null when absent
    std::string current;
    std::optional<UpdateProgress> installing;  // null when absent
};

struct ShellUpdateStatus {
    bool configured = false;
    bool available = false;
    std::optional<std::string> version;  // null when absent
    std::string detail;
};

void write_json(json::JsonWriter& writer, const UpdateProgress& record);
void write_json(json::JsonWriter& writer, const UpdateOffer& record);
void write_json(json::JsonWriter& writer, const ShellUpdateStatus& record);

// ---- model providers ------------------------------------------------------------------------------

struct Caution {
    std::string says;
    std::string reads_more_at;  // `reads_more_at`

    bool operator==(const Caution&) const = default;
};

struct ProviderOption {
    std::string id;
    std::string name;
    std::string summary;
    std::vector<LoginKind> logins;
    std::optional<std::string> mark;  // null when absent
    std::optional<Caution> caution;   // null when absent

    bool operator==(const ProviderOption&) const = default;
};

struct OAuthStart {
    std::string attempt_id;  // `attemptId`
    std::string url;
    std::optional<std::string> user_code;  // `userCode`, null when absent

    bool operator==(const OAuthStart&) const = default;
};

void write_json(json::JsonWriter& writer, const Caution& record);
void write_json(json::JsonWriter& writer, const ProviderOption& record);
void write_json(json::JsonWriter& writer, const OAuthStart& record);

// ---- saved setup of an installation ---------------------------------------------------------------

// openai, anthropic, compatible: each true, false or null.
struct SavedKeyFlags {
    std::optional<bool> openai;
    std::optional<bool> anthropic;
    std::optional<bool> compatible;
};

// openai, anthropic: null when absent; google, xai: left out when absent.
struct SavedSessionFlags {
    std::optional<bool> openai;
    std::optional<bool> anthropic;
    std::optional<bool> google;
    std::optional<bool> xai;
};

struct SavedModelState {
    SavedKeyFlags model_api_keys;        // `modelApiKeys`
    SavedSessionFlags model_sessions;    // `modelSessions`
    std::optional<ModelIntent> model;    // null when absent
};

// One key, `harness`: a HarnessChoice object or null.
struct Launch {
    std::optional<HarnessChoice> harness;
};

struct LocalEvalSummary {
    std::string stack;
    LocalEvalOwnership ownership = LocalEvalOwnership::created;
    LocalEvalPhase phase = LocalEvalPhase::installed;
    bool connected = false;
};

// Keys: values, saved, launch, installation, autoStart, localEval.
struct SavedSetup {
    std::map<std::string, std::string> values;
    SavedModelState saved;
    std::optional<Launch> launch;        // left out when absent
    std::optional<Launch> installation;  // left out when absent
    bool auto_start = false;             // `autoStart`
    std::optional<LocalEvalSummary> local_eval;  // `localEval`, left out when absent
};

void write_json(json::JsonWriter& writer, const SavedKeyFlags& record);
void write_json(json::JsonWriter& writer, const SavedSessionFlags& record);
void write_json(json::JsonWriter& writer, const SavedModelState& record);
void write_json(json::JsonWriter& writer, const Launch& record);
void write_json(json::JsonWriter& writer, const LocalEvalSummary& record);
void write_json(json::JsonWriter& writer, const SavedSetup& record);

// ---- connection-status failure --------------------------------------------------------------------

// The local server's connection-status answer: which connection failed and why. Read from an
// object with exactly the keys `connection` and `code` (others refused) or a two-element array of
// texts; what the codes mean is the connection watch's business.
struct Failure {
    std::string connection;
    std::string code;

    bool operator==(const Failure&) const = default;
};

// The body of a connection-status answer: JSON `null` (white space around it allowed) is no
// failure; anything else must be a `Failure`. Refusals are the JSON reader's lines, syntax errors
// (`nul`, a repeated key) included.
std::expected<std::optional<Failure>, std::string> read_failure(std::string_view text);
std::expected<Failure, std::string> read_json_value(const nlohmann::json& value, std::type_identity<Failure>);

// ---- pending leftover reset -----------------------------------------------------------------------

// The offer `Shell` holds after a start failed with leftover volumes: the endpoint and root of that
// start and the offer's two lists. A plain value; copying it copies all four fields.
struct PendingLeftoverReset {
    engine::ContainerRuntime runtime;
    std::filesystem::path root;
    std::vector<std::string> volumes;
    std::vector<std::string> containers;

    bool operator==(const PendingLeftoverReset&) const = default;
};

}  // namespace zephlin::commands
