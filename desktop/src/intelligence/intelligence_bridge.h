#pragma once
// The local back end's bridge to the product page: the plug-in `zephlin-intelligence` (commands
// `open` and `watch`) and the run-time grant of its two permissions to the app's origin.
//
// STAND-IN until the back-end subsystem lands: the plug-in carries its permission table but no
// commands yet (a page call answers not-found). `allow_app_page` is the real grant.

#include "platform/app/app.h"

#include <string_view>

namespace zephlin::intelligence {

app::Plugin build_intelligence_plugin();

// Does nothing while the Shell's setup-complete flag is false. Otherwise, once per loopback http
// origin of `address` (the Shell's intelligence origins), adds the capability `zephlin-app-N`
// (N = origins granted before) on window `main` for "<origin>/*" with `allow-watch` and
// `allow-open`; a failed addition writes "[intelligence] could not allow the app page: " and the
// error, and is tried again next time. Never fails its caller.
void allow_app_page(app::App& app, std::string_view address);

}  // namespace zephlin::intelligence
