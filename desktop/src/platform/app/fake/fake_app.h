#pragma once
// An in-memory application shell for unit tests of the shell logic.
//
// It behaves as `App` does for everything `App` itself implements (routing of page calls,
// capability checks, built-in plug-ins, events, channels, managed state) and records what the
// program did to its windows, tray, dialogs and opener. Tests play the outside world: they deliver
// page calls with a chosen window and origin, fire page loads, window events, menu choices and
// second starts, and answer dialogs.
//
// Differences from the real shell, on purpose: there is no event loop. `run` creates the
// configured windows, runs the setup hook, reports `ready` and returns at once (1 when the hook
// failed, else 0); later exit requests go to the run-event handler it was given. Window operations
// run directly on the calling thread; `run_on_main_thread` queues and `run_main_thread_tasks` runs
// the queue. Everything is guarded by one lock per object, so tests may call from many threads.

#include "platform/app/app.h"
#include "platform/app/exit_signals.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zephlin::app::fake {

// What a fake window looks like now. Sizes are physical pixels.
struct FakeWindowState {
    std::string url;
    std::string title;
    bool visible = true;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    bool focused = false;
    std::optional<Theme> explicit_theme;  // set_theme
    Theme system_theme = Theme::light;
    double scale_factor = 1.0;
    PhysicalSize inner{800, 600};
    std::uint32_t frame_height = 0;  // outer height - inner height
    PhysicalPosition position;
    std::optional<LogicalSize> min_inner;
    std::optional<Monitor> monitor = Monitor{"fake", 1.0, {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}};
    std::optional<std::uintptr_t> native_handle;
};

// One answer a page received.
struct PageAnswer {
    bool ok = false;
    std::string json_text;
};

class FakeWindow : public Window {
public:
    FakeWindow(std::string label, FakeWindowState state);

    const std::string& label() const override { return label_; }

    std::expected<void, std::string> navigate(std::string_view url) override;
    std::expected<std::string, std::string> url() override;
    std::expected<void, std::string> eval(std::string_view script) override;
    std::expected<void, std::string> show() override;
    std::expected<void, std::string> hide() override;
    std::expected<void, std::string> minimize() override;
    std::expected<void, std::string> unminimize() override;
    std::expected<void, std::string> maximize() override;
    std::expected<void, std::string> unmaximize() override;
    std::expected<void, std::string> toggle_maximize() override;
    std::expected<void, std::string> set_focus() override;
    std::expected<void, std::string> set_title(std::string_view title) override;
    std::expected<void, std::string> start_dragging() override;
    std::expected<bool, std::string> is_visible() override;
    std::expected<bool, std::string> is_minimized() override;
    std::expected<bool, std::string> is_maximized() override;
    std::expected<bool, std::string> is_fullscreen() override;
    std::expected<bool, std::string> is_focused() override;
    std::expected<double, std::string> scale_factor() override;
    std::expected<PhysicalSize, std::string> inner_size() override;
    std::expected<PhysicalSize, std::string> outer_size() override;
    std::expected<PhysicalPosition, std::string> outer_position() override;
    std::expected<void, std::string> set_inner_size(LogicalSize size) override;
    std::expected<void, std::string> set_min_inner_size(std::optional<LogicalSize> size) override;
    std::expected<void, std::string> set_position(LogicalPosition position) override;
    std::expected<std::optional<Monitor>, std::string> current_monitor() override;
    std::expected<Theme, std::string> theme() override;
    std::expected<void, std::string> set_theme(std::optional<Theme> theme) override;
    std::optional<std::uintptr_t> native_handle() override;
    std::expected<void, std::string> post_to_page(std::string message) override;

    // ---- for tests ----
    FakeWindowState state() const;
    void set_state(const FakeWindowState& state);
    // Every later call of the operation `op` (its method name: "navigate", "show", "url",
    // "scale_factor", ...) fails with `error`; an empty error makes it work again.
    void fail(const std::string& op, std::string error);
    std::vector<std::string> navigations() const;  // every navigate() target, in order
    std::vector<std::string> evals() const;        // every eval() script, in order
    std::vector<std::string> page_messages() const;  // every bridge message posted, in order
    // The document token of the page now shown; a fresh one after each navigate() or page load.
    std::string document() const;
    void new_document();

    // Answers and channel messages the current and earlier documents received.
    std::optional<PageAnswer> answer(std::uint64_t call_id) const;
    bool wait_for_answer(std::uint64_t call_id, std::chrono::milliseconds timeout) const;
    std::vector<std::string> channel_messages(std::uint64_t channel_id) const;  // JSON bodies

private:
    std::expected<void, std::string> check(const char* op) const;

    const std::string label_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    FakeWindowState state_;
    std::map<std::string, std::string> failures_;
    std::vector<std::string> navigations_;
    std::vector<std::string> evals_;
    std::vector<std::string> messages_;
    std::string document_;
    std::map<std::uint64_t, PageAnswer> answers_;
    std::map<std::uint64_t, std::vector<std::string>> channels_;
};

struct EmittedEvent {
    std::string target;  // a window label, or "*" for every window
    std::string event;
    std::string payload_json;
};

class FakeApp : public App {
public:
    static std::shared_ptr<FakeApp> create(AppConfig config = {});

    int run(SetupHook setup, RunEventHandler on_run_event) override;

    WindowHandle get_window(std::string_view label) override;
    std::vector<WindowHandle> windows() override;
    std::expected<WindowHandle, std::string> create_window(const WindowSettings& settings) override;

    std::expected<void, std::string> create_tray(const TrayIconSpec& spec) override;
    bool has_tray(std::string_view id) override;
    std::expected<void, std::string> set_tray_menu(std::string_view id, const Menu& menu) override;

    bool run_on_main_thread(std::function<void()> task) override;
    bool is_main_thread() const override;
    void request_exit(int code) override;
    void restart() override;

    std::optional<std::filesystem::path> pick_folder(const FolderDialog& dialog) override;
    bool show_message(const MessageDialog& dialog) override;
    std::optional<std::size_t> show_choice(const ChoiceDialog& dialog) override;
    std::expected<void, std::string> open_url(std::string_view url) override;
    std::expected<void, std::string> open_path(const std::filesystem::path& path) override;

    // ---- for tests: the outside world ----
    std::shared_ptr<FakeWindow> fake_window(std::string_view label);
    // A page of `window_label` whose frame has `origin` and shows `page_url` calls `name` with
    // `args_json` (any text: bad calls are part of what is tested). Returns the call id; the answer
    // shows on the window (`FakeWindow::answer`). `raw_call` posts a call text exactly as given.
    std::uint64_t deliver_call(std::string_view window_label, std::string_view origin, std::string_view page_url,
                               std::string_view name, std::string_view args_json = "{}");
    // `page_origin`: the origin the view shows, checked against the envelope as a real view's is.
    void deliver_raw_message(std::string_view window_label, std::string_view message,
                             std::optional<std::string_view> page_origin = std::nullopt);
    // Delivers and waits (up to 5 s) for the answer; none when it did not come.
    std::optional<PageAnswer> call(std::string_view window_label, std::string_view origin,
                                   std::string_view page_url, std::string_view name,
                                   std::string_view args_json = "{}");

    // Runs the page-load handler (a `started` load also gives the window a new document and drops
    // its listeners, as a real load does).
    void fire_page_load(std::string_view window_label, std::string_view url, PageLoadEvent event, bool ok = true);
    // Asks the navigation guards about a main-frame navigation; true when it may happen.
    bool fire_navigation(std::string_view window_label, std::string_view url);
    // Runs the window-event handler and gives back the event as the handler left it.
    WindowEvent fire_window_event(std::string_view window_label, WindowEventKind kind,
                                  std::optional<Theme> theme = std::nullopt);
    void fire_menu_event(std::string_view item_id);
    // A second copy hands its start over (only with a single-instance handler set); false without.
    bool start_second_instance(std::vector<std::string> args, std::string cwd);
    // A termination signal as the loop hands it over: the exit-signal handler runs on this thread.
    void deliver_exit_signal(int signal);
    // Real signals: catches them through the self-pipe (exit_signals.h) for as long as this app
    // lives; `pump_exit_signals` then plays the loop's part, waiting up to `limit` for the pipe and
    // handing each signal that came to the handler. It answers how many it handed over.
    std::expected<void, std::string> catch_exit_signals();
    std::size_t pump_exit_signals(std::chrono::milliseconds limit);

    // Runs the tasks queued by run_on_main_thread (also those they queue); returns how many ran.
    std::size_t run_main_thread_tasks();
    // Later run_on_main_thread calls answer false (a loop that has ended).
    void stop_main_thread();

    // ---- for tests: what the program did ----
    std::vector<EmittedEvent> emitted_events() const;
    // Called with every event as it is emitted, on the emitting thread (outside the app's lock),
    // so a test can act at an exact point of a sequence; an empty function removes it.
    void observe_emits(std::function<void(const EmittedEvent&)> observer);
    std::optional<Menu> tray_menu(std::string_view id) const;
    std::optional<TrayIconSpec> tray(std::string_view id) const;
    std::vector<std::string> opened_urls() const;
    std::vector<std::filesystem::path> opened_paths() const;
    std::vector<FolderDialog> folder_dialogs() const;
    std::vector<MessageDialog> message_dialogs() const;
    std::vector<ChoiceDialog> choice_dialogs() const;
    // Answers for the next dialogs, in order; without one a dialog is cancelled.
    void queue_folder_answer(std::optional<std::filesystem::path> answer);
    void queue_message_answer(bool ok);
    // The button index for the next choice dialog; none closes it.
    void queue_choice_answer(std::optional<std::size_t> button);
    // Every exit request with whether the run-event handler prevented it.
    struct ExitRequest {
        int code = 0;
        bool prevented = false;
    };
    std::vector<ExitRequest> exit_requests() const;
    // The code of the first exit request that went through; none while the program runs.
    std::optional<int> exit_code() const;
    std::size_t restart_count() const;
    // Failures for the next create_tray / set_tray_menu / create_window / open_url / open_path
    // calls (each used once).
    void fail_next(const std::string& op, std::string error);

protected:
    void did_emit(std::string_view target, std::string_view event, std::string_view payload_json) override;

private:
    explicit FakeApp(AppConfig config);
    std::optional<std::string> take_failure(const std::string& op);

    AppConfig config_;
    std::thread::id main_thread_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeWindow>> windows_;
    RunEventHandler on_run_event_;
    std::deque<std::function<void()>> main_tasks_;
    bool main_stopped_ = false;
    std::map<std::string, TrayIconSpec, std::less<>> trays_;
    std::map<std::string, Menu, std::less<>> tray_menus_;
    std::vector<std::string> opened_urls_;
    std::vector<std::filesystem::path> opened_paths_;
    std::vector<FolderDialog> folder_dialogs_;
    std::vector<MessageDialog> message_dialogs_;
    std::deque<std::optional<std::filesystem::path>> folder_answers_;
    std::deque<bool> message_answers_;
    std::vector<ChoiceDialog> choice_dialogs_;
    std::deque<std::optional<std::size_t>> choice_answers_;
    std::vector<ExitRequest> exit_requests_;
    std::optional<int> exit_code_;
    std::size_t restarts_ = 0;
    std::map<std::string, std::string> next_failures_;
    std::vector<EmittedEvent> emitted_;
    std::function<void(const EmittedEvent&)> emit_observer_;
    std::uint64_t next_call_id_ = 1;
    std::unique_ptr<ExitSignalPipe> exit_signals_;
};

}  // namespace zephlin::app::fake
