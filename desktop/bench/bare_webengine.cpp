// The yardsticks the start-up benchmark measures the program against, with no shell behind them:
//   bare_webengine              a web-engine window on a one-line page;
//   bare_webengine --interface  a web-engine window that loads the program's own built interface
//                               (the embedded setup page) from the same `zephlin://` scheme.
// The difference between the two is the interface's cost; the program's excess over the second is
// the shell's.
#include "platform/app/app.h"
#include "platform/app/assets.h"
#include "platform/app/qt/qt_objects.h"

#include <QApplication>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>

#include <cstring>

using zephlin::app::embedded_scheme;

int main(int argc, char** argv) {
    const bool interface = argc > 1 && std::strcmp(argv[1], "--interface") == 0;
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
    } else {
        view.setHtml("<!doctype html><html><body><div id=root><p>bare</p></div></body></html>");
    }
    view.show();
    return app.exec();
}
