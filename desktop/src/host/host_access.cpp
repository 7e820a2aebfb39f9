/*
 * Connects this computer to the server that hands out host operations. A broker thread polls for
 * work, runs cancel and stop itself and gives other operations a worker thread each, within limits
 * kept in the shared state. If a poll fails, the grants are revoked and the containers removed,
 * but polling goes on; a stop does the same and ends the broker. Two locks order all this:
 * effect_lock is taken first and held while containers are removed, while state_lock guards the
 * state for short moments and is not held during requests or engine calls here.
 */
#include "host/host_access.h"

#include "engine/command.h"
#include "engine/command_output.h"
#include "host/host_operations.h"
#include "host/host_paths.h"
#include "host/sandbox.h"
#include "platform/http/client.h"
#include "platform/http/download.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"

#include <fmt/core.h>

#include <array>
#include <cstdio>
#include <utility>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#include <process.h>
#endif

namespace zephlin::host {
namespace {

// The one table behind reading, writing and looking up a kind, so the directions cannot drift
// apart. A new kind needs a row here and a larger array size.
constexpr std::array<json::EnumName<OperationKind>, 7> kind_names{{
    {"choose_folder", OperationKind::choose_folder},
    {"list_files", OperationKind::list_files},
    {"read_file", OperationKind::read_file},
    {"write_file", OperationKind::write_file},
    {"run_command", OperationKind::run_command},
    {"cancel", OperationKind::cancel},
    {"stop", OperationKind::stop},
}};

// Makes the changing part of the instance id. A clock set before 1970 counts as 0, which keeps a
// minus sign out of the id.
std::string nanos_since_epoch() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return std::to_string(nanos < 0 ? 0 : nanos);
}

// The names used below stay distinct after the cut to 15 bytes: "zephlin-host-ac" for the broker
// and "zephlin-host-op" for a worker.
void name_this_thread(std::string_view name) {
#if defined(__linux__)
    // Linux keeps 15 bytes; a longer name would be refused.
    pthread_setname_np(pthread_self(), std::string(name.substr(0, 15)).c_str());
#elif defined(__APPLE__)
    // This system names just the calling thread, so the function has to run on the thread it
    // names.
    pthread_setname_np(std::string(name).c_str());
#else
    (void)name;
#endif
}

// Builds what polling and posting results share. The one client timeout limits both connecting and
// the whole request, so a silent server cannot hold the broker for ever.
http::Request broker_request(const HostAccessConfig& config, const HostHttpClient& client, std::string method,
                             std::string_view path) {
    http::Request request;
    request.method = std::move(method);
    request.url = host_access_url(config, path);
    request.headers.add("Authorization", "Bearer " + config.host_token);
    request.timeout = client.timeout;
    request.connect_timeout = client.timeout;
    // The request carries the host token, so it goes to the configured address and is not sent on
    // elsewhere. A redirect answering a poll falls outside 200 to 299 and counts as a failed poll.
    request.follow_redirects = false;
    return request;
}

// The caller must hold state_lock. Copies are taken so that the slow removal can run after that
// lock is released.
std::vector<SandboxContainer> copy_containers(const HostState& state) {
    std::vector<SandboxContainer> copies;
    for (const auto& [key, container] : state.containers) copies.push_back(container);
    return copies;
}

// The caller must hold state_lock. Grants are marked and not erased, so whoever looks one up still
// finds it, as revoked.
void revoke_every_grant(HostState& state) {
    for (auto& [id, grant] : state.grants) grant.revoked = true;
}

// Puts the separator between parts only: "a: x" and "b: y" become "a: x, b: y", and an empty list
// gives an empty text.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

bool engine_stopped_answering(const HostFailure& failure) {
    // Compares the whole cause with the engine's fixed sentence, so a message that merely contains
    // it does not count.
    return engine_error_cause(failure) == engine::engine_stopped_answering_sentence;
}

// Once the engine stopped answering, the rest would only wait as long again each: they stay
// registered for the next stop.
std::vector<std::string> remove_each(HostAccess& access, const std::vector<SandboxContainer>& containers,
                                     bool* engine_silent) {
    // Collects one "name: reason" text for each container that could not be removed. An empty list
    // means that all of them went.
    std::vector<std::string> failures;
    for (const auto& container : containers) {
        auto removed = remove_host_container(access, container.name);
        if (removed) continue;
        failures.push_back(container.name + ": " + removed.error().text);
        // Checked after the failure is recorded, so the container that met the silence is in the
        // list too. The flag is optional: the poll-failure path passes null.
        if (engine_stopped_answering(removed.error())) {
            if (engine_silent) *engine_silent = true;
            break;
        }
    }
    return failures;
}

}  // namespace

std::uint64_t host_process_id() {
#ifdef _WIN32
    return static_cast<std::uint64_t>(_getpid());
#else
    return static_cast<std::uint64_t>(::getpid());
#endif
}

// The line feed is added first so that the line goes out in a single call, and lines from the
// broker and the workers do not mix.
void write_host_line(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

// ---- records ------------------------------------------------------------------------------------------

std::optional<OperationKind> operation_kind_from_name(std::string_view name) {
    for (const auto& entry : kind_names)
        if (entry.name == name) return entry.value;
    // Names have to match exactly; anything else gives no value and leaves the answer to the
    // caller.
    return std::nullopt;
}

std::string_view operation_kind_name(OperationKind kind) {
    return json::enum_name(kind, std::span<const json::EnumName<OperationKind>>(kind_names));
}

std::expected<OperationKind, std::string> read_json_value(const nlohmann::json& value,
                                                          std::type_identity<OperationKind>) {
    return json::read_enum(value, std::span<const json::EnumName<OperationKind>>(kind_names));
}

std::expected<DesktopOperation, std::string> read_json_value(const nlohmann::json& value,
                                                             std::type_identity<DesktopOperation>) {
    using json::optional;
    using json::required;
    // Built once, on the first read, and shared by later ones. The first four fields must be
    // present; the others may be missing and are left for the code that runs the kind to ask for.
    // Unknown keys are skipped, so a server that sends more fields is still understood.
    static const auto shape = json::record_shape<DesktopOperation>(
        "DesktopOperation", json::UnknownKeys::skip, required("operationId", &DesktopOperation::operation_id),
        required("kind", &DesktopOperation::kind), required("botId", &DesktopOperation::bot_id),
        required("actorId", &DesktopOperation::actor_id), optional("botName", &DesktopOperation::bot_name),
        optional("grantId", &DesktopOperation::grant_id),
        optional("targetOperationId", &DesktopOperation::target_operation_id),
        optional("relativePath", &DesktopOperation::relative_path), optional("content", &DesktopOperation::content),
        optional("command", &DesktopOperation::command), optional("writable", &DesktopOperation::writable),
        optional("commandPolicy", &DesktopOperation::command_policy),
        optional("expiresAt", &DesktopOperation::expires_at));
    return shape.read(value);
}

std::expected<DesktopPollResponse, std::string> read_poll_response(std::string_view body, std::uint64_t received_at_ms,
                                                                   std::uint64_t received_at_steady_ms) {
    static const auto shape = json::record_shape<DesktopPollResponse>(
        "DesktopPollResponse", json::UnknownKeys::skip, json::required("operations", &DesktopPollResponse::operations),
        json::required("leaseMs", &DesktopPollResponse::lease_ms));
    auto read = shape.read_text(body);
    if (!read) return std::unexpected(std::move(read.error()));
    // The two receive times are not part of the JSON. All operations of one answer get the same
    // pair, one from the wall clock and one from the steady clock.
    for (auto& operation : read->operations) {
        operation.received_at_ms = received_at_ms;
        operation.received_at_steady_ms = received_at_steady_ms;
    }
    return read;
}

void write_json(json::JsonWriter& writer, const GrantSummary& grant) {
    writer.begin_object();
    writer.field("grantId", grant.grant_id);
    writer.field("displayName", grant.display_name);
    writer.field("writable", grant.writable);
    writer.end_object();
}

// Writes result, grant and error in every case, as null when empty, so the receiver finds the same
// keys for success and failure.
void write_json(json::JsonWriter& writer, const OperationResult& result) {
    writer.begin_object();
    writer.field("operationId", result.operation_id);
    writer.field("ok", result.ok);
    writer.field_or_null("result", result.result);
    writer.field_or_null("grant", result.grant);
    writer.field_or_null("error", result.error);
    writer.end_object();
}

// ---- the instance -------------------------------------------------------------------------------------

HostAccess::HostAccess() : HostAccess(HostAccessConfig{}, nullptr) {}

// The instance id joins the process id and the start time, for example "host-instance-4321-" and
// the nanoseconds. Two instances in one process thus differ by time, and a stop can find its own
// containers by this label. The clocks are members, so they can be replaced.
HostAccess::HostAccess(HostAccessConfig config_in, std::shared_ptr<HostApprover> approver_in)
    : config(std::move(config_in)),
      instance_id("host-instance-" + std::to_string(host_process_id()) + "-" + nanos_since_epoch()),
      approver(std::move(approver_in)),
      clock(now_millis),
      steady_clock(steady_millis) {}

HostAccess::~HostAccess() {
    // Has to come first: it marks the state as stopped and removes the containers while the
    // members still exist. The detach after it is needed because destroying a thread that is still
    // joinable ends the program.
    stop_host_access(*this);
    // The broker may be the thread running this destructor, so it is never joined.
    if (state.broker.joinable()) state.broker.detach();
}

std::string host_access_url(const HostAccessConfig& config, std::string_view path) {
    // All closing slashes of the base are dropped and the path brings its own: a base ending in
    // "//" with the path "/a" gives a single slash. The base text itself is not changed.
    std::string_view base = config.base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base) + std::string(path);
}

std::expected<std::shared_ptr<HostAccess>, std::string> start_host_access(HostAccessConfig config,
                                                                          std::shared_ptr<HostApprover> approver) {
    // The required settings are checked before anything is created, so a refusal leaves no thread
    // or instance behind. Text of white space alone counts as missing.
    if (text::is_blank(config.base_url)) return std::unexpected("Host access base URL is required.");
    if (text::is_blank(config.host_token)) return std::unexpected("Host access token is required.");
    if (text::is_blank(config.sandbox_image)) return std::unexpected("Host access container image is required.");
    auto access = std::make_shared<HostAccess>(std::move(config), std::move(approver));
    try {
        // The thread gets a weak reference. With a shared one the broker would keep the instance
        // alive for ever, and dropping the last handle would never stop it.
        std::thread broker([weak = std::weak_ptr<HostAccess>(access)] {
            name_this_thread("zephlin-host-access");
            run_host_access_broker(weak);
        });
        // The new thread may already be polling by now, so its handle is stored under the lock
        // like any other change to the state.
        std::lock_guard lock(access->state_lock);
        access->state.broker = std::move(broker);
    } catch (const std::system_error& error) {
        // Starting a thread throws when the system has none left. The caller gets a message, and
        // the unused instance is destroyed on return.
        return std::unexpected(std::string("Could not start host access broker: ") + error.what());
    }
    return access;
}

std::expected<std::shared_ptr<HostAccess>, std::string> start_host_access(app::App& app,
                                                                          const HostAccessSettings& settings) {
    HostAccessConfig config = settings;
    // Set here from the running app, so the settings passed in need not carry it.
    config.app_identifier = app.info().identifier;
    // Either folder may be unknown to the system; one that is missing is left out of the list.
    for (auto folder : {app.app_data_dir(), app.app_local_data_dir()})
        if (folder) config.data_folders.push_back(*folder);
    return start_host_access(std::move(config), make_app_approver(app.handle()));
}

// ---- requests -----------------------------------------------------------------------------------------

std::expected<void, std::string> send_operation_result(const HostAccessConfig& config, const HostHttpClient& client,
                                                       const OperationResult& result) {
    auto request = broker_request(config, client, "POST", operation_result_path);
    request.headers.add("Content-Type", "application/json");
    request.body = json::to_json_text(result);
    auto sent = http::send(request);
    if (!sent) return std::unexpected(sent.error());
    return {};
}

void post_operation_result(const HostAccessConfig& config, const HostHttpClient& client,
                           const std::string& operation_id, const std::string& error) {
    OperationResult refusal{.operation_id = operation_id, .ok = false, .error = error};
    // A refusal that cannot be delivered is just logged: there is nobody further to report it to,
    // and the broker has to go on.
    if (auto sent = send_operation_result(config, client, refusal); !sent)
        write_host_line("host access broker could not post refusal: " + sent.error());
}

std::expected<DesktopPollResponse, std::string> poll_next_operation(HostAccess& access, const HostHttpClient& client) {
    auto answer = http::send(broker_request(access.config, client, "GET", next_operation_path));
    if (!answer) return std::unexpected("Could not poll host operation: " + answer.error());
    // An answer that arrives with a status outside 200 to 299 is a failure as much as no answer at
    // all, and the body is not read.
    if (answer->status < 200 || answer->status > 299) {
        auto reason = http::status_with_reason(answer->status);
        // A bare number back from status_with_reason means that the status has no known reason. A
        // made-up status 599 would read "599 <unknown status code>".
        if (reason == std::to_string(answer->status)) reason += " <unknown status code>";
        return std::unexpected("Host operation poll failed with HTTP " + reason);
    }
    // The clocks are read after the answer has arrived, so time spent waiting for the server is
    // not counted against the operations.
    auto read = read_poll_response(answer->body, access.clock(), access.steady_clock());
    if (!read) return std::unexpected("Host operation poll returned invalid JSON: " + read.error());
    return read;
}

// ---- the broker ---------------------------------------------------------------------------------------

std::vector<std::string> remove_containers(HostAccess& access, const std::vector<SandboxContainer>& containers) {
    return remove_each(access, containers, nullptr);
}

// Without the server nobody can confirm the leases, so access is withdrawn at once. The stopped
// mark is left alone: the broker polls again later and new operations can be admitted.
void handle_poll_failure(HostAccess& access, const std::string& failure) {
    write_host_line("host access broker poll failed and revoked local leases: " + failure);
    // Taken before state_lock, the same order as in the stop; the opposite order in one place
    // could leave two threads waiting for each other.
    std::lock_guard effect(access.effect_lock);
    std::vector<SandboxContainer> copies;
    {
        std::lock_guard lock(access.state_lock);
        revoke_every_grant(access.state);
        copies = copy_containers(access.state);
    }
    // Runs without state_lock, so other threads can still read and change the state while the
    // engine works.
    const auto failures = remove_containers(access, copies);
    if (failures.empty()) {
        std::lock_guard lock(access.state_lock);
        // Erases the copied containers by key and does not clear the map, so one registered in the
        // meantime stays known. After any failure this step is skipped, and the copies are there
        // for the next attempt.
        for (const auto& container : copies) access.state.containers.erase(container.operation_id);
        return;
    }
    write_host_line("host access broker cleanup after poll failure failed: Could not remove host containers: " +
               join(failures, ", "));
}

void run_operation_worker(std::shared_ptr<HostAccess> access, HostHttpClient client, DesktopOperation operation,
                          std::string operation_id, std::string bot_id) {
    // The operation is moved away here, which is why both ids come in as separate copies: they are
    // needed afterwards to free the places.
    dispatch_operation(*access, client, std::move(operation));
    // Both entries go under one lock, so no one sees the operation gone while its Bot still counts
    // as busy.
    std::lock_guard lock(access->state_lock);
    access->state.active.erase(operation_id);
    access->state.busy_bots.erase(bot_id);
}

std::expected<void, std::string> spawn_operation_worker(const std::shared_ptr<HostAccess>& access,
                                                        const HostHttpClient& client, DesktopOperation operation) {
    try {
        // Copied before the capture below moves the operation, which would leave its own ids
        // empty.
        std::string operation_id = operation.operation_id;
        std::string bot_id = operation.bot_id;
        // The worker holds a shared reference, so the instance outlives a running operation even
        // if its owner lets go. The lambda is mutable because it moves its captures on.
        std::thread worker([access, client, operation = std::move(operation), operation_id = std::move(operation_id),
                            bot_id = std::move(bot_id)]() mutable {
            name_this_thread("zephlin-host-operation");
            run_operation_worker(std::move(access), client, std::move(operation), std::move(operation_id),
                                 std::move(bot_id));
        });
        // Nobody waits for a worker; its end shows in the state, when its id and its Bot are
        // removed.
        worker.detach();
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
    return {};
}

void admit_operation(const std::shared_ptr<HostAccess>& access, const HostHttpClient& client, DesktopOperation operation) {
    std::optional<std::string> refusal;
    {
        std::lock_guard lock(access->state_lock);
        auto& state = access->state;
        // The server may offer an operation again while it runs. The repeat is dropped without an
        // answer, since a refusal would be posted under the id of the running one.
        if (state.active.contains(operation.operation_id)) return;
        // Stopped or canceled is tested before the limits, so such an operation gets the lasting
        // reason and not one that invites another try.
        if (state.stopped || state.canceled.contains(operation.operation_id)) {
            refusal = std::string(host_access_stopped_text);
        } else if (state.active.size() >= max_active_operations) {
            refusal = std::string(too_many_operations_text);
        } else if (state.busy_bots.contains(operation.bot_id)) {
            // A Bot runs one operation at a time, even when places are free for others.
            refusal = std::string(bot_busy_text);
        } else {
            // The place is taken under the same lock as the checks. Otherwise two callers could
            // both pass them and exceed the limit.
            state.active.insert(operation.operation_id);
            state.busy_bots.insert(operation.bot_id);
        }
    }
    const std::string operation_id = operation.operation_id;
    // Posted after the lock is released, because a slow server would otherwise block all use of
    // the state.
    if (refusal) return post_operation_result(access->config, client, operation_id, *refusal);
    const std::string bot_id = operation.bot_id;
    // The places are already taken, so a worker that did not start must give them back. If they
    // stayed, the Bot would be refused as busy from then on.
    if (auto started = spawn_operation_worker(access, client, std::move(operation)); !started) {
        {
            std::lock_guard lock(access->state_lock);
            access->state.active.erase(operation_id);
            access->state.busy_bots.erase(bot_id);
        }
        post_operation_result(access->config, client, operation_id,
                              "Could not start host operation worker: " + started.error());
    }
}

void run_host_access_broker(std::weak_ptr<HostAccess> handle) {
    const HostHttpClient client;
    for (;;) {
        // Stays at zero after an operation was handled, so the next poll follows at once and a
        // queue is emptied without waits. An empty answer or a failure waits for the poll
        // interval.
        std::chrono::milliseconds pause{0};
        {
            // Takes a shared reference for this pass alone. If the owner lets go meanwhile, the
            // end of the block drops the last one and the destructor runs on this thread.
            auto access = handle.lock();
            if (!access) return;
            {
                std::lock_guard lock(access->state_lock);
                if (access->state.stopped) return;
            }
            auto polled = poll_next_operation(*access, client);
            if (!polled) {
                handle_poll_failure(*access, polled.error());
                pause = access->config.poll_interval;
            } else if (polled->operations.empty()) {
                pause = access->config.poll_interval;
            } else {
                // Only the first operation is acted on; the server offers the rest again.
                auto operation = std::move(polled->operations.front());
                // These two run here and skip admission. They must get through when all places are
                // taken or the Bot is busy, since that is when there is something to cancel.
                if (operation.kind == OperationKind::cancel || operation.kind == OperationKind::stop) {
                    dispatch_operation(*access, client, std::move(operation));
                } else {
                    admit_operation(access, client, std::move(operation));
                }
            }
        }
        // No reference is held while waiting, so a dropped instance stops at once.
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
}

// ---- stop ---------------------------------------------------------------------------------------------

std::expected<void, std::string> remove_host_containers(HostAccess& handle) {
    std::lock_guard effect(handle.effect_lock);
    std::vector<SandboxContainer> copies;
    {
        std::lock_guard lock(handle.state_lock);
        // Set in the same locked step as the copying, so admission refuses from here on and the
        // broker leaves its loop at its next check.
        handle.state.stopped = true;
        revoke_every_grant(handle.state);
        copies = copy_containers(handle.state);
    }
    bool engine_silent = false;
    // Any failure returns before the containers are forgotten, so another stop finds them all
    // again. A silent engine is reported by its own sentence, without the names.
    if (auto failures = remove_each(handle, copies, &engine_silent); !failures.empty()) {
        if (engine_silent) return std::unexpected(std::string(engine::engine_stopped_answering_sentence));
        return std::unexpected("Could not remove host containers: " + join(failures, ", "));
    }
    {
        std::lock_guard lock(handle.state_lock);
        handle.state.containers.clear();
    }
    // An instance that was never started has no engine and never made a container.
    if (handle.config.sandbox_image.empty()) return {};
    // Asks the engine itself instead of trusting the list just cleared. The label limits the
    // answer to containers of this instance, and "-a" includes those that exist but no longer run.
    auto listed = run_engine_command(handle, {"ps", "-a", "--filter", "label=" + std::string(instance_label) +
                                                                         handle.instance_id,
                                              "--format", "{{.Names}}"});
    // Three outcomes are kept apart: an engine that went silent, a command that could not be run,
    // and one that ran but failed, whose error output becomes the reason.
    if (!listed && engine_stopped_answering(listed.error()))
        return std::unexpected(std::string(engine::engine_stopped_answering_sentence));
    if (!listed) return std::unexpected("Could not verify host containers stopped: " + engine_error_cause(listed.error()));
    if (!listed->status.success())
        return std::unexpected("Could not verify host containers stopped: " + engine::clean_command_output(listed->err));
    // The output may hold broken bytes, so it is made valid before trimming. Nothing left means no
    // container remains; otherwise the names go into the message.
    const auto names = std::string(text::trim_white_space(text::to_valid_utf8(listed->out)));
    if (!names.empty()) return std::unexpected("Host containers are still present: " + names);
    return {};
}

// Drops the result because its callers, such as the destructor, have no one to report to. Grants
// are revoked and the state is stopped even when the removal fails.
void stop_host_access(HostAccess& handle) { (void)remove_host_containers(handle); }

}  // namespace zephlin::host
