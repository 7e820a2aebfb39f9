/*
 * Opens, checks and ends start tickets using the atomics and the lifecycle mutex of a Shell.
 * begin_startup sets the starting flag and raises the generation; the holder it returns clears the
 * flag through end(), which its destructor and move assignment call too. The check functions only
 * compare generations, so a cancelled holder must still end its ticket before another can open.
 */
#include "state/start_ticket.h"

#include "state/shell.h"

#include <utility>

namespace zephlin::state {

HeldStartTicket::HeldStartTicket(HeldStartTicket&& other) noexcept
    : ticket_(other.ticket_), holds_(std::exchange(other.holds_, false)) {}

HeldStartTicket& HeldStartTicket::operator=(HeldStartTicket&& other) noexcept {
    if (this != &other) {
        // The ticket held so far ends first; overwriting it would leave its starting flag set with
        // nobody left to clear it.
        end();
        ticket_ = other.ticket_;
        holds_ = std::exchange(other.holds_, false);
    }
    return *this;
}

HeldStartTicket::~HeldStartTicket() { end(); }

void HeldStartTicket::end() noexcept {
    // The exchange makes a second call do nothing; otherwise a late drop would clear the flag of a
    // ticket opened since.
    if (std::exchange(holds_, false) && ticket_.shell != nullptr) ticket_.shell->starting.exchange(false);
}

std::expected<HeldStartTicket, commands::Problem> begin_startup(Shell& shell, StartUnder under) {
    if (shell.updating.load() && shell.stopped_during_update.load())
        return std::unexpected(commands::make_problem(std::string(cancelled_by_stop_sentence)));
    bool expected = false;
    if (!shell.starting.compare_exchange_strong(expected, true))
        return std::unexpected(commands::make_problem(std::string(already_starting_sentence)));
    // Our flag is set before we look at the update's: an update that took its guard before this
    // point is seen here, one that comes later sees our flag and backs out itself.
    if (under == StartUnder::command && shell.updating.load()) {
        shell.starting.store(false);
        return std::unexpected(commands::make_problem(std::string(updating_sentence)));
    }
    // fetch_add returns the value before the addition, so a Shell at 7 gives a ticket with 7 + 1 =
    // 8.
    const std::uint64_t generation = shell.start_generation.fetch_add(1) + 1;
    return HeldStartTicket(StartTicket{&shell, generation});
}

std::expected<void, commands::Problem> check_start_ticket(const StartTicket& ticket) {
    if (ticket.shell != nullptr && ticket.shell->start_generation.load() == ticket.generation) return {};
    return std::unexpected(commands::make_problem(std::string(cancelled_by_stop_sentence)));
}

std::expected<std::unique_lock<std::mutex>, commands::Problem> lock_start_ticket(const StartTicket& ticket) {
    if (ticket.shell == nullptr) return std::unexpected(commands::make_problem(std::string(cancelled_by_stop_sentence)));
    std::unique_lock lifecycle(ticket.shell->lifecycle);
    // Compared only once the lock is held, since the generation may move during the wait. On
    // refusal the local lock's destructor unlocks.
    if (ticket.shell->start_generation.load() != ticket.generation)
        return std::unexpected(commands::make_problem(std::string(cancelled_by_stop_sentence)));
    return lifecycle;
}

}  // namespace zephlin::state
