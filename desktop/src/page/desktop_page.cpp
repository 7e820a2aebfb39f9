#include "page/desktop_page.h"

#include "commands/dispatcher.h"
#include "manifest/app_manifest.h"

#include <tuple>

namespace zephlin::page {
namespace {

void appearance(const DesktopPageShell& shell, app::Call call) {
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
    if (shell.save_appearance) shell.save_appearance(*call.app, *window, dark);
    call.answer.succeed("null");
}

}  // namespace

app::Plugin build_desktop_plugin(DesktopPageShell shell) {
    app::Plugin plugin;
    plugin.name = "zephlin-desktop";
    plugin.permissions = app::allow_deny_permissions(manifest::desktop_plugin_commands());
    // The call's name is the command without its plug-in prefix.
    plugin.invoke = [shell = std::move(shell)](app::Call& call) {
        if (call.name != "appearance") return false;
        appearance(shell, std::move(call));
        return true;
    };
    return plugin;
}

}  // namespace zephlin::page
