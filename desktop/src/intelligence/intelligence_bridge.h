#pragma once
// The local back end's bridge to the product page: the plug-in `zephlin-intelligence` with its two
// commands, and the run-time grant of its two permissions to the app's origin.
//
//   open   (no arguments)  null at once. With a root offered and no opening running, pushes
//                          "opening" and opens the back end's dashboard on the thread
//                          "zephlin-open-intelligence": a stack whose dashboard was signed in to
//                          before is opened in the browser directly, otherwise the tool's stack
//                          login runs (it opens the browser itself); the outcome ("ready" or
//                          "failed" with a reason) is pushed when it ends. With no root offered
//                          it pushes the current state; during an opening it pushes nothing.
//   watch  onOffer         null. The current state is sent on the new channel first; once that
//                          went through the channel replaces the earlier watcher.
// Every outcome reaches the page as an `Offer` state on the watcher (offer_state.h), never as a
// failed call.

#include "intelligence/offer_state.h"
#include "platform/app/app.h"

#include <filesystem>
#include <string_view>

namespace zephlin::intelligence {

app::Plugin build_intelligence_plugin();

// The two commands' bodies.
void open_intelligence(const app::AppHandle& app);
void watch_offer(app::App& app, const app::Channel& channel);

// The body of the opening thread: the outcome for the back end of `root`.
OfferState log_in_to_stack(app::App& app, const std::filesystem::path& root);

// Does nothing while the Shell's setup-complete flag is false. Otherwise, once per loopback http
// origin of `address` (the Shell's intelligence origins), adds the capability `zephlin-app-N`
// (N = origins granted before) on window `main` for "<origin>/*" with `allow-watch` and
// `allow-open`; a failed addition writes "[intelligence] could not allow the app page: " and the
// error, and is tried again next time. Never fails its caller.
void allow_app_page(app::App& app, std::string_view address);

}  // namespace zephlin::intelligence
