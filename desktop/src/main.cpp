// zephlin-desktop entry point: the shell's start-up chooses the process mode; the desktop mode runs
// on the Qt backend of the application shell, made here so the core never includes Qt.
#include "platform/app/qt/qt_app.h"
#include "shell/startup.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return zephlin::shell::run_app(args, [&argc, argv](zephlin::app::AppConfig config) {
        return zephlin::app::qt::create_app(argc, argv, std::move(config));
    });
}
