/*
 * Answers speech API calls from a ScriptedComputer value: lookups search its locales, recognizers
 * and audio inputs, and open_objects gives out an object that refers back to the API for the
 * clock, the call record and the script. The opening steps go through one helper that records the
 * name, then fails if the script names that step. Once listening has started, wait_for_notify lets
 * time pass and next_event hands out what has fallen due. One mutex guards the call record and the
 * per-thread virtual times.
 */
#include "platform/speech/scripted_speech.h"

#include <algorithm>
#include <fmt/format.h>

namespace zephlin::speech {
namespace {

class ScriptedToken final : public Token {
public:
    explicit ScriptedToken(std::uint32_t id) : id(id) {}
    std::uint32_t id;
};

class ScriptedObjects final : public RecognizerObjects {
public:
    explicit ScriptedObjects(ScriptedSpeech& api) : api_(api) {}

    Status create_recognizer() override { return step(Step::create_recognizer, "create_recognizer"); }
    Status set_recognizer(const TokenHandle& token) override {
        // Refused before step(), so a null token leaves no entry in the call record.
        if (!token) return std::unexpected(HResult{0});
        return step(Step::set_recognizer, "set_recognizer");
    }
    Status create_context() override { return step(Step::create_context, "create_context"); }
    Status set_notify_event() override { return step(Step::set_notify_event, "set_notify_event"); }
    Status set_interest(std::uint64_t mask) override {
        if (mask != dictation_interest) return std::unexpected(e_fail);
        return step(Step::set_interest, "set_interest");
    }
    Status create_audio_input() override { return step(Step::create_audio_input, "create_audio_input"); }
    Status set_input() override { return step(Step::set_input, "set_input"); }
    Status create_grammar() override { return step(Step::create_grammar, "create_grammar"); }
    Status load_dictation() override { return step(Step::load_dictation, "load_dictation"); }
    Status set_dictation_active() override { return step(Step::set_dictation_active, "set_dictation_active"); }

    Status set_state(RecoState state) override {
        switch (state) {
        case RecoState::active: {
            auto started = step(Step::start_listening, "set_state(active)");
            // Set only on success: until then next_event gives nothing and on_wait is not called.
            if (started) listening_since_ = api_.now();
            return started;
        }
        case RecoState::inactive:
            api_.record("set_state(inactive)");
            // Only the first stop counts; moving it later would shift the due times of after_stop
            // events.
            if (!stopped_at_) stopped_at_ = api_.now();
            return {};
        case RecoState::inactive_with_purge:
            api_.record("set_state(inactive_with_purge)");
            purged_ = true;
            return {};
        }
        return {};
    }

    void wait_for_notify(std::chrono::milliseconds limit) override {
        const auto& computer = api_.computer();
        // Runs before the clock moves, so a stop made in the hook is stamped with the instant the
        // hook was given.
        if (computer.on_wait && listening_since_) computer.on_wait(api_.now() - *listening_since_);
        if (computer.virtual_clock) {
            // Moves the full limit even past a due event: with a limit of 100 ms and an event at
            // 30 ms, next_event delivers it at 100 ms.
            api_.advance(limit);
            return;
        }
        auto until = api_.now() + limit;
        if (auto due = next_due()) until = std::min(until, *due);
        std::this_thread::sleep_until(until);
    }

    // Events leave in script order, not by due time: with events at 50 ms and then 20 ms, nothing
    // comes at 30 ms and both are available from 50 ms.
    std::optional<RecoEvent> next_event() override {
        if (!listening_since_ || purged_) return std::nullopt;
        const auto now = api_.now();
        const auto& events = api_.computer().events;
        while (next_ < events.size()) {
            const auto& event = events[next_];
            auto due = due_time(event);
            if (!due) {
                // Heard after the microphone was switched off: never delivered.
                ++next_;
                continue;
            }
            if (*due > now) return std::nullopt;
            ++next_;
            return RecoEvent{event.kind, event.text};
        }
        return std::nullopt;
    }

private:
    Status step(Step which, std::string_view name) {
        // Recorded before the failure check, so a failing step still shows in calls().
        api_.record(std::string(name));
        const auto& failing = api_.computer().failing_step;
        if (failing && failing->first == which) return std::unexpected(failing->second);
        return {};
    }

    // When an event falls due; none when a stop came before it and it is not one handed over after.
    std::optional<std::chrono::steady_clock::time_point> due_time(const ScriptedEvent& event) const {
        if (event.after_stop) {
            // Never due until a stop happens, yet not dropped: it holds its place in the script,
            // and the wait's min() ignores it.
            if (!stopped_at_) return std::chrono::steady_clock::time_point::max();
            return *stopped_at_ + event.at;
        }
        auto due = *listening_since_ + event.at;
        // An event due exactly at the stop survives: after a stop at 300 ms, one at 300 ms is
        // delivered and one at 301 ms is dropped.
        if (stopped_at_ && due > *stopped_at_) return std::nullopt;
        return due;
    }

    // Finds the event next_event would wait on, passing over dropped ones without consuming them.
    std::optional<std::chrono::steady_clock::time_point> next_due() const {
        if (!listening_since_ || purged_) return std::nullopt;
        const auto& events = api_.computer().events;
        for (std::size_t i = next_; i < events.size(); ++i) {
            if (auto due = due_time(events[i])) return *due;
        }
        return std::nullopt;
    }

    // Held by reference, so the API must outlive every object it opens.
    ScriptedSpeech& api_;
    std::optional<std::chrono::steady_clock::time_point> listening_since_;
    std::optional<std::chrono::steady_clock::time_point> stopped_at_;
    bool purged_ = false;
    std::size_t next_ = 0;
};

}  // namespace

ScriptedSpeech::ScriptedSpeech(ScriptedComputer computer) : computer_(std::move(computer)) {}

bool ScriptedSpeech::initialize_thread() {
    record("initialize_thread");
    return true;
}

void ScriptedSpeech::uninitialize_thread() { record("uninitialize_thread"); }

std::uint32_t ScriptedSpeech::locale_to_identifier(std::string_view tag) {
    record(fmt::format("locale_to_identifier({})", tag));
    // The system compares locale names without regard to case.
    for (const auto& [name, id] : computer_.locales) {
        // The size check comes first because std::equal takes no end for the tag; the casts matter
        // because tolower is undefined for negative char values.
        if (name.size() == tag.size() && std::equal(name.begin(), name.end(), tag.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return id;
        }
    }
    return 0;
}

std::optional<TokenHandle> ScriptedSpeech::find_token(std::string_view category, std::string_view required_attributes) {
    record(fmt::format("find_token({}, {})", category, required_attributes));
    if (category != recognizers_category) return std::nullopt;
    for (auto id : computer_.recognizers) {
        // The identifier is matched as lower-case hexadecimal without a prefix: 0x409 gives
        // "Language=409".
        if (required_attributes == fmt::format("Language={:x}", id)) return std::make_shared<ScriptedToken>(id);
    }
    return std::nullopt;
}

std::expected<std::uint32_t, HResult> ScriptedSpeech::count_tokens(std::string_view category) {
    record(fmt::format("count_tokens({})", category));
    if (category != audio_inputs_category) return 0;
    return computer_.audio_inputs;
}

std::unique_ptr<RecognizerObjects> ScriptedSpeech::open_objects() { return std::make_unique<ScriptedObjects>(*this); }

std::chrono::steady_clock::time_point ScriptedSpeech::now() {
    if (!computer_.virtual_clock) return std::chrono::steady_clock::now();
    std::lock_guard guard(lock_);
    // A thread's first look creates its entry at zero, so each virtual clock starts at the epoch.
    return std::chrono::steady_clock::time_point{} + virtual_now_[std::this_thread::get_id()];
}

void ScriptedSpeech::advance(std::chrono::nanoseconds by) {
    std::lock_guard guard(lock_);
    // Moves only the calling thread's clock; other threads see no change.
    virtual_now_[std::this_thread::get_id()] += by;
}

std::vector<std::string> ScriptedSpeech::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

void ScriptedSpeech::record(std::string call) {
    if (!computer_.record_calls) return;
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(call));
}

std::string hresult_text(HResult code) { return fmt::format("HRESULT(0x{:08X})", code); }

#ifndef _WIN32
SpeechApi& default_speech_api() {
    // No speech service here: no locale has a recognizer and there is no microphone to list.
    static ScriptedSpeech none(ScriptedComputer{.locales = {}, .recognizers = {}, .audio_inputs = 0, .record_calls = false});
    return none;
}
#endif

}  // namespace zephlin::speech
