#include "state/busy_guard.h"

#include "state/shell.h"

#include <mutex>

namespace zephlin::state {
namespace {

std::mutex hook_mutex;
std::function<void()> after_start_check_hook;

void run_after_start_check_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(hook_mutex);
        hook = after_start_check_hook;
    }
    if (hook) hook();
}

}  // namespace

void set_after_start_check_for_testing(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex);
    after_start_check_hook = std::move(hook);
}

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
    // An installation holds the lifecycle lock while its images download: a guard asked for then is
    // refused at once instead of waiting minutes for the lock only to be refused after it.
    if (shell.starting.load()) return std::unexpected(commands::make_problem(std::string(wait_for_start_sentence)));
    std::lock_guard lifecycle(shell.lifecycle);
    if (shell.starting.load()) return std::unexpected(commands::make_problem(std::string(wait_for_start_sentence)));
    run_after_start_check_hook();
    bool expected = false;
    if (!shell.updating.compare_exchange_strong(expected, true))
        return std::unexpected(commands::make_problem("Zephlin is already updating."));
    // `begin_startup` takes the starting flag without this lock, so a start may have taken it since
    // the look above. Our flag is set now: look again, and back out when a start won. A start that
    // comes later sees our flag and backs out itself.
    if (shell.starting.load()) {
        shell.updating.store(false);
        return std::unexpected(commands::make_problem(std::string(wait_for_start_sentence)));
    }
    shell.stopped_during_update.store(false);
    return BusyGuard(std::move(app));
}

}  // namespace zephlin::state
