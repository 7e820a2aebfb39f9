/*
 * Runs speech recognition for the page, one current session at a time, and reports it as a stream
 * of events. Starting a session aborts the one before it and gives the new one a detached thread,
 * which checks the language, listens through the speech API and sends `end` last. The page's stop
 * and abort travel to that thread through a small locked queue, whose sender is kept in the
 * session record. `SpeechEventSink` sits between recognizer and page: it clips text, drops
 * repeats, remembers unfinished phrases and goes quiet once the page's callback refuses an event.
 */
#include "page/speech.h"

#include "platform/json/writer.h"
#include "platform/text/utf8.h"
#include "state/desktop_log.h"

#include <fmt/format.h>

#include <atomic>
#include <system_error>
#include <thread>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace zephlin::page {
namespace {

using namespace std::chrono_literals;

// Both limits apply and the first one reached wins: plain ASCII stops at 4,000 characters, while
// three-byte characters stop at 2,000, which is 6,000 bytes.
constexpr std::size_t clip_characters = 4'000;
constexpr std::size_t clip_bytes = 6'000;
// Logged in place of a refused tag, so the text the page sent is not copied into the log.
constexpr std::string_view no_tag_text = "(not a language tag)";

// Starts at 1 because 0 marks log lines that belong to no session.
std::atomic<std::uint64_t> next_speech_session{1};

// Holds the sending end of the session's queue. Dropping it is itself a signal: the listening loop
// treats a disconnected queue as an abort.
struct CurrentSession {
    std::uint64_t number = 0;
    SpeechCommandSender sender;
};

struct SessionRecord {
    std::mutex lock;
    std::optional<CurrentSession> current;
};

// Never destroyed: a session's detached thread may still end it while the program exits.
SessionRecord& speech_sessions() {
    static auto* const record = new SessionRecord;
    return *record;
}

// Forgets `session` when it is still the current one.
void forget_speech_session(std::uint64_t session) {
    auto& sessions = speech_sessions();
    std::lock_guard guard(sessions.lock);
    // The number is compared because an older session can finish after a newer one has taken its
    // place, and must not remove it.
    if (sessions.current && sessions.current->number == session) sessions.current.reset();
}

// Null selects the default API. Atomic, since session threads read it while a test may set it.
std::atomic<speech::SpeechApi*> api_for_testing{nullptr};
std::atomic<bool> threads_fail_for_testing{false};

speech::SpeechApi& speech_api() {
    auto* api = api_for_testing.load();
    return api != nullptr ? *api : speech::default_speech_api();
}

void log(std::string_view message) { state::append_speech_log(message); }

void name_this_thread(std::string_view name) {
#if defined(__linux__)
    // Linux keeps 15 bytes and a terminator; a longer name is refused, so cut it.
    const std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
#elif defined(__APPLE__)
    // Here a thread can name only itself, so the call takes no thread argument.
    const std::string cut(name.substr(0, 63));
    pthread_setname_np(cut.c_str());
#else
    (void)name;
#endif
}

// Counts code points, not bytes. It relies on each decoded length being at least 1; a zero would
// keep the loop from ending.
std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) at += text::decode_at(text, at).length;
    return count;
}

// Strict: an unpaired surrogate makes the whole text unreadable.
std::optional<std::string> from_utf16(const std::u16string& wide) {
    std::string out;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t c = wide[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate must be followed at once by a low one; at the end of the text, or
            // before anything else, it is unpaired.
            if (i + 1 >= wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) return std::nullopt;
            // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The second
            // unit is then skipped, as it is already used.
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        text::append_utf8(out, c);
    }
    return out;
}

// The steps in order, up to the first that fails.
template <class... Steps>
speech::Status in_order(Steps&&... steps) {
    // Each step's result is stored before it is tested, so when the fold stops the failing step's
    // error is still here.
    speech::Status status;
    (void)((status = steps(), status.has_value()) && ...);
    return status;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The last answer written to the log, so that asking the same question repeatedly adds one line
// and not many.
struct LoggedAvailability {
    std::string language;
    SpeechAvailability answer;
};
std::mutex last_logged_availability_lock;
std::optional<LoggedAvailability> last_logged_availability;

// The body of a session's thread. A refused language still gives the page an error followed by
// `end`, the same ending as a session that listened.
void speech_thread_main(std::uint64_t session, std::optional<std::string> tag, SpeechEventSink& sink,
                        SpeechCommandReceiver& commands) {
    name_this_thread("zephlin-speech");
    // Set before the first log line, so that the line carries the session's number.
    state::set_speech_session_for_thread(session);
    log(fmt::format("start, language {}", tag ? std::string_view(*tag) : no_tag_text));
    if (!tag) {
        sink.send_speech_error(SpeechError::LanguageNotSupported);
    } else {
        run_recognition(speech_api(), *tag, sink, commands);
    }
    sink.send_speech_end();
    // Comes last, so the session stays current, and can be told to stop, until its work is done.
    forget_speech_session(session);
}

}  // namespace

// ---- names and JSON ------------------------------------------------------------------------------

std::string_view speech_error_code(SpeechError error) {
    switch (error) {
    case SpeechError::NotAllowed: return "not-allowed";
    case SpeechError::AudioCapture: return "audio-capture";
    case SpeechError::LanguageNotSupported: return "language-not-supported";
    case SpeechError::ServiceNotAllowed: return "service-not-allowed";
    }
    return "service-not-allowed";
}

std::string_view speech_error_name(SpeechError error) {
    switch (error) {
    case SpeechError::NotAllowed: return "NotAllowed";
    case SpeechError::AudioCapture: return "AudioCapture";
    case SpeechError::LanguageNotSupported: return "LanguageNotSupported";
    case SpeechError::ServiceNotAllowed: return "ServiceNotAllowed";
    }
    return "ServiceNotAllowed";
}

std::string_view speech_availability_code(SpeechAvailability answer) {
    switch (answer) {
    case SpeechAvailability::Available: return "available";
    case SpeechAvailability::Downloading: return "downloading";
    case SpeechAvailability::Unavailable: return "unavailable";
    case SpeechAvailability::Unsupported: return "unsupported";
    }
    return "unavailable";
}

std::string_view speech_availability_name(SpeechAvailability answer) {
    switch (answer) {
    case SpeechAvailability::Available: return "Available";
    case SpeechAvailability::Downloading: return "Downloading";
    case SpeechAvailability::Unavailable: return "Unavailable";
    case SpeechAvailability::Unsupported: return "Unsupported";
    }
    return "Unavailable";
}

// An interim result comes out as {"type":"result","index":0,"text":"hi","final":false}. An error
// carries its code, while `start` and `end` carry the type alone.
std::string speech_event_json(const SpeechEvent& event) {
    std::string out;
    json::JsonWriter writer(out);
    writer.begin_object();
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            // The last branch takes whatever is not named before it, so a new event type needs its
            // own branch or it will be written as `end`.
            if constexpr (std::is_same_v<E, SpeechStart>) {
                writer.field("type", "start");
            } else if constexpr (std::is_same_v<E, SpeechResult>) {
                writer.field("type", "result");
                writer.field("index", e.index);
                writer.field("text", e.text);
                writer.field("final", e.final);
            } else if constexpr (std::is_same_v<E, SpeechFailure>) {
                writer.field("type", "error");
                writer.field("error", speech_error_code(e.error));
            } else {
                writer.field("type", "end");
            }
        },
        event);
    writer.end_object();
    return out;
}

// ---- command channel -----------------------------------------------------------------------------

SpeechCommandSender& SpeechCommandSender::operator=(SpeechCommandSender&& other) noexcept {
    // The old queue is disconnected before the new one is taken, so its receiver learns that no
    // more will come. The self check keeps a sender from disconnecting its own queue.
    if (this != &other) {
        disconnect();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

SpeechCommandSender::~SpeechCommandSender() { disconnect(); }

void SpeechCommandSender::disconnect() {
    if (!queue_) return;
    std::lock_guard guard(queue_->lock);
    queue_->sender_gone = true;
    queue_.reset();
}

void SpeechCommandSender::send(SpeechCommand command) const {
    // A sender that was moved from has no queue, and a command sent through it is dropped.
    if (!queue_) return;
    std::lock_guard guard(queue_->lock);
    queue_->queue.push_back(command);
}

// Returns at once instead of waiting for a command. Queued commands come out before the
// disconnection is reported, so an Abort sent just before the sender went away is still received.
ReceivedCommand SpeechCommandReceiver::try_receive() {
    std::lock_guard guard(queue_->lock);
    if (!queue_->queue.empty()) {
        auto command = queue_->queue.front();
        queue_->queue.pop_front();
        return command;
    }
    if (queue_->sender_gone) return ChannelDisconnected{};
    return ChannelEmpty{};
}

std::pair<SpeechCommandSender, SpeechCommandReceiver> make_speech_command_channel() {
    auto queue = std::make_shared<detail::CommandQueue>();
    return {SpeechCommandSender(queue), SpeechCommandReceiver(queue)};
}

// ---- sink ------------------------------------------------------------------------------------------

std::string clip_speech_text(std::string_view text) {
    std::size_t at = 0;
    std::size_t characters = 0;
    while (at < text.size() && characters < clip_characters) {
        auto length = text::decode_at(text, at).length;
        if (at + length > clip_bytes) break;
        at += length;
        ++characters;
    }
    return std::string(text.substr(0, at));
}

// Every event goes through here. The first refusal marks the page as gone, after which later
// events are dropped without calling the page again. The log text is written only for an event
// that was accepted.
void SpeechEventSink::send_speech_event(const SpeechEvent& event, std::optional<std::string> log_text) {
    if (page_gone_ || ended_) return;
    bool accepted = false;
    try {
        // A missing callback counts as a refusal, and so does one that throws; the exception must
        // not leave the speech thread.
        accepted = deliver_ && deliver_(event);
    } catch (...) {
        accepted = false;
    }
    if (accepted) {
        if (log_text) log(*log_text);
        return;
    }
    page_gone_ = true;
    log("the page stopped hearing: its channel is gone");
}

void SpeechEventSink::send_speech_start() {
    // Only the first call has an effect.
    if (started_) return;
    started_ = true;
    send_speech_event(SpeechStart{}, "listening");
}

// Does not end the session; the caller still has to send `end` after it.
void SpeechEventSink::send_speech_error(SpeechError error) {
    send_speech_event(SpeechFailure{error}, fmt::format("failed: {}", speech_error_name(error)));
}

void SpeechEventSink::send_speech_end() {
    if (ended_) return;
    send_speech_event(SpeechEnd{}, "end");
    // Set after sending, because an ended sink drops every event, including this one.
    ended_ = true;
}

void SpeechEventSink::send_interim_result(std::uint32_t index, std::string_view text) {
    // A late hypothesis must not reopen a phrase whose final text has been sent.
    if (finished_.contains(index)) return;
    auto clipped = clip_speech_text(text::trim_white_space(text));
    auto pending = pending_.find(index);
    if (pending != pending_.end() && pending->second == clipped) return;
    // Worked out before the map is updated, since it depends on the earlier text. It is true once
    // words replace nothing or an empty text, and the log then notes the phrase's number but not
    // its words.
    const bool first_words = (pending == pending_.end() || pending->second.empty()) && !clipped.empty();
    pending_[index] = clipped;
    std::optional<std::string> line;
    if (first_words) line = fmt::format("phrase {}: first words", index);
    send_speech_event(SpeechResult{index, std::move(clipped), false}, std::move(line));
}

void SpeechEventSink::send_final_result(std::uint32_t index, std::optional<std::string_view> text) {
    // The insertion fails when the phrase already has its final result, so a second one is
    // ignored.
    if (!finished_.insert(index).second) return;
    std::string final_text;
    if (text) {
        // A given text wins, even an empty one. Without one the last interim words become final:
        // after the interim "hello wor", a final result with no text sends "hello wor".
        final_text = clip_speech_text(text::trim_white_space(*text));
    } else if (auto pending = pending_.find(index); pending != pending_.end()) {
        final_text = pending->second;
    }
    pending_.erase(index);
    // Built before the text is moved into the event. It records the length and leaves the words
    // out of the log.
    auto line = fmt::format("phrase {}: final, {} characters", index, count_characters(final_text));
    send_speech_event(SpeechResult{index, std::move(final_text), true}, std::move(line));
}

void SpeechEventSink::finish_pending_phrases() {
    // Taken first: each final result removes its phrase from the map.
    std::vector<std::uint32_t> indices;
    for (const auto& [index, text] : pending_) indices.push_back(index);
    for (auto index : indices) send_final_result(index, std::nullopt);
}

// An unknown phrase and one whose interim text is empty both give an empty string.
std::string SpeechEventSink::pending_phrase_text(std::uint32_t index) const {
    auto found = pending_.find(index);
    return found != pending_.end() ? found->second : std::string();
}

// ---- sessions ------------------------------------------------------------------------------------

std::uint64_t start_speech_session(std::string_view language, SpeechCallback deliver) {
    const std::uint64_t session = next_speech_session.fetch_add(1);
    auto [sender, receiver] = make_speech_command_channel();
    {
        auto& sessions = speech_sessions();
        std::lock_guard guard(sessions.lock);
        // The old session is told to abort before the assignment below drops its sender. Nothing
        // here waits for its thread, so its last events may arrive after the new session has
        // started.
        if (sessions.current) sessions.current->sender.send(SpeechCommand::Abort);
        // Recorded before the thread starts, so that even a session that ends at once finds its
        // own entry to forget.
        sessions.current = CurrentSession{session, std::move(sender)};
    }
    struct SessionWork {
        std::optional<std::string> tag;
        SpeechEventSink sink;
        SpeechCommandReceiver commands;
    };
    // A bad language does not prevent the session: the missing tag goes along, and the thread
    // reports it as an event.
    auto work = std::make_unique<SessionWork>(
        SessionWork{check_language_tag(language), SpeechEventSink(std::move(deliver)), std::move(receiver)});
    try {
        if (threads_fail_for_testing.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        // The thread is handed a plain pointer, so a thread that cannot start leaves the work here.
        std::thread([session, raw = work.get()] {
            std::unique_ptr<SessionWork> owned(raw);
            speech_thread_main(session, std::move(owned->tag), owned->sink, owned->commands);
        }).detach();
        // The thread owns the work now and may already have deleted it; release gives up the
        // pointer without touching what it pointed to.
        work.release();
    } catch (...) {
        forget_speech_session(session);
        // The page would otherwise wait for ever for events that never come: tell it here, on the
        // caller's thread, as the session's own thread would have.
        state::set_speech_session_for_thread(session);
        work->sink.send_speech_error(SpeechError::ServiceNotAllowed);
        work->sink.send_speech_end();
        // The caller's thread is not a session's thread, so its later log lines must not carry
        // this number.
        state::set_speech_session_for_thread(0);
    }
    // The number is returned even when the thread could not start; the page learns of that through
    // the events.
    return session;
}

void end_speech_session(std::uint64_t session, SpeechCommand command) {
    auto& sessions = speech_sessions();
    std::lock_guard guard(sessions.lock);
    // A request for a session that has ended or been replaced is ignored, so a late stop cannot
    // reach its successor.
    if (!sessions.current || sessions.current->number != session) return;
    state::set_speech_session_for_thread(session);
    log(fmt::format("the page asked to {}", command == SpeechCommand::Stop ? "Stop" : "Abort"));
    // The session stays current after a Stop, so an Abort can still follow while it hands over its
    // last phrase.
    sessions.current->sender.send(command);
}

// ---- recognizer ----------------------------------------------------------------------------------

std::optional<std::string> check_language_tag(std::string_view text) {
    const std::string_view trimmed = text::trim_white_space(text);
    if (trimmed.size() > 35) return std::nullopt;
    std::size_t part = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t end = trimmed.find_first_of("-_", start);
        // For `en_US` the first separator is at 2, giving `en`; the search resumes at 3, finds
        // none, and the rest, `US`, is the last piece.
        std::string_view piece = trimmed.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == 0) {
            if (piece.size() < 2 || piece.size() > 3) return std::nullopt;
            for (char c : piece) if (!ascii_letter(c)) return std::nullopt;
        } else {
            if (piece.empty() || piece.size() > 8) return std::nullopt;
            for (char c : piece) if (!ascii_letter(c) && !ascii_digit(c)) return std::nullopt;
        }
        ++part;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::string tag(trimmed);
    for (char& c : tag) if (c == '_') c = '-';
    return tag;
}

std::optional<speech::TokenHandle> find_recognizer(speech::SpeechApi& api, std::string_view tag) {
    const std::uint32_t locale = api.locale_to_identifier(tag);
    // Zero means the tag has no locale identifier, so there is nothing to search for.
    if (locale == 0) return std::nullopt;
    // Written in lower-case hexadecimal without a prefix: en-US is locale 0x409, which gives
    // `Language=409`.
    return api.find_token(speech::recognizers_category, fmt::format("Language={:x}", locale));
}

SpeechAvailability speech_availability(std::string_view language) {
    auto tag = check_language_tag(language);
    auto answer = SpeechAvailability::Unavailable;
    if (tag) {
        auto& api = speech_api();
        // Uninitialized below only if this call did the initializing, to leave the caller's thread
        // as it was found.
        const bool initialized = api.initialize_thread();
        // The token found is a temporary and is released before the API is uninitialized below.
        if (find_recognizer(api, *tag)) answer = SpeechAvailability::Available;
        if (initialized) api.uninitialize_thread();
    }
    std::lock_guard guard(last_logged_availability_lock);
    // Only a change from the last question or answer is logged: `en-US` twice gives one line,
    // while `en-US`, `xx`, `en-US` gives three.
    if (!last_logged_availability || last_logged_availability->language != language ||
        last_logged_availability->answer != answer) {
        state::set_speech_session_for_thread(0);
        log(fmt::format("available({}) = {}", tag ? std::string_view(*tag) : no_tag_text, speech_availability_name(answer)));
        last_logged_availability = LoggedAvailability{std::string(language), answer};
    }
    return answer;
}

// Listens until stopped, aborted or unheard, and cleans up on every return path. It sends `start`,
// results and errors, but leaves `end` to its caller.
void run_recognition(speech::SpeechApi& api, std::string_view tag, SpeechEventSink& sink,
                     SpeechCommandReceiver& commands) {
    using speech::hresult_text;
    const bool initialized = api.initialize_thread();
    bool listening = false;
    // Declared before the objects so the objects go first, as the API wants them released.
    std::optional<speech::TokenHandle> token;
    std::unique_ptr<speech::RecognizerObjects> objects;
    auto denied_or_capture = [](speech::HResult code) {
        return code == speech::e_access_denied ? SpeechError::NotAllowed : SpeechError::AudioCapture;
    };

    // The work sits in a lambda so that each early return still reaches the clean-up after it.
    [&] {
        token = find_recognizer(api, tag);
        if (!token) {
            log(fmt::format("no SAPI recognizer installed for {}", tag));
            sink.send_speech_error(SpeechError::LanguageNotSupported);
            return;
        }
        objects = api.open_objects();
        if (!objects) {
            // Opening gives no error code, so zero is logged.
            log(fmt::format("the recognizer would not open: {}", hresult_text(0)));
            sink.send_speech_error(SpeechError::ServiceNotAllowed);
            return;
        }
        // Each step builds on the one before: the recognizer needs its language token before the
        // context is made from it, and the context exists before its notifications are set.
        auto opened = in_order([&] { return objects->create_recognizer(); },
                               [&] { return objects->set_recognizer(*token); },
                               [&] { return objects->create_context(); },
                               [&] { return objects->set_notify_event(); },
                               [&] { return objects->set_interest(speech::dictation_interest); });
        if (!opened) {
            log(fmt::format("the recognizer would not open: {}", hresult_text(opened.error())));
            sink.send_speech_error(SpeechError::ServiceNotAllowed);
            return;
        }
        auto inputs = api.count_tokens(speech::audio_inputs_category);
        // Failing to list the inputs is only logged, and opening the microphone decides. A list
        // that is known to be empty ends the attempt here.
        if (!inputs) {
            log(fmt::format("the audio inputs could not be listed: {}", hresult_text(inputs.error())));
        } else if (*inputs == 0) {
            log("no microphone: SAPI lists no audio input");
            sink.send_speech_error(SpeechError::AudioCapture);
            return;
        }
        auto microphone = in_order([&] { return objects->create_audio_input(); }, [&] { return objects->set_input(); });
        if (!microphone) {
            log(fmt::format("the microphone would not open: {}", hresult_text(microphone.error())));
            sink.send_speech_error(denied_or_capture(microphone.error()));
            return;
        }
        auto dictation = in_order([&] { return objects->create_grammar(); }, [&] { return objects->load_dictation(); });
        if (!dictation) {
            log(fmt::format("dictation would not load: {}", hresult_text(dictation.error())));
            // The recognizer exists by now, so dictation that will not load is reported as a
            // language it cannot serve.
            sink.send_speech_error(SpeechError::LanguageNotSupported);
            return;
        }
        if (auto on = objects->set_dictation_active(); !on) {
            log(fmt::format("dictation would not turn on: {}", hresult_text(on.error())));
            sink.send_speech_error(denied_or_capture(on.error()));
            return;
        }
        if (auto active = objects->set_state(speech::RecoState::active); !active) {
            log(fmt::format("listening would not start: {}", hresult_text(active.error())));
            sink.send_speech_error(denied_or_capture(active.error()));
            return;
        }

        // Set only once recognition is active; the clean-up uses it to decide whether there may be
        // phrases to finish.
        listening = true;
        sink.send_speech_start();
        // The number of the phrase being spoken. It moves on only when a phrase gets its final
        // result, so all interim texts of one phrase share it.
        std::uint32_t index = 0;
        std::optional<std::chrono::steady_clock::time_point> stop_mark;
        while (true) {
            auto received = commands.try_receive();
            if (std::holds_alternative<ChannelDisconnected>(received) ||
                (std::holds_alternative<SpeechCommand>(received) &&
                 std::get<SpeechCommand>(received) == SpeechCommand::Abort)) {
                (void)objects->set_state(speech::RecoState::inactive_with_purge);
                // An abort discards what the recognizer has queued, but words already shown are
                // still made final after the lambda.
                return;
            }
            // Only the first Stop counts; a repeated one does not restart the waiting time. The
            // state is set without a purge, so words already heard can still arrive.
            if (std::holds_alternative<SpeechCommand>(received) && !stop_mark) {
                stop_mark = api.now();
                log(fmt::format("stop: handing over phrase {}", index));
                (void)objects->set_state(speech::RecoState::inactive);
            }
            // The limit of 100 ms is what lets the loop notice a command or a lost page while
            // nobody speaks.
            objects->wait_for_notify(100ms);
            while (auto event = objects->next_event()) {
                std::optional<std::string> text;
                // Text that cannot be converted counts as missing, so a recognition falls back to
                // the phrase's interim words.
                if (event->text) text = from_utf16(*event->text);
                switch (event->kind) {
                case speech::EventKind::recognition:
                    sink.send_final_result(index, text ? std::optional<std::string_view>(*text) : std::nullopt);
                    ++index;
                    break;
                case speech::EventKind::false_recognition:
                    // Rejected speech closes the phrase only if the page has been shown words for
                    // it; plain noise uses up no phrase number.
                    if (!sink.pending_phrase_text(index).empty()) {
                        sink.send_final_result(index, std::nullopt);
                        ++index;
                    }
                    break;
                case speech::EventKind::hypothesis:
                    if (text) sink.send_interim_result(index, *text);
                    break;
                case speech::EventKind::other:
                    break;
                }
            }
            if (!stop_mark) {
                if (sink.page_gone() || sink.ended()) return;
                continue;
            }
            const auto since = api.now() - *stop_mark;
            // After a Stop the recognizer gets up to one second to finish a phrase, but a third of
            // a second when no words are pending. If silent waits last their full 100 ms, the
            // checks fall near 0.1, 0.2, 0.3 and 0.4 s, and the last one leaves.
            if (since >= 1s) return;
            if (sink.pending_phrase_text(index).empty() && since >= 333'333'333ns) return;
            if (sink.page_gone() || sink.ended()) return;
        }
    }();

    // Phrases still open when listening ends become final with their last interim words, before
    // the caller sends `end`.
    if (listening) sink.finish_pending_phrases();
    // The objects go first, then the token, and both before the API is uninitialized for this
    // thread.
    objects.reset();
    token.reset();
    if (initialized) api.uninitialize_thread();
}

// The pointer is stored without ownership, so the API must outlive every session that uses it.
// Null restores the default.
void use_speech_api_for_testing(speech::SpeechApi* api) { api_for_testing.store(api); }
void fail_speech_threads_for_testing(bool fail) { threads_fail_for_testing.store(fail); }
// Lets the next availability question be logged even if it repeats the last one.
void reset_logged_availability_for_testing() {
    std::lock_guard guard(last_logged_availability_lock);
    last_logged_availability.reset();
}

}  // namespace zephlin::page
