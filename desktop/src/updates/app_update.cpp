/*
 * Both functions ignore their arguments, so the manifest's updater settings change nothing here.
 */
#include "updates/app_update.h"

namespace zephlin::updates {

void start_update_checker(app::App&, const manifest::AppManifest&) {}

app::Plugin build_updater_plugin(const nlohmann::json&) {
    app::Plugin plugin;
    plugin.name = "updater";
    return plugin;
}

}  // namespace zephlin::updates
