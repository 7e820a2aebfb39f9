// The yardsticks the benchmarks measure the program against, with no shell behind them:
//   bare_webengine              a web-engine window on a one-line page;
//   bare_webengine --interface  a web-engine window that loads the program's own built interface
//                               (the embedded setup page) from the same `zephlin://` scheme;
//   bare_webengine --echo       a one-line page with the program's bridge object on a web channel
//                               in its main world, whose every call is sent straight back.
// For start-up, the difference between the first two is the interface's cost; the program's excess
// over the second is the shell's. For the page round trip (desktop/bench/page_bench.mjs), the echo
// is the engine's own transport; the program's excess over it is the bridge's.
#include "platform/app/app.h"
#include "platform/app/assets.h"
#include "platform/app/qt/qt_objects.h"

#include <QApplication>
#include <QFile>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>

#include <cstring>

using zephlin::app::embedded_scheme;

int main(int argc, char** argv) {
    const bool interface = argc > 1 && std::strcmp(argv[1], "--interface") == 0;
    const bool echo = argc > 1 && std::strcmp(argv[1], "--echo") == 0;
    const QByteArray scheme_name(embedded_scheme.data(), static_cast<qsizetype>(embedded_scheme.size()));
    if (interface) {
        QWebEngineUrlScheme scheme(scheme_name);
        scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
        scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                        QWebEngineUrlScheme::CorsEnabled);
        QWebEngineUrlScheme::registerScheme(scheme);
    }
    int toolkit_argc = 1;
    QApplication app(toolkit_argc, argv);
    QWebEngineView view;
    view.resize(1000, 800);
    if (interface) {
        auto* profile = new QWebEngineProfile(&app);
        // The program's own handler of the scheme, over the same asset table.
        profile->installUrlSchemeHandler(scheme_name,
                                         new zephlin::app::qt::SchemeHandler(zephlin::app::embedded_assets(), profile));
        view.setPage(new QWebEnginePage(profile, &view));
        view.load(QUrl(QStringLiteral("zephlin://localhost/index.html")));
    } else if (echo) {
        // The web channel's client goes into the page's own world before its scripts, so the page
        // can call the bridge object without any script of the program in between.
        QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        if (!channel_js.open(QIODevice::ReadOnly)) return 1;
        QWebEngineScript client;
        client.setName(QStringLiteral("web-channel"));
        client.setInjectionPoint(QWebEngineScript::DocumentCreation);
        client.setWorldId(QWebEngineScript::MainWorld);
        client.setSourceCode(QString::fromUtf8(channel_js.readAll()));
        view.page()->scripts().insert(client);
        auto* channel = new QWebChannel(view.page());
        zephlin::app::qt::BridgeObject* bridge = nullptr;
        bridge = new zephlin::app::qt::BridgeObject([&bridge](const QString& message) { bridge->send(message); }, channel);
        channel->registerObject(QStringLiteral("zephlinBridge"), bridge);
        view.page()->setWebChannel(channel, QWebEngineScript::MainWorld);
        view.setHtml("<!doctype html><html><body><div id=root><p>echo</p></div></body></html>");
    } else {
        view.setHtml("<!doctype html><html><body><div id=root><p>bare</p></div></body></html>");
    }
    view.show();
    return app.exec();
}
