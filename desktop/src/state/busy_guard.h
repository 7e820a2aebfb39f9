#pragma once
// `BusyGuard`: proof that an installation, repair, upgrade or app update runs. While one exists the
// Shell's updating flag is set; dropping it clears the flag, whichever way its owner ends. Starts
// check that flag before they begin, and the guard checks the starting flag before it is taken, so
// updates and starts never overlap. There is never more than one guard in the process.
//
// `acquire_busy_guard` takes the lifecycle lock, so two acquisitions cannot both win and none
// overlaps a stop or the quit clean-up. A start takes its starting flag without that lock
// (state/start_ticket.h), so the guard sets the updating flag first and then looks at the starting
// flag once more, backing out when a start took it meanwhile: a start and a guard never both win.
// Refusals, the starting flag tested first:
//   "Wait for the current startup or installation to finish."   (a start or installation runs)
//   "Zephlin is already updating."                              (another guard exists)
// A refusal changes nothing. Success clears the stopped-during-update flag.

#include "commands/problem.h"
#include "platform/app/app.h"

#include <expected>
#include <functional>
#include <string_view>

namespace zephlin::state {

inline constexpr std::string_view wait_for_start_sentence = "Wait for the current startup or installation to finish.";

class BusyGuard {
public:
    BusyGuard(BusyGuard&& other) noexcept = default;
    BusyGuard& operator=(BusyGuard&& other) noexcept;
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    // Clears the updating flag (a moved-from guard clears nothing).
    ~BusyGuard();

private:
    friend std::expected<BusyGuard, commands::Problem> acquire_busy_guard(app::AppHandle app);
    explicit BusyGuard(app::AppHandle app) : app_(std::move(app)) {}
    void release() noexcept;

    app::AppHandle app_;
};

std::expected<BusyGuard, commands::Problem> acquire_busy_guard(app::AppHandle app);

// Runs inside `acquire_busy_guard` after its first look at the starting flag and before it sets the
// updating flag (lifecycle lock held), so a test can put a start into that gap; empty to stop.
void set_after_start_check_for_testing(std::function<void()> hook);

}  // namespace zephlin::state
