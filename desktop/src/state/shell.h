#pragma once
// `Shell`: the program's one application state, registered with the application shell at start-up
// and reached by every command, handler and thread through `shell_state(app)`.
//
// Contract:
// - Every slot has its own lock (`Slot<T>`), held only while the value is read, copied or
//   replaced; counters and flags are atomics. The lifecycle lock guards no data: stops, the quit
//   clean-up, the busy guard, the show paths and the window restore hold it across their work.
// - Lock order: lifecycle lock first; the held-root lock before the running-stack lock and before
//   the selected-root lock (`resolve_current_root`); the running-stack lock before the
//   last-stopped-root lock; the per-root mark's lock before the kept-failure lock.
// - Counters only grow; the stopped-since-launch flag is never cleared; the quit state goes 0, 1,
//   2 (or 0 to 2 for the restart after an update) and back to 0 only when a quit could not finish.
// - Never call a window operation while holding a slot lock: window calls wait for the main thread,
//   which may itself be waiting for that lock.

#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "commands/records.h"
#include "platform/app/app.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zephlin::host {
class HostAccess;
}
namespace zephlin::providers {
struct ChatGptSignIn;
struct ClaudeSignIn;
}  // namespace zephlin::providers

namespace zephlin::state {

// A value under its own lock.
template <class T>
class Slot {
public:
    Slot() = default;
    explicit Slot(T value) : value_(std::move(value)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // The value with its lock held until this goes out of scope.
    class Locked {
    public:
        Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(value) {}
        T& operator*() { return value_; }
        T* operator->() { return &value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T& value_;
    };

    Locked lock() { return Locked(mutex_, value_); }
    T get() const {
        std::lock_guard guard(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard guard(mutex_);
        value_ = std::move(value);
    }
    // The value, leaving a default one in its place.
    T take() {
        std::lock_guard guard(mutex_);
        return std::exchange(value_, T{});
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// Shared with the quit clean-up thread, which holds a reference of its own.
struct QuitRecord {
    struct Progress {
        std::uint64_t seq = 0;
        std::vector<commands::SetupStep> steps;
    };
    struct State {
        std::uint32_t state = 0;  // 0 not quitting, 1 cleaning up, 2 done
        std::int32_t exit_code = 0;
    };
    Slot<Progress> progress;
    Slot<State> state;
};

// The per-root mark: this root's failure was taken over at this Stop count.
struct RootMark {
    std::filesystem::path root;
    std::uint64_t stop_count = 0;
    std::optional<commands::ProblemConnection> connection;
};

// The stack this process started: its root and the endpoint it runs under.
struct HeldStack {
    std::filesystem::path root;
    engine::ContainerRuntime runtime;
};

// A back-end stack's log-in address and whether it was opened.
struct StackLogin {
    std::optional<std::string> address;
    bool opened = false;
};

// What the local intelligence offer points at.
struct IntelligenceOffer {
    std::filesystem::path root;
};

// The app update's two slots. `available` is the newest version the last successful feed check
// found usable here, in semantic-version text (written by the checker thread only); `install` is
// the progress of a running install.
struct AppUpdateState {
    Slot<std::optional<std::string>> available;
    Slot<std::optional<commands::UpdateProgress>> install;
};

class Shell {
public:
    Shell();
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    std::shared_ptr<QuitRecord> quit = std::make_shared<QuitRecord>();
    std::shared_ptr<std::atomic<bool>> intelligence_opening = std::make_shared<std::atomic<bool>>(false);
    Slot<std::shared_ptr<host::HostAccess>> host_access;
    std::atomic<std::uint64_t> stop_counter{0};
    std::atomic<std::uint64_t> start_generation{0};
    Slot<std::optional<commands::Problem>> kept_failure;
    Slot<std::optional<RootMark>> root_mark;
    Slot<std::optional<commands::PendingLeftoverReset>> pending_leftover_reset;
    Slot<std::optional<std::filesystem::path>> selected_root;
    Slot<std::optional<std::filesystem::path>> held_root;
    Slot<std::optional<HeldStack>> running_stack;
    Slot<std::optional<std::filesystem::path>> last_stopped_root;
    Slot<std::shared_ptr<providers::ChatGptSignIn>> chatgpt_sign_in;
    Slot<std::shared_ptr<providers::ClaudeSignIn>> claude_sign_in;
    Slot<std::optional<std::string>> setup_page_url;
    Slot<std::optional<IntelligenceOffer>> intelligence_offer;
    Slot<std::map<std::string, StackLogin>> stack_logins;
    Slot<std::optional<app::Channel>> offer_watch;
    Slot<std::vector<std::string>> intelligence_origins;
    std::atomic<bool> setup_complete{false};
    Slot<std::vector<std::string>> allowed_app_origins;
    Slot<std::vector<std::string>> granted_app_windows;
    std::mutex lifecycle;
    std::atomic<bool> updating{false};
    std::atomic<bool> stopped_during_update{false};
    std::atomic<bool> starting{false};
    std::atomic<bool> stopped_since_launch{false};
    AppUpdateState app_update;
};

// Registers a fresh `Shell` as the application's managed state; false when one already is.
bool register_shell(app::App& app);
// The registered `Shell`. Without one the program is broken: this writes why and aborts.
Shell& shell_state(app::App& app);

// The installation root in use: the held root, else the running stack's root, else the selected
// root, else `fallback`.
std::filesystem::path resolve_current_root(Shell& shell, const std::filesystem::path& fallback);
void remember_selected_root(Shell& shell, const std::filesystem::path& root);
// True when a mark names the same folder and its Stop count is not above the current counter.
bool has_root_mark(Shell& shell, const std::filesystem::path& root);
void set_root_mark(Shell& shell, const std::filesystem::path& root, std::uint64_t stop_count);
// Removes the mark of this root and, with it, the kept last failure; for another root nothing.
void clear_root_mark(Shell& shell, const std::filesystem::path& root);
// Quit state 2 with the largest signed 32-bit exit code.
void mark_update_restarting(QuitRecord& quit);
inline constexpr std::int32_t update_restart_exit_code = 2147483647;
// Marks the quit record and asks the application shell to start the program again.
void restart_after_update(app::App& app);

// Installation roots compared as paths, by the build's system rules (drive letter without case on
// Windows, every other letter exactly; separators and `.` do not count).
bool is_same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace zephlin::state
