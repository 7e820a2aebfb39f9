#pragma once
// The local intelligence offer as the product page sees it, and its delivery to the page's offer
// watcher (at most one page channel, `Shell::offer_watch`).
//
// The state is one byte: 0 to 8 a failed opening with the reason of that index, 9 unavailable (no
// root offered), 10 ready (a root with a back end is offered), 11 opening. A failed state is only
// pushed, never kept: the next read gives ready or unavailable again. On the page it is
// {"state":"unavailable"|"ready"|"opening"} or {"state":"failed","reason":"<reason>"}.

#include "platform/app/app.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zephlin::intelligence {

enum class OfferReason : std::uint8_t {
    not_set_up,
    not_responding,
    browser_failed,
    busy,
    engine_stopped,
    unsupported,
    timed_out,
    stopped,
    failed,
};

enum class OfferState : std::uint8_t {
    failed_not_set_up = 0,
    failed_not_responding,
    failed_browser_failed,
    failed_busy,
    failed_engine_stopped,
    failed_unsupported,
    failed_timed_out,
    failed_stopped,
    failed_failed,
    unavailable = 9,
    ready = 10,
    opening = 11,
};

// "not_set_up", ... "failed".
std::string_view offer_reason_name(OfferReason reason);
OfferState failed_offer(OfferReason reason);
// The `Offer` JSON of a state.
std::string offer_json(OfferState state);

// Opening while an opening runs; otherwise ready when a root is offered, else unavailable.
OfferState read_offer_state(app::App& app);

// Sends `state` to the registered watcher, if any; a watcher that refuses it is dropped.
void publish_offer_state(app::App& app, OfferState state);

// The opening flag's changes and the states they announce, made under the watcher's lock so the
// page always learns of an opening's outcome before the next opening starts. `begin_opening` is
// false when an opening already runs (nothing is sent then).
bool begin_opening(app::App& app);
void end_opening(app::App& app, OfferState outcome);

}  // namespace zephlin::intelligence
