/*
 * Turns the state of a running image pull into progress figures and sends them on, throttled.
 * compute_pull_metrics sums the bytes of all images, hands the sum to transfer_rate as a new
 * sample and decides under the metrics lock whether an event is due. run_metrics_ticker repeats
 * this at intervals under the state's lock, until TickerStop is closed from another thread.
 */
#include "installation/pull_metrics.h"

#include "commands/records.h"
#include "state/progress.h"

#include <cmath>
#include <limits>

namespace zephlin::installation {
namespace {

MetricsClock::duration since(MetricsClock::time_point later, MetricsClock::time_point earlier) {
    return later > earlier ? later - earlier : MetricsClock::duration::zero();
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void PullMetrics::set_clock_for_testing(std::function<MetricsClock::time_point()> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

std::optional<std::uint64_t> transfer_rate(std::deque<RateSample>& samples, MetricsClock::time_point now,
                                           std::uint64_t bytes) {
    // The new sample goes in before old ones are dropped; its age is zero, so it stays and the
    // front sample read below exists.
    samples.push_back({now, bytes});
    while (!samples.empty() && since(now, samples.front().at) > rate_window) samples.pop_front();
    if (samples.empty()) return std::nullopt;
    const auto span = since(now, samples.front().at);
    if (span < std::chrono::milliseconds(500)) return std::nullopt;
    const std::uint64_t gained = bytes > samples.front().bytes ? bytes - samples.front().bytes : 0;
    const double rate = std::round(static_cast<double>(gained) / std::chrono::duration<double>(span).count());
    // 2^64 itself is the first double past the range.
    if (!(rate > 0)) return 0;
    // Converting a double that does not fit the integer type is undefined behaviour, so the limit
    // is applied before the cast.
    if (rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rate);
}

std::string image_display_name(std::string_view reference) {
    std::string_view name = reference.substr(0, reference.find('@'));
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    name = name.substr(0, name.find(':'));
    if (name.starts_with("zephlin-")) name.remove_prefix(8);
    if (name == "server" || name == "zephlin") return "Zephlin server";
    return std::string(name);
}

void compute_pull_metrics(const PullState& state, std::span<const std::string> names, PullMetrics& metrics,
                          app::App& app) {
    commands::DownloadProgress figures;
    figures.done = state.done;
    figures.total = names.size();
    // Indexes phase and names by the length of progress, so all three must be in the same image
    // order and neither of the others may be shorter.
    for (std::size_t i = 0; i < state.progress.size(); ++i) {
        figures.bytes = saturating_sum(figures.bytes, state.progress[i].bytes);
        if (state.phase[i] == PullPhase::pulling)
            figures.pulling.push_back(
                {names[i], state.progress[i].bytes, state.progress[i].size, state.progress[i].awaiting_engine});
    }

    bool emit = false;
    {
        std::lock_guard lock(metrics.mutex_);
        const auto now = metrics.clock_ ? metrics.clock_() : MetricsClock::now();
        figures.bytes_per_second = transfer_rate(metrics.samples_, now, figures.bytes);
        // A call that is held back here has already added its sample, so the rate of the next
        // event includes it.
        emit = !metrics.last_emitted_ || state.done != metrics.last_done_ ||
               since(now, *metrics.last_emitted_) >= min_event_interval;
        if (emit) {
            metrics.last_emitted_ = now;
            metrics.last_done_ = state.done;
        }
    }
    if (emit) state::emit_image_download_progress(app, figures);
}

void TickerStop::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
}

bool TickerStop::wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping and after each wake-up, so an earlier close is
    // noticed and a spurious wake-up does not end the wait.
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

void run_metrics_ticker(TickerStop& stop, std::mutex& state_lock, const PullState& state,
                        std::span<const std::string> names, PullMetrics& metrics, app::App& app) {
    while (!stop.wait_closed(ticker_interval)) {
        std::lock_guard lock(state_lock);
        if (!state.first_error && state.done < names.size()) compute_pull_metrics(state, names, metrics, app);
    }
}

}  // namespace zephlin::installation
