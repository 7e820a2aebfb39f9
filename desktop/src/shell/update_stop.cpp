#include "shell/update_stop.h"

namespace zephlin::shell {

std::expected<void, std::string> stop_stack_for_update(app::App&, const std::filesystem::path&) { return {}; }

void clean_up_before_update_exit(app::App& app) {
    for (const auto& window : app.windows()) {
        if (window) (void)window->hide();
    }
}

}  // namespace zephlin::shell
