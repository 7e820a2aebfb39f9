/*
 * Runs the program on Qt: one QApplication, its web views, tray icons, dialogs and the
 * single-instance socket. create_app sets process-wide switches and builds a QtApp; run() then
 * checks for a running copy, starts the web engine, opens the configured windows, calls setup and
 * enters the event loop. Qt objects belong to the main thread, so QtWindow methods go through
 * with_view and on_main, which run a function there and wait, while post_to_page only queues. Page
 * messages, load events and window events travel back through hooks that look the window up by
 * label. teardown() sets the stop flag first, then deletes views, trays and the shared context in
 * that order.
 */
#include "platform/app/qt/qt_app.h"

#include "platform/app/assets.h"
#include "platform/app/bridge.h"
#include "platform/app/exit_signals.h"
#include "platform/app/qt/qt_message_box.h"
#include "platform/app/qt/qt_objects.h"
#include "platform/app/url.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QImage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWindow>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <unistd.h>

namespace zephlin::app::qt {

// ---- the embedded pages' scheme -----------------------------------------------------------------

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    // Embedded assets can only be read, so a request with another method is denied before the URL
    // is looked at.
    if (job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    if (url.host() != QStringLiteral("localhost")) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The path is passed on with its percent escapes intact, so a%20b reaches serve() as a%20b and
    // not with a space.
    auto served = assets_.serve(url.path(QUrl::FullyEncoded).toStdString());
    if (!served) {
        // A missing asset and one that failed for another reason give the page different errors,
        // so the distinction survives into its load result.
        job->fail(served.error() == AssetError::not_found ? QWebEngineUrlRequestJob::UrlNotFound
                                                          : QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    // The engine wants the bare MIME type; pages declare their own charset.
    std::string_view type = served->content_type;
    // "text/html; charset=utf-8" becomes "text/html". Without a semicolon find() gives npos and
    // substr keeps the whole type.
    type = type.substr(0, type.find(';'));
    // The reply is read after this function has returned, so the buffer must outlive it. With the
    // job as parent it is freed together with the job.
    auto* buffer = new QBuffer(job);
    // This QByteArray constructor copies the bytes, which matters because `served` dies at the end
    // of the function while the engine is still reading.
    buffer->setData(QByteArray(served->bytes.data(), static_cast<qsizetype>(served->bytes.size())));
    job->reply(QByteArray(type.data(), static_cast<qsizetype>(type.size())), buffer);
}

namespace {

using std::chrono_literals::operator""ms;

// A string_view need not end in a zero byte, so the length is passed explicitly. The input is
// taken as UTF-8.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string ss(const QString& text) { return text.toStdString(); }

// std::unexpected<std::string> converts to an expected with whatever value type the caller
// returns, so one helper serves functions returning void, bool or a window.
std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

Theme theme_of_palette(const QPalette& palette) {
    // Lightness runs from 0 to 255 and 128 splits it: a window background of 30 reads as dark, one
    // of 240 as light.
    return palette.color(QPalette::Window).lightness() < 128 ? Theme::dark : Theme::light;
}

// "CmdOrCtrl+KeyQ" -> "Ctrl+Q".
QKeySequence key_sequence(std::string_view accelerator) {
    // Everything before the last '+' is a modifier, and the rest is the key.
    // "CmdOrCtrl+Shift+Digit1" gives the parts Ctrl, Shift and 1, joined as "Ctrl+Shift+1". A
    // modifier not in the list is dropped silently, which is why set_tray_menu checks accelerators
    // before they get here.
    QStringList parts;
    std::size_t start = 0;
    while (true) {
        auto plus = accelerator.find('+', start);
        // With no further '+', the length is npos and the part reaches to the end of the text.
        // Subtracting start from npos is avoided by the explicit case.
        std::string_view part = accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        const bool last = plus == std::string_view::npos;
        if (!last) {
            if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control" ||
                part == "Cmd" || part == "Command")
                parts << "Ctrl";
            else if (part == "Alt" || part == "Option") parts << "Alt";
            else if (part == "Shift") parts << "Shift";
            else if (part == "Super") parts << "Meta";
        } else {
            // The exact lengths limit the stripping to one letter or digit: "KeyQ" becomes "Q" and
            // "Digit1" becomes "1", while names such as "F5" or "Enter" pass through unchanged.
            if (part.size() == 4 && part.substr(0, 3) == "Key") part.remove_prefix(3);
            else if (part.size() == 6 && part.substr(0, 5) == "Digit") part.remove_prefix(5);
            parts << qs(part);
            break;
        }
        start = plus + 1;
    }
    return QKeySequence(parts.join('+'));
}

// Where the single-instance socket lives: the private runtime folder when there is one, so each
// session (and each test) has its own.
QString instance_server_name(const std::string& identifier) {
#ifndef _WIN32
    // A relative value is ignored, because the socket path would then depend on the folder the
    // program was started from and two copies could miss each other.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        return QDir(QString::fromLocal8Bit(runtime)).filePath(qs(identifier) + ".instance");
    // A name without a slash is placed by Qt in the shared temporary folder, so the user id keeps
    // two users' copies from meeting on one socket.
    return qs(fmt::format("{}-{}.instance", identifier, static_cast<unsigned long>(getuid())));
#else
    return qs(identifier) + "-" + qEnvironmentVariable("USERNAME") + ".instance";
#endif
}

// QtWindow keeps a reference to the application before that class is defined. with_view is
// therefore defined further down, after QtApp, since its body calls on_main.
class QtApp;

// ---- windows ------------------------------------------------------------------------------------

class QtWindow : public Window, public std::enable_shared_from_this<QtWindow> {
public:
    // A new window has no view until attach() is called, and its methods fail until then. It must
    // be owned by a shared_ptr, because the methods call shared_from_this().
    QtWindow(QtApp& app, std::string label) : app_(app), label_(std::move(label)) {}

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

    // Main thread only.
    void attach(View* view, Page* page, BridgeObject* bridge) {
        view_ = view;
        page_ = page;
        bridge_ = bridge;
    }
    // The QPointer behind this turns null once the view is destroyed, so callers test the result.
    // Both the test and the use belong on the main thread.
    View* view() const { return view_; }
    std::optional<Theme> explicit_theme() const { return explicit_theme_; }
    // Main thread only. The origin of the address the view shows; "null" when it has none.
    std::string shown_origin() const {
        if (!page_) return "null";
        auto url = Url::parse(ss(page_->url().toString(QUrl::FullyEncoded)));
        return url ? url->origin() : "null";
    }

private:
    // Runs `fn(view)` on the main thread and gives its result; fails when the window or loop is gone.
    template <class R, class F>
    std::expected<R, std::string> with_view(F fn);

    // A plain reference: handles to a window do not keep the application alive.
    QtApp& app_;
    const std::string label_;
    // The view owns the page and the page owns the bridge through Qt parents. These pointers own
    // nothing and become null when their object is destroyed, which is how with_view notices a
    // window that has gone.
    QPointer<View> view_;
    QPointer<Page> page_;
    QPointer<BridgeObject> bridge_;
    std::optional<Theme> explicit_theme_;  // main thread only
};

// ---- the application ----------------------------------------------------------------------------

class QtApp : public App {
public:
    // QApplication keeps the reference to argc and the argv pointer for its whole life, so both
    // must outlive this object. The constructing thread becomes the main thread.
    QtApp(int& argc, char** argv, AppConfig config);
    ~QtApp() override;

    int run(SetupHook setup, RunEventHandler on_run_event) override;

    WindowHandle get_window(std::string_view label) override;
    std::vector<WindowHandle> windows() override;
    std::expected<WindowHandle, std::string> create_window(const WindowSettings& settings) override;

    std::expected<void, std::string> create_tray(const TrayIconSpec& spec) override;
    bool has_tray(std::string_view id) override;
    std::expected<void, std::string> set_tray_menu(std::string_view id, const Menu& menu) override;

    bool run_on_main_thread(std::function<void()> task) override;
    bool is_main_thread() const override { return QThread::currentThread() == main_thread_; }
    void request_exit(int code) override;
    void restart() override;

    std::optional<std::filesystem::path> pick_folder(const FolderDialog& dialog) override;
    bool show_message(const MessageDialog& dialog) override;
    std::optional<std::size_t> show_choice(const ChoiceDialog& dialog) override;
    std::expected<void, std::string> open_url(std::string_view url) override;
    std::expected<void, std::string> open_path(const std::filesystem::path& path) override;

    // Runs `fn` on the main thread and waits for its result; none once the loop is gone.
    template <class F>
    auto on_main(F fn) -> std::optional<decltype(fn())> {
        using R = decltype(fn());
        // On the main thread the function runs in place. Queueing it and then waiting would block
        // the very loop that has to run it.
        if (is_main_thread()) {
            if (stopped_) return std::nullopt;
            return fn();
        }
        // The promise is shared between the waiting caller and the queued task, so either may
        // finish first. A caller that gives up leaves a task that can still store its result
        // without touching freed memory. `fn` must return a value, as there is no optional of
        // void.
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        // The task is queued but runs only once the event loop does. A thread that calls in before
        // run() reaches exec() therefore waits here until then.
        if (!run_on_main_thread([promise, fn]() mutable { promise->set_value(fn()); })) return std::nullopt;
        // teardown() discards queued tasks, and a discarded one never makes the future ready.
        // Waking every 50 ms to look at the flag lets the caller leave soon after the stop instead
        // of waiting for ever.
        while (future.wait_for(50ms) != std::future_status::ready) {
            if (stopped_) return std::nullopt;
        }
        return future.get();
    }

    // Handlers' entries, on the main thread.
    void page_message(const std::string& label, const QString& message);
    void page_loading(const std::string& label, const QWebEngineLoadingInfo& info);
    bool navigation(const std::string& label, const QUrl& url);
    bool close_requested(const std::string& label);
    void window_changed(const std::string& label, QEvent::Type type);

private:
    std::shared_ptr<QtWindow> find(std::string_view label);
    std::expected<WindowHandle, std::string> create_window_now(const WindowSettings& settings);
    bool hand_over_to_running_copy();
    void listen_for_second_copies();
    void exit_requested(int code);
    void catch_exit_signals();
    void teardown();
    void init_web_engine();

    AppConfig config_;
    std::unique_ptr<QApplication> qapp_;
    QThread* main_thread_ = nullptr;
    QObject* context_ = nullptr;  // owner of queued work on the main thread
    // Null until init_web_engine() has run; create_window_now tests it to refuse windows requested
    // before then.
    QWebEngineProfile* profile_ = nullptr;
    SchemeHandler* scheme_ = nullptr;
    RunEventHandler on_run_event_;
    bool leaving_ = false;  // main thread: the next loop exit is ours (restart)

    std::mutex post_mutex_;  // guards posting against teardown
    // Set under post_mutex_, yet on_main also polls it without the lock, hence the atomic. Once
    // true it never goes back.
    std::atomic<bool> stopped_{false};

    // Guards the vector, not the views inside the windows. It is not recursive, so code holding it
    // must not call find() or windows().
    std::mutex windows_mutex_;
    // Entries are added by create_window_now and stay until the application object goes, even when
    // a view has been destroyed. A label therefore stays taken once used.
    std::vector<std::shared_ptr<QtWindow>> windows_;

    std::map<std::string, QSystemTrayIcon*, std::less<>> trays_;  // main thread only
    // The tray menu owns these actions; the QPointers turn null if the menu is deleted before the
    // list is cleared.
    std::vector<QPointer<QAction>> shortcut_actions_;               // main thread only
    QLocalServer* instance_server_ = nullptr;
    // Open from `run` to the end of the object, so a signal during the tear-down is still only a
    // byte; the notifier belongs to `context_`.
    std::unique_ptr<ExitSignalPipe> exit_signals_;
};

// ---- QtWindow -------------------------------------------------------------------------------------

template <class R, class F>
std::expected<R, std::string> QtWindow::with_view(F fn) {
    // The task may outlive the caller's interest in it, since on_main can give up waiting, so it
    // holds its own reference to the window. `fn` is copied along for the same reason: callers
    // must capture by value and turn string_view arguments into QString first.
    auto self = shared_from_this();
    auto result = app_.on_main([self, fn]() mutable -> std::expected<R, std::string> {
        // Checked on the main thread just before use, where no other code can destroy the view
        // between the test and the call.
        if (!self->view_ || !self->page_) return failure(window_gone_text);
        return fn(*self->view_, *self->page_);
    });
    // An empty optional means the loop has stopped, whereas an error inside it came from the
    // window or from `fn`. Callers thus get different texts for a closed window and a program that
    // is ending.
    if (!result) return failure(shutting_down_text);
    return *result;
}

std::expected<void, std::string> QtWindow::navigate(std::string_view url) {
    const QUrl target(qs(url), QUrl::StrictMode);
    // Strict parsing rejects malformed text, and an address without a scheme, such as "docs/page",
    // is refused as relative. Both checks run on the calling thread, before anything is queued.
    if (!target.isValid() || target.isRelative()) return failure(fmt::format("invalid URL `{}`", url));
    return with_view<void>([target](View&, Page& page) -> std::expected<void, std::string> {
        // Success here means only that loading was started. How it went is reported later through
        // page_loading.
        page.load(target);
        return {};
    });
}

std::expected<std::string, std::string> QtWindow::url() {
    return with_view<std::string>([](View&, Page& page) -> std::expected<std::string, std::string> {
        return ss(page.url().toString(QUrl::FullyEncoded));
    });
}

std::expected<void, std::string> QtWindow::eval(std::string_view script) {
    QString text = qs(script);
    return with_view<void>([text](View&, Page& page) -> std::expected<void, std::string> {
        // The script runs in the page's own world and sees its globals. It runs asynchronously and
        // its result or exception is not reported to the caller.
        page.runJavaScript(text, QWebEngineScript::MainWorld);
        return {};
    });
}

std::expected<void, std::string> QtWindow::show() {
    return with_view<void>([](View& view, Page&) -> std::expected<void, std::string> {
        view.show();
        return {};
    });
}

std::expected<void, std::string> QtWindow::hide() {
    return with_view<void>([](View& view, Page&) -> std::expected<void, std::string> {
        view.hide();
        return {};
    });
}

std::expected<void, std::string> QtWindow::minimize() {
    return with_view<void>([](View& view, Page&) -> std::expected<void, std::string> {
        // Only the minimized bit is added. A maximized window keeps its maximized bit too, so
        // unminimize() brings it back maximized rather than at its normal size.
        view.setWindowState(view.windowState() | Qt::WindowMinimized);
        return {};
    });
}

std::expected<void, std::string> QtWindow::unminimize() {
    return with_view<void>([](View& view, Page&) -> std::expected<void, std::string> {
        view.setWindowState(view.windowState() & ~Qt::WindowMinimized);
        return {};
    });
}

std::expected<void, std::string> QtWindow::maximize() {
    return with_view<void>([](View& view, Page&) -> std::expected<void, std::string> {
        view.setWindowState(view.windowState() | Qt::WindowMaximized);
        return {};
    });
}

std::expected<void, std::string> QtWindow::unmaximize() {
    return with_view<void>([](View& view, Page&) -> std::expected<void, std::string> {
        view.setWindowState(view.windowState() & ~Qt::WindowMaximized);
        return {};
    });
}

std::expected<void, std::string> QtWindow::toggle_maximize() {
    return with_view<void>([](View& view, Page&) -> std::expected<void, std::string> {
        // XOR flips just this bit, and the read and the write happen in one task on the main
        // thread, so two callers toggling at once cannot both act on the same old state.
        view.setWindowState(view.windowState() ^ Qt::WindowMaximized);
        return {};
    });
}

std::expected<void, std::string> QtWindow::set_focus() {
    return with_view<void>([](View& view, Page&) -> std::expected<void, std::string> {
        // Three separate things are needed: stacking the window on top, asking the window system
        // to make it active, and giving the view the keyboard focus inside it.
        view.raise();
        view.activateWindow();
        view.setFocus(Qt::OtherFocusReason);
        return {};
    });
}

std::expected<void, std::string> QtWindow::set_title(std::string_view title) {
    QString text = qs(title);
    return with_view<void>([text](View& view, Page&) -> std::expected<void, std::string> {
        view.setWindowTitle(text);
        return {};
    });
}

std::expected<void, std::string> QtWindow::start_dragging() {
    return with_view<void>([](View& view, Page&) -> std::expected<void, std::string> {
        QWindow* handle = view.windowHandle();
        // The native handle is null until the window has been created in the window system, and
        // some platforms refuse a move, so both cases end in an error the caller can show.
        if (!handle || !handle->startSystemMove()) return failure("the window system does not move this window");
        return {};
    });
}

std::expected<bool, std::string> QtWindow::is_visible() {
    return with_view<bool>([](View& view, Page&) -> std::expected<bool, std::string> { return view.isVisible(); });
}

std::expected<bool, std::string> QtWindow::is_minimized() {
    return with_view<bool>([](View& view, Page&) -> std::expected<bool, std::string> { return view.isMinimized(); });
}

std::expected<bool, std::string> QtWindow::is_maximized() {
    return with_view<bool>([](View& view, Page&) -> std::expected<bool, std::string> { return view.isMaximized(); });
}

std::expected<bool, std::string> QtWindow::is_fullscreen() {
    return with_view<bool>([](View& view, Page&) -> std::expected<bool, std::string> { return view.isFullScreen(); });
}

std::expected<bool, std::string> QtWindow::is_focused() {
    return with_view<bool>([](View& view, Page&) -> std::expected<bool, std::string> { return view.isActiveWindow(); });
}

std::expected<double, std::string> QtWindow::scale_factor() {
    return with_view<double>([](View& view, Page&) -> std::expected<double, std::string> { return view.devicePixelRatioF(); });
}

namespace {
PhysicalSize physical(const QSize& size, double scale) {
    // Qt works in logical units, so they are scaled and rounded to the nearest pixel: 101 at scale
    // 1.5 is 151.5 and becomes 152. Negative sizes are clamped to 0 first, because converting them
    // to an unsigned type would give a huge number.
    return PhysicalSize{static_cast<std::uint32_t>(std::lround(std::max(0, size.width()) * scale)),
                        static_cast<std::uint32_t>(std::lround(std::max(0, size.height()) * scale))};
}
PhysicalPosition physical(const QPoint& point, double scale) {
    // Coordinates are not clamped: a window on a screen to the left of the primary one has a
    // negative x, for example -800 at scale 1.25 becoming -1000.
    return PhysicalPosition{static_cast<std::int32_t>(std::lround(point.x() * scale)),
                            static_cast<std::int32_t>(std::lround(point.y() * scale))};
}
}  // namespace

std::expected<PhysicalSize, std::string> QtWindow::inner_size() {
    return with_view<PhysicalSize>([](View& view, Page&) -> std::expected<PhysicalSize, std::string> {
        // view.size() leaves out the title bar and borders, while outer_size() and
        // outer_position() use the frame geometry, which includes them.
        return physical(view.size(), view.devicePixelRatioF());
    });
}

std::expected<PhysicalSize, std::string> QtWindow::outer_size() {
    return with_view<PhysicalSize>([](View& view, Page&) -> std::expected<PhysicalSize, std::string> {
        return physical(view.frameGeometry().size(), view.devicePixelRatioF());
    });
}

std::expected<PhysicalPosition, std::string> QtWindow::outer_position() {
    return with_view<PhysicalPosition>([](View& view, Page&) -> std::expected<PhysicalPosition, std::string> {
        return physical(view.frameGeometry().topLeft(), view.devicePixelRatioF());
    });
}

std::expected<void, std::string> QtWindow::set_inner_size(LogicalSize size) {
    return with_view<void>([size](View& view, Page&) -> std::expected<void, std::string> {
        // The size is already logical, which is what Qt expects, so it is rounded but not scaled.
        // Passing the physical result of inner_size() back in would enlarge the window on a scaled
        // screen.
        view.resize(static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height)));
        return {};
    });
}

std::expected<void, std::string> QtWindow::set_min_inner_size(std::optional<LogicalSize> size) {
    return with_view<void>([size](View& view, Page&) -> std::expected<void, std::string> {
        // An absent size lifts the limit, which Qt expresses as a minimum of 0 by 0.
        if (size) view.setMinimumSize(static_cast<int>(std::lround(size->width)), static_cast<int>(std::lround(size->height)));
        else view.setMinimumSize(0, 0);
        return {};
    });
}

std::expected<void, std::string> QtWindow::set_position(LogicalPosition position) {
    return with_view<void>([position](View& view, Page&) -> std::expected<void, std::string> {
        view.move(static_cast<int>(std::lround(position.x)), static_cast<int>(std::lround(position.y)));
        return {};
    });
}

std::expected<std::optional<Monitor>, std::string> QtWindow::current_monitor() {
    return with_view<std::optional<Monitor>>([](View& view, Page&) -> std::expected<std::optional<Monitor>, std::string> {
        QScreen* screen = view.screen();
        // Being on no screen is a successful answer with an empty value, distinct from the errors
        // for a closed window or a stopped loop.
        if (!screen) return std::optional<Monitor>{};
        // The screen's own scale is used for all four values. At 1.5 a screen of 1920 by 1080
        // logical units is reported as 2880 by 1620; with a 40 unit panel its work area is 2880 by
        // 1560.
        const double scale = screen->devicePixelRatio();
        Monitor monitor;
        monitor.name = ss(screen->name());
        monitor.scale_factor = scale;
        monitor.position = physical(screen->geometry().topLeft(), scale);
        monitor.size = physical(screen->geometry().size(), scale);
        monitor.work_position = physical(screen->availableGeometry().topLeft(), scale);
        monitor.work_size = physical(screen->availableGeometry().size(), scale);
        return std::optional<Monitor>(monitor);
    });
}

std::expected<Theme, std::string> QtWindow::theme() {
    auto self = shared_from_this();
    return with_view<Theme>([self](View& view, Page&) -> std::expected<Theme, std::string> {
        // A theme chosen with set_theme wins over the palette. It is read inside the task because
        // explicit_theme_ has no lock and belongs to the main thread.
        return self->explicit_theme_.value_or(theme_of_palette(view.palette()));
    });
}

std::expected<void, std::string> QtWindow::set_theme(std::optional<Theme> theme) {
    // Qt 6.4 has no per-window theme; the choice is kept for `theme()` and the page shows its own.
    auto self = shared_from_this();
    return with_view<void>([self, theme](View&, Page&) -> std::expected<void, std::string> {
        self->explicit_theme_ = theme;
        return {};
    });
}

std::optional<std::uintptr_t> QtWindow::native_handle() {
#ifdef _WIN32
    auto handle = with_view<std::uintptr_t>([](View& view, Page&) -> std::expected<std::uintptr_t, std::string> {
        return static_cast<std::uintptr_t>(view.winId());
    });
    // A failure to get the handle is folded into the same empty answer that platforms other than
    // Windows give.
    if (handle) return *handle;
#endif
    return std::nullopt;
}

std::expected<void, std::string> QtWindow::post_to_page(std::string message) {
    // Never waits: answers come from task threads that must not stall on the loop. Queued on the
    // main thread too: sent there at once, a message would overtake one a task thread queued a
    // moment before (an opening's outcome arriving after the next opening's start).
    auto self = shared_from_this();
    QString text = qs(message);
    auto deliver = [self, text] {
        // The bridge can vanish between queueing and delivery, in which case the message is
        // dropped. Success from this method therefore means queued, not received by the page.
        if (self->bridge_) self->bridge_->send(text);
    };
    if (!app_.run_on_main_thread(deliver)) return failure(shutting_down_text);
    return {};
}

// ---- QtApp ----------------------------------------------------------------------------------------

QtApp::QtApp(int& argc, char** argv, AppConfig config) : App(config.info), config_(std::move(config)) {
    // Qt reads this attribute when the application object is created, so setting it after the next
    // line would have no effect.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qapp_ = std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationName(qs(config_.info.product_name));
    QApplication::setApplicationVersion(qs(config_.info.version));
    // The program must outlive its last window, for instance while it sits in the tray. It ends
    // through request_exit() or restart().
    QApplication::setQuitOnLastWindowClosed(false);
    main_thread_ = QThread::currentThread();
    // Parent and target for main-thread work: deleting it removes the profile, the scheme handler
    // and tasks still queued for it in one step. It is created here so that other threads can
    // queue work before run().
    context_ = new QObject();
    apply_config_capabilities(config_.capabilities);
    if (qEnvironmentVariable("ZEPHLIN_COMMANDS_FOR_TESTING") == QStringLiteral("1")) enable_commands_for_testing(true);

}

// The web engine starts here, after the single-instance check, so a second copy hands over
// without starting an engine (or taking the DevTools port) of its own.
void QtApp::init_web_engine() {
    // One profile for every window, with its storage in the program's own local data folder.
    profile_ = new QWebEngineProfile(QStringLiteral("zephlin"), context_);
    // Without a local data folder the profile keeps the storage locations Qt chooses by default.
    if (auto local = app_local_data_dir()) {
        const QString base = QString::fromStdString((*local / "webview").string());
        profile_->setPersistentStoragePath(base + "/storage");
        profile_->setCachePath(base + "/cache");
    }
    scheme_ = new SchemeHandler(embedded_assets(), context_);
    profile_->installUrlSchemeHandler(QByteArray(embedded_scheme.data(), embedded_scheme.size()), scheme_);

    QWebEngineScript shim;
    shim.setName(QStringLiteral("zephlin-ipc"));
    shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // The first script shares the page's world and runs in subframes as well. The second runs in
    // the isolated application world and only in the top frame, the world where create_window_now
    // installs the web channel. Page scripts therefore do not see the channel object directly.
    shim.setWorldId(QWebEngineScript::MainWorld);
    shim.setRunsOnSubFrames(true);
    shim.setSourceCode(qs(bridge::main_world_script()));
    profile_->scripts()->insert(shim);

    QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    std::string channel_source;
    // If the resource cannot be opened the program still starts and the isolated script is built
    // around an empty source.
    if (channel_js.open(QIODevice::ReadOnly)) channel_source = channel_js.readAll().toStdString();
    else std::fputs("[app] the web channel script is missing; pages cannot call the program\n", stderr);
    QWebEngineScript isolated;
    isolated.setName(QStringLiteral("zephlin-ipc-isolated"));
    isolated.setInjectionPoint(QWebEngineScript::DocumentCreation);
    isolated.setWorldId(QWebEngineScript::ApplicationWorld);
    isolated.setRunsOnSubFrames(false);
    isolated.setSourceCode(qs(bridge::isolated_world_script(channel_source)));
    profile_->scripts()->insert(isolated);
}

QtApp::~QtApp() {
    // The loop has ended by now (run() tears down); when it never ran, tear down here.
    if (!is_main_thread()) {
        // The last handle went on another thread: Qt objects may only die on the main thread, and
        // the process is ending anyway.
        (void)qapp_.release();
        return;
    }
    // run() has usually torn down already on each of its return paths. The flag keeps the views
    // and the context from being deleted twice.
    if (!stopped_) teardown();
    qapp_.reset();
}

void QtApp::teardown() {
    {
        // A thread inside run_on_main_thread holds this lock while it uses context_. After the
        // flag is set under it, later callers are turned away, so context_ can be deleted below
        // without anyone posting to it.
        std::lock_guard lock(post_mutex_);
        stopped_ = true;
    }
    // Pages before their profile, the profile before the application.
    std::vector<std::shared_ptr<QtWindow>> windows;
    {
        // The list is copied so the lock is not held while views are destroyed: events sent during
        // destruction can reach hooks that call find(), which takes the same mutex.
        std::lock_guard lock(windows_mutex_);
        windows = windows_;
    }
    // Deleting a view takes its page, bridge and channel along, and the QPointers in the window
    // become null. Handles held elsewhere stay usable and simply report that the window is gone.
    for (auto& window : windows) delete window->view();
    // A tray does not own its context menu.
    for (auto& [id, tray] : trays_) {
        QMenu* menu = tray->contextMenu();
        // The tray goes first, so it never points at a deleted menu. A tray that was given no menu
        // has a null pointer here, and deleting null does nothing.
        delete tray;
        delete menu;
    }
    trays_.clear();
    delete instance_server_;
    instance_server_ = nullptr;
    delete context_;  // the profile, the scheme handler and queued work go with it
    context_ = nullptr;
}

bool QtApp::run_on_main_thread(std::function<void()> task) {
    std::lock_guard lock(post_mutex_);
    if (stopped_ || !context_) return false;
    // Queued even when called from the main thread, so tasks keep the order in which they were
    // posted. True means accepted: a task still waiting at teardown is dropped without running.
    return QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
}

std::shared_ptr<QtWindow> QtApp::find(std::string_view label) {
    std::lock_guard lock(windows_mutex_);
    // Runs under the lock and hands out a shared_ptr, so the result stays valid after the lock is
    // released. An unknown label gives null.
    for (const auto& w : windows_)
        if (w->label() == label) return w;
    return nullptr;
}

WindowHandle QtApp::get_window(std::string_view label) { return find(label); }

std::vector<WindowHandle> QtApp::windows() {
    std::lock_guard lock(windows_mutex_);
    return {windows_.begin(), windows_.end()};
}

std::expected<WindowHandle, std::string> QtApp::create_window(const WindowSettings& settings) {
    // The settings are copied into the task because the caller may stop waiting while the task is
    // still queued.
    auto result = on_main([this, settings] { return create_window_now(settings); });
    if (!result) return failure(shutting_down_text);
    return *result;
}

std::expected<WindowHandle, std::string> QtApp::create_window_now(const WindowSettings& settings) {
    // Main thread only, since views are created here. Everything that can be refused is checked
    // before the first Qt object exists, so a refusal leaves nothing to clean up.
    if (!profile_) return failure("the application is not running yet");
    if (settings.label.empty()) return failure("a window needs a label");
    if (find(settings.label)) return failure(fmt::format("a window with label `{}` already exists", settings.label));
    const QUrl url(qs(settings.url), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) return failure(fmt::format("invalid window URL `{}`", settings.url));

    auto window = std::make_shared<QtWindow>(*this, settings.label);
    const std::string label = settings.label;
    // The hooks capture the label rather than the window and look it up on each call. Capturing
    // the shared_ptr would keep the window alive from inside its own view.
    auto* view = new View(View::Hooks{
        [this, label] { return close_requested(label); },
        [this, label](QEvent::Type type) { window_changed(label, type); },
    });
    // The view is the page's parent, and the page in turn is the parent of the bridge and the
    // channel. Deleting the view thus removes all four, and it must happen before the profile is
    // deleted.
    auto* page = new Page(profile_, [this, label](const QUrl& target) { return navigation(label, target); }, view);
    auto* bridge = new BridgeObject([this, label](const QString& message) { page_message(label, message); }, page);
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("zephlinBridge"), bridge);
    // The world must match the one the isolated script runs in, otherwise that script finds no
    // transport to connect the channel with.
    page->setWebChannel(channel, QWebEngineScript::ApplicationWorld);
    QObject::connect(page, &QWebEnginePage::loadingChanged, view,
                     [this, label](const QWebEngineLoadingInfo& info) { page_loading(label, info); });
    view->setPage(page);
    view->setContextMenuPolicy(Qt::NoContextMenu);
    window->attach(view, page, bridge);
    {
        // Registered before load() is called: navigation() lets an address through unasked when it
        // cannot find the window, and load events for an unknown label are dropped.
        std::lock_guard lock(windows_mutex_);
        windows_.push_back(window);
    }

    view->setWindowTitle(qs(settings.title));
    view->resize(static_cast<int>(std::lround(settings.size.width)), static_cast<int>(std::lround(settings.size.height)));
    if (settings.min_size)
        view->setMinimumSize(static_cast<int>(std::lround(settings.min_size->width)),
                             static_cast<int>(std::lround(settings.min_size->height)));
    if (settings.max_size)
        view->setMaximumSize(static_cast<int>(std::lround(settings.max_size->width)),
                             static_cast<int>(std::lround(settings.max_size->height)));
    if (settings.position)
        view->move(static_cast<int>(std::lround(settings.position->x)), static_cast<int>(std::lround(settings.position->y)));
    else if (settings.center && view->screen())
        view->move(view->screen()->availableGeometry().center() - view->rect().center());
    Qt::WindowFlags flags = view->windowFlags();
    if (!settings.decorations) flags |= Qt::FramelessWindowHint;
    if (settings.always_on_top) flags |= Qt::WindowStaysOnTopHint;
    // Comes after the resize because it freezes the current size, replacing the minimum and
    // maximum set above.
    if (!settings.resizable) view->setFixedSize(view->size());
    // Changing the flags hides a widget that is already visible, so this has to come before the
    // show calls below.
    view->setWindowFlags(flags);
    if (settings.theme) (void)window->set_theme(settings.theme);

    page->load(url);
    // An invisible window loads its page all the same and appears when show() is called.
    // Fullscreen takes precedence over maximized when both are set.
    if (settings.visible) {
        if (settings.fullscreen) view->showFullScreen();
        else if (settings.maximized) view->showMaximized();
        else view->show();
        if (settings.focused) view->activateWindow();
    }
    return WindowHandle(window);
}

void QtApp::page_message(const std::string& label, const QString& message) {
    // The web channel calls here on the main thread, where the page's address can be read.
    if (auto window = find(label)) handle_page_message(window, message.toStdString(), window->shown_origin());
}

void QtApp::page_loading(const std::string& label, const QWebEngineLoadingInfo& info) {
    auto window = find(label);
    if (!window) return;
    PageLoad load;
    load.window = window;
    load.url = ss(info.url().toString(QUrl::FullyEncoded));
    switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
            load.event = PageLoadEvent::started;
            break;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            load.event = PageLoadEvent::finished;
            // The engine may load its own error page successfully. That counts as finished but not
            // ok.
            load.ok = !info.isErrorPage();
            break;
        default:  // failed or stopped, a refused navigation among them
            load.event = PageLoadEvent::finished;
            load.ok = false;
            break;
    }
    notify_page_load(load);
}

bool QtApp::navigation(const std::string& label, const QUrl& url) {
    auto window = find(label);
    if (!window) return true;
    return allow_navigation(*window, ss(url.toString(QUrl::FullyEncoded)));
}

bool QtApp::close_requested(const std::string& label) {
    // The event starts with prevent_close false and is read back after notify_window_event. True
    // is returned when it was set in between, false otherwise, including when nobody listens.
    WindowEvent event{WindowEventKind::close_requested, find(label), std::nullopt, false};
    notify_window_event(event);
    return event.prevent_close;
}

void QtApp::window_changed(const std::string& label, QEvent::Type type) {
    auto window = find(label);
    // Events can still arrive while a view is being destroyed, when the window is registered but
    // its pointer is already null.
    if (!window || !window->view()) return;
    std::optional<WindowEventKind> kind;
    std::optional<Theme> theme;
    switch (type) {
        case QEvent::ThemeChange:
        case QEvent::ApplicationPaletteChange:
            kind = WindowEventKind::theme_changed;
            // A window with an explicit theme reports that one even when the system palette
            // changes, so the event agrees with what theme() returns.
            theme = window->explicit_theme().value_or(theme_of_palette(window->view()->palette()));
            break;
        case QEvent::ActivationChange:
            kind = window->view()->isActiveWindow() ? WindowEventKind::focused : WindowEventKind::unfocused;
            break;
        case QEvent::Resize: kind = WindowEventKind::resized; break;
        case QEvent::Move: kind = WindowEventKind::moved; break;
        default: break;
    }
    // Event types without a case above leave the kind empty and are not reported.
    if (!kind) return;
    WindowEvent event{*kind, window, theme, false};
    notify_window_event(event);
}

// ---- tray -----------------------------------------------------------------------------------------

std::expected<void, std::string> QtApp::create_tray(const TrayIconSpec& spec) {
    // The buffer must hold exactly four bytes per pixel: 32 by 32 needs 4096. The cast makes the
    // product a size_t, so large dimensions do not overflow 32 bits. Width 0 is refused
    // separately, because an empty buffer would match it.
    if (spec.rgba.size() != static_cast<std::size_t>(spec.width) * spec.height * 4 || spec.width == 0)
        return failure("the tray image is not width * height * 4 bytes of RGBA");
    auto result = on_main([this, spec]() -> std::expected<void, std::string> {
        if (trays_.contains(spec.id)) return failure(fmt::format("a tray `{}` already exists", spec.id));
        QImage image(spec.rgba.data(), static_cast<int>(spec.width), static_cast<int>(spec.height),
                     static_cast<qsizetype>(spec.width) * 4, QImage::Format_RGBA8888);
        // The QImage only borrows the bytes of the captured spec, which disappears when the task
        // ends. copy() gives the icon pixels of its own.
        auto* tray = new QSystemTrayIcon(QIcon(QPixmap::fromImage(image.copy())));
        tray->setToolTip(qs(spec.tooltip));
        tray->show();
        trays_.emplace(spec.id, tray);
        return {};
    });
    if (!result) return failure(shutting_down_text);
    return *result;
}

bool QtApp::has_tray(std::string_view id) {
    std::string key(id);
    // Answers false once the loop has stopped, the same as for an unknown id.
    return on_main([this, key] { return trays_.contains(key); }).value_or(false);
}

std::expected<void, std::string> QtApp::set_tray_menu(std::string_view id, const Menu& menu) {
    // All accelerators are checked before anything changes, so one bad entry leaves the current
    // menu and its shortcuts as they were.
    for (const auto& item : menu.items)
        if (item.accelerator)
            if (auto checked = check_accelerator(*item.accelerator); !checked) return checked;
    std::string key(id);
    auto result = on_main([this, key, menu]() -> std::expected<void, std::string> {
        auto it = trays_.find(key);
        if (it == trays_.end()) return failure(fmt::format("there is no tray `{}`", key));
        auto* qmenu = new QMenu();
        // Accelerators work while a window of the program is active, as window menus would.
        for (auto& action : shortcut_actions_) {
            // Old actions are detached from the windows before the new ones are attached. If they
            // stayed, two actions could claim the same shortcut, and Qt treats an ambiguous
            // shortcut as neither.
            if (!action) continue;
            std::lock_guard lock(windows_mutex_);
            for (auto& w : windows_)
                if (w->view()) w->view()->removeAction(action);
        }
        shortcut_actions_.clear();
        for (const auto& item : menu.items) {
            switch (item.kind) {
                case MenuItemKind::separator:
                    qmenu->addSeparator();
                    break;
                case MenuItemKind::about: {
                    auto* action = qmenu->addAction(qs(item.text));
                    // `item` refers into the menu captured by this task, which is gone by the time
                    // the user clicks, so the handler takes a copy. The same holds for the item id
                    // below.
                    const AboutMetadata about = item.about;
                    // With qmenu as the context, the connection ends when the menu is replaced or
                    // deleted.
                    QObject::connect(action, &QAction::triggered, qmenu, [about] {
                        QString text = qs(fmt::format("{} {}", about.name, about.version));
                        if (!about.comments.empty()) text += "\n\n" + qs(about.comments);
                        QMessageBox::about(nullptr, qs(about.name), text);
                    });
                    break;
                }
                case MenuItemKind::item: {
                    auto* action = qmenu->addAction(qs(item.text));
                    action->setEnabled(item.enabled);
                    if (!item.icon_png.empty()) {
                        QPixmap pixmap;
                        // Bytes that are not a readable PNG leave the item without an icon; the
                        // menu is still built.
                        if (pixmap.loadFromData(item.icon_png.data(), static_cast<uint>(item.icon_png.size()), "PNG"))
                            action->setIcon(QIcon(pixmap));
                    }
                    if (item.accelerator) {
                        action->setShortcut(key_sequence(*item.accelerator));
                        action->setShortcutContext(Qt::ApplicationShortcut);
                        shortcut_actions_.emplace_back(action);
                        std::lock_guard lock(windows_mutex_);
                        // An action that lives only in a tray menu has no active window to take
                        // key presses from. Adding it to the views lets its shortcut fire while
                        // one of them is active.
                        for (auto& w : windows_)
                            if (w->view()) w->view()->addAction(action);
                    }
                    const std::string item_id = item.id;
                    QObject::connect(action, &QAction::triggered, qmenu, [this, item_id] { notify_menu_event(item_id); });
                    break;
                }
            }
        }
        QMenu* previous = it->second->contextMenu();
        it->second->setContextMenu(qmenu);
        // The replacement may have been requested by a handler of the old menu that is still
        // running. Deferring the deletion lets that handler return before its menu and action go.
        if (previous) previous->deleteLater();
        return {};
    });
    if (!result) return failure(shutting_down_text);
    return *result;
}

// ---- exit, restart, single instance ---------------------------------------------------------------

void QtApp::request_exit(int code) {
    auto ask = [this, code] { exit_requested(code); };
    // On the main thread the exit hook runs before this method returns; from elsewhere it is
    // queued, and dropped if the program is already stopping.
    if (is_main_thread()) ask();
    else (void)run_on_main_thread(ask);
}

void QtApp::exit_requested(int code) {
    RunEvent event{RunEventKind::exit_requested, code, false};
    if (on_run_event_) on_run_event_(*this, event);
    // The hook receives the event by reference and can set prevent_exit to keep the program
    // running. exit() only tells the loop to end; the final cleanup happens in run() after exec()
    // returns.
    if (!event.prevent_exit) QCoreApplication::exit(code);
}

void QtApp::restart() {
    auto go = [this] {
        // The socket must be free before the new process starts. Otherwise the new copy would
        // connect to this one, hand its arguments over and quit, leaving no copy running.
        if (instance_server_) {
            instance_server_->close();
            QLocalServer::removeServer(instance_server_name(info().identifier));
        }
        // The first argument is the program's own path, which startDetached gets separately.
        const QStringList arguments = QCoreApplication::arguments().mid(1);
        if (!QProcess::startDetached(QCoreApplication::applicationFilePath(), arguments))
            std::fputs("[app] the program could not start again\n", stderr);
        // Set before the loop ends, since run() looks at it right after exec() to skip the exit
        // event.
        leaving_ = true;
        QCoreApplication::exit(0);
    };
    if (is_main_thread()) go();
    else (void)run_on_main_thread(go);
}

void QtApp::catch_exit_signals() {
    // A failure here is not fatal: the program runs on, and signals keep their usual effect of
    // ending it.
    auto pipe = ExitSignalPipe::open();
    if (!pipe) {
        std::fputs(fmt::format("[app] termination signals end the program at once: {}\n", pipe.error()).c_str(), stderr);
        return;
    }
    exit_signals_ = std::move(*pipe);
    // The notifier turns readable bytes into a call on the main loop, so handlers run as ordinary
    // code and not inside a signal handler, where very little is allowed. Nothing is taken before
    // the loop runs; the bytes wait in the pipe.
    auto* notifier = new QSocketNotifier(exit_signals_->read_fd(), QSocketNotifier::Read, context_);
    QObject::connect(notifier, &QSocketNotifier::activated, context_, [this] {
        for (const int signal : exit_signals_->take()) notify_exit_signal(signal);
    });
}

bool QtApp::hand_over_to_running_copy() {
    QLocalSocket socket;
    socket.connectToServer(instance_server_name(info().identifier));
    // No event loop is running yet, so the socket is driven by blocking waits. No answer within a
    // second means no running copy, and false lets this process carry on as the first.
    if (!socket.waitForConnected(1000)) return false;
    nlohmann::json message;
    message["args"] = nlohmann::json::array();
    for (const QString& argument : QCoreApplication::arguments()) message["args"].push_back(ss(argument));
    message["cwd"] = ss(QDir::currentPath());
    // One message is one line. The compact dump escapes line breaks inside strings, so the final
    // newline can only be the end, as in {"args":["app","--x"],"cwd":"/tmp"}. The replace handler
    // stops invalid UTF-8 from throwing.
    const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    socket.write(text.data(), static_cast<qint64>(text.size()));
    if (!socket.waitForBytesWritten(2000)) return false;
    // The running copy answers once it took the start; a copy that hangs still counts as running.
    socket.waitForReadyRead(5000);
    socket.disconnectFromServer();
    // True whether or not the reply came within five seconds: the message was written, and
    // starting a second copy would be worse than not hearing back.
    return true;
}

void QtApp::listen_for_second_copies() {
    const QString name = instance_server_name(info().identifier);
    instance_server_ = new QLocalServer();
    // Restricts the socket to the current user, so other accounts on the machine cannot connect to
    // it.
    instance_server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!instance_server_->listen(name)) {
        // Nobody answered on it, so whatever is left there is stale.
        QLocalServer::removeServer(name);
        if (!instance_server_->listen(name)) {
            std::fputs(fmt::format("[single-instance] could not listen: {}\n", ss(instance_server_->errorString())).c_str(),
                       stderr);
            // Without the socket the program works as usual, but later copies will not find it.
            return;
        }
    }
    QObject::connect(instance_server_, &QLocalServer::newConnection, instance_server_, [this] {
        // One signal can stand for several waiting connections, so they are taken until none is
        // left.
        while (QLocalSocket* socket = instance_server_->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                // readyRead can fire with part of a message, so nothing is read until a full line
                // is there. A sender that passes 1 MiB without a newline is cut off, which bounds
                // the memory used; abort() also leads to the socket's deletion through
                // disconnected.
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > 1024 * 1024) socket->abort();
                    return;
                }
                const QByteArray line = socket->readLine(1024 * 1024);
                // The reply goes out before the message is parsed, so the second copy stops
                // waiting at once and can exit, however long the handler takes.
                socket->write("ok\n");
                socket->flush();
                // The last argument turns exceptions off. Broken JSON gives a discarded value that
                // is not an object, so the handler is still told about the start, with empty
                // arguments and folder.
                auto message = nlohmann::json::parse(line.constData(), line.constData() + line.size(), nullptr, false);
                std::vector<std::string> args;
                std::string cwd;
                if (message.is_object()) {
                    if (auto it = message.find("args"); it != message.end() && it->is_array())
                        for (const auto& a : *it)
                            if (a.is_string()) args.push_back(a.get<std::string>());
                    if (auto it = message.find("cwd"); it != message.end() && it->is_string()) cwd = it->get<std::string>();
                }
                notify_second_instance(std::move(args), std::move(cwd));
            });
        }
    });
}

int QtApp::run(SetupHook setup, RunEventHandler on_run_event) {
    // Stored before anything else because exit requests and the ready event are delivered through
    // it.
    on_run_event_ = std::move(on_run_event);
    if (has_single_instance_handler()) {
        // The other copy took over, so this one reports success to its launcher. No web engine
        // exists yet, and teardown() copes with the null profile and empty lists.
        if (hand_over_to_running_copy()) {
            teardown();
            return 0;
        }
        listen_for_second_copies();
    }
    // Before the web engine starts, which takes seconds on a cold start: a logout meanwhile is an
    // exit request too, taken once the loop runs.
#ifndef _WIN32
    if (has_exit_signal_handler()) catch_exit_signals();
#endif
    // Must precede the windows, whose pages need the profile it creates.
    init_web_engine();
    for (const auto& settings : config_.windows) {
        // The first window that fails ends the start with code 1; teardown() removes those created
        // before it.
        if (auto created = create_window_now(settings); !created) {
            std::fputs(fmt::format("the Zephlin window could not be created: {}\n", created.error()).c_str(), stderr);
            teardown();
            return 1;
        }
    }
    if (setup) {
        // Setup runs before the loop. Calls it makes on this thread work directly, but tasks
        // queued by other threads wait until exec(), so setup must not wait for a thread that is
        // itself waiting in on_main.
        if (auto done = setup(*this); !done) {
            std::fputs(fmt::format("Failed to setup app: {}\n", done.error()).c_str(), stderr);
            teardown();
            return 1;
        }
    }
    RunEvent ready{RunEventKind::ready, std::nullopt, false};
    if (on_run_event_) on_run_event_(*this, ready);

    const int code = QApplication::exec();
    // The exit event is sent before teardown(), while windows and trays still exist and can be
    // used by the hook. After a restart it is skipped.
    RunEvent exit{RunEventKind::exit, code, false};
    if (on_run_event_ && !leaving_) on_run_event_(*this, exit);
    teardown();
    return code;
}

// ---- dialogs and opener ---------------------------------------------------------------------------

std::optional<std::filesystem::path> QtApp::pick_folder(const FolderDialog& dialog) {
    auto result = on_main([this, dialog]() -> std::optional<std::filesystem::path> {
        QWidget* parent = nullptr;
        // An unknown parent label, or one whose view has gone, gives a dialog without a parent.
        if (auto w = find(dialog.parent_window)) parent = w->view();
        const QString start = dialog.start_folder ? QString::fromStdString(dialog.start_folder->string()) : QString();
        const QString chosen = QFileDialog::getExistingDirectory(parent, qs(dialog.title), start);
        // Cancelling yields an empty string, which is turned into an empty optional. Callers
        // cannot tell it from a program that is shutting down; both mean no folder.
        if (chosen.isEmpty()) return std::nullopt;
        return std::filesystem::path(chosen.toStdString());
    });
    return result ? *result : std::nullopt;
}

// Both kinds of box are `MessageBox`es (qt_message_box.h): plain text, whole, on the screen. The
// safe answer is the default that Enter presses from the text: the cancelling button when there is
// one, the last of a choice.
bool QtApp::show_message(const MessageDialog& dialog) {
    return on_main([this, dialog]() -> bool {
               QWidget* parent = nullptr;
               if (auto w = find(dialog.parent_window)) parent = w->view();
               std::vector<QString> labels{qs(dialog.ok_label)};
               if (!dialog.cancel_label.empty()) labels.push_back(qs(dialog.cancel_label));
               // The last label is the default. With OK and Cancel that is index 1, the cancelling
               // button; with OK alone it is index 0.
               MessageBox box(parent, qs(dialog.title), qs(dialog.text), dialog.level, labels, labels.size() - 1);
               // Only the first button counts as consent. The other button or no answer gives
               // false, and so does a stopped loop through value_or.
               return box.ask() == std::optional<std::size_t>(0);
           })
        .value_or(false);
}

std::optional<std::size_t> QtApp::show_choice(const ChoiceDialog& dialog) {
    auto result = on_main([this, dialog]() -> std::optional<std::size_t> {
        QWidget* parent = nullptr;
        if (auto w = find(dialog.parent_window)) parent = w->view();
        std::vector<QString> labels;
        for (const auto& label : dialog.buttons) labels.push_back(qs(label));
        std::optional<std::size_t> safe;
        // Guarded because size() - 1 on an empty list would wrap round to the largest size_t.
        if (!labels.empty()) safe = labels.size() - 1;
        MessageBox box(parent, qs(dialog.title), qs(dialog.text), dialog.level, labels, safe);
        return box.ask();
    });
    return result ? *result : std::nullopt;
}

std::expected<void, std::string> QtApp::open_url(std::string_view url) {
    const QUrl target(qs(url), QUrl::StrictMode);
    // An absolute address is required, but its scheme is not restricted here. open_path() relies
    // on this to pass file addresses.
    if (!target.isValid() || target.isRelative()) return failure(fmt::format("invalid URL `{}`", url));
    auto result = on_main([target]() -> std::expected<void, std::string> {
        if (!QDesktopServices::openUrl(target)) return failure("the system could not open it");
        return {};
    });
    if (!result) return failure(shutting_down_text);
    return *result;
}

std::expected<void, std::string> QtApp::open_path(const std::filesystem::path& path) {
    return open_url(ss(QUrl::fromLocalFile(QString::fromStdString(path.string())).toString(QUrl::FullyEncoded)));
}

}  // namespace

std::expected<std::shared_ptr<App>, std::string> create_app(int& argc, char** argv, AppConfig config) {
#ifndef _WIN32
    // The engine's sandbox cannot run as root and the engine would refuse to start; a machine
    // without a display (CI, a container) gets the offscreen platform instead of an abort.
    if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        std::fputs("[app] running as root: the web engine's sandbox is off\n", stderr);
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        std::fputs("[app] no display: running offscreen\n", stderr);
    }
#endif
    // Process-wide switches of the web engine are read once, when it starts: set them first.
    bool throttling = true;
    // The switch applies to the whole process, so a single window that asks for no background
    // throttling turns it off for all of them.
    for (const auto& window : config.windows) throttling = throttling && window.background_throttling;
    if (!throttling) {
        QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        for (const char* flag : {"--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                                 "--disable-backgrounding-occluded-windows"}) {
            // Flags from the environment are kept and those already present are not repeated.
            // Starting from an empty value, the first flag gets no leading space and the others
            // get one each.
            if (!flags.contains(flag)) flags += QByteArray(flags.isEmpty() ? "" : " ") + flag;
        }
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    }
    // Qt needs custom schemes registered before the web engine is used, and the profile that
    // handles this one is created much later in init_web_engine().
    QWebEngineUrlScheme scheme(QByteArray(embedded_scheme.data(), embedded_scheme.size()));
    // Host syntax means addresses have a host and a path but no port or user, which is what
    // SchemeHandler relies on when it compares the host with localhost.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                    QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
    try {
        // The application must be created on the thread that will call run(), as the constructor
        // records it as the main thread.
        return std::shared_ptr<App>(std::make_shared<QtApp>(argc, argv, std::move(config)));
    } catch (const std::exception& e) {
        // Standard exceptions from construction become an error value, so the caller handles one
        // kind of failure.
        return std::unexpected(e.what());
    }
}

}  // namespace zephlin::app::qt
