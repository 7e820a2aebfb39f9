/*
 * Derives the offer state from the opening flag and the offered root, writes a state as JSON and
 * pushes it to the watcher. A begin_opening that returned true needs a later end_opening, because
 * reads answer opening until the flag is cleared. Reading takes no watcher lock; both flag changes
 * do.
 */
#include "intelligence/offer_state.h"

#include "platform/json/writer.h"
#include "state/shell.h"

#include <array>
#include <optional>

namespace zephlin::intelligence {
namespace {

// Indexed by OfferReason and by the failed states alike, so the order must match both
// enumerations.
constexpr std::array<std::string_view, 9> reason_names = {
    "not_set_up", "not_responding", "browser_failed", "busy", "engine_stopped",
    "unsupported", "timed_out",     "stopped",        "failed",
};

void send_to_watcher(std::optional<app::Channel>& watcher, OfferState state) {
    if (!watcher.has_value()) return;
    if (!watcher->send(offer_json(state))) watcher.reset();
}

}  // namespace

std::string_view offer_reason_name(OfferReason reason) { return reason_names.at(static_cast<std::size_t>(reason)); }

// Both enumerations number the failures alike: busy is 3 and so is failed_busy.
OfferState failed_offer(OfferReason reason) { return static_cast<OfferState>(static_cast<std::uint8_t>(reason)); }

std::string offer_json(OfferState state) {
    std::string out;
    json::JsonWriter writer(out);
    writer.begin_object();
    switch (state) {
        case OfferState::unavailable: writer.field("state", "unavailable"); break;
        case OfferState::ready: writer.field("state", "ready"); break;
        case OfferState::opening: writer.field("state", "opening"); break;
        default: {
            const auto index = static_cast<std::size_t>(state);
            writer.field("state", "failed");
            // A value with no name reads as failed: 12 is past the last index, 8.
            writer.field("reason", index < reason_names.size() ? reason_names[index] : std::string_view("failed"));
        }
    }
    writer.end_object();
    return out;
}

OfferState read_offer_state(app::App& app) {
    auto& shell = state::shell_state(app);
    if (shell.intelligence_opening->load()) return OfferState::opening;
    return shell.intelligence_offer.lock()->has_value() ? OfferState::ready : OfferState::unavailable;
}

void publish_offer_state(app::App& app, OfferState state) {
    auto watcher = state::shell_state(app).offer_watch.lock();
    send_to_watcher(*watcher, state);
}

bool begin_opening(app::App& app) {
    auto& shell = state::shell_state(app);
    auto watcher = shell.offer_watch.lock();
    // Test and set in one step: a second caller gets the old true and leaves.
    if (shell.intelligence_opening->exchange(true)) return false;
    send_to_watcher(*watcher, OfferState::opening);
    return true;
}

void end_opening(app::App& app, OfferState outcome) {
    auto& shell = state::shell_state(app);
    auto watcher = shell.offer_watch.lock();
    // Cleared before sending, so a read prompted by the message no longer finds an opening.
    shell.intelligence_opening->store(false);
    send_to_watcher(*watcher, outcome);
}

}  // namespace zephlin::intelligence
