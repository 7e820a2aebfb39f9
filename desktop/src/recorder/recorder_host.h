#pragma once
// The Recorder browser extension's native-messaging host: the process mode the browser starts with
// the extension's origin as first argument, serving framed JSON requests on standard input and
// output until the input ends.
//
// Requests are objects whose `type` is "ping" (installed and running? 2 s), "address" (the app's
// address, 7 s) or "handoff" (a connect code from the local server, 7 s). Each runs on a short-lived
// worker thread; the loop waits for its answer at most that long and then answers `timed-out`
// without waiting further (a late answer is dropped). Anything else is answered `unknown-message`
// at once. Answers are compact JSON with keys in byte order. Messages are handled one at a time.
//
// Only broken framing, input that is not JSON, an over-long message, a failed write (exit 1) or the
// end of the input between messages (exit 0) end the host; every other failure is an answer. A key
// repeated in a message is not broken JSON: the last one counts.
// Standard output carries frames only; diagnostics go to standard error, prefixed "[recorder-host] ".
//
// The connect-code request is a POST of {"via":"desktop"} to <address>/api/recorder/connect-codes,
// sent only when the address is a loopback http address (loopback is never proxied), with a 7 s
// limit and no redirects. The status is judged first (401 and 403 are `not-signed-in` whatever
// the body); a 201 keeps at most 64 KiB of body (more answers `handoff-failed`).

#include "installation/stack_probe.h"
#include "recorder/frames.h"
#include "recorder/recorder_extension.h"
#include "recorder/recorder_install.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zephlin::recorder {

// The first argument after the program name when it is exactly "chrome-extension://", 32 letters
// a-p (lower case) and "/" (52 bytes, valid UTF-8); none otherwise.
std::optional<std::string> read_extension_origin(std::span<const std::string> args);

// What the host knows of the last launched installation; shared read-only by the loop and every
// worker, and asked afresh for each message.
struct HostLookups {
    std::function<bool()> root_known;
    // The root's stack answers /api/capabilities within 750 ms.
    std::function<bool()> stack_answers;
    // The running product app's loopback base address, none when it is not running.
    std::function<std::optional<std::string>()> app_address;
};

// The shell's start-up view of the same installation: the root it found and its probes.
struct NativeHostContext {
    std::optional<std::filesystem::path> root;
    std::function<bool()> has_root;
    std::function<bool()> server_answers;  // /api/capabilities within 750 ms
    std::function<std::optional<installation::RunningStack>()> stack_probe;
};
HostLookups host_lookups(const NativeHostContext& context);

enum class MessageType { ping, address, handoff };

enum class RecorderHostError {
    origin_not_allowed,
    not_installed,
    not_running,
    not_signed_in,
    handoff_failed,
    timed_out,
    host_failed,
    unknown_message,
};

// "origin-not-allowed", "not-installed", ... "unknown-message".
std::string_view recorder_host_error_code(RecorderHostError error);

// One answer. `ping_form` adds `available` (true exactly when there is no error).
struct HostAnswer {
    bool ping_form = false;
    std::optional<RecorderHostError> error;
    std::optional<std::string> code;
    std::optional<std::string> zephlin_url;

    bool operator==(const HostAnswer&) const = default;
};
HostAnswer failure_answer(MessageType type, RecorderHostError error);
// Keys in byte order: available, code, error, ok, zephlinUrl.
std::string host_answer_text(const HostAnswer& answer);

// One message's bytes as one JSON value (white space around it allowed, nothing after it). A key
// repeated in an object is no fault: the last one counts.
std::expected<nlohmann::json, std::string> read_host_message(std::string_view text);

// The request's type when the message is an object whose `type` is one of the three names.
std::optional<MessageType> message_type(const nlohmann::json& message);
std::string_view message_type_name(MessageType type);

// The HTTP settings of the connect-code request, made once per host process.
struct ConnectCodeClient {
    std::chrono::milliseconds timeout{7000};
    std::uint64_t max_body_bytes = 64 * 1024;
};

// The handoff's request to the local server (diagnostic lines on standard error as it goes).
HostAnswer request_connect_code(const ConnectCodeClient& client, const std::string& address);

// The worker's answer to one request.
HostAnswer answer_host_message(MessageType type, bool allowed, const HostLookups& lookups,
                               const ConnectCodeClient& client);

struct HostOptions {
    std::chrono::milliseconds ping_limit{2000};
    std::chrono::milliseconds request_limit{7000};
    // Starts a worker (detached); the error when it cannot. Tests replace it to refuse.
    std::function<std::expected<void, std::string>(std::function<void()>)> start_worker_for_testing;
};

// The loop over any byte streams; the exit code.
int run_host_loop(const std::string& origin, std::shared_ptr<const HostLookups> lookups, const ReadSome& input,
                  const WriteAll& output, const HostOptions& options = {});

// Serves the browser on this process's standard input and output; the exit code (0 or 1).
int run_recorder_host(const std::string& origin, HostLookups lookups);
int run_recorder_host(const std::string& origin, const NativeHostContext& context);

}  // namespace zephlin::recorder
