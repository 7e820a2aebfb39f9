#include "intelligence/intelligence_bridge.h"

#include "manifest/app_manifest.h"
#include "platform/app/url.h"
#include "state/shell.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>

namespace zephlin::intelligence {

app::Plugin build_intelligence_plugin() {
    app::Plugin plugin;
    plugin.name = "zephlin-intelligence";
    plugin.permissions = app::allow_deny_permissions(manifest::intelligence_plugin_commands());
    return plugin;
}

void allow_app_page(app::App& app, std::string_view address) {
    state::Shell& shell = state::shell_state(app);
    if (!shell.setup_complete.load()) return;
    auto origin = app::loopback_http_origin(address);
    if (!origin) return;
    auto granted = shell.intelligence_origins.lock();
    if (std::find(granted->begin(), granted->end(), *origin) != granted->end()) return;
    app::Capability capability;
    capability.identifier = fmt::format("zephlin-app-{}", granted->size());
    capability.windows = {"main"};
    capability.local = false;
    capability.remote_urls = {*origin + "/*"};
    capability.permissions = {"zephlin-intelligence:allow-watch", "zephlin-intelligence:allow-open"};
    if (auto added = app.add_capability(std::move(capability)); !added) {
        std::fputs(fmt::format("[intelligence] could not allow the app page: {}\n", added.error()).c_str(), stderr);
        return;
    }
    granted->push_back(*origin);
}

}  // namespace zephlin::intelligence
