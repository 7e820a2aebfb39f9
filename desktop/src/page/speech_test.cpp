/*
 * Runs dictation sessions against a scripted speech API and checks three records: the JSON events
 * the page received, the speech log's lines, and the API calls made. Most session tests go through
 * run_session, which installs the scripted API, starts a session, sends commands from the API's
 * wait hook, then collects the three records once end is logged. Tests that need overlapping
 * sessions, a refused channel or a thread that cannot start set up the same pieces themselves. The
 * sink tests use no session: they drive a SpeechEventSink on the test's own thread under a made-up
 * session number. The API override, the thread failure switch and the last logged availability are
 * process-wide state, so each test that changes one has to put it back or reset it first.
 */
#include "page/speech.h"

#include "platform/speech/scripted_speech.h"
#include "state/desktop_log.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

namespace zephlin::page {
namespace {

using namespace std::chrono_literals;
using speech::EventKind;
using speech::ScriptedComputer;
using speech::ScriptedEvent;
using speech::ScriptedSpeech;
using speech::Step;
using testing::ScopedEnv;
using testing::TempDir;

// Everything a page's channel received, as JSON texts, and when end came on the session's clock.
struct PageChannel {
    // Guards received, ended and ended_at, which the session's thread writes while the test waits.
    // The settings accept_at_most and clock are read under it too, but tests set them before the
    // session starts.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> received;
    bool ended = false;
    // How many events are accepted before the channel starts refusing. With 2, the first two
    // deliveries return true and the third returns false without being recorded; SIZE_MAX means no
    // refusal in practice.
    std::size_t accept_at_most = SIZE_MAX;
    std::optional<std::chrono::steady_clock::time_point> ended_at;
    speech::SpeechApi* clock = nullptr;

    // The returned function keeps a pointer to this object, so the PageChannel must outlive the
    // last delivery of any session it is given to. Tests ensure this by waiting for the end, or
    // for the refusal, before they return.
    SpeechCallback callback() {
        return [this](const SpeechEvent& event) {
            std::lock_guard guard(lock);
            if (received.size() >= accept_at_most) {
                ended = true;  // nothing more will come
                changed.notify_all();
                return false;
            }
            received.push_back(speech_event_json(event));
            if (std::holds_alternative<SpeechEnd>(event)) {
                ended = true;
                // Taken inside the delivery, so it is the session's own time at the moment of end
                // and not the later moment when the test wakes up. A page that was given no clock
                // leaves ended_at empty.
                if (clock != nullptr) ended_at = clock->now();
            }
            changed.notify_all();
            return true;
        };
    }

    // Returns a copy taken under the lock. A refusal also counts as the end here, because no end
    // event can follow one. On a timeout the test is marked failed but goes on with whatever has
    // arrived so far.
    std::vector<std::string> wait_for_end() {
        std::unique_lock guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, 10s, [&] { return ended; })) << "the session never ended";
        return received;
    }
};

// A temporary speech log and the messages of one session, without their time.
class SpeechLog {
public:
    SpeechLog() : env_("LOCALAPPDATA", home_.path().string()) {}

    // Keeps a line only when its first space is the one that opens the session mark, so exactly
    // one spaceless field may come before it and the same words later in a message do not match.
    // The mark's closing space stops session 1 from matching session 12. A missing log file gives
    // an empty list.
    std::vector<std::string> lines(std::uint64_t session) const {
        std::ifstream in(home_ / "Zephlin" / "Logs" / "speech.log");
        std::vector<std::string> out;
        const std::string mark = " session=" + std::to_string(session) + " ";
        for (std::string line; std::getline(in, line);) {
            auto at = line.find(mark);
            if (at != std::string::npos && line.find(' ') == at) out.push_back(line.substr(at + mark.size()));
        }
        return out;
    }

    // The session's lines once its thread has logged how it ended: the thread hands the page its
    // end before it logs the line, and a busy machine can take a while.
    std::vector<std::string> ended_lines(std::uint64_t session) const {
        // Real time, even when the session runs on a virtual clock, because this waits for another
        // thread's file write. At the limit it returns the incomplete lines, and the caller's
        // comparison then shows what was missing.
        const auto limit = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            auto out = lines(session);
            const bool ended = !out.empty() && (out.back() == "end" || out.back() == "the page stopped hearing: its channel is gone");
            if (ended || std::chrono::steady_clock::now() > limit) return out;
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    // Declared before env_ on purpose: the directory must exist before its path goes into
    // LOCALAPPDATA, and the variable is restored before the directory is removed.
    TempDir home_;
    ScopedEnv env_;
};

// Installs a scripted API for one scope and gives the system's back at its end. Declare it after
// the API object, so that the global pointer is withdrawn before the object it points to is
// destroyed.
class UseApi {
public:
    explicit UseApi(speech::SpeechApi& api) { use_speech_api_for_testing(&api); }
    ~UseApi() { use_speech_api_for_testing(nullptr); }
};

const std::string start_json = R"({"type":"start"})";
const std::string end_json = R"({"type":"end"})";
std::string error_json(std::string_view code) { return R"({"type":"error","error":")" + std::string(code) + "\"}"; }
std::string result_json(int index, std::string_view text, bool final) {
    // The text goes in unescaped, so this only suits texts without quotes, backslashes or control
    // characters. The one test with quotes in its text writes the expected JSON out by hand.
    return "{\"type\":\"result\",\"index\":" + std::to_string(index) + ",\"text\":\"" + std::string(text) +
           "\",\"final\":" + (final ? "true" : "false") + "}";
}

// The time counts from the moment listening starts. Setting after_stop marks an event that the
// scripted recognizer holds back until the session has been stopped.
ScriptedEvent heard(std::chrono::nanoseconds at, EventKind kind, std::optional<std::u16string> text = std::nullopt,
                    bool after_stop = false) {
    return ScriptedEvent{at, kind, std::move(text), after_stop};
}

// Runs one session to its end on a scripted computer.
struct Run {
    std::uint64_t session = 0;
    std::vector<std::string> events;
    std::vector<std::string> log;
    std::vector<std::string> calls;
    // Empty when the page never received an end event, so tests assert that it has a value before
    // reading it.
    std::optional<std::chrono::nanoseconds> ended_after_listening;
};

// The act function is called at each wait of the session with the time since listening began, and
// this is where tests send stops and aborts. A session that neither fails nor loses its page needs
// such a command, or it would listen until wait_for_end gives up.
Run run_session(ScriptedComputer computer, std::string_view language = "en-US",
                std::function<void(std::uint64_t session, std::chrono::nanoseconds since)> act = {}) {
    SpeechLog log;
    std::atomic<std::uint64_t> number{0};
    computer.virtual_clock = true;
    if (act) {
        // The session can reach its first wait before start_speech_session has returned the number
        // to this thread. The hook therefore spins until the number is stored below; without that,
        // act could send its command to session 0 and have it ignored.
        computer.on_wait = [&](std::chrono::nanoseconds since) {
            while (number.load() == 0) std::this_thread::yield();
            act(number.load(), since);
        };
    }
    ScriptedSpeech api(std::move(computer));
    UseApi use(api);
    PageChannel page;
    page.clock = &api;
    Run run;
    run.session = start_speech_session(language, page.callback());
    number = run.session;
    run.events = page.wait_for_end();
    // The order matters: the page's end comes before the log's end line, and the API calls are
    // read only after that line, so the closing uninitialize_thread is already in the list.
    run.log = log.ended_lines(run.session);
    run.calls = api.calls();
    if (page.ended_at) {
        // Listening starts at 0 on the session thread's virtual clock.
        run.ended_after_listening = page.ended_at->time_since_epoch();
    }
    return run;
}

TEST(LanguageTag, AcceptsTagsAndRefusesTheRest) {
    // Surrounding space is trimmed, including the ideographic space U+3000, and letter case is
    // kept, so " en_us " becomes "en-us". The first part must be letters, with 2 and 3 accepted
    // and 1 and 7 refused; later parts run from 1 to 8 letters or digits. The whole tag may have
    // 35 bytes, as in 2 + 9 + 9 + 9 + 6, but not 36.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"en-US", "en-US"},
        {"de", "de"},
        {"zh-Hant-TW", "zh-Hant-TW"},
        {" en_us ", "en-us"},
        {"\u3000fr_CA\t", "fr-CA"},
        {"tlh-x-klingon1", "tlh-x-klingon1"},
        {"english", std::nullopt},
        {"e", std::nullopt},
        {"en-", std::nullopt},
        {"en--US", std::nullopt},
        {"-en", std::nullopt},
        {"en-abcdefghi", std::nullopt},
        {"e1", std::nullopt},
        {"en-U$", std::nullopt},
        {"", std::nullopt},
        {"en-abcdefgh-abcdefgh-abcdefgh-abcde", "en-abcdefgh-abcdefgh-abcdefgh-abcde"},  // 35 bytes
        {"en-abcdefgh-abcdefgh-abcdefgh-abcdef", std::nullopt},                          // 36 bytes
    };
    for (const auto& [text, tag] : cases) EXPECT_EQ(check_language_tag(text), tag) << '"' << text << '"';
}

TEST(ClipSpeechText, KeepsWholeCharactersWithinBothLimits) {
    const std::string three = "\xE2\x82\xAC";  // one character, three bytes
    auto repeat = [](const std::string& piece, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    // Whichever limit is reached first decides. 2,000 three-byte characters fill the 6,000 bytes
    // exactly. With one ASCII letter in front, 1 + 1,999 × 3 = 5,998 bytes fit and the next
    // character would make 6,001, so it is dropped whole. After 3,999 letters a single three-byte
    // character reaches 4,000 characters at only 4,002 bytes.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"short ASCII", "hello", "hello"},
        {"4,000 ASCII", repeat("a", 4000), repeat("a", 4000)},
        {"5,000 ASCII", repeat("a", 5000), repeat("a", 4000)},
        {"2,000 three-byte", repeat(three, 2000), repeat(three, 2000)},
        {"2,500 three-byte", repeat(three, 2500), repeat(three, 2000)},
        {"byte limit mid-character", repeat("a", 1) + repeat(three, 2000), "a" + repeat(three, 1999)},
        {"character limit first", repeat("a", 3999) + repeat(three, 5), repeat("a", 3999) + three},
    };
    for (const auto& [name, text, clipped] : cases) EXPECT_EQ(clip_speech_text(text), clipped) << name;
}

TEST(SpeechEvents, AreWrittenWithTheirKeysInOrder) {
    EXPECT_EQ(speech_event_json(SpeechStart{}), start_json);
    EXPECT_EQ(speech_event_json(SpeechResult{3, "a \"b\"", true}), R"({"type":"result","index":3,"text":"a \"b\"","final":true})");
    EXPECT_EQ(speech_event_json(SpeechFailure{SpeechError::ServiceNotAllowed}), error_json("service-not-allowed"));
    EXPECT_EQ(speech_event_json(SpeechEnd{}), end_json);
}

TEST(SpeechEventSink, TrimsDeduplicatesAndFinishesEachPhraseOnce) {
    SpeechLog log;
    // The log takes the session number from the calling thread, so a sink driven here without a
    // session needs one set by hand. It goes back to 0 afterwards, because lines(0) is how the
    // availability test finds lines written outside any session.
    state::set_speech_session_for_thread(9001);
    PageChannel page;
    SpeechEventSink sink(page.callback());
    sink.send_speech_start();
    sink.send_speech_start();
    sink.send_interim_result(1, "  hello ");
    sink.send_interim_result(1, "hello   ");  // the same after trimming
    sink.send_interim_result(1, "hello there");
    // An empty text still differs from having nothing pending, so the page gets it as an interim
    // result.
    sink.send_interim_result(0, "");
    sink.send_interim_result(0, "first");
    sink.send_final_result(2, std::nullopt);  // nothing pending: empty final
    sink.send_final_result(2, "again");       // a second final for 2 is dropped
    sink.send_interim_result(2, "late");      // and so is interim text for a finished phrase
    // Finishes what is still pending in index order, because the pending texts sit in a sorted
    // map: phrase 0 comes before phrase 1 although phrase 1 was heard first. Phrase 2 already had
    // its final and is not sent again.
    sink.finish_pending_phrases();
    sink.send_speech_end();
    sink.send_speech_end();
    state::set_speech_session_for_thread(0);

    EXPECT_EQ(page.received, (std::vector<std::string>{
                                 start_json, result_json(1, "hello", false), result_json(1, "hello there", false),
                                 result_json(0, "", false), result_json(0, "first", false), result_json(2, "", true),
                                 result_json(0, "first", true), result_json(1, "hello there", true), end_json}));
    EXPECT_EQ(log.lines(9001), (std::vector<std::string>{"listening", "phrase 1: first words", "phrase 0: first words",
                                                         "phrase 2: final, 0 characters", "phrase 0: final, 5 characters",
                                                         "phrase 1: final, 11 characters", "end"}));
}

TEST(SpeechEventSink, CountsCharactersNotBytesInTheFinalLine) {
    SpeechLog log;
    state::set_speech_session_for_thread(9002);
    PageChannel page;
    SpeechEventSink sink(page.callback());
    // The last letter takes two bytes in UTF-8, so the text has 5 bytes but 4 characters. A final
    // also needs no earlier start or interim text to be delivered.
    sink.send_final_result(0, "caf\xC3\xA9");
    state::set_speech_session_for_thread(0);
    EXPECT_EQ(log.lines(9002), std::vector<std::string>{"phrase 0: final, 4 characters"});
}

TEST(SpeechEventSink, ARefusedDeliveryStopsEverythingAfterOneLine) {
    SpeechLog log;
    state::set_speech_session_for_thread(9003);
    PageChannel page;
    // The start is accepted and the interim text is refused. Its "first words" line is missing
    // from the log because such lines follow a successful delivery. The final, the error and the
    // end after it are neither offered to the page nor logged.
    page.accept_at_most = 1;
    SpeechEventSink sink(page.callback());
    sink.send_speech_start();
    sink.send_interim_result(0, "words");
    sink.send_final_result(0, "words");
    sink.send_speech_error(SpeechError::AudioCapture);
    sink.send_speech_end();
    state::set_speech_session_for_thread(0);
    EXPECT_TRUE(sink.page_gone());
    EXPECT_EQ(page.received, std::vector<std::string>{start_json});
    EXPECT_EQ(log.lines(9003),
              (std::vector<std::string>{"listening", "the page stopped hearing: its channel is gone"}));
}

TEST(SpeechSession, WithoutATagFailsBeforeTheRecognizerIsTouched) {
    // The tag check comes before everything else, so not even initialize_thread is called. The log
    // says only that the text was no language tag and does not repeat what the page sent.
    auto run = run_session({}, "english");
    EXPECT_EQ(run.events, (std::vector<std::string>{error_json("language-not-supported"), end_json}));
    EXPECT_EQ(run.log, (std::vector<std::string>{"start, language (not a language tag)", "failed: LanguageNotSupported", "end"}));
    EXPECT_TRUE(run.calls.empty());
}

TEST(SpeechSession, WithoutARecognizerForTheLocaleFailsAsNotSupported) {
    ScriptedComputer computer;
    // Makes the locale known but leaves it without a recognizer, so the lookup fails at its second
    // step. The identifier 0x407 appears in the token search as hexadecimal digits without a
    // prefix, "Language=407".
    computer.locales["de-DE"] = 0x407;
    auto run = run_session(computer, "de_DE");
    EXPECT_EQ(run.events, (std::vector<std::string>{error_json("language-not-supported"), end_json}));
    EXPECT_EQ(run.log, (std::vector<std::string>{"start, language de-DE", "no SAPI recognizer installed for de-DE",
                                                 "failed: LanguageNotSupported", "end"}));
    EXPECT_EQ(run.calls, (std::vector<std::string>{"initialize_thread", "locale_to_identifier(de-DE)",
                                                   std::string("find_token(") + std::string(speech::recognizers_category) +
                                                       ", Language=407)",
                                                   "uninitialize_thread"}));
}

TEST(SpeechSession, EachFailingSetupStepGivesItsErrorAndLine) {
    struct Case {
        Step step;
        speech::HResult code;
        std::string error;
        std::string line;
    };
    const speech::HResult denied = speech::e_access_denied;
    // Stands for any code other than access denied. The pair shows which steps tell a refused
    // permission apart from other failures.
    const speech::HResult other = 0x8004503A;
    // Opening the recognizer gives service-not-allowed whatever the code, and loading the grammar
    // gives language-not-supported likewise. For the microphone, turning dictation on and starting
    // to listen, access denied means not-allowed and any other code means audio-capture. The
    // set_interest case fails with code 0, which as an HRESULT means success: the failed step
    // decides the outcome, not its code.
    const std::vector<Case> cases = {
        {Step::create_recognizer, denied, "service-not-allowed", "the recognizer would not open: HRESULT(0x80070005)"},
        {Step::set_recognizer, other, "service-not-allowed", "the recognizer would not open: HRESULT(0x8004503A)"},
        {Step::create_context, denied, "service-not-allowed", "the recognizer would not open: HRESULT(0x80070005)"},
        {Step::set_notify_event, other, "service-not-allowed", "the recognizer would not open: HRESULT(0x8004503A)"},
        {Step::set_interest, 0, "service-not-allowed", "the recognizer would not open: HRESULT(0x00000000)"},
        {Step::create_audio_input, denied, "not-allowed", "the microphone would not open: HRESULT(0x80070005)"},
        {Step::create_audio_input, other, "audio-capture", "the microphone would not open: HRESULT(0x8004503A)"},
        {Step::set_input, denied, "not-allowed", "the microphone would not open: HRESULT(0x80070005)"},
        {Step::set_input, other, "audio-capture", "the microphone would not open: HRESULT(0x8004503A)"},
        {Step::create_grammar, denied, "language-not-supported", "dictation would not load: HRESULT(0x80070005)"},
        {Step::load_dictation, other, "language-not-supported", "dictation would not load: HRESULT(0x8004503A)"},
        {Step::set_dictation_active, denied, "not-allowed", "dictation would not turn on: HRESULT(0x80070005)"},
        {Step::set_dictation_active, other, "audio-capture", "dictation would not turn on: HRESULT(0x8004503A)"},
        {Step::start_listening, denied, "not-allowed", "listening would not start: HRESULT(0x80070005)"},
        {Step::start_listening, other, "audio-capture", "listening would not start: HRESULT(0x8004503A)"},
    };
    for (const auto& c : cases) {
        ScriptedComputer computer;
        computer.failing_step = {c.step, c.code};
        auto run = run_session(computer);
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run.events, (std::vector<std::string>{error_json(c.error), end_json}));
        // Stops here on a wrong count, since the lines below index into the log. The four lines
        // are the start, the reason, the "failed:" line and the end.
        ASSERT_EQ(run.log.size(), 4u);
        EXPECT_EQ(run.log[1], c.line);
        EXPECT_EQ(run.log[3], "end");
        // Each failing step must still leave the speech thread uninitialized, and as the very last
        // call.
        EXPECT_EQ(run.calls.back(), "uninitialize_thread");
    }
}

TEST(SpeechSession, NoAudioInputFailsBeforeAMicrophoneIsOpened) {
    ScriptedComputer computer;
    computer.audio_inputs = 0;
    auto run = run_session(computer);
    EXPECT_EQ(run.events, (std::vector<std::string>{error_json("audio-capture"), end_json}));
    EXPECT_EQ(run.log[1], "no microphone: SAPI lists no audio input");
    EXPECT_EQ(std::count(run.calls.begin(), run.calls.end(), "create_audio_input"), 0);

    // Inputs that cannot be listed are taken to exist.
    computer.audio_inputs = std::unexpected(speech::e_fail);
    computer.events = {heard(100ms, EventKind::recognition, u"ok")};
    run = run_session(computer, "en-US", [](std::uint64_t session, std::chrono::nanoseconds since) {
        // Uses >= so that the abort is sent even if no wait falls on exactly 300 ms. By then the
        // recognition at 100 ms has been delivered.
        if (since >= 300ms) end_speech_session(session, SpeechCommand::Abort);
    });
    EXPECT_EQ(run.events, (std::vector<std::string>{start_json, result_json(0, "ok", true), end_json}));
    EXPECT_EQ(run.log[1], "the audio inputs could not be listed: HRESULT(0x80004005)");
}

TEST(SpeechSession, InterimFinalAndFalseRecognitions) {
    ScriptedComputer computer;
    // The phrase number moves on only when a phrase is finished. "Hello." finishes phrase 0, and
    // the false recognition at 300 ms uses up no number because nothing is pending. The one at 450
    // ms finishes phrase 1 with the pending "um", not with its own text. The hypothesis that
    // cannot be converted is skipped, so the textless recognition at 550 ms finishes phrase 2 as
    // empty.
    computer.events = {
        heard(100ms, EventKind::hypothesis, u"hel"),
        heard(150ms, EventKind::hypothesis, u"hello"),
        heard(200ms, EventKind::recognition, u"Hello."),
        heard(300ms, EventKind::false_recognition),  // nothing pending: nothing happens
        heard(400ms, EventKind::hypothesis, u"um"),
        heard(450ms, EventKind::false_recognition, u"ignored"),
        heard(500ms, EventKind::hypothesis, std::u16string(u"bad \xD800 text")),  // unpaired surrogate: no text
        heard(550ms, EventKind::recognition),  // no text, nothing pending
        heard(600ms, EventKind::other, u"noise"),
    };
    auto run = run_session(computer, "en-US", [](std::uint64_t session, std::chrono::nanoseconds since) {
        if (since >= 800ms) end_speech_session(session, SpeechCommand::Abort);
    });
    EXPECT_EQ(run.events, (std::vector<std::string>{start_json, result_json(0, "hel", false),
                                                    result_json(0, "hello", false), result_json(0, "Hello.", true),
                                                    result_json(1, "um", false), result_json(1, "um", true),
                                                    result_json(2, "", true), end_json}));
    EXPECT_EQ(run.log, (std::vector<std::string>{"start, language en-US", "listening", "phrase 0: first words",
                                                 "phrase 0: final, 6 characters", "phrase 1: first words",
                                                 "phrase 1: final, 2 characters", "phrase 2: final, 0 characters",
                                                 "the page asked to Abort", "end"}));
    // Leaving the run purges the recognizer's state once, not again during cleanup.
    EXPECT_EQ(std::count(run.calls.begin(), run.calls.end(), "set_state(inactive_with_purge)"), 1);
}

TEST(SpeechSession, AStopHandsOverThePendingPhrase) {
    ScriptedComputer computer;
    computer.events = {
        heard(100ms, EventKind::hypothesis, u"almost"),
        heard(400ms, EventKind::recognition, u"almost done", true),  // delivered after the stop
    };
    auto run = run_session(computer, "en-US", [](std::uint64_t session, std::chrono::nanoseconds since) {
        // Compares with == so that the stop is sent once; with >= each later wait would send and
        // log another. This relies on the virtual clock having a wait at exactly 300 ms.
        if (since == 300ms) end_speech_session(session, SpeechCommand::Stop);
    });
    EXPECT_EQ(run.events, (std::vector<std::string>{start_json, result_json(0, "almost", false),
                                                    result_json(0, "almost done", true), end_json}));
    EXPECT_EQ(run.log, (std::vector<std::string>{"start, language en-US", "listening", "phrase 0: first words",
                                                 "the page asked to Stop", "stop: handing over phrase 0",
                                                 "phrase 0: final, 11 characters", "end"}));
    ASSERT_TRUE(run.ended_after_listening);
    // A stop with a phrase pending leaves the recognizer up to one second to deliver it, plus one
    // turn of 100 ms to notice. The real recognition arrives in that time, so its text replaces
    // the pending "almost" in the final.
    EXPECT_LE(*run.ended_after_listening, 300ms + 1s + 100ms);
}

TEST(SpeechSession, AStopWithAPhraseThatNeverArrivesEndsWithinOneSecond) {
    ScriptedComputer computer;
    computer.events = {heard(100ms, EventKind::hypothesis, u"trailing")};
    auto run = run_session(computer, "en-US", [](std::uint64_t session, std::chrono::nanoseconds since) {
        if (since == 200ms) end_speech_session(session, SpeechCommand::Stop);
    });
    // When the second runs out, the last interim text is sent again as the final, so the page
    // never keeps a phrase that stays open.
    EXPECT_EQ(run.events, (std::vector<std::string>{start_json, result_json(0, "trailing", false),
                                                    result_json(0, "trailing", true), end_json}));
    ASSERT_TRUE(run.ended_after_listening);
    // The run sees the stop at its next turn and looks at the time once a turn.
    EXPECT_GE(*run.ended_after_listening, 200ms + 1s);
    // One turn of up to 100 ms to see the stop, the full second of waiting, and one more turn to
    // notice that it is over: at most 1,400 ms after listening began.
    EXPECT_LE(*run.ended_after_listening, 200ms + 100ms + 1s + 100ms);
}

TEST(SpeechSession, AStopWithNothingPendingEndsAboutAThirdOfASecondLater) {
    auto run = run_session({}, "en-US", [](std::uint64_t session, std::chrono::nanoseconds since) {
        // Stop twice: both are logged and sent, the second changes nothing.
        if (since == 200ms || since == 300ms) end_speech_session(session, SpeechCommand::Stop);
    });
    EXPECT_EQ(run.events, (std::vector<std::string>{start_json, end_json}));
    // The hand-over line names the phrase that would come next, so it says 0 although nothing was
    // heard. It appears once for two stops, because only the first begins the hand-over.
    EXPECT_EQ(run.log, (std::vector<std::string>{"start, language en-US", "listening", "the page asked to Stop",
                                                 "stop: handing over phrase 0", "the page asked to Stop", "end"}));
    ASSERT_TRUE(run.ended_after_listening);
    EXPECT_GE(*run.ended_after_listening, 200ms + 333'333'333ns);
    // With nothing pending the wait is a third of a second instead of a full one. The end falls
    // between about 533 ms and 733 ms, the upper bound again allowing a turn of 100 ms on each
    // side.
    EXPECT_LE(*run.ended_after_listening, 200ms + 100ms + 333'333'333ns + 100ms);
}

TEST(SpeechSession, AnAbortFinalisesThePendingPhrase) {
    ScriptedComputer computer;
    // Unlike a stop, an abort does not wait for the recognizer. The recognition at 900 ms is never
    // delivered, and the interim text at hand becomes the final.
    computer.events = {heard(100ms, EventKind::hypothesis, u"cut short"),
                       heard(900ms, EventKind::recognition, u"never heard")};
    auto run = run_session(computer, "en-US", [](std::uint64_t session, std::chrono::nanoseconds since) {
        if (since == 300ms) end_speech_session(session, SpeechCommand::Abort);
    });
    EXPECT_EQ(run.events, (std::vector<std::string>{start_json, result_json(0, "cut short", false),
                                                    result_json(0, "cut short", true), end_json}));
}

TEST(SpeechSession, ARefusedChannelEndsTheRunAfterOneLine) {
    SpeechLog log;
    ScriptedComputer computer;
    computer.virtual_clock = true;
    computer.events = {heard(100ms, EventKind::hypothesis, u"one"), heard(200ms, EventKind::hypothesis, u"one two")};
    ScriptedSpeech api(computer);
    UseApi use(api);
    PageChannel page;
    // Start and "one" are accepted and "one two" is refused. No stop or abort is sent, so the
    // refusal alone has to end the run.
    page.accept_at_most = 2;
    auto session = start_speech_session("en-US", page.callback());
    page.wait_for_end();
    // The run notices the gone page at the end of its turn and closes without anyone stopping it.
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         api.calls().back() != "uninitialize_thread" && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(api.calls().back(), "uninitialize_thread");
    EXPECT_EQ(page.received, (std::vector<std::string>{start_json, result_json(0, "one", false)}));
    EXPECT_EQ(log.lines(session), (std::vector<std::string>{"start, language en-US", "listening", "phrase 0: first words",
                                                            "the page stopped hearing: its channel is gone"}));
}

TEST(SpeechSession, ASecondStartAbortsTheFirstAndBothEndOnce) {
    SpeechLog log;
    ScriptedComputer computer;  // real clock: the two runs overlap
    computer.events = {heard(50ms, EventKind::hypothesis, u"first words")};
    ScriptedSpeech api(computer);
    UseApi use(api);
    PageChannel first_page;
    PageChannel second_page;
    auto first = start_speech_session("en-US", first_page.callback());
    {
        // Waits for the start and the interim text, so the first session is running with a phrase
        // pending when the second replaces it. The block ends the lock before the next start,
        // because the first session needs it to deliver its last events.
        std::unique_lock guard(first_page.lock);
        first_page.changed.wait_for(guard, 60s, [&] { return first_page.received.size() >= 2; });
    }
    auto second = start_speech_session("en-US", second_page.callback());
    EXPECT_EQ(second, first + 1);
    // Being replaced works like an abort: the pending phrase gets its final and end comes once.
    EXPECT_EQ(first_page.wait_for_end(), (std::vector<std::string>{start_json, result_json(0, "first words", false),
                                                                   result_json(0, "first words", true), end_json}));
    // A stop for the old number leaves no trace; the new session is still the current one.
    end_speech_session(first, SpeechCommand::Stop);
    // Numbers start at 1, so 0 belongs to no session, and second + 100 has not been given out.
    // Neither command may disturb the current session.
    end_speech_session(0, SpeechCommand::Stop);
    end_speech_session(second + 100, SpeechCommand::Abort);
    end_speech_session(second, SpeechCommand::Abort);
    auto second_events = second_page.wait_for_end();
    // The abort may arrive before or after the second session hears its own words, so only the
    // first event and the single end are certain.
    EXPECT_EQ(second_events.front(), start_json);
    EXPECT_EQ(std::count(second_events.begin(), second_events.end(), end_json), 1);
    auto first_log = log.ended_lines(first);
    EXPECT_EQ(std::count(first_log.begin(), first_log.end(), "end"), 1);
    // Replacement is not a request from the page, so it leaves no "asked to" line. That also
    // proves that the late stop for the first session was ignored.
    EXPECT_EQ(std::count_if(first_log.begin(), first_log.end(),
                            [](const std::string& line) { return line.starts_with("the page asked to"); }),
              0);
    auto second_log = log.lines(second);
    EXPECT_EQ(std::count(second_log.begin(), second_log.end(), "the page asked to Abort"), 1);
}

TEST(SpeechSession, AThreadThatCannotStartStillEndsThePage) {
    SpeechLog log;
    ScriptedSpeech api;
    UseApi use(api);
    fail_speech_threads_for_testing(true);
    PageChannel page;
    auto session = start_speech_session("en-US", page.callback());
    // Cleared right after the start, so that sessions in later tests get their threads. The
    // failure has already happened inside the call above.
    fail_speech_threads_for_testing(false);
    EXPECT_EQ(page.wait_for_end(), (std::vector<std::string>{error_json("service-not-allowed"), end_json}));
    // There is no "start, language" line and no API call, because the session never got as far as
    // its recognition.
    EXPECT_EQ(log.lines(session), (std::vector<std::string>{"failed: ServiceNotAllowed", "end"}));
    // The slot was emptied: a stop for it is no longer logged.
    end_speech_session(session, SpeechCommand::Stop);
    EXPECT_EQ(log.lines(session).size(), 2u);
    EXPECT_TRUE(api.calls().empty());
}

TEST(SpeechAvailability, AnswersAndLogsOnlyWhatChanged) {
    SpeechLog log;
    // The last logged text and answer outlive a test, so without this the first line below could
    // be missing when an earlier test had asked the same question.
    reset_logged_availability_for_testing();
    ScriptedSpeech api;
    UseApi use(api);
    EXPECT_EQ(speech_availability("en-US"), SpeechAvailability::Available);
    EXPECT_EQ(speech_availability("en-US"), SpeechAvailability::Available);
    EXPECT_EQ(speech_availability(" en-US"), SpeechAvailability::Available);  // another text
    EXPECT_EQ(speech_availability("de-DE"), SpeechAvailability::Unavailable);
    const auto calls_before = api.calls().size();
    EXPECT_EQ(speech_availability("english"), SpeechAvailability::Unavailable);
    EXPECT_EQ(api.calls().size(), calls_before) << "a text that is no tag must not reach the API";
    // Five questions give four lines. The second repeats the first exactly and is silent, while "
    // en-US" differs as text and is logged again although its tag and answer are the same.
    EXPECT_EQ(log.lines(0), (std::vector<std::string>{"available(en-US) = Available", "available(en-US) = Available",
                                                      "available(de-DE) = Unavailable",
                                                      "available((not a language tag)) = Unavailable"}));
    // The first question makes calls 0 to 3, and the speech setup on the calling thread is opened
    // and closed within that one question.
    EXPECT_EQ(api.calls()[0], "initialize_thread");
    EXPECT_EQ(api.calls()[3], "uninitialize_thread");
}

TEST(SpeechAvailability, HereWithoutASpeechServiceNothingIsAvailable) {
    SpeechLog log;
    // No scripted API is installed, so the question goes to the system's own. The missing service
    // has to come back as a plain answer and not as a failure.
    EXPECT_EQ(speech_availability("en-US"), SpeechAvailability::Unavailable);
}

}  // namespace
}  // namespace zephlin::page
