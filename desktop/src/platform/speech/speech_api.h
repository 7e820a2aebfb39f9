#pragma once
// The speech recognizer as a dictation run needs it: the calls of the system speech API, one
// object per run, every call made on the run's own thread.
//
// Contract:
// - A failing call gives its HRESULT. A call that reported success but gave back no object fails
//   with 0, so a caller can still tell which step went wrong.
// - `RecognizerObjects` owns what a run creates (recognizer, context, grammar, audio input) and
//   releases all of it when destroyed; the steps must be called in the order they are declared.
// - Tokens are opaque; dropping the last copy releases it.
// - On Windows the objects come from the system speech API over COM (windows_speech.cpp, built
//   only under `_WIN32`). Elsewhere there is no such service: `ScriptedSpeech` (scripted_speech.h)
//   plays a given computer instead, and the default API is one with nothing installed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::speech {

using HResult = std::uint32_t;
inline constexpr HResult e_access_denied = 0x80070005;
inline constexpr HResult e_fail = 0x80004005;

// "HRESULT(0x80070005)": eight upper-case hexadecimal digits.
std::string hresult_text(HResult code);

using Status = std::expected<void, HResult>;

inline constexpr std::string_view recognizers_category = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Recognizers";
inline constexpr std::string_view audio_inputs_category = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\AudioInput";

// Recognition, hypothesis and false recognition, and the two flag-check bits the API requires.
inline constexpr std::uint64_t dictation_interest = 0x8c240000000ULL;

class Token {
public:
    virtual ~Token() = default;
};
using TokenHandle = std::shared_ptr<Token>;

enum class RecoState { active, inactive, inactive_with_purge };

enum class EventKind { recognition, hypothesis, false_recognition, other };

struct RecoEvent {
    EventKind kind = EventKind::other;
    // The whole phrase with replacements applied, as UTF-16; none when the event carries no result
    // or its text could not be read.
    std::optional<std::u16string> text;
};

class RecognizerObjects {
public:
    virtual ~RecognizerObjects() = default;

    // Opening: the in-process recognizer, its token, a context notifying through an event, the
    // interest mask (given as interest and as queued events).
    virtual Status create_recognizer() = 0;
    virtual Status set_recognizer(const TokenHandle& token) = 0;
    virtual Status create_context() = 0;
    virtual Status set_notify_event() = 0;
    virtual Status set_interest(std::uint64_t mask) = 0;
    // The microphone: the multimedia audio input, made the recognizer's input (format changes allowed).
    virtual Status create_audio_input() = 0;
    virtual Status set_input() = 0;
    // Dictation: grammar 0 on the context, the dictation topic loaded statically, then switched on.
    virtual Status create_grammar() = 0;
    virtual Status load_dictation() = 0;
    virtual Status set_dictation_active() = 0;
    virtual Status set_state(RecoState state) = 0;

    // Waits for the context's notification, at most `limit`.
    virtual void wait_for_notify(std::chrono::milliseconds limit) = 0;
    // The next queued event; none when there is none or fetching failed.
    virtual std::optional<RecoEvent> next_event() = 0;
};

class SpeechApi {
public:
    virtual ~SpeechApi() = default;

    // COM for the calling thread, multithreaded; true when it must be undone afterwards.
    virtual bool initialize_thread() = 0;
    virtual void uninitialize_thread() = 0;
    // The locale identifier of a language tag; 0 when the system does not know it.
    virtual std::uint32_t locale_to_identifier(std::string_view tag) = 0;
    // The category's one token that has the required attributes ("Language=409"); none when the
    // enumeration does not give exactly one back or any call fails.
    virtual std::optional<TokenHandle> find_token(std::string_view category, std::string_view required_attributes) = 0;
    // How many tokens the category holds.
    virtual std::expected<std::uint32_t, HResult> count_tokens(std::string_view category) = 0;
    virtual std::unique_ptr<RecognizerObjects> open_objects() = 0;
    // The monotonic clock the run times its stop with.
    virtual std::chrono::steady_clock::time_point now() = 0;
};

// The system's speech API on Windows; elsewhere an API with no recognizer and no audio input.
SpeechApi& default_speech_api();

}  // namespace zephlin::speech
