#pragma once
// Local folder access for a running stack: one host-access instance per stack, whose broker thread
// ("zephlin-host-access") fetches the Bots' host operations from the stack's server one at a time,
// admits or refuses each, and hands admitted ones to workers ("zephlin-host-operation", at most 4 at
// a time, one per Bot) that carry them out (host_operations.h) in sandbox containers (sandbox.h).
//
// Server: GET <base>/api/host-access/desktop/next and POST <base>/api/host-access/desktop/result,
// both with "Authorization: Bearer <host token>", 15 s each, through one client per broker. The
// server is on 127.0.0.1, which the HTTP layer never reaches through a proxy, so neither the token
// nor a file's content can reach one.
//
// Lifetime. The instance is shared by `Shell`'s slot, the workers and the stop path; the broker
// keeps only a weak reference between its turns, so dropping the last outside handle stops the
// instance (its destructor runs `stop_host_access`) and the broker ends at its next turn. Stopped is
// final: new operations are refused, no container is created.
//
// Locks: per instance the effect lock (guards no data; serialises creating and registering a
// sandbox container against removing them) is always taken before the state lock, which is held
// only while tables are read or changed, never across a request, an engine command or a dialog.
//
// A poll that fails (no answer within 15 s, a status outside 2xx, a body that is no poll answer,
// 204 included) counts as a lost connection: every grant is revoked and every sandbox container
// removed; polling goes on 1 s later.

#include "commands/engine_runtime.h"
#include "host/approvals.h"
#include "host/host_failure.h"
#include "platform/app/app.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zephlin::json {
class JsonWriter;
}

namespace zephlin::host {

inline constexpr std::string_view next_operation_path = "/api/host-access/desktop/next";
inline constexpr std::string_view operation_result_path = "/api/host-access/desktop/result";
inline constexpr std::string_view instance_label = "zephlin.host-access.instance=";
inline constexpr std::size_t max_active_operations = 4;
inline constexpr auto broker_request_timeout = std::chrono::seconds(15);

inline constexpr std::string_view host_access_stopped_text = "Host access is stopped.";
inline constexpr std::string_view too_many_operations_text = "Too many host operations are already waiting.";
inline constexpr std::string_view bot_busy_text = "That Bot already has a host operation in progress.";

// What an instance is started with; fixed for its life. The limits go to each sandbox container.
struct HostAccessConfig {
    engine::ContainerRuntime runtime;
    std::string base_url;  // "http://127.0.0.1:<app port>"; trailing "/" ignored
    std::string host_token;
    std::string sandbox_image;
    // Folders no grant may touch, nor a folder holding one: the installation root.
    std::vector<std::filesystem::path> folders;
    std::string memory_limit = "512m";
    std::string cpu_limit = "1";
    std::string process_limit = "128";
    std::chrono::milliseconds poll_interval = std::chrono::seconds(1);
    std::chrono::milliseconds operation_time_limit = std::chrono::seconds(30);
    std::size_t output_limit = 65536;
    // The program's own per-user data folders (where `host-command-approvals.json` lives) and the
    // identifier that names them, protected like `folders`.
    std::vector<std::filesystem::path> data_folders;
    std::string app_identifier;
};
using HostAccessSettings = HostAccessConfig;

enum class OperationKind { choose_folder, list_files, read_file, write_file, run_command, cancel, stop };

std::optional<OperationKind> operation_kind_from_name(std::string_view name);
std::string_view operation_kind_name(OperationKind kind);

// One host operation as the server sends it (an object, or an array of the 13 values in order).
struct DesktopOperation {
    std::string operation_id;
    OperationKind kind = OperationKind::list_files;
    std::string bot_id;
    std::string actor_id;
    std::optional<std::string> bot_name;
    std::optional<std::string> grant_id;
    std::optional<std::string> target_operation_id;
    std::optional<std::string> relative_path;
    std::optional<std::string> content;
    std::optional<std::string> command;
    std::optional<bool> writable;
    std::optional<std::string> command_policy;
    std::optional<std::uint64_t> expires_at;  // Unix milliseconds
    std::uint64_t received_at_ms = 0;         // when this desktop read it; not from the JSON
    std::uint64_t received_at_steady_ms = 0;  // the same moment on the steady clock, for its age
};

struct DesktopPollResponse {
    std::vector<DesktopOperation> operations;
    std::uint64_t lease_ms = 0;
};

// The poll answer, every operation stamped with both receipt times; the refusal names the JSON problem.
std::expected<DesktopPollResponse, std::string> read_poll_response(std::string_view body, std::uint64_t received_at_ms,
                                                                   std::uint64_t received_at_steady_ms);

struct GrantSummary {
    std::string grant_id;
    std::string display_name;
    bool writable = false;
};

// The body of every result post, all five keys always written.
struct OperationResult {
    std::string operation_id;
    bool ok = false;
    std::optional<std::string> result;  // a JSON text
    std::optional<GrantSummary> grant;
    std::optional<std::string> error;
};
void write_json(json::JsonWriter& writer, const GrantSummary& grant);
void write_json(json::JsonWriter& writer, const OperationResult& result);

struct HostGrant {
    std::string grant_id;
    std::string bot_id;
    std::string actor_id;
    std::filesystem::path root;  // canonical
    std::optional<std::string> bot_name;
    bool revoked = false;
};

struct SandboxContainer {
    std::string name;
    std::string operation_id;
    std::string actor_id;
    std::optional<std::string> grant_id;
};

struct HostState {
    std::map<std::string, HostGrant> grants;
    std::map<std::string, SandboxContainer> containers;  // by operationId
    std::set<std::string> started;
    std::set<std::string> canceled;
    std::set<std::string> active;
    std::set<std::string> busy_bots;
    std::thread broker;  // never joined; detached when the instance goes
    bool stopped = false;
};

class HostAccess {
public:
    // An idle instance that never polled nor created a container (what a test of its holders needs).
    HostAccess();
    HostAccess(HostAccessConfig config, std::shared_ptr<HostApprover> approver);
    HostAccess(const HostAccess&) = delete;
    HostAccess& operator=(const HostAccess&) = delete;
    // Stops the instance (its error discarded) and lets the broker end by itself.
    ~HostAccess();

    const HostAccessConfig config;
    const std::string instance_id;  // "host-instance-<pid>-<ns since 1970>"
    const std::shared_ptr<HostApprover> approver;
    std::mutex state_lock;
    std::mutex effect_lock;
    HostState state;
    // The operations' clocks: Unix milliseconds (the receipt stamp and `expiresAt`), and the steady
    // clock that measures an operation's age, so setting the system clock back lengthens no approval.
    std::function<std::uint64_t()> clock;
    std::function<std::uint64_t()> steady_clock;
};

// The HTTP side of one broker, shared with its workers.
struct HostHttpClient {
    std::chrono::milliseconds timeout = broker_request_timeout;
};

// Refuses a blank base URL, token or image ("Host access base URL is required.", "Host access token
// is required.", "Host access container image is required."), else starts the broker.
std::expected<std::shared_ptr<HostAccess>, std::string> start_host_access(HostAccessConfig config,
                                                                          std::shared_ptr<HostApprover> approver);
// The desktop's start: the approver on `app`'s dialogs, the program's data folders protected.
std::expected<std::shared_ptr<HostAccess>, std::string> start_host_access(app::App& app,
                                                                          const HostAccessSettings& settings);

// Stops the instance: revokes every grant, removes every registered sandbox container, then asks
// the engine whether any container with the instance's label is left. Repeating it is harmless.
// Each engine command is watched: an engine that stopped answering ends the stop with
// `engine_stopped_answering_sentence` alone, and the containers not removed stay registered.
std::expected<void, std::string> remove_host_containers(HostAccess& handle);
// `remove_host_containers` with its error discarded.
void stop_host_access(HostAccess& handle);

// The base URL without trailing "/" and the path.
std::string host_access_url(const HostAccessConfig& config, std::string_view path);

// POSTs an `OperationResult` body; the failure text when it was not sent (the answer is not read).
std::expected<void, std::string> send_operation_result(const HostAccessConfig& config, const HostHttpClient& client,
                                                       const OperationResult& result);
// A refusal: `ok` false, `error` the text.
void post_operation_result(const HostAccessConfig& config, const HostHttpClient& client,
                           const std::string& operation_id, const std::string& error);

// The broker's parts, on their own for tests.
void run_host_access_broker(std::weak_ptr<HostAccess> handle);
// One poll: the failure text of a poll that failed.
std::expected<DesktopPollResponse, std::string> poll_next_operation(HostAccess& access, const HostHttpClient& client);
// The clean-up after a failed poll.
void handle_poll_failure(HostAccess& access, const std::string& failure);
// Admits or refuses one operation (all kinds but cancel and stop).
void admit_operation(const std::shared_ptr<HostAccess>& access, const HostHttpClient& client, DesktopOperation operation);
std::expected<void, std::string> spawn_operation_worker(const std::shared_ptr<HostAccess>& access,
                                                        const HostHttpClient& client, DesktopOperation operation);
void run_operation_worker(std::shared_ptr<HostAccess> access, HostHttpClient client, DesktopOperation operation,
                          std::string operation_id, std::string bot_id);

// This desktop process's id, which names grants, instances and sandbox containers.
std::uint64_t host_process_id();
// One diagnostic line on the standard error stream.
void write_host_line(const std::string& line);

// Removes each container (a missing one counts as removed); the failures as "name: text".
std::vector<std::string> remove_containers(HostAccess& access, const std::vector<SandboxContainer>& containers);

}  // namespace zephlin::host
