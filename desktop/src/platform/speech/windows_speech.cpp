// The system speech API over COM. Built only for Windows; every object is created in-process with
// CLSCTX_ALL and released by its smart holder, on the thread that made it.
#ifdef _WIN32

#include "platform/speech/speech_api.h"
#include "platform/text/windows_text.h"

#include <windows.h>
#include <objbase.h>
#include <sapi.h>

#include <string>

namespace zephlin::speech {
namespace {

using text::widen;

// Holds one COM interface and releases it.
template <class I>
class Held {
public:
    Held() = default;
    // A copy would release the same reference twice, so a holder cannot be copied. Declaring these
    // also leaves it without a move, which is why functions here fill a holder passed by reference
    // instead of returning one.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { reset(); }
    // Gives the address for a COM out-parameter. It drops the old object first, so filling the
    // same holder twice does not leak the first object, and a call that writes nothing leaves the
    // holder empty.
    I** put() {
        reset();
        return &ptr_;
    }
    I* get() const { return ptr_; }
    I* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    void reset() {
        if (ptr_ != nullptr) ptr_->Release();
        ptr_ = nullptr;
    }

private:
    I* ptr_ = nullptr;
};

HResult code_of(HRESULT hr) { return static_cast<HResult>(hr); }

// A failure, or a success that gave no object (shown as 0).
template <class I>
Status created(HRESULT hr, const Held<I>& object) {
    // The order matters: a failing code is reported as it is, and only then is a success without
    // an object turned into 0. Callers can therefore use the object without a further null check.
    if (FAILED(hr)) return std::unexpected(code_of(hr));
    if (!object) return std::unexpected(HResult{0});
    return {};
}

// For calls that return no object. FAILED looks only at the sign of the code, so S_FALSE passes as
// success just as S_OK does.
Status checked(HRESULT hr) {
    if (FAILED(hr)) return std::unexpected(code_of(hr));
    return {};
}

// The concrete type behind a TokenHandle made by find_token. SapiObjects::set_recognizer casts
// back to it to reach the COM token.
class SapiToken final : public Token {
public:
    Held<ISpObjectToken> token;
};

// Lists the tokens of one category. The caller owns both holders, and the pointer returned on
// success is the address of its own `tokens`, so it is valid only while that holder lives. A null
// `required` means no filter.
std::expected<Held<IEnumSpObjectTokens>*, HResult> enumerate(std::string_view category, const wchar_t* required,
                                                              Held<ISpObjectTokenCategory>& holder,
                                                              Held<IEnumSpObjectTokens>& tokens) {
    HRESULT hr = CoCreateInstance(CLSID_SpObjectTokenCategory, nullptr, CLSCTX_ALL, IID_ISpObjectTokenCategory,
                                  reinterpret_cast<void**>(holder.put()));
    if (auto ok = created(hr, holder); !ok) return std::unexpected(ok.error());
    auto id = widen(category);
    // The category object is blank until it has an id, so this comes before EnumTokens. FALSE asks
    // for an existing category and does not create a missing one.
    if (auto ok = checked(holder->SetId(id.c_str(), FALSE)); !ok) return std::unexpected(ok.error());
    hr = holder->EnumTokens(required, nullptr, tokens.put());
    if (auto ok = created(hr, tokens); !ok) return std::unexpected(ok.error());
    return &tokens;
}

// The objects of one recognition session, built step by step. The recognizer must exist before its
// engine, context, input or state is set, the context before the grammar, and the grammar before
// dictation. The setup methods use these pointers unchecked, so a step must not run after the one
// it depends on has failed.
class SapiObjects final : public RecognizerObjects {
public:
    Status create_recognizer() override {
        HRESULT hr = CoCreateInstance(CLSID_SpInprocRecognizer, nullptr, CLSCTX_ALL, IID_ISpRecognizer,
                                      reinterpret_cast<void**>(recognizer_.put()));
        return created(hr, recognizer_);
    }
    Status set_recognizer(const TokenHandle& token) override {
        // The cast gives null for an empty handle and for a token of another implementation. Both
        // are answered with 0 rather than passed to the recognizer.
        auto* sapi = dynamic_cast<SapiToken*>(token.get());
        if (sapi == nullptr || !sapi->token) return std::unexpected(HResult{0});
        return checked(recognizer_->SetRecognizer(sapi->token.get()));
    }
    Status create_context() override { return created(recognizer_->CreateRecoContext(context_.put()), context_); }
    // Selects event-based notification, which WaitForNotifyEvent in wait_for_notify relies on.
    Status set_notify_event() override { return checked(context_->SetNotifyWin32Event()); }
    // The first mask picks the events that wake a waiter, the second those that are queued.
    // Passing the same one twice means an event that ends the wait can also be fetched by
    // next_event.
    Status set_interest(std::uint64_t mask) override { return checked(context_->SetInterest(mask, mask)); }
    // An in-process recognizer has no input of its own, so the multimedia audio object is created
    // here and connected by set_input. It is held as IUnknown because that is what SetInput takes.
    Status create_audio_input() override {
        HRESULT hr = CoCreateInstance(CLSID_SpMMAudioIn, nullptr, CLSCTX_ALL, IID_IUnknown,
                                      reinterpret_cast<void**>(audio_.put()));
        return created(hr, audio_);
    }
    // TRUE lets the recognizer change the audio format to one its engine supports.
    Status set_input() override { return checked(recognizer_->SetInput(audio_.get(), TRUE)); }
    Status create_grammar() override { return created(context_->CreateGrammar(0, grammar_.put()), grammar_); }
    // A null topic loads the general dictation vocabulary. This must succeed before
    // set_dictation_active has anything to switch on.
    Status load_dictation() override { return checked(grammar_->LoadDictation(nullptr, SPLO_STATIC)); }
    Status set_dictation_active() override { return checked(grammar_->SetDictationState(SPRS_ACTIVE)); }
    Status set_state(RecoState state) override {
        // A state that is neither active nor inactive falls through to the purging form.
        SPRECOSTATE value = state == RecoState::active     ? SPRST_ACTIVE
                            : state == RecoState::inactive ? SPRST_INACTIVE
                                                           : SPRST_INACTIVE_WITH_PURGE;
        return checked(recognizer_->SetRecoState(value));
    }
    // Returns on a notification or at the limit without telling which, so the caller learns what
    // happened by calling next_event. Without a context it returns at once.
    void wait_for_notify(std::chrono::milliseconds limit) override {
        if (context_) (void)context_->WaitForNotifyEvent(static_cast<DWORD>(limit.count()));
    }
    // Takes one event off the queue. No context, a failed call and an empty queue all give
    // nullopt, so a caller can drain the queue by calling until then.
    std::optional<RecoEvent> next_event() override {
        if (!context_) return std::nullopt;
        SPEVENT event{};
        ULONG fetched = 0;
        // An empty queue is not a failure code, so the fetched count has to be tested as well.
        if (FAILED(context_->GetEvents(1, &event, &fetched)) || fetched == 0) return std::nullopt;
        RecoEvent out;
        switch (event.eEventId) {
        case SPEI_RECOGNITION: out.kind = EventKind::recognition; break;
        case SPEI_HYPOTHESIS: out.kind = EventKind::hypothesis; break;
        case SPEI_FALSE_RECOGNITION: out.kind = EventKind::false_recognition; break;
        default: out.kind = EventKind::other; break;
        }
        // A plain SPEVENT does not free its payload, so this function must. An object payload
        // carries one reference, given back by the Release below, while QueryInterface adds a
        // second that `result` gives back.
        if (event.elParamType == SPET_LPARAM_IS_OBJECT && event.lParam != 0) {
            auto* object = reinterpret_cast<IUnknown*>(event.lParam);
            Held<ISpRecoResult> result;
            if (SUCCEEDED(object->QueryInterface(IID_ISpRecoResult, reinterpret_cast<void**>(result.put()))) && result) {
                WCHAR* text = nullptr;
                // Asks for the whole phrase with the engine's text replacements applied. The
                // string is allocated for the caller, so it is copied into `out` before being
                // freed.
                if (SUCCEEDED(result->GetText(SP_GETWHOLEPHRASE, SP_GETWHOLEPHRASE, TRUE, &text, nullptr)) &&
                    text != nullptr) {
                    // wchar_t is 16 bits on Windows, so the units are already UTF-16 and can be
                    // read as char16_t.
                    out.text = std::u16string(reinterpret_cast<const char16_t*>(text));
                }
                if (text != nullptr) CoTaskMemFree(text);
            }
            object->Release();
        } else if ((event.elParamType == SPET_LPARAM_IS_POINTER || event.elParamType == SPET_LPARAM_IS_STRING) &&
                   event.lParam != 0) {
            // These payloads are task memory. They are freed unread, and the event goes out with
            // its kind and no text.
            CoTaskMemFree(reinterpret_cast<void*>(event.lParam));
        }
        return out;
    }

private:
    // Released in reverse: grammar, context, audio input, recognizer.
    Held<ISpRecognizer> recognizer_;
    Held<IUnknown> audio_;
    Held<ISpRecoContext> context_;
    Held<ISpRecoGrammar> grammar_;
};

class SapiSpeech final : public SpeechApi {
public:
    // Joins the multithreaded apartment. A repeated call on the same thread also succeeds and
    // needs its own uninitialize_thread; after false there is nothing to undo, and
    // uninitialize_thread must not be called.
    bool initialize_thread() override { return SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
    void uninitialize_thread() override { CoUninitialize(); }
    // An unknown locale name gives 0. For example, "en-US" gives 0x0409, which is 1033.
    std::uint32_t locale_to_identifier(std::string_view tag) override {
        return LocaleNameToLCID(widen(tag).c_str(), 0);
    }
    // Returns the first token that has the required attributes. Failures lose their code here and
    // look the same as no match. The token holds its own reference, so it outlives the two local
    // holders.
    std::optional<TokenHandle> find_token(std::string_view category, std::string_view required_attributes) override {
        Held<ISpObjectTokenCategory> holder;
        Held<IEnumSpObjectTokens> tokens;
        auto required = widen(required_attributes);
        if (!enumerate(category, required.c_str(), holder, tokens)) return std::nullopt;
        auto token = std::make_shared<SapiToken>();
        ULONG fetched = 0;
        // Next reports a short read with a success code, so an empty list shows only in the count.
        if (FAILED(tokens->Next(1, token->token.put(), &fetched)) || fetched != 1 || !token->token) return std::nullopt;
        return token;
    }
    // Enumerates without a filter, so the count covers the whole category. Unlike find_token, it
    // passes the failure code on.
    std::expected<std::uint32_t, HResult> count_tokens(std::string_view category) override {
        Held<ISpObjectTokenCategory> holder;
        Held<IEnumSpObjectTokens> tokens;
        auto listed = enumerate(category, nullptr, holder, tokens);
        if (!listed) return std::unexpected(listed.error());
        ULONG count = 0;
        if (auto ok = checked(tokens->GetCount(&count)); !ok) return std::unexpected(ok.error());
        return static_cast<std::uint32_t>(count);
    }
    std::unique_ptr<RecognizerObjects> open_objects() override { return std::make_unique<SapiObjects>(); }
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

SpeechApi& default_speech_api() {
    // Built on the first call, which the language makes thread-safe. SapiSpeech has no fields, so
    // sharing the one instance shares no session state.
    static SapiSpeech api;
    return api;
}

}  // namespace zephlin::speech

#endif  // _WIN32
