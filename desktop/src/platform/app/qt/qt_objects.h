#pragma once
// Qt objects of the backend (private to app/qt/): the bridge object each page's channel
// publishes, the web page with its navigation guard, the top-level web view, and the handler of
// the embedded pages' scheme. They only forward to the backend through plain callbacks.

#include <QCloseEvent>
#include <QObject>
#include <QString>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <functional>

namespace zephlin::app {
class AssetTable;
}

namespace zephlin::app::qt {

// Published as `zephlinBridge` on the page's web channel, in the isolated world only.
class BridgeObject : public QObject {
    Q_OBJECT
public:
    explicit BridgeObject(std::function<void(const QString&)> on_call, QObject* parent = nullptr)
        : QObject(parent), on_call_(std::move(on_call)) {}

    void send(const QString& message) { emit toPage(message); }

public slots:
    void call(const QString& message) { on_call_(message); }

signals:
    void toPage(const QString& message);

private:
    std::function<void(const QString&)> on_call_;
};

class Page : public QWebEnginePage {
    Q_OBJECT
public:
    // `guard` decides main-frame navigations: true lets them happen.
    Page(QWebEngineProfile* profile, std::function<bool(const QUrl&)> guard, QObject* parent = nullptr)
        : QWebEnginePage(profile, parent), guard_(std::move(guard)) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override {
        (void)type;
        if (!is_main_frame) return true;
        return guard_(url);
    }
    // The program's windows are made by the program; a page cannot open one.
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

private:
    std::function<bool(const QUrl&)> guard_;
};

// A top-level window that is its web view.
class View : public QWebEngineView {
    Q_OBJECT
public:
    struct Hooks {
        // Returns true when the close must be prevented.
        std::function<bool()> close_requested;
        std::function<void(QEvent::Type)> changed;
    };

    explicit View(Hooks hooks) : hooks_(std::move(hooks)) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        if (hooks_.close_requested && hooks_.close_requested()) event->ignore();
        else event->accept();
    }
    void changeEvent(QEvent* event) override {
        QWebEngineView::changeEvent(event);
        if (hooks_.changed) hooks_.changed(event->type());
    }
    void resizeEvent(QResizeEvent* event) override {
        QWebEngineView::resizeEvent(event);
        if (hooks_.changed) hooks_.changed(QEvent::Resize);
    }
    void moveEvent(QMoveEvent* event) override {
        QWebEngineView::moveEvent(event);
        if (hooks_.changed) hooks_.changed(QEvent::Move);
    }

private:
    Hooks hooks_;
};

// Serves `zephlin://localhost/...` from the asset table.
class SchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    SchemeHandler(const AssetTable& assets, QObject* parent) : QWebEngineUrlSchemeHandler(parent), assets_(assets) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    const AssetTable& assets_;
};

}  // namespace zephlin::app::qt
