/*
 * Collects the commands that the shell offers to its pages in one list: the setup window's own
 * first, then the general ones.
 */
#include "shell/window_commands.h"

#include "shell/general_commands.h"
#include "shell/setup_window.h"

#include <iterator>

namespace zephlin::shell {

std::vector<commands::Command> shell_commands() {
    using commands::Runs;
    namespace arg = commands::arg;
    std::vector<commands::Command> list;
    list.push_back(commands::command(
        "show_setup", Runs::at_once, [](app::AppHandle app) { return show_setup(*app); }, arg::app()));
    list.push_back(commands::command(
        "fit_setup_window", Runs::at_once,
        [](app::WindowHandle window, double content_height) {
            // The handle may be empty, in which case the command does nothing.
            if (window) fit_setup_window(*window, content_height);
        },
        arg::window(), arg::number("contentHeight")));
    list.push_back(commands::command("default_root", Runs::at_once, [] { return default_root(); }));
    auto general = general_commands();
    // Moves the entries out of general, which is not used afterwards.
    list.insert(list.end(), std::make_move_iterator(general.begin()), std::make_move_iterator(general.end()));
    return list;
}

}  // namespace zephlin::shell
