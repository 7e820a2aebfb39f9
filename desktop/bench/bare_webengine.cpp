// A bare web-engine window on an empty page: the yardstick the start-up benchmark measures the
// program against. It loads `about:blank` with a one-line body and does nothing else.
#include <QApplication>
#include <QWebEngineView>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWebEngineView view;
    view.resize(1000, 800);
    view.setHtml("<!doctype html><html><body><div id=root><p>bare</p></div></body></html>");
    view.show();
    return app.exec();
}
