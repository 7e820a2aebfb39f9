#include "intelligence/offer_state.h"

namespace zephlin::intelligence {

OfferState read_offer_state(app::App&) {
    return OfferState::unavailable;
}

void publish_offer_state(app::App&, OfferState) {}

}  // namespace zephlin::intelligence
