#include "shell/busy_guard.h"

#include "shell/shell.h"

#include <mutex>

namespace zephlin::shell {

BusyGuard& BusyGuard::operator=(BusyGuard&& other) noexcept {
    if (this != &other) {
        release();
        app_ = std::move(other.app_);
    }
    return *this;
}

BusyGuard::~BusyGuard() { release(); }

void BusyGuard::release() noexcept {
    // A plain store from whatever thread drops the guard; no lock, so a drop never waits for a
    // stop that holds the lifecycle lock.
    if (auto app = std::move(app_)) shell_state(*app).updating.store(false);
}

std::expected<BusyGuard, commands::Problem> acquire_busy_guard(app::AppHandle app) {
    Shell& shell = shell_state(*app);
    std::lock_guard lifecycle(shell.lifecycle);
    if (shell.starting.load()) return std::unexpected(commands::make_problem("Wait for the current startup or installation to finish."));
    bool expected = false;
    if (!shell.updating.compare_exchange_strong(expected, true))
        return std::unexpected(commands::make_problem("Zephlin is already updating."));
    shell.stopped_during_update.store(false);
    return BusyGuard(std::move(app));
}

}  // namespace zephlin::shell
