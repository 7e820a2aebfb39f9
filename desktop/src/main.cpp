// zephlin-desktop entry point: the shell's start-up chooses the process mode; the desktop mode runs
// on the Qt backend of the application shell, made here so the core never includes Qt.
#include "platform/app/qt/qt_app.h"
#include "shell/startup.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    // The toolkit gets the program name alone. It would act on options of its own anywhere on the
    // command line ("-platform nosuch" aborts the process), while the desktop application ignores
    // every argument it does not know.
    static char fallback_name[] = "zephlin-desktop";
    int toolkit_argc = 1;
    char* toolkit_argv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallback_name, nullptr};
    return zephlin::shell::run_app(args, [&toolkit_argc, &toolkit_argv](zephlin::app::AppConfig config) {
        return zephlin::app::qt::create_app(toolkit_argc, toolkit_argv, std::move(config));
    });
}
