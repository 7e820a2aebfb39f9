#pragma once
// The product page's bridge: the plug-in `zephlin-desktop` (appearance, restart, stop, status,
// intelligence, update_offer, dismiss_update, install_update and the speech commands), each allowed
// only through its `allow-` permission, which the product's app receives at run time.
//
// STAND-IN until the page bridge lands: the plug-in carries its whole permission table but answers
// only `appearance` (set the calling window's theme as reported, save the look, answer null); every
// other command answers not-found.

#include "platform/app/app.h"

namespace zephlin::page {

app::Plugin build_desktop_plugin();

// The plug-in's command handler (the call's name is the command without its plug-in prefix).
bool desktop_page_invoke_handler(app::Call& call);

}  // namespace zephlin::page
