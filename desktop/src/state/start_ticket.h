#pragma once
// The start ticket: proof that one start-like operation (a start, a local installation, a
// leftover-data reset) is in progress, and the way a Stop cancels it.
//
// Contract:
// - `begin_startup` opens a ticket: it takes the Shell's starting flag by compare-and-exchange and
//   raises the start generation by one; the ticket holds the raised value. A ticket is valid while
//   the generation still equals it; every Stop and the quit sequence raise the generation, so
//   `check_start_ticket` and `lock_start_ticket` then refuse with the cancelled-by-Stop sentence.
// - Starts and updates exclude each other in both directions, with no window in which both win:
//   `begin_startup` sets the starting flag and then looks at the updating flag, backing out when
//   it is set; `acquire_busy_guard` sets the updating flag and then looks at the starting flag,
//   backing out likewise (state/busy_guard.h). Both flags are sequentially consistent atomics, so
//   at least one of two racing callers sees the other's flag. A release update's own installation
//   and start run under its own busy guard and pass `StartUnder::release_update`, which skips that
//   look.
// - A refusal changes nothing: the starting flag and the generation stay as they were.
// - `HeldStartTicket` owns the starting flag it took: ending it (or dropping it, whichever way its
//   holder unwinds) clears the flag exactly once. The plain `StartTicket` it hands out is a value
//   to copy freely (image pull workers read it); dropping a copy releases nothing.
// - `lock_start_ticket` is the only way a ticket holder takes the lifecycle lock. It waits while a
//   Stop or the quit clean-up holds it.
//
// Refusals (`Problem` with `said` only):
//   cancelled_by_stop_sentence   an update runs and Stop was pressed since; or the generation moved on
//   already_starting_sentence    another ticket holds the starting flag
//   updating_sentence            an update holds the busy guard (starts begun by commands only)

#include "commands/problem.h"

#include <cstdint>
#include <expected>
#include <mutex>
#include <string_view>

namespace zephlin::state {

class Shell;

inline constexpr std::string_view cancelled_by_stop_sentence =
    "Zephlin startup was cancelled by Stop. Start again when you are ready.";
inline constexpr std::string_view already_starting_sentence =
    "Zephlin is already starting or finishing a cancelled startup. Wait for it to finish, then try again.";
inline constexpr std::string_view updating_sentence = "Zephlin is updating. Wait for it to finish before starting.";

// Who opens the ticket: a command (start, installation, reset), which must not run beside an
// update, or a release update's own steps, which run under that update's busy guard.
enum class StartUnder { command, release_update };

struct StartTicket {
    Shell* shell = nullptr;
    std::uint64_t generation = 0;
};

class HeldStartTicket {
public:
    HeldStartTicket(HeldStartTicket&& other) noexcept;
    HeldStartTicket& operator=(HeldStartTicket&& other) noexcept;
    HeldStartTicket(const HeldStartTicket&) = delete;
    HeldStartTicket& operator=(const HeldStartTicket&) = delete;
    ~HeldStartTicket();

    const StartTicket& ticket() const { return ticket_; }
    // Clears the starting flag now; later calls and the drop do nothing more.
    void end() noexcept;

private:
    friend std::expected<HeldStartTicket, commands::Problem> begin_startup(Shell& shell, StartUnder under);
    explicit HeldStartTicket(StartTicket ticket) : ticket_(ticket), holds_(true) {}

    StartTicket ticket_;
    bool holds_ = false;
};

std::expected<HeldStartTicket, commands::Problem> begin_startup(Shell& shell,
                                                                StartUnder under = StartUnder::command);

// Succeeds while no Stop has moved the generation on since the ticket was opened. Takes no lock.
std::expected<void, commands::Problem> check_start_ticket(const StartTicket& ticket);

// The lifecycle lock, held by the caller across the stage it protects; refused (and released again)
// when the generation moved on while it waited.
std::expected<std::unique_lock<std::mutex>, commands::Problem> lock_start_ticket(const StartTicket& ticket);

}  // namespace zephlin::state
