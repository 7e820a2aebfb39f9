#pragma once
// The figures the setup window shows while an installation's images are pulled: images done of
// the total, bytes arrived, the transfer rate over the last 5 s and the images being pulled with
// their own byte counts, sent as `setup:progress` step `images` (`emit_image_download_progress`).
//
// Contract:
// - `PullState` is the scheduler's per-call state (pull_scheduler.h); `compute_pull_metrics` is
//   only called with the state's lock held, and takes the metrics lock inside it (lock order:
//   pull state, then metrics). The event goes out after the metrics lock is released but while
//   the state's lock is still held, so events leave in the order the state changed.
// - Every computation adds one rate sample. An event goes out for the first computation of a
//   call, whenever `done` changed since the last event, and otherwise at most once every 250 ms.
// - The ticker recomputes every 500 ms while no image reports anything, so the rate falls to 0
//   within the 5 s window once bytes stop growing; it stops computing once every image is done
//   or a failure is stored, and ends as soon as its stop signal is closed.
//
// Times come from a monotonic clock (replaceable for tests); a difference that would be negative
// counts as zero.

#include "commands/problem.h"
#include "installation/pull_progress.h"
#include "platform/app/app.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::installation {

// The phase of one image in a pull.
enum class PullPhase : std::uint8_t { waiting = 0, pulling = 1, finished = 2 };

struct PullState {
    std::vector<PullPhase> phase;          // per image, in list order
    std::vector<ImageProgress> progress;   // per image: as last reported (size absent, 0 at first)
    std::optional<commands::Problem> first_error;  // the first failure, or the cancellation by Stop
    std::size_t next = 0;                  // index of the next image to start
    std::size_t done = 0;                  // images present or pulled successfully
};

using MetricsClock = std::chrono::steady_clock;

struct RateSample {
    MetricsClock::time_point at;
    std::uint64_t bytes = 0;
};

inline constexpr std::chrono::seconds rate_window{5};
inline constexpr std::chrono::milliseconds min_event_interval{250};
inline constexpr std::chrono::milliseconds ticker_interval{500};

// Created new for each pull of an installation's images.
class PullMetrics {
public:
    PullMetrics() = default;
    PullMetrics(const PullMetrics&) = delete;
    PullMetrics& operator=(const PullMetrics&) = delete;

    // Readings of `clock` replace the monotonic clock's.
    void set_clock_for_testing(std::function<MetricsClock::time_point()> clock);

private:
    friend void compute_pull_metrics(const PullState&, std::span<const std::string>, PullMetrics&, app::App&);

    std::mutex mutex_;
    std::deque<RateSample> samples_;
    std::optional<MetricsClock::time_point> last_emitted_;
    std::size_t last_done_ = 0;
    std::function<MetricsClock::time_point()> clock_;
};

// Computes the figures of `state` (N = the number of display names) and emits them when the
// throttle lets them through. The caller holds the state's lock for the whole call.
void compute_pull_metrics(const PullState& state, std::span<const std::string> names, PullMetrics& metrics,
                          app::App& app);

// Adds (now, bytes), drops samples more than 5 s older than now, and answers the rate since the
// oldest sample in bytes per second (rounded, halves away from zero; never below 0), or none while
// the samples span less than half a second.
std::optional<std::uint64_t> transfer_rate(std::deque<RateSample>& samples, MetricsClock::time_point now,
                                           std::uint64_t bytes);

// The name shown for a reference: its last path part without digest and tag, without a leading
// "zephlin-"; "server" and "zephlin" show as "Zephlin server".
std::string image_display_name(std::string_view reference);

// The ticker's stop signal: closed once by the scheduler, waited on by the ticker.
class TickerStop {
public:
    void close();
    // True once closed; waits up to `timeout` for that.
    bool wait_closed(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool closed_ = false;
};

// The ticker thread's body: every `ticker_interval`, under `state_lock`, recomputes the metrics
// while no failure is stored and fewer than N images are done; ends when `stop` is closed.
void run_metrics_ticker(TickerStop& stop, std::mutex& state_lock, const PullState& state,
                        std::span<const std::string> names, PullMetrics& metrics, app::App& app);

}  // namespace zephlin::installation
