#pragma once
// The application shell: native windows with one web view each, the page-side command bridge,
// capabilities, events, per-call channels, tray icon and menus, single-instance hand-over,
// dialogs, opening URLs with the default handler, exit and restart.
//
// This header is the whole interface the program's shell logic uses; it includes no GUI toolkit.
// Two backends implement it: `app/qt/` (the real one, Qt widgets + web engine) and `app/fake/`
// (in memory, for unit tests of the shell logic). What is common to both, the bridge's routing,
// capability checks, built-in plug-ins, listeners and managed state, lives in `App` itself, so
// both backends behave the same way on every call a page makes.
//
// Threads. Every `App` and `Window` operation may be called from any thread. Window, tray and
// dialog operations run on the main (event loop) thread: from another thread they are handed to it
// and the caller waits for the result; once the loop has ended they fail with
// `shutting_down_text` instead of waiting forever. So a caller must never hold a lock that the main
// thread may be waiting for while it calls one of them. Handlers (page load, navigation, window,
// menu, run events, single instance, the setup hook) are called on the main thread. Page calls are
// delivered on the main thread too: an invoke handler must answer at once or hand the call to a
// task, never block.
//
// Page calls. A page calls `window.__ZEPHLIN_IPC__.invoke(name, args)`. The shell stamps each call
// with the calling window's label and the calling frame's origin (see bridge.h for how the page
// cannot forge it), then, before any body runs:
// - `plugin:NAME|CMD`: the capabilities must grant one of NAME's permissions that allows CMD to
//   that window and origin (and none that denies it); otherwise the page gets `not_allowed_text`.
//   Built-in plug-ins: `event` (listen, unlisten, emit, emit_to; permissions `core:event:*`),
//   `window` (start_dragging, internal_toggle_maximize; `core:window:*`) and `opener` (open_url,
//   with the URL scope of the grant; `opener:*`). Others come from `register_plugin`.
// - any other name is a setup-window command: the `CommandGate` given with `set_invoke_handler`
//   must admit the window and origin, otherwise `not_allowed_text`. An admitted call goes to the
//   invoke handler; a name it does not handle is answered with `not_found_text` (call.h).
// Answers are JSON texts passed through to the page unchanged (the page parses them as JSON, never
// as script); a text that is not JSON reaches the page as a failed call instead.

#include "platform/app/call.h"

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace zephlin::app {

// ---- fixed names --------------------------------------------------------------------------------

// Scheme and origin of the embedded pages (the asset table, assets.h). A page of that origin is a
// "local" page for the capabilities; every other origin is "remote".
inline constexpr std::string_view embedded_scheme = "zephlin";
inline constexpr std::string_view embedded_origin = "zephlin://localhost";
// `embedded_url("index.html")` == "zephlin://localhost/index.html"; "" gives the origin and "/".
std::string embedded_url(std::string_view page_path);

// The global the shell defines in every page.
inline constexpr std::string_view page_bridge_global = "__ZEPHLIN_IPC__";

// "command CMD is not allowed for this page": a call that no capability or gate admits.
std::string not_allowed_text(std::string_view command);
// "the application is shutting down": a window operation asked after the event loop ended.
inline constexpr std::string_view shutting_down_text = "the application is shutting down";
// "the window is gone": an operation on a window handle whose window no longer exists.
inline constexpr std::string_view window_gone_text = "the window is gone";

// ---- geometry -----------------------------------------------------------------------------------

// Physical pixels are device pixels; logical pixels are physical pixels divided by the scale factor.
struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};
struct LogicalSize {
    double width = 0;
    double height = 0;
};
struct LogicalPosition {
    double x = 0;
    double y = 0;
};

struct Monitor {
    std::string name;
    double scale_factor = 1.0;
    // The whole monitor and its work area (less task bar and docked bars), physical pixels.
    PhysicalPosition position;
    PhysicalSize size;
    PhysicalPosition work_position;
    PhysicalSize work_size;
};

enum class Theme { light, dark };

// ---- windows ------------------------------------------------------------------------------------

// Settings of a window the shell creates. Defaults are the shell's window defaults.
struct WindowSettings {
    std::string label;
    // Absolute URL of the first page: `embedded_url(...)` for an embedded page, or an http(s) URL.
    std::string url;
    std::string title;
    LogicalSize size{800, 600};
    std::optional<LogicalSize> min_size;
    std::optional<LogicalSize> max_size;
    std::optional<LogicalPosition> position;  // none: the window system places it
    bool center = false;
    bool visible = true;
    bool focused = true;
    bool resizable = true;
    bool maximized = false;
    bool fullscreen = false;
    bool decorations = true;
    bool always_on_top = false;
    // false: the page keeps its timers, polling and rendering at full pace while the window is
    // hidden, minimized or covered. The Qt backend can only switch throttling off for the whole
    // process, before its first window: set it on the windows of `AppConfig`.
    bool background_throttling = true;
    std::optional<Theme> theme;  // none: the system's
};

class Window {
public:
    virtual ~Window() = default;

    // The window's label; its web view has the same label.
    virtual const std::string& label() const = 0;

    // ---- the web view ----
    virtual std::expected<void, std::string> navigate(std::string_view url) = 0;
    // The URL the web view shows now (after a redirect: the final one).
    virtual std::expected<std::string, std::string> url() = 0;
    // Runs a script in the page's own world (main frame), fire and forget: the call succeeds once
    // the script is handed to the page; what it does or throws is not reported.
    virtual std::expected<void, std::string> eval(std::string_view script) = 0;

    // ---- the native window ----
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> hide() = 0;
    virtual std::expected<void, std::string> minimize() = 0;
    virtual std::expected<void, std::string> unminimize() = 0;
    virtual std::expected<void, std::string> maximize() = 0;
    virtual std::expected<void, std::string> unmaximize() = 0;
    virtual std::expected<void, std::string> toggle_maximize() = 0;
    // Brings the window forward and gives it the keyboard focus (as far as the window system lets
    // a program do that).
    virtual std::expected<void, std::string> set_focus() = 0;
    virtual std::expected<void, std::string> set_title(std::string_view title) = 0;
    // Starts a window move driven by the pointer (a page's drag region).
    virtual std::expected<void, std::string> start_dragging() = 0;

    virtual std::expected<bool, std::string> is_visible() = 0;
    virtual std::expected<bool, std::string> is_minimized() = 0;
    virtual std::expected<bool, std::string> is_maximized() = 0;
    virtual std::expected<bool, std::string> is_fullscreen() = 0;
    virtual std::expected<bool, std::string> is_focused() = 0;

    virtual std::expected<double, std::string> scale_factor() = 0;
    // Content area and whole window (frame included), physical pixels.
    virtual std::expected<PhysicalSize, std::string> inner_size() = 0;
    virtual std::expected<PhysicalSize, std::string> outer_size() = 0;
    // Top-left corner of the whole window, physical pixels.
    virtual std::expected<PhysicalPosition, std::string> outer_position() = 0;
    virtual std::expected<void, std::string> set_inner_size(LogicalSize size) = 0;
    virtual std::expected<void, std::string> set_min_inner_size(std::optional<LogicalSize> size) = 0;
    virtual std::expected<void, std::string> set_position(LogicalPosition position) = 0;
    // The monitor the window is on; none when it is on no monitor.
    virtual std::expected<std::optional<Monitor>, std::string> current_monitor() = 0;

    // The window's theme: the explicit one when set, else the system's.
    virtual std::expected<Theme, std::string> theme() = 0;
    // none: follow the system again.
    virtual std::expected<void, std::string> set_theme(std::optional<Theme> theme) = 0;

    // The native window handle (HWND on Windows) for system calls the shell does not offer;
    // none when the window has no native handle (for example offscreen).
    virtual std::optional<std::uintptr_t> native_handle() = 0;

    // ---- bridge plumbing (used by `App` and `Channel`, not by the shell logic) ----
    // Hands one bridge message (bridge.h) to the isolated script of the page's main frame. Messages
    // for a document that is gone are dropped by the page side; none is ever run as script.
    virtual std::expected<void, std::string> post_to_page(std::string message) = 0;
};

// ---- per-call channels --------------------------------------------------------------------------

// A channel the page created with `__ZEPHLIN_IPC__.channel(onMessage)` and passed as a command
// argument. Messages go to the document that created it, to that callback, in order; once the
// page has navigated away they are dropped. Copyable; cheap.
class Channel {
public:
    Channel() = default;
    Channel(std::weak_ptr<Window> window, std::string document, std::uint64_t id);

    // Sends one JSON text (passed to the callback as the parsed value). False when the text is not
    // JSON, the channel is empty or its window is gone; true does not mean the page still exists.
    bool send(std::string_view json_text) const;

    std::uint64_t id() const { return id_; }
    const std::string& document() const { return document_; }
    bool empty() const { return document_.empty(); }

private:
    std::weak_ptr<Window> window_;
    std::string document_;
    std::uint64_t id_ = 0;
};

// Reads a channel argument: `value` is the argument as the page passed it (its JSON form is
// described in bridge.h), `window` the calling window (`Call::window`). The refusal is a reason
// text for `invalid_args_text`.
std::expected<Channel, std::string> read_channel(const nlohmann::json& value, const WindowHandle& window);

// ---- capabilities -------------------------------------------------------------------------------

// One permission of a plug-in: the commands it allows or denies. Identifiers are written without
// the plug-in's prefix here ("allow-status"); grants name them with it
// ("zephlin-desktop:allow-status").
struct Permission {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// For each command name, `allow-` and `deny-` followed by the name with "_" written "-".
std::vector<Permission> allow_deny_permissions(const std::vector<std::string>& commands);

// URL patterns a scoped command's URL must match (one of `allow`, none of `deny`). A pattern is a
// glob over the normalized URL text: `*` matches any run of characters ("https://*").
struct UrlScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PermissionGrant {
    PermissionGrant() = default;
    PermissionGrant(std::string permission_) : permission(std::move(permission_)) {}  // NOLINT: implicit on purpose
    PermissionGrant(const char* permission_) : permission(permission_) {}              // NOLINT
    PermissionGrant(std::string permission_, UrlScope scope_)
        : permission(std::move(permission_)), scope(std::move(scope_)) {}

    std::string permission;  // "PLUGIN:IDENTIFIER", e.g. "core:event:allow-listen"
    std::optional<UrlScope> scope;
};

// Grants permissions to pages of matching windows and origins.
struct Capability {
    std::string identifier;
    // Window label patterns ("main", "status", "*"); a glob like the URL patterns.
    std::vector<std::string> windows;
    // Embedded pages (origin `embedded_origin`).
    bool local = true;
    // Remote page URL patterns, matched against the calling page's whole URL
    // ("http://127.0.0.1:3000/*").
    std::vector<std::string> remote_urls;
    std::vector<PermissionGrant> permissions;
};

// Which pages may call the setup-window commands (names without "plugin:"): a page of a listed
// window (patterns as above) that is local when `local` is set, or whose URL matches
// `remote_urls`. The default admits nobody.
struct CommandGate {
    std::vector<std::string> windows;
    bool local = false;
    std::vector<std::string> remote_urls;
};

// ---- plug-ins, hooks and events -----------------------------------------------------------------

// Takes one call (its `name` is the command without "plugin:NAME|" for a plug-in) and tells
// whether it handled it. Handled: the handler took the call (moved it out) and answers it now or
// later, exactly once. Not handled: the call is left as it was and the shell answers
// `not_found_text` with the full name. Same shape as `commands::invoke_handler`.
using CommandHandler = std::function<bool(Call& call)>;

// Decides a navigation of a window's main frame: true lets it happen.
using NavigationGuard = std::function<bool(App& app, Window& window, std::string_view url)>;

struct Plugin {
    // Addressed by pages as "plugin:NAME|COMMAND"; grants name its permissions "NAME:IDENTIFIER".
    std::string name;
    std::vector<Permission> permissions;
    CommandHandler invoke;           // may be empty: the plug-in has no commands
    NavigationGuard on_navigation;   // may be empty
};

enum class PageLoadEvent { started, finished };

struct PageLoad {
    WindowHandle window;
    std::string url;
    PageLoadEvent event = PageLoadEvent::started;
    // For `finished`: false when the load failed or the navigation was refused (by a guard or by
    // the engine), so a refused navigation is not taken for a page that loaded.
    bool ok = true;
};
using PageLoadHandler = std::function<void(App& app, const PageLoad& load)>;

enum class WindowEventKind { close_requested, theme_changed, focused, unfocused, resized, moved };

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::close_requested;
    WindowHandle window;
    std::optional<Theme> theme;  // for theme_changed: the new theme
    // For close_requested: a handler sets it to keep the window open.
    bool prevent_close = false;
};
using WindowEventHandler = std::function<void(App& app, WindowEvent& event)>;

enum class RunEventKind {
    // The event loop runs; the configured windows exist and the setup hook has run.
    ready,
    // Someone asked the program to end (`request_exit`, the window system). A handler may keep it
    // running by setting `prevent_exit`.
    exit_requested,
    // The loop is ending now; nothing can be prevented any more.
    exit,
};

struct RunEvent {
    RunEventKind kind = RunEventKind::ready;
    std::optional<int> exit_code;  // exit_requested: the code asked for, if any
    bool prevent_exit = false;
};
using RunEventHandler = std::function<void(App& app, RunEvent& event)>;

// Runs once on the main thread when the loop starts, right after the configured windows were
// created. A failure stops the program: the backend writes "Failed to setup app: " and the text.
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;

using MenuEventHandler = std::function<void(App& app, std::string_view item_id)>;

// A termination signal reached the process (SIGTERM, SIGINT or SIGHUP on Linux and macOS; the
// number is the signal's). Called on the main thread, once per signal, never inside the signal
// handler itself (exit_signals.h), so it may do what any handler does.
using ExitSignalHandler = std::function<void(App& app, int signal)>;

// A second copy of the program was started and handed its start over: its arguments (program
// name first) and working folder.
using SingleInstanceHandler =
    std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

// ---- tray and menus -----------------------------------------------------------------------------

struct TrayIconSpec {
    std::string id;
    // Raw RGBA pixels, width * height * 4 bytes.
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string tooltip;
    bool icon_as_template = false;  // macOS only
};

struct AboutMetadata {
    std::string name;
    std::string version;
    std::string short_version;
    std::string comments;
    std::string credits;
    std::string copyright;
    std::string website;
};

enum class MenuItemKind { item, separator, about };

struct MenuItem {
    MenuItemKind kind = MenuItemKind::item;
    std::string id;  // reported to the menu-event handler when chosen
    std::string text;
    bool enabled = true;
    // PNG image; one that does not decode leaves the item without an icon.
    std::vector<std::uint8_t> icon_png;
    // "CmdOrCtrl+KeyQ" style: modifiers (CmdOrCtrl, Ctrl, Alt, Shift, Super) and a key
    // (KeyA..KeyZ, Digit0..Digit9, F1..F24, or a single character), joined by "+".
    std::optional<std::string> accelerator;
    AboutMetadata about;  // for `about`

    static MenuItem entry(std::string id, std::string text, bool enabled = true);
    static MenuItem separator();
    static MenuItem about_item(std::string text, AboutMetadata metadata);
};

struct Menu {
    std::vector<MenuItem> items;
};

// Checks an accelerator text; the refusal names what is wrong.
std::expected<void, std::string> check_accelerator(std::string_view accelerator);

// ---- dialogs ------------------------------------------------------------------------------------

struct FolderDialog {
    std::string title;
    std::optional<std::filesystem::path> start_folder;
    std::string parent_window;  // label; empty: no parent
};

enum class MessageLevel { info, warning, error };

struct MessageDialog {
    std::string title;
    std::string text;
    MessageLevel level = MessageLevel::info;
    std::string ok_label = "OK";
    // Empty: a single button.
    std::string cancel_label;
    std::string parent_window;
};

// A message box with its own buttons, in the order given (the first is the default one).
struct ChoiceDialog {
    std::string title;
    std::string text;
    MessageLevel level = MessageLevel::warning;
    std::vector<std::string> buttons;
    std::string parent_window;
};

// ---- the application ----------------------------------------------------------------------------

struct AppInfo {
    std::string identifier;  // reverse-domain; names the per-user data folders
    std::string product_name;
    std::string version;
};

// What the backend needs before it starts: identity, the windows it creates when the loop starts
// (before the setup hook), the built-in capabilities.
struct AppConfig {
    AppInfo info;
    std::vector<WindowSettings> windows;
    std::vector<Capability> capabilities;
};

class App : public std::enable_shared_from_this<App> {
public:
    virtual ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    AppHandle handle() { return shared_from_this(); }
    const AppInfo& info() const { return info_; }

    // ---- configuration: before `run` ----
    // Fails for an empty or duplicate name, or a built-in one (event, window, opener).
    std::expected<void, std::string> register_plugin(Plugin plugin);
    // The setup-window command dispatcher and the pages it admits.
    void set_invoke_handler(CommandHandler handler, CommandGate gate);
    void set_page_load_handler(PageLoadHandler handler);
    void set_window_event_handler(WindowEventHandler handler);
    void set_menu_event_handler(MenuEventHandler handler);
    // Turns single-instance on: a second copy started while this one runs hands its start over to
    // this handler and exits 0 (Qt backend: before it creates any window).
    void set_single_instance_handler(SingleInstanceHandler handler);
    // Catches the termination signals for the rest of the run and hands each to `handler` on the
    // main thread (Qt backend: from `run` on, through the self-pipe of exit_signals.h and the
    // loop's socket notifier). Without a handler they keep their default action: the process ends
    // at once. Nothing on Windows.
    void set_exit_signal_handler(ExitSignalHandler handler);

    // Managed state: one value per type, registered once, reachable from every handler.
    template <class T>
    bool manage(std::shared_ptr<T> value);
    template <class T>
    std::shared_ptr<T> state() const;

    // Runs the program: creates the configured windows, runs `setup`, then the event loop until an
    // exit request goes through; returns the exit code. A second copy (single instance on) hands
    // over and returns 0 without creating anything. Call once, on the thread that created the app.
    virtual int run(SetupHook setup, RunEventHandler on_run_event) = 0;

    // ---- capabilities ----
    // Adds a capability for the rest of the run. Fails, adding nothing, when a grant names a
    // plug-in or permission that does not exist.
    std::expected<void, std::string> add_capability(Capability capability);

    // ---- windows ----
    virtual WindowHandle get_window(std::string_view label) = 0;
    virtual std::vector<WindowHandle> windows() = 0;
    // Fails when the label is taken or the settings are unusable.
    virtual std::expected<WindowHandle, std::string> create_window(const WindowSettings& settings) = 0;

    // ---- events to pages ----
    // `payload_json` must be JSON text; listeners get {"event","id","payload"} with it unchanged.
    // `emit` reaches every window (`emit_to` with "*"). Failed deliveries to single windows are
    // skipped; fails only for a bad name or payload.
    std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json);
    std::expected<void, std::string> emit_to(std::string_view window_label, std::string_view event,
                                             std::string_view payload_json);

    // ---- tray ----
    virtual std::expected<void, std::string> create_tray(const TrayIconSpec& spec) = 0;
    virtual bool has_tray(std::string_view id) = 0;
    // Replaces the tray's whole menu. Fails for a missing tray or an item it cannot build
    // (a bad accelerator).
    virtual std::expected<void, std::string> set_tray_menu(std::string_view id, const Menu& menu) = 0;

    // ---- the loop ----
    // Queues `task` on the main thread and returns at once; false when the loop takes no more work.
    virtual bool run_on_main_thread(std::function<void()> task) = 0;
    virtual bool is_main_thread() const = 0;
    // Asks the program to end with `code`: the run-event handler sees `exit_requested` and may
    // prevent it; otherwise the loop ends and `run` returns `code`.
    virtual void request_exit(int code) = 0;
    // Starts a new copy of the program with the same arguments and ends this one at once, without
    // an exit request (callers do their clean-up first). Single instance is released before the
    // new copy starts.
    virtual void restart() = 0;

    // ---- dialogs (block the caller until the user answers) ----
    virtual std::optional<std::filesystem::path> pick_folder(const FolderDialog& dialog) = 0;
    // True for OK, false for cancel or a closed dialog.
    virtual bool show_message(const MessageDialog& dialog) = 0;
    // The index of the button pressed; none for a closed dialog.
    virtual std::optional<std::size_t> show_choice(const ChoiceDialog& dialog) = 0;

    // ---- opening things with the system's default handler ----
    virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
    virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;

    // ---- per-user folders named after the identifier ----
    // Roaming application data: Windows %APPDATA%, macOS ~/Library/Application Support, Linux
    // $XDG_CONFIG_HOME (absolute) or ~/.config. Local application data: Windows %LOCALAPPDATA%,
    // macOS as roaming, Linux $XDG_DATA_HOME (absolute) or ~/.local/share. Fails without a home.
    std::expected<std::filesystem::path, std::string> app_data_dir() const;
    std::expected<std::filesystem::path, std::string> app_local_data_dir() const;

    // ---- for backends ----
    // Routes one message from a page's isolated script (bridge.h) of `window`; every failure ends
    // as an answer to the page or, when the message names no call, is dropped. `page_origin` is the
    // origin of the address the web view shows, when the backend knows it: a call whose envelope
    // names another origin is refused as not allowed.
    void handle_page_message(const WindowHandle& window, std::string_view message,
                             std::optional<std::string_view> page_origin = std::nullopt);
    // Drops a window's event listeners (a window that is gone). A new document's first call drops
    // those of the document before it by itself.
    void forget_page_listeners(std::string_view window_label);
    // Asks the plug-ins' navigation guards; true when all allow.
    bool allow_navigation(Window& window, std::string_view url);

    // Test hooks: the setup-window names ending in "_for_testing" answered by the shell itself
    // (echo_for_testing, emit_for_testing, window_for_testing) after the gate admitted them.
    // Off unless a backend turns them on (the Qt backend: ZEPHLIN_COMMANDS_FOR_TESTING=1).
    void enable_commands_for_testing(bool on) { commands_for_testing_ = on; }
    // The program's own "_for_testing" names, asked after the shell's; not handled: not found.
    void set_testing_handler(CommandHandler handler);

protected:
    explicit App(AppInfo info);

    void apply_config_capabilities(const std::vector<Capability>& capabilities);

    // Handlers, for the backends to call on the main thread.
    void notify_page_load(const PageLoad& load);
    void notify_window_event(WindowEvent& event);
    void notify_menu_event(std::string_view item_id);
    void notify_second_instance(std::vector<std::string> args, std::string cwd);
    bool has_single_instance_handler() const;
    void notify_exit_signal(int signal);
    bool has_exit_signal_handler() const;
    // Told of every event emitted (target: a window label, or "*" for every window).
    virtual void did_emit(std::string_view /*target*/, std::string_view /*event*/,
                          std::string_view /*payload_json*/) {}

private:
    struct Router;
    friend struct Router;

    AppInfo info_;
    std::unique_ptr<Router> router_;
    std::atomic<bool> commands_for_testing_{false};

    mutable std::mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

template <class T>
bool App::manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
}

template <class T>
std::shared_ptr<T> App::state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
}

}  // namespace zephlin::app
