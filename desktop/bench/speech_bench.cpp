// Figures for dictation: how long a page waits from its stop to the session's end event, on the
// scripted recognizer and the real clock, with nothing pending (the run's third-of-a-second grace)
// and with a phrase the recognizer hands over 150 ms after the stop.
//
// Run: build/desktop/speech_bench   (figures only; nothing here fails on time)

#include "page/speech.h"
#include "platform/speech/scripted_speech.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

namespace {

using namespace zephlin;
using namespace std::chrono_literals;

struct Ended {
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool ended = false;
};

void stop_to_end(benchmark::State& state, bool phrase_pending) {
    speech::ScriptedComputer computer;
    if (phrase_pending) {
        computer.events = {{10ms, speech::EventKind::hypothesis, u"half a sentence"},
                           {150ms, speech::EventKind::recognition, u"half a sentence, whole", true}};
    }
    speech::ScriptedSpeech api(computer);
    page::use_speech_api_for_testing(&api);
    for (auto _ : state) {
        Ended page;
        auto session = page::start_speech_session("en-US", [&](const page::SpeechEvent& event) {
            std::lock_guard guard(page.lock);
            if (std::holds_alternative<page::SpeechStart>(event)) page.started = true;
            if (std::holds_alternative<page::SpeechEnd>(event)) page.ended = true;
            page.changed.notify_all();
            return true;
        });
        {
            std::unique_lock guard(page.lock);
            page.changed.wait(guard, [&] { return page.started; });
        }
        std::this_thread::sleep_for(phrase_pending ? 50ms : 5ms);
        const auto stopped = std::chrono::steady_clock::now();
        page::end_speech_session(session, page::SpeechCommand::Stop);
        std::unique_lock guard(page.lock);
        page.changed.wait(guard, [&] { return page.ended; });
        const auto waited = std::chrono::steady_clock::now() - stopped;
        state.SetIterationTime(std::chrono::duration<double>(waited).count());
    }
    page::use_speech_api_for_testing(nullptr);
}

void BM_StopToEnd_NothingPending(benchmark::State& state) { stop_to_end(state, false); }
void BM_StopToEnd_PhraseHandedOver(benchmark::State& state) { stop_to_end(state, true); }

BENCHMARK(BM_StopToEnd_NothingPending)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_StopToEnd_PhraseHandedOver)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
