// zephlin-desktop entry point: opens the window `main` on the embedded setup page and runs the
// event loop. The shell's start-up logic takes this over.
#include "commands/dispatcher.h"
#include "platform/app/qt/qt_app.h"

#include <cstdio>

int main(int argc, char** argv) {
    using namespace zephlin::app;

    AppConfig config;
    config.info = {"ai.quorvantis.zephlin.desktop", "Zephlin", ZEPHLIN_VERSION};
    WindowSettings window;
    window.label = "main";
    window.url = embedded_url("index.html");
    window.title = "Zephlin";
    window.size = {1000, 800};
    window.min_size = LogicalSize{720, 560};
    window.background_throttling = false;
    config.windows.push_back(window);
    // The embedded pages of both windows may use events and open web links.
    config.capabilities.push_back(Capability{
        "default",
        {"main", "status"},
        true,
        {},
        {"core:event:allow-emit", "core:event:allow-emit-to", "core:event:allow-listen", "core:event:allow-unlisten",
         PermissionGrant("opener:allow-open-url", UrlScope{{"https://*", "http://*"}, {}})},
    });

    auto created = qt::create_app(argc, argv, std::move(config));
    if (!created) {
        std::fprintf(stderr, "the Zephlin window could not be created: %s\n", created.error().c_str());
        return 1;
    }
    auto app = *created;
    // The setup commands are for the embedded pages of the program's own windows only.
    app->set_invoke_handler([](Call& call) { return zephlin::commands::invoke_handler(call); },
                            CommandGate{{"main", "status"}, true, {}});
    app->set_single_instance_handler([](App& a, std::vector<std::string>, std::string) {
        if (auto main_window = a.get_window("main")) {
            (void)main_window->show();
            (void)main_window->unminimize();
            (void)main_window->set_focus();
        }
    });
    app->set_window_event_handler([](App&, WindowEvent& event) {
        if (event.kind == WindowEventKind::close_requested && event.window) {
            event.prevent_close = true;
            (void)event.window->hide();
        }
    });
    return app->run(nullptr, nullptr);
}
