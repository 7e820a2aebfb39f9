#include "page/desktop_page.h"

#include "commands/dispatcher.h"
#include "manifest/app_manifest.h"
#include "shell/appearance.h"

#include <tuple>

namespace zephlin::page {
namespace {

void appearance(app::Call call) {
    const auto specs = std::tuple{commands::arg::window(), commands::arg::flag("dark")};
    auto values = commands::read_arguments("appearance", specs, call);
    if (!values) {
        call.answer.fail(app::json_string_text(values.error()));
        return;
    }
    auto& [window, dark] = *values;
    if (!window || !call.app) {
        call.answer.fail(app::json_string_text(app::window_gone_text));
        return;
    }
    if (auto set = window->set_theme(dark ? app::Theme::dark : app::Theme::light); !set) {
        call.answer.fail(app::json_string_text(set.error()));
        return;
    }
    shell::save_appearance(*call.app, *window, dark);
    call.answer.succeed("null");
}

}  // namespace

bool desktop_page_invoke_handler(app::Call& call) {
    if (call.name != "appearance") return false;
    appearance(std::move(call));
    return true;
}

app::Plugin build_desktop_plugin() {
    app::Plugin plugin;
    plugin.name = "zephlin-desktop";
    plugin.permissions = app::allow_deny_permissions(manifest::desktop_plugin_commands());
    plugin.invoke = desktop_page_invoke_handler;
    return plugin;
}

}  // namespace zephlin::page
