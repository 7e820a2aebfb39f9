// The yardsticks the start-up benchmark measures the program against, with no shell behind them:
//   bare_webengine              a web-engine window on a one-line page;
//   bare_webengine --interface  a web-engine window that loads the program's own built interface
//                               (the embedded setup page) from the same `zephlin://` scheme.
// The difference between the two is the interface's cost; the program's excess over the second is
// the shell's.
#include "platform/app/app.h"
#include "platform/app/assets.h"

#include <QApplication>
#include <QBuffer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <cstring>
#include <string_view>

namespace {

using zephlin::app::embedded_scheme;

// Answers `zephlin://localhost/<path>` from the asset table, as the program does.
class AssetScheme : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        auto served = zephlin::app::embedded_assets().serve(job->requestUrl().path(QUrl::FullyEncoded).toStdString());
        if (!served) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        std::string_view type = served->content_type;
        type = type.substr(0, type.find(';'));
        auto* buffer = new QBuffer(job);
        buffer->setData(QByteArray(served->bytes.data(), static_cast<qsizetype>(served->bytes.size())));
        job->reply(QByteArray(type.data(), static_cast<qsizetype>(type.size())), buffer);
    }
};

}  // namespace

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
        profile->installUrlSchemeHandler(scheme_name, new AssetScheme(profile));
        view.setPage(new QWebEnginePage(profile, &view));
        view.load(QUrl(QStringLiteral("zephlin://localhost/index.html")));
    } else {
        view.setHtml("<!doctype html><html><body><div id=root><p>bare</p></div></body></html>");
    }
    view.show();
    return app.exec();
}
