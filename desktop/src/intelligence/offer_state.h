#pragma once
// The local intelligence offer as the product page sees it, and its delivery to the page's
// offer watcher.
//
// STAND-IN until the back-end commands land: the offer is always unavailable and nothing is sent.

#include "platform/app/app.h"

#include <cstdint>

namespace zephlin::intelligence {

enum class OfferState : std::uint8_t { unavailable = 9, ready = 10, opening = 11 };

OfferState read_offer_state(app::App& app);

// Sends `state` to the registered watcher, if any.
void publish_offer_state(app::App& app, OfferState state);

}  // namespace zephlin::intelligence
