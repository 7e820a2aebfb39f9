/*
 * Plays a desktop shell in memory: windows keep a state record and logs, and the application
 * object passes injected calls, signals and events to the shared `App` logic. A page call goes
 * from `deliver_call` into `handle_page_message`; its answer comes back through
 * `FakeWindow::post_to_page`, which files it by call id and wakes `wait_for_answer`. The app and
 * each window have their own non-recursive mutex, so helpers that lock are called before a method
 * locks, and handlers, tasks and observers run with the app's lock released. Dialog answers and
 * one-time failures must be queued before the call that uses them.
 */
#include "platform/app/fake/fake_app.h"

#include "platform/app/bridge.h"
#include "platform/json/writer.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace zephlin::app::fake {
namespace {

// The counter is shared by all fake windows of the process and is atomic, so tokens (fake-doc-1,
// fake-doc-2) differ even across threads. `post_to_page` relies on that to tell an old page's
// messages from the current one's.
std::string fresh_document() {
    static std::atomic<std::uint64_t> counter{1};
    return fmt::format("fake-doc-{}", counter++);
}

std::expected<void, std::string> ok() { return {}; }

}  // namespace

// ---- FakeWindow -----------------------------------------------------------------------------------

FakeWindow::FakeWindow(std::string label, FakeWindowState state)
    : label_(std::move(label)), state_(std::move(state)), document_(fresh_document()) {}

// Call it with `mutex_` held. An entry with empty text counts as no failure, which is how
// `fail(op, "")` switches an operation back on without erasing the entry.
std::expected<void, std::string> FakeWindow::check(const char* op) const {
    auto it = failures_.find(op);
    if (it != failures_.end() && !it->second.empty()) return std::unexpected(it->second);
    return {};
}

// Expands to plain statements, so the lock lasts until the enclosing block ends and covers the
// rest of the method. Keep it ahead of any state change: an injected failure then returns with
// nothing altered or logged. The unexpected string converts to whichever expected type the method
// returns.
#define FAKE_CHECK(op)                          \
    std::lock_guard lock(mutex_);               \
    if (auto failed = check(op); !failed) return std::unexpected(failed.error())

std::expected<void, std::string> FakeWindow::navigate(std::string_view url) {
    FAKE_CHECK("navigate");
    navigations_.emplace_back(url);
    state_.url = std::string(url);
    // The new token counts at once, without a page-load event, so later messages addressed to the
    // earlier document are no longer filed as answers.
    document_ = fresh_document();
    return ok();
}

std::expected<std::string, std::string> FakeWindow::url() {
    FAKE_CHECK("url");
    return state_.url;
}

std::expected<void, std::string> FakeWindow::eval(std::string_view script) {
    FAKE_CHECK("eval");
    // The script is logged and not run, so it changes nothing else in the window.
    evals_.emplace_back(script);
    return ok();
}

std::expected<void, std::string> FakeWindow::show() {
    FAKE_CHECK("show");
    state_.visible = true;
    return ok();
}

std::expected<void, std::string> FakeWindow::hide() {
    FAKE_CHECK("hide");
    state_.visible = false;
    // Focus goes with visibility, and `show` does not bring it back: a focused window that is
    // hidden and shown stays unfocused until `set_focus`.
    state_.focused = false;
    return ok();
}

std::expected<void, std::string> FakeWindow::minimize() {
    FAKE_CHECK("minimize");
    // `visible` is left alone, so a minimized window can still report itself visible.
    state_.minimized = true;
    state_.focused = false;
    return ok();
}

std::expected<void, std::string> FakeWindow::unminimize() {
    FAKE_CHECK("unminimize");
    state_.minimized = false;
    return ok();
}

std::expected<void, std::string> FakeWindow::maximize() {
    FAKE_CHECK("maximize");
    state_.maximized = true;
    return ok();
}

std::expected<void, std::string> FakeWindow::unmaximize() {
    FAKE_CHECK("unmaximize");
    state_.maximized = false;
    return ok();
}

std::expected<void, std::string> FakeWindow::toggle_maximize() {
    FAKE_CHECK("toggle_maximize");
    state_.maximized = !state_.maximized;
    return ok();
}

std::expected<void, std::string> FakeWindow::set_focus() {
    FAKE_CHECK("set_focus");
    // Sets the flag whatever the window's visibility, and takes focus from no other window, so two
    // fake windows can both report it.
    state_.focused = true;
    return ok();
}

std::expected<void, std::string> FakeWindow::set_title(std::string_view title) {
    FAKE_CHECK("set_title");
    state_.title = std::string(title);
    return ok();
}

std::expected<void, std::string> FakeWindow::start_dragging() {
    // There is no state to change, but the check still lets a test make the operation fail.
    FAKE_CHECK("start_dragging");
    return ok();
}

std::expected<bool, std::string> FakeWindow::is_visible() {
    FAKE_CHECK("is_visible");
    return state_.visible;
}

std::expected<bool, std::string> FakeWindow::is_minimized() {
    FAKE_CHECK("is_minimized");
    return state_.minimized;
}

std::expected<bool, std::string> FakeWindow::is_maximized() {
    FAKE_CHECK("is_maximized");
    return state_.maximized;
}

std::expected<bool, std::string> FakeWindow::is_fullscreen() {
    FAKE_CHECK("is_fullscreen");
    return state_.fullscreen;
}

std::expected<bool, std::string> FakeWindow::is_focused() {
    FAKE_CHECK("is_focused");
    return state_.focused;
}

std::expected<double, std::string> FakeWindow::scale_factor() {
    FAKE_CHECK("scale_factor");
    return state_.scale_factor;
}

std::expected<PhysicalSize, std::string> FakeWindow::inner_size() {
    FAKE_CHECK("inner_size");
    return state_.inner;
}

std::expected<PhysicalSize, std::string> FakeWindow::outer_size() {
    FAKE_CHECK("outer_size");
    // The frame adds height only: an inner size of 800x600 with a frame height of 30 gives
    // 800x630.
    return PhysicalSize{state_.inner.width, state_.inner.height + state_.frame_height};
}

std::expected<PhysicalPosition, std::string> FakeWindow::outer_position() {
    FAKE_CHECK("outer_position");
    return state_.position;
}

std::expected<void, std::string> FakeWindow::set_inner_size(LogicalSize size) {
    FAKE_CHECK("set_inner_size");
    // Logical units become pixels at the current scale, with halves rounded away from zero:
    // 333x200 at 1.5 is 499.5x300, stored as 500x300. A later scale change leaves the stored
    // pixels as they are.
    state_.inner = PhysicalSize{static_cast<std::uint32_t>(std::lround(size.width * state_.scale_factor)),
                                static_cast<std::uint32_t>(std::lround(size.height * state_.scale_factor))};
    return ok();
}

std::expected<void, std::string> FakeWindow::set_min_inner_size(std::optional<LogicalSize> size) {
    FAKE_CHECK("set_min_inner_size");
    // The minimum stays in logical units and is not enforced; `set_inner_size` can still go below
    // it.
    state_.min_inner = size;
    return ok();
}

std::expected<void, std::string> FakeWindow::set_position(LogicalPosition position) {
    FAKE_CHECK("set_position");
    // Negative halves also round away from zero: x = -7 at scale 1.5 is -10.5, stored as -11.
    state_.position = PhysicalPosition{static_cast<std::int32_t>(std::lround(position.x * state_.scale_factor)),
                                       static_cast<std::int32_t>(std::lround(position.y * state_.scale_factor))};
    return ok();
}

std::expected<std::optional<Monitor>, std::string> FakeWindow::current_monitor() {
    FAKE_CHECK("current_monitor");
    return state_.monitor;
}

std::expected<Theme, std::string> FakeWindow::theme() {
    FAKE_CHECK("theme");
    // A theme set by the program wins over the system's; `set_theme` with none lets the system
    // theme show again.
    return state_.explicit_theme.value_or(state_.system_theme);
}

std::expected<void, std::string> FakeWindow::set_theme(std::optional<Theme> theme) {
    FAKE_CHECK("set_theme");
    state_.explicit_theme = theme;
    return ok();
}

// The return type has no room for an error, so this takes the lock directly and
// `fail("native_handle", ...)` has no effect.
std::optional<std::uintptr_t> FakeWindow::native_handle() {
    std::lock_guard lock(mutex_);
    return state_.native_handle;
}

std::expected<void, std::string> FakeWindow::post_to_page(std::string message) {
    {
        FAKE_CHECK("post_to_page");
        // Logged before it is parsed, so malformed text and messages for an earlier document still
        // show in `page_messages` although they are not filed as answers.
        messages_.push_back(message);
        // Play the page's isolated script: keep what is addressed to the current document.
        auto parsed = nlohmann::json::parse(message, nullptr, false);
        // Answers under an id the shim never makes (a call's own bad id) stay in the message list.
        if (parsed.is_object() && parsed.value("doc", "") == document_ && parsed["id"].is_number_unsigned()) {
            const auto kind = parsed.value("kind", "");
            const auto id = parsed["id"].get<std::uint64_t>();
            const auto body = parsed.value("body", "");
            // `emplace` leaves an existing entry alone, so the first answer to a call id stands if
            // a second arrives. Channel bodies are appended in order of arrival.
            if (kind == "answer") answers_.emplace(id, PageAnswer{parsed.value("ok", false), body});
            else if (kind == "channel") channels_[id].push_back(body);
        }
    }
    // The inner block has released the lock by now, so a woken waiter can take it at once.
    changed_.notify_all();
    return ok();
}

#undef FAKE_CHECK

FakeWindowState FakeWindow::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void FakeWindow::set_state(const FakeWindowState& state) {
    std::lock_guard lock(mutex_);
    // Replaces the whole record but not the document token, so changing the URL this way does not
    // count as a new page.
    state_ = state;
}

void FakeWindow::fail(const std::string& op, std::string error) {
    std::lock_guard lock(mutex_);
    failures_[op] = std::move(error);
}

std::vector<std::string> FakeWindow::navigations() const {
    std::lock_guard lock(mutex_);
    return navigations_;
}

std::vector<std::string> FakeWindow::evals() const {
    std::lock_guard lock(mutex_);
    return evals_;
}

std::vector<std::string> FakeWindow::page_messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::string FakeWindow::document() const {
    std::lock_guard lock(mutex_);
    return document_;
}

void FakeWindow::new_document() {
    std::lock_guard lock(mutex_);
    // Answers and channel messages already received are kept.
    document_ = fresh_document();
}

std::optional<PageAnswer> FakeWindow::answer(std::uint64_t call_id) const {
    std::lock_guard lock(mutex_);
    auto it = answers_.find(call_id);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
}

bool FakeWindow::wait_for_answer(std::uint64_t call_id, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so an earlier answer returns true at once, and a
    // wake-up for some other message goes back to waiting. A zero timeout just polls.
    return changed_.wait_for(lock, timeout, [&] { return answers_.contains(call_id); });
}

std::vector<std::string> FakeWindow::channel_messages(std::uint64_t channel_id) const {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(channel_id);
    if (it == channels_.end()) return {};
    return it->second;
}

// ---- FakeApp --------------------------------------------------------------------------------------

std::shared_ptr<FakeApp> FakeApp::create(AppConfig config) {
    // The constructor is private, which `std::make_shared` cannot reach, hence the direct `new`.
    return std::shared_ptr<FakeApp>(new FakeApp(std::move(config)));
}

// The base is initialized first, so `config.info` is read before `config` is moved from. The
// constructing thread becomes the main thread.
FakeApp::FakeApp(AppConfig config)
    : App(config.info), config_(std::move(config)), main_thread_(std::this_thread::get_id()) {
    // Uses the member, because the parameter has been moved from.
    apply_config_capabilities(config_.capabilities);
}

// Takes the lock itself, so callers must ask before they lock. Erasing the entry makes the failure
// happen once.
std::optional<std::string> FakeApp::take_failure(const std::string& op) {
    std::lock_guard lock(mutex_);
    auto it = next_failures_.find(op);
    if (it == next_failures_.end()) return std::nullopt;
    std::string error = std::move(it->second);
    next_failures_.erase(it);
    return error;
}

void FakeApp::fail_next(const std::string& op, std::string error) {
    std::lock_guard lock(mutex_);
    // A second failure for the same operation replaces one not yet used; they do not queue up.
    next_failures_[op] = std::move(error);
}

// The order is windows, setup hook, handler, `ready`, so the hook can already find the configured
// windows. A failure returns 1 at once and leaves the windows made so far in place.
int FakeApp::run(SetupHook setup, RunEventHandler on_run_event) {
    for (const auto& settings : config_.windows) {
        if (auto created = create_window(settings); !created) {
            std::fputs(fmt::format("the Zephlin window could not be created: {}\n", created.error()).c_str(), stderr);
            return 1;
        }
    }
    if (setup) {
        if (auto done = setup(*this); !done) {
            std::fputs(fmt::format("Failed to setup app: {}\n", done.error()).c_str(), stderr);
            return 1;
        }
    }
    RunEventHandler handler;
    {
        std::lock_guard lock(mutex_);
        // The handler is stored only after setup, so an exit requested inside the setup hook meets
        // no handler and goes through as not prevented.
        on_run_event_ = std::move(on_run_event);
        // Works on a copy so that the handler runs unlocked and may call back into the app.
        handler = on_run_event_;
    }
    if (handler) {
        RunEvent ready{RunEventKind::ready, std::nullopt, false};
        handler(*this, ready);
    }
    return 0;
}

WindowHandle FakeApp::get_window(std::string_view label) { return fake_window(label); }

std::shared_ptr<FakeWindow> FakeApp::fake_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_)
        if (w->label() == label) return w;
    return nullptr;
}

std::vector<WindowHandle> FakeApp::windows() {
    std::lock_guard lock(mutex_);
    return {windows_.begin(), windows_.end()};
}

std::expected<WindowHandle, std::string> FakeApp::create_window(const WindowSettings& settings) {
    if (auto failure = take_failure("create_window")) return std::unexpected(*failure);
    if (settings.label.empty()) return std::unexpected("a window needs a label");
    // One lock covers both the duplicate check and the insertion, so two threads cannot both
    // create the same label.
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_)
        if (w->label() == settings.label)
            return std::unexpected(fmt::format("a window with label `{}` already exists", settings.label));
    FakeWindowState state;
    state.url = settings.url;
    state.title = settings.title;
    state.visible = settings.visible;
    // A window that starts hidden starts unfocused, even when the settings ask for focus.
    state.focused = settings.visible && settings.focused;
    state.maximized = settings.maximized;
    state.fullscreen = settings.fullscreen;
    state.explicit_theme = settings.theme;
    // No scale is applied, since a new fake window has scale 1.0, where logical and physical sizes
    // agree.
    state.inner = PhysicalSize{static_cast<std::uint32_t>(std::lround(settings.size.width)),
                               static_cast<std::uint32_t>(std::lround(settings.size.height))};
    state.min_inner = settings.min_size;
    if (settings.position)
        state.position = PhysicalPosition{static_cast<std::int32_t>(std::lround(settings.position->x)),
                                          static_cast<std::int32_t>(std::lround(settings.position->y))};
    auto window = std::make_shared<FakeWindow>(settings.label, state);
    windows_.push_back(window);
    return window;
}

std::expected<void, std::string> FakeApp::create_tray(const TrayIconSpec& spec) {
    if (auto failure = take_failure("create_tray")) return std::unexpected(*failure);
    // The cast comes first so that the product is computed in `size_t`: a 32x32 image needs
    // exactly 4096 bytes.
    if (spec.rgba.size() != static_cast<std::size_t>(spec.width) * spec.height * 4)
        return std::unexpected("the tray image is not width * height * 4 bytes of RGBA");
    std::lock_guard lock(mutex_);
    // A second tray with the same id replaces the first, while a menu already stored under that id
    // stays.
    trays_[spec.id] = spec;
    return {};
}

bool FakeApp::has_tray(std::string_view id) {
    std::lock_guard lock(mutex_);
    return trays_.find(id) != trays_.end();
}

std::expected<void, std::string> FakeApp::set_tray_menu(std::string_view id, const Menu& menu) {
    if (auto failure = take_failure("set_tray_menu")) return std::unexpected(*failure);
    // Accelerators are checked before the tray is looked up, so a bad one is reported even for an
    // unknown tray. A failure here leaves the earlier menu in place.
    for (const auto& item : menu.items) {
        if (item.accelerator) {
            if (auto checked = check_accelerator(*item.accelerator); !checked) return checked;
        }
    }
    std::lock_guard lock(mutex_);
    if (trays_.find(id) == trays_.end()) return std::unexpected(fmt::format("there is no tray `{}`", id));
    tray_menus_.insert_or_assign(std::string(id), menu);
    return {};
}

// Queues even when called on the main thread; the task waits for `run_main_thread_tasks`.
bool FakeApp::run_on_main_thread(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (main_stopped_) return false;
    main_tasks_.push_back(std::move(task));
    return true;
}

// No lock is needed, because the id is set once in the constructor.
bool FakeApp::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// Tasks run on the calling thread, whichever it is. The queue is checked afresh after each one, so
// a task that keeps queuing another keeps this from returning.
std::size_t FakeApp::run_main_thread_tasks() {
    std::size_t ran = 0;
    while (true) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (main_tasks_.empty()) return ran;
            // The task leaves the queue before it runs, and the lock is released, so it may itself
            // call `run_on_main_thread`.
            task = std::move(main_tasks_.front());
            main_tasks_.pop_front();
        }
        task();
        ++ran;
    }
}

void FakeApp::stop_main_thread() {
    std::lock_guard lock(mutex_);
    main_stopped_ = true;
    // Tasks still waiting are dropped without running.
    main_tasks_.clear();
}

void FakeApp::request_exit(int code) {
    RunEventHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = on_run_event_;
    }
    RunEvent event{RunEventKind::exit_requested, code, false};
    // Runs on the requesting thread, before the request is recorded: a handler that reads
    // `exit_requests` does not see this one yet.
    if (handler) handler(*this, event);
    std::lock_guard lock(mutex_);
    exit_requests_.push_back({code, event.prevent_exit});
    // The first request that goes through fixes the code: 3 prevented, then 0, then 5 leaves 0,
    // with all three on record.
    if (!event.prevent_exit && !exit_code_) exit_code_ = code;
}

void FakeApp::deliver_exit_signal(int signal) { notify_exit_signal(signal); }

std::expected<void, std::string> FakeApp::catch_exit_signals() {
    auto pipe = ExitSignalPipe::open();
    if (!pipe) return std::unexpected(std::move(pipe.error()));
    std::lock_guard lock(mutex_);
    // The pipe is owned by the app, so the signals stay caught until the app is destroyed.
    exit_signals_ = std::move(*pipe);
    return {};
}

std::size_t FakeApp::pump_exit_signals(std::chrono::milliseconds limit) {
    ExitSignalPipe* pipe = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Only the pointer is fetched under the lock; waiting with it held would block other
        // threads for up to `limit`. The pipe is not replaced while it is open, so the pointer
        // holds as long as the app lives.
        pipe = exit_signals_.get();
    }
    if (!pipe || !pipe->wait(limit)) return 0;
    const auto signals = pipe->take();
    // One pump hands over all that waited: SIGTERM and SIGINT sent beforehand make two handler
    // calls and a result of 2.
    for (const int signal : signals) notify_exit_signal(signal);
    return signals.size();
}

void FakeApp::restart() {
    std::lock_guard lock(mutex_);
    ++restarts_;
}

std::optional<std::filesystem::path> FakeApp::pick_folder(const FolderDialog& dialog) {
    std::lock_guard lock(mutex_);
    // The dialog is recorded even when no answer is queued, so a test can inspect a cancelled one.
    folder_dialogs_.push_back(dialog);
    if (folder_answers_.empty()) return std::nullopt;
    auto answer = folder_answers_.front();
    folder_answers_.pop_front();
    return answer;
}

bool FakeApp::show_message(const MessageDialog& dialog) {
    std::lock_guard lock(mutex_);
    message_dialogs_.push_back(dialog);
    // Without a queued answer the result is the same as for a queued false.
    if (message_answers_.empty()) return false;
    const bool answer = message_answers_.front();
    message_answers_.pop_front();
    return answer;
}

std::optional<std::size_t> FakeApp::show_choice(const ChoiceDialog& dialog) {
    std::lock_guard lock(mutex_);
    choice_dialogs_.push_back(dialog);
    if (choice_answers_.empty()) return std::nullopt;
    const auto answer = choice_answers_.front();
    choice_answers_.pop_front();
    // An index past the last button counts as closing the dialog: with two buttons, 2 gives none.
    // The queued answer is used up all the same.
    if (answer && *answer >= dialog.buttons.size()) return std::nullopt;
    return answer;
}

std::expected<void, std::string> FakeApp::open_url(std::string_view url) {
    if (auto failure = take_failure("open_url")) return std::unexpected(*failure);
    std::lock_guard lock(mutex_);
    opened_urls_.emplace_back(url);
    return {};
}

std::expected<void, std::string> FakeApp::open_path(const std::filesystem::path& path) {
    if (auto failure = take_failure("open_path")) return std::unexpected(*failure);
    std::lock_guard lock(mutex_);
    opened_paths_.push_back(path);
    return {};
}

std::uint64_t FakeApp::deliver_call(std::string_view window_label, std::string_view origin, std::string_view page_url,
                                    std::string_view name, std::string_view args_json) {
    auto window = fake_window(window_label);
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        // An id is used up even when the window does not exist, so the result alone does not show
        // that the call was delivered.
        id = next_call_id_++;
    }
    if (!window) return id;
    // The call text as the page shim writes it, with the arguments spliced in as given.
    std::string call = "{\"id\":" + std::to_string(id) + ",\"cmd\":";
    json::append_string(call, name);
    call += ",\"args\":";
    // The arguments are not escaped or checked, so broken JSON reaches the bridge as it is. A
    // plain call reads {"id":1,"cmd":"name","args":{}}.
    call += args_json;
    call += "}";
    std::string envelope;
    json::JsonWriter w(envelope);
    w.begin_object();
    // The token is read at delivery, which ties the call to the page then shown. If the window
    // gets a new document before the answer, `post_to_page` does not file it.
    w.field("doc", window->document());
    w.field("origin", origin);
    w.field("url", page_url);
    // The call travels as a JSON string inside the envelope, so even malformed call text leaves
    // the envelope itself well-formed.
    w.field("call", call);
    w.end_object();
    handle_page_message(window, envelope);
    return id;
}

void FakeApp::deliver_raw_message(std::string_view window_label, std::string_view message,
                                  std::optional<std::string_view> page_origin) {
    // An unknown window is ignored silently. No id is assigned; a test looks up the answer by the
    // id it wrote into the text.
    if (auto window = fake_window(window_label)) handle_page_message(window, message, page_origin);
}

std::optional<PageAnswer> FakeApp::call(std::string_view window_label, std::string_view origin,
                                        std::string_view page_url, std::string_view name, std::string_view args_json) {
    const auto id = deliver_call(window_label, origin, page_url, name, args_json);
    auto window = fake_window(window_label);
    // An unknown window gives none at once rather than after the 5 s. Answers are not erased, so
    // the lookup after the wait finds what the wait saw.
    if (!window || !window->wait_for_answer(id, std::chrono::seconds(5))) return std::nullopt;
    return window->answer(id);
}

void FakeApp::fire_page_load(std::string_view window_label, std::string_view url, PageLoadEvent event, bool ok) {
    auto window = fake_window(window_label);
    if (!window) return;
    // The URL, the token and the listeners change before the handler is told, so the handler
    // already sees the new page. Other load events only notify.
    if (event == PageLoadEvent::started) {
        auto state = window->state();
        state.url = std::string(url);
        window->set_state(state);
        window->new_document();
        forget_page_listeners(window_label);
    }
    notify_page_load(PageLoad{window, std::string(url), event, ok});
}

bool FakeApp::fire_navigation(std::string_view window_label, std::string_view url) {
    auto window = fake_window(window_label);
    // An unknown window gives the same false as a refused navigation.
    if (!window) return false;
    return allow_navigation(*window, url);
}

WindowEvent FakeApp::fire_window_event(std::string_view window_label, WindowEventKind kind, std::optional<Theme> theme) {
    WindowEvent event{kind, fake_window(window_label), theme, false};
    // The system theme is updated before the handler runs, so `theme` already gives the new value
    // there unless an explicit theme hides it. With an unknown label the window is null, and the
    // event is still sent.
    if (kind == WindowEventKind::theme_changed && theme && event.window) {
        auto state = static_cast<FakeWindow&>(*event.window).state();
        state.system_theme = *theme;
        static_cast<FakeWindow&>(*event.window).set_state(state);
    }
    notify_window_event(event);
    return event;
}

void FakeApp::fire_menu_event(std::string_view item_id) { notify_menu_event(item_id); }

bool FakeApp::start_second_instance(std::vector<std::string> args, std::string cwd) {
    if (!has_single_instance_handler()) return false;
    notify_second_instance(std::move(args), std::move(cwd));
    return true;
}

void FakeApp::did_emit(std::string_view target, std::string_view event, std::string_view payload_json) {
    EmittedEvent emitted{std::string(target), std::string(event), std::string(payload_json)};
    std::function<void(const EmittedEvent&)> observer;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the observer is called, so the observer finds this event in
        // `emitted_events`. The observer is copied because it runs outside the lock and may be
        // replaced meanwhile.
        emitted_.push_back(emitted);
        observer = emit_observer_;
    }
    if (observer) observer(emitted);
}

void FakeApp::observe_emits(std::function<void(const EmittedEvent&)> observer) {
    std::lock_guard lock(mutex_);
    emit_observer_ = std::move(observer);
}

std::vector<EmittedEvent> FakeApp::emitted_events() const {
    std::lock_guard lock(mutex_);
    return emitted_;
}

std::optional<Menu> FakeApp::tray_menu(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = tray_menus_.find(id);
    if (it == tray_menus_.end()) return std::nullopt;
    return it->second;
}

std::optional<TrayIconSpec> FakeApp::tray(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> FakeApp::opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_urls_;
}

std::vector<std::filesystem::path> FakeApp::opened_paths() const {
    std::lock_guard lock(mutex_);
    return opened_paths_;
}

std::vector<FolderDialog> FakeApp::folder_dialogs() const {
    std::lock_guard lock(mutex_);
    return folder_dialogs_;
}

std::vector<MessageDialog> FakeApp::message_dialogs() const {
    std::lock_guard lock(mutex_);
    return message_dialogs_;
}

void FakeApp::queue_folder_answer(std::optional<std::filesystem::path> answer) {
    std::lock_guard lock(mutex_);
    // A queued none is an explicit cancel; it takes its turn in the queue like a real answer.
    folder_answers_.push_back(std::move(answer));
}

std::vector<ChoiceDialog> FakeApp::choice_dialogs() const {
    std::lock_guard lock(mutex_);
    return choice_dialogs_;
}

void FakeApp::queue_choice_answer(std::optional<std::size_t> button) {
    std::lock_guard lock(mutex_);
    choice_answers_.push_back(button);
}

void FakeApp::queue_message_answer(bool ok) {
    std::lock_guard lock(mutex_);
    message_answers_.push_back(ok);
}

std::vector<FakeApp::ExitRequest> FakeApp::exit_requests() const {
    std::lock_guard lock(mutex_);
    return exit_requests_;
}

std::optional<int> FakeApp::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

std::size_t FakeApp::restart_count() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}

}  // namespace zephlin::app::fake
