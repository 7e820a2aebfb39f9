#pragma once
// A speech API that plays a given computer, for systems without one and for tests: the locales it
// knows, the recognizers installed for them, its audio inputs, one step that fails with a given
// HRESULT, and a timed script of recognizer events.
//
// Timing: event times count from the moment listening starts (`set_state(active)`), or, for
// events marked `after_stop`, from the moment listening is switched off by a stop. A stop drops
// the events of the first kind that were not yet due; a purge drops everything. With
// `virtual_clock` the clock is per thread and a wait moves it on instead of sleeping, so a test
// decides every instant; otherwise it is the steady clock and waits really sleep (cut short when
// an event falls due).
//
// Every call is recorded by name (`calls()`), so a test can show that a step was never reached.

#include "platform/speech/speech_api.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zephlin::speech {

enum class Step {
    create_recognizer,
    set_recognizer,
    create_context,
    set_notify_event,
    set_interest,
    create_audio_input,
    set_input,
    create_grammar,
    load_dictation,
    set_dictation_active,
    start_listening,
};

struct ScriptedEvent {
    std::chrono::nanoseconds at{0};
    EventKind kind = EventKind::other;
    std::optional<std::u16string> text;
    bool after_stop = false;
};

struct ScriptedComputer {
    std::map<std::string, std::uint32_t> locales{{"en-US", 0x409}};
    std::set<std::uint32_t> recognizers{0x409};
    std::expected<std::uint32_t, HResult> audio_inputs = 1;
    std::optional<std::pair<Step, HResult>> failing_step;
    std::vector<ScriptedEvent> events;
    bool virtual_clock = false;
    // Off for the long-lived default API, whose record would only grow.
    bool record_calls = true;
    // Called on the run's thread before each wait with the time since listening started; lets a
    // test act (stop, abort) at an exact instant of the virtual clock.
    std::function<void(std::chrono::nanoseconds since_listening)> on_wait;
};

class ScriptedSpeech final : public SpeechApi {
public:
    explicit ScriptedSpeech(ScriptedComputer computer = {});

    bool initialize_thread() override;
    void uninitialize_thread() override;
    std::uint32_t locale_to_identifier(std::string_view tag) override;
    std::optional<TokenHandle> find_token(std::string_view category, std::string_view required_attributes) override;
    std::expected<std::uint32_t, HResult> count_tokens(std::string_view category) override;
    std::unique_ptr<RecognizerObjects> open_objects() override;
    std::chrono::steady_clock::time_point now() override;

    std::vector<std::string> calls() const;
    void record(std::string call);
    const ScriptedComputer& computer() const { return computer_; }
    void advance(std::chrono::nanoseconds by);

private:
    ScriptedComputer computer_;
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    std::map<std::thread::id, std::chrono::nanoseconds> virtual_now_;
};

}  // namespace zephlin::speech
