#pragma once
// The product page's bridge: the plug-in `zephlin-desktop` (appearance, restart, stop, status,
// intelligence, update_offer, dismiss_update, install_update and the speech commands), each allowed
// only through its `allow-` permission, which the product's app receives at run time.
//
// STAND-IN until the page bridge lands: the plug-in carries its whole permission table but answers
// only `appearance` (set the calling window's theme as reported, save the look, answer null); every
// other command answers not-found.

#include "platform/app/app.h"

#include <functional>

namespace zephlin::page {

// What the plug-in's commands need of the window shell above it, given when the shell builds it.
struct DesktopPageShell {
    // Keeps the reported look and repaints the calling window's frame where it shows an app page.
    std::function<void(app::App&, app::Window&, bool dark)> save_appearance;
};

app::Plugin build_desktop_plugin(DesktopPageShell shell);

}  // namespace zephlin::page
