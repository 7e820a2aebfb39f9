// Writes the shell's injected page scripts as one JSON object, so the page tests run exactly the
// texts the program evaluates.
#include "shell/page_scripts.h"

#include <nlohmann/json.hpp>

#include <cstdio>

int main() {
    const nlohmann::json scripts = {
        {"contextMenu", zephlin::shell::context_menu_script()},
        {"outsideLinks", zephlin::shell::outside_links_script()},
        {"themeSync", zephlin::shell::theme_sync_script()},
        {"windowThemeDark", zephlin::shell::window_theme_script(true)},
        {"windowThemeLight", zephlin::shell::window_theme_script(false)},
    };
    std::fputs(scripts.dump().c_str(), stdout);
    return 0;
}
