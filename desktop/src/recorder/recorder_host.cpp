/*
 * Answers messages that a browser extension sends over the standard streams. run_host_loop reads
 * one frame at a time, hands a message of a known type to a worker, waits for its answer up to a
 * limit, and writes one reply before reading on. The worker runs answer_host_message, which checks
 * the origin, then the lookups, and for a handoff asks the local server for a code. Its answer
 * comes back through an AnswerSlot made anew for each message. Unreadable input or a failed write
 * ends the loop with 1, the end of input with 0.
 */
#include "recorder/recorder_host.h"

#include "platform/http/client.h"
#include "platform/http/download.h"
#include "platform/http/proxy.h"
#include "platform/http/url.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

namespace zephlin::recorder {
namespace {

// Goes to stderr because stdout carries the framed answers. The line is put together first and
// written in one call, since workers report here too and their text could otherwise mix with the
// loop's.
void diagnostic(const std::string& text) {
    const std::string line = "[recorder-host] " + text + "\n";
    std::fputs(line.c_str(), stderr);
}

// Whole seconds are shown as such: 2000 ms gives "2s", 1500 ms gives "1500ms".
std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
    return fmt::format("{}ms", limit.count());
}

// The one-answer channel between a worker and the loop. The worker's side closes it when it is
// dropped, so a worker that ends without answering is seen at once.
struct AnswerSlot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<HostAnswer> answer;
    // Set once, under the mutex and together with the answer. Closed with an empty answer means
    // that the worker ended without one.
    bool closed = false;
};

// The first call of finish wins: it fills the slot, then lets go of it, so the destructor after a
// send does nothing. Copying is forbidden because the destruction of a second copy would close the
// channel early.
class AnswerSender {
public:
    explicit AnswerSender(std::shared_ptr<AnswerSlot> slot) : slot_(std::move(slot)) {}
    AnswerSender(const AnswerSender&) = delete;
    AnswerSender& operator=(const AnswerSender&) = delete;
    ~AnswerSender() { finish(std::nullopt); }

    void send(HostAnswer answer) { finish(std::move(answer)); }

private:
    void finish(std::optional<HostAnswer> answer) {
        if (!slot_) return;
        {
            std::lock_guard guard(slot_->mutex);
            if (!slot_->closed) {
                slot_->answer = std::move(answer);
                slot_->closed = true;
            }
        }
        slot_->changed.notify_all();
        slot_.reset();
    }
    std::shared_ptr<AnswerSlot> slot_;
};

// Nobody joins the thread, and one that missed its limit keeps running, so the body must own all
// it uses. Failure to create the thread comes back as text instead of an exception.
std::expected<void, std::string> start_detached_worker(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return {};
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
}

}  // namespace

std::optional<std::string> read_extension_origin(std::span<const std::string> args) {
    if (args.size() < 2) return std::nullopt;
    const std::string& first = args[1];
    constexpr std::string_view prefix = "chrome-extension://";
    // 52 is the 19 characters of the prefix, 32 id letters and the closing slash. The loop below
    // thus checks positions 19 to 50.
    if (first.size() != 52 || !first.starts_with(prefix) || first.back() != '/') return std::nullopt;
    // Letters a-p only, so the bytes are ASCII and the whole text is valid UTF-8.
    for (std::size_t i = prefix.size(); i < first.size() - 1; ++i)
        if (first[i] < 'a' || first[i] > 'p') return std::nullopt;
    return first;
}

HostLookups host_lookups(const NativeHostContext& context) {
    HostLookups lookups;
    lookups.root_known = context.has_root;
    lookups.stack_answers = context.server_answers;
    // The probe is copied into the lambda because the lookups outlive this call. No probe and a
    // probe that finds nothing look the same to the caller: no address.
    lookups.app_address = [probe = context.stack_probe]() -> std::optional<std::string> {
        if (!probe) return std::nullopt;
        auto stack = probe();
        if (!stack) return std::nullopt;
        return stack->app_url;
    };
    return lookups;
}

std::string_view recorder_host_error_code(RecorderHostError error) {
    switch (error) {
        case RecorderHostError::origin_not_allowed: return "origin-not-allowed";
        case RecorderHostError::not_installed: return "not-installed";
        case RecorderHostError::not_running: return "not-running";
        case RecorderHostError::not_signed_in: return "not-signed-in";
        case RecorderHostError::handoff_failed: return "handoff-failed";
        case RecorderHostError::timed_out: return "timed-out";
        case RecorderHostError::host_failed: return "host-failed";
        case RecorderHostError::unknown_message: break;
    }
    return "unknown-message";
}

HostAnswer failure_answer(MessageType type, RecorderHostError error) {
    HostAnswer answer;
    answer.ping_form = type == MessageType::ping;
    answer.error = error;
    return answer;
}

std::string host_answer_text(const HostAnswer& answer) {
    std::string out;
    json::JsonWriter writer(out);
    writer.begin_object();
    // This member appears only in ping answers and, like ok, is just the absence of an error, so
    // the two cannot disagree.
    if (answer.ping_form) writer.field("available", !answer.error.has_value());
    writer.field_if("code", answer.code);
    if (answer.error) writer.field("error", recorder_host_error_code(*answer.error));
    writer.field("ok", !answer.error.has_value());
    writer.field_if("zephlinUrl", answer.zephlin_url);
    writer.end_object();
    return out;
}

std::optional<MessageType> message_type(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    auto it = message.find("type");
    if (it == message.end() || !it->is_string()) return std::nullopt;
    const auto& type = it->get_ref<const std::string&>();
    if (type == "ping") return MessageType::ping;
    if (type == "address") return MessageType::address;
    if (type == "handoff") return MessageType::handoff;
    return std::nullopt;
}

std::string_view message_type_name(MessageType type) {
    switch (type) {
        case MessageType::ping: return "ping";
        case MessageType::address: return "address";
        case MessageType::handoff: break;
    }
    return "handoff";
}

std::expected<nlohmann::json, std::string> read_host_message(std::string_view text) {
    // The strict reader refuses a repeated key; a message is read as any reader takes it.
    auto strict = json::parse_strict(text);
    // The fallback hangs on the wording of the strict reader's error. In the lenient parse the
    // last value of a repeated key counts: {"type":"ping","type":"address"} is an address message.
    if (strict || !strict.error().starts_with("duplicate field")) return strict;
    auto lenient = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (lenient.is_discarded()) return strict;  // broken elsewhere too: the first fault is named
    return lenient;
}

// Turns a handoff into one POST to the local server. Success needs status 201, a body within the
// cap and a non-empty string as code, checked in that order.
HostAnswer request_connect_code(const ConnectCodeClient& client, const std::string& address) {
    const auto handoff_failed = failure_answer(MessageType::handoff, RecorderHostError::handoff_failed);
    // The code signs the extension in: it is only ever asked of this machine, in the clear only
    // because loopback traffic never leaves it.
    const auto parts = http::parse_url(address);
    if (!parts || parts->scheme != "http" || !http::is_loopback_host(parts->host)) {
        diagnostic("the local Zephlin's address is not a loopback http address");
        return failure_answer(MessageType::handoff, RecorderHostError::not_running);
    }
    // Trailing slashes go, so that the appended path does not start with a double slash. The
    // answer still carries the address as it came.
    std::string_view base = address;
    while (base.ends_with('/')) base.remove_suffix(1);

    http::Request request;
    request.method = "POST";
    request.url = std::string(base) + "/api/recorder/connect-codes";
    request.headers.add("content-type", "application/json");
    request.body = R"({"via":"desktop"})";
    request.timeout = client.timeout;
    request.connect_timeout = client.timeout;
    // A redirect could lead to another host, which the loopback check above has not seen.
    request.follow_redirects = false;
    request.max_response_bytes = std::nullopt;
    // The status decides before the size: a refusal with a long page is still a refusal. Bytes past
    // the cap are read and dropped, within the request's time limit.
    std::string body;
    bool too_large = false;
    // Returns success even past the cap, so that the transfer goes on. With a cap of 10 and 8
    // bytes held, a chunk of 3 is dropped whole and every later chunk with it; a chunk of 2 still
    // fits.
    request.sink = [&body, &too_large, &client](std::string_view chunk) -> std::expected<void, std::string> {
        if (too_large || body.size() + chunk.size() > client.max_body_bytes) {
            too_large = true;
            return {};
        }
        body.append(chunk);
        return {};
    };

    auto response = http::send(request);
    if (!response) {
        diagnostic("the local Zephlin did not answer the handoff");
        // The exact error text tells a timeout apart; any other failure to get a response counts
        // as not running.
        return failure_answer(MessageType::handoff, response.error() == "timed out" ? RecorderHostError::timed_out
                                                                                      : RecorderHostError::not_running);
    }
    if (response->status != 201) {
        diagnostic("the local Zephlin answered the handoff with " + http::status_with_reason(response->status));
        if (response->status == 401 || response->status == 403)
            return failure_answer(MessageType::handoff, RecorderHostError::not_signed_in);
        return handoff_failed;
    }
    if (too_large) {
        diagnostic(fmt::format("the local Zephlin answered the handoff with more than {} bytes", client.max_body_bytes));
        return handoff_failed;
    }
    auto parsed = json::parse_strict(body);
    const nlohmann::json* code = nullptr;
    if (parsed && parsed->is_object()) {
        if (auto it = parsed->find("code"); it != parsed->end()) code = &*it;
    }
    if (!code || !code->is_string() || code->get_ref<const std::string&>().empty()) {
        diagnostic("the local Zephlin answered the handoff without a code");
        return handoff_failed;
    }
    HostAnswer answer;
    answer.code = code->get<std::string>();
    answer.zephlin_url = address;
    return answer;
}

// The order of the checks decides which error is reported when several apply, and a caller from an
// origin not on the list learns nothing about the installation. A ping asks only whether the stack
// answers; the other types need its address.
HostAnswer answer_host_message(MessageType type, bool allowed, const HostLookups& lookups,
                               const ConnectCodeClient& client) {
    if (!allowed) return failure_answer(type, RecorderHostError::origin_not_allowed);
    if (!lookups.root_known()) return failure_answer(type, RecorderHostError::not_installed);
    if (type == MessageType::ping) {
        if (lookups.stack_answers()) return HostAnswer{.ping_form = true};
        return failure_answer(type, RecorderHostError::not_running);
    }
    auto address = lookups.app_address();
    if (!address) return failure_answer(type, RecorderHostError::not_running);
    if (type == MessageType::address) return HostAnswer{.zephlin_url = std::move(*address)};
    return request_connect_code(client, *address);
}

int run_host_loop(const std::string& origin, std::shared_ptr<const HostLookups> lookups, const ReadSome& input,
                  const WriteAll& output, const HostOptions& options) {
    const auto client = std::make_shared<const ConnectCodeClient>();
    const auto& origins = allowed_origins();
    // Judged once, as the origin stays the same for the whole loop. A refused origin still gets a
    // reply to each message of a known type, with origin_not_allowed as the error.
    const bool allowed = std::find(origins.begin(), origins.end(), origin) != origins.end();
    const std::function<std::expected<void, std::string>(std::function<void()>)> start_worker =
        options.start_worker_for_testing ? options.start_worker_for_testing : start_detached_worker;

    for (;;) {
        auto frame = read_frame(input);
        if (!frame) {
            diagnostic("could not read a message: " + frame.error());
            return 1;
        }
        if (!*frame) return 0;
        auto message = read_host_message(**frame);
        if (!message) {
            diagnostic("could not read a message: " + message.error());
            return 1;
        }

        // Stands unless the type is recognised; unknown messages start no worker and do not end
        // the loop.
        HostAnswer answer{.error = RecorderHostError::unknown_message};
        if (const auto type = message_type(*message)) {
            const std::string name(message_type_name(*type));
            auto slot = std::make_shared<AnswerSlot>();
            // The worker owns its copies; the loop never waits for it beyond the limit.
            auto body = [sender = std::make_shared<AnswerSender>(slot), type = *type, allowed, client, lookups]() {
                try {
                    sender->send(answer_host_message(type, allowed, *lookups, *client));
                } catch (...) {
                    // Dropping the sender closes the channel without an answer.
                }
            };
            if (auto started = start_worker(std::move(body)); !started) {
                diagnostic(fmt::format("could not start answering a {}: {}", name, started.error()));
                answer = failure_answer(*type, RecorderHostError::host_failed);
            } else {
                const auto limit = *type == MessageType::ping ? options.ping_limit : options.request_limit;
                std::unique_lock lock(slot->mutex);
                // Waiting on closed rather than on the notification alone handles a worker that
                // finished before the wait began. After a timeout the worker may still fill its
                // slot, but nobody reads it and the next message has its own, so a late answer
                // cannot be taken for another's.
                if (!slot->changed.wait_for(lock, limit, [&slot] { return slot->closed; })) {
                    diagnostic(fmt::format("a {} was not answered within {}", name, limit_text(limit)));
                    answer = failure_answer(*type, RecorderHostError::timed_out);
                } else if (!slot->answer) {
                    diagnostic(fmt::format("a {} stopped before it was answered", name));
                    answer = failure_answer(*type, RecorderHostError::host_failed);
                } else {
                    answer = std::move(*slot->answer);
                }
            }
        }

        if (auto written = write_frame(output, host_answer_text(answer)); !written) {
            diagnostic("could not answer a message: " + written.error());
            return 1;
        }
    }
}

int run_recorder_host(const std::string& origin, HostLookups lookups) {
    // Without the streams there is no way to reply, so this ends with 1 before any message is
    // read.
    auto streams = take_standard_streams();
    if (!streams) {
        diagnostic("could not answer a message: " + streams.error());
        return 1;
    }
    return run_host_loop(origin, std::make_shared<const HostLookups>(std::move(lookups)),
                         descriptor_reader(streams->input), descriptor_writer(streams->output));
}

int run_recorder_host(const std::string& origin, const NativeHostContext& context) {
    return run_recorder_host(origin, host_lookups(context));
}

}  // namespace zephlin::recorder
