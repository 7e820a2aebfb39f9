#pragma once
// Test support: a fake application as the page's calls need it, with the setup window "main" on
// the embedded interface, the shell's state registered, the setup window's dispatcher answering
// and the loop run.

#include "commands/dispatcher.h"
#include "platform/app/app.h"
#include "platform/app/fake/fake_app.h"
#include "state/shell.h"

#include <memory>

namespace zephlin::testing {

// None when the shell could not be registered or the loop did not start.
inline std::shared_ptr<app::fake::FakeApp> start_setup_window_app() {
    app::AppConfig config;
    config.info = {"ai.quorvantis.zephlin.desktop", "Zephlin", "0.3.2"};
    app::WindowSettings main;
    main.label = "main";
    main.url = app::embedded_url("index.html");
    config.windows = {main};
    auto app = app::fake::FakeApp::create(config);
    app->set_invoke_handler(commands::invoke_handler, app::CommandGate{{"main"}, true, {}});
    if (!state::register_shell(*app) || app->run(nullptr, nullptr) != 0) {
        app->stop_main_thread();
        return nullptr;
    }
    return app;
}

}  // namespace zephlin::testing
