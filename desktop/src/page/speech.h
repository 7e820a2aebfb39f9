#pragma once
// Dictation for the product page: numbered sessions, at most one current, each on its own thread
// "zephlin-speech", with its events sent as JSON texts on the page's per-call channel and its
// lines written to the speech log (state/desktop_log.h), each carrying the session number.
//
// On one channel a page receives either error then end, or start, any number of results, then
// end; end comes once and last, and nothing at all after a delivery the channel refused.
// Only the current session can be stopped or aborted; starting a new one aborts the old one.

#include "platform/speech/speech_api.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace zephlin::page {

enum class SpeechCommand { Stop = 0, Abort = 1 };
enum class SpeechError { NotAllowed = 0, AudioCapture = 1, LanguageNotSupported = 2, ServiceNotAllowed = 3 };
enum class SpeechAvailability { Available, Downloading, Unavailable, Unsupported };

struct SpeechStart {};
struct SpeechResult {
    std::uint32_t index = 0;
    std::string text;
    bool final = false;
};
struct SpeechFailure {
    SpeechError error = SpeechError::NotAllowed;
};
struct SpeechEnd {};
using SpeechEvent = std::variant<SpeechStart, SpeechResult, SpeechFailure, SpeechEnd>;

// "not-allowed", "audio-capture", "language-not-supported", "service-not-allowed".
std::string_view speech_error_code(SpeechError error);
// `NotAllowed`, ... as the log names them.
std::string_view speech_error_name(SpeechError error);
// "available", "downloading", "unavailable", "unsupported" (the page's answer).
std::string_view speech_availability_code(SpeechAvailability answer);
// `Available`, ... as the log names them.
std::string_view speech_availability_name(SpeechAvailability answer);
// {"type":"result","index":0,"text":"…","final":false}, keys in that order.
std::string speech_event_json(const SpeechEvent& event);

// ---- the command channel of one session -------------------------------------------------------

namespace detail {
struct CommandQueue {
    std::mutex lock;
    std::deque<SpeechCommand> queue;
    bool sender_gone = false;
};
}  // namespace detail

// The sending end; dropping it disconnects the channel. Sending never waits.
class SpeechCommandSender {
public:
    explicit SpeechCommandSender(std::shared_ptr<detail::CommandQueue> queue) : queue_(std::move(queue)) {}
    SpeechCommandSender(SpeechCommandSender&&) noexcept = default;
    SpeechCommandSender& operator=(SpeechCommandSender&& other) noexcept;
    ~SpeechCommandSender();
    void send(SpeechCommand command) const;

private:
    void disconnect();
    std::shared_ptr<detail::CommandQueue> queue_;
};

struct ChannelDisconnected {};
struct ChannelEmpty {};
using ReceivedCommand = std::variant<ChannelEmpty, SpeechCommand, ChannelDisconnected>;

class SpeechCommandReceiver {
public:
    explicit SpeechCommandReceiver(std::shared_ptr<detail::CommandQueue> queue) : queue_(std::move(queue)) {}
    // Looks without waiting. Commands still queued are taken before a disconnection is reported.
    ReceivedCommand try_receive();

private:
    std::shared_ptr<detail::CommandQueue> queue_;
};

std::pair<SpeechCommandSender, SpeechCommandReceiver> make_speech_command_channel();

// ---- the per-session sink ----------------------------------------------------------------------

// Gives one event to the page; false when the page's channel refused it.
using SpeechCallback = std::function<bool(const SpeechEvent&)>;

// The longest prefix of whole characters within 4,000 characters and 6,000 UTF-8 bytes.
std::string clip_speech_text(std::string_view text);

class SpeechEventSink {
public:
    explicit SpeechEventSink(SpeechCallback deliver) : deliver_(std::move(deliver)) {}

    void send_speech_start();
    void send_interim_result(std::uint32_t index, std::string_view text);
    void send_final_result(std::uint32_t index, std::optional<std::string_view> text);
    void send_speech_error(SpeechError error);
    void send_speech_end();
    void finish_pending_phrases();
    std::string pending_phrase_text(std::uint32_t index) const;

    bool page_gone() const { return page_gone_; }
    bool ended() const { return ended_; }

private:
    void send_speech_event(const SpeechEvent& event, std::optional<std::string> log_text);

    SpeechCallback deliver_;
    std::map<std::uint32_t, std::string> pending_;
    std::set<std::uint32_t> finished_;
    bool started_ = false;
    bool ended_ = false;
    bool page_gone_ = false;
};

// ---- sessions ----------------------------------------------------------------------------------

// Starts a session and returns its number (1, 2, 3, … in start order) at once. `deliver` holds the
// page's channel; it is called on the session's thread only.
std::uint64_t start_speech_session(std::string_view language, SpeechCallback deliver);
// Sends the command to the session when it is the current one; otherwise does nothing at all.
void end_speech_session(std::uint64_t session, SpeechCommand command);

// ---- the recognizer ----------------------------------------------------------------------------

// The trimmed text with "_" turned into "-", when it is a language tag; otherwise none.
std::optional<std::string> check_language_tag(std::string_view text);
// The installed recognizer for the tag's language, or none.
std::optional<speech::TokenHandle> find_recognizer(speech::SpeechApi& api, std::string_view tag);
// Never fails; logs a line only when the language text or the answer differs from the last logged.
SpeechAvailability speech_availability(std::string_view language);
// Listens until a stop, an abort, a gone page or a failure; sends start, results or one error,
// never end.
void run_recognition(speech::SpeechApi& api, std::string_view tag, SpeechEventSink& sink,
                     SpeechCommandReceiver& commands);

// The API sessions and availability use (nullptr: the system's again).
void use_speech_api_for_testing(speech::SpeechApi* api);
// Makes the next session threads fail to start, as a system out of threads would.
void fail_speech_threads_for_testing(bool fail);
// Forgets the last logged availability, so a test starts from a fresh process's state.
void reset_logged_availability_for_testing();

}  // namespace zephlin::page
