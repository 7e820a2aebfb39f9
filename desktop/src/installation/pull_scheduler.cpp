/*
 * Runs one batch of image pulls on a small set of threads and answers with success or the first
 * failure. The call fills a `PullRun` on its own stack, reports the starting figures, then starts
 * a ticker and the workers, which use that object by reference. Each worker loops: it takes the
 * next index under the lock, pulls without the lock and stores the outcome under the lock.
 * Progress callbacks take the same lock, so state and figures change together. The workers are
 * joined first, then the ticker, and the stored error is read after that.
 */
#include "installation/pull_scheduler.h"

#include "installation/image_pull.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zephlin::installation {
namespace {

// Workers read this without a lock, so it must not change while a call runs.
std::function<void()> after_pull_failure;

// Everything one call shares between its workers, its ticker and the image callbacks.
struct PullRun {
    std::span<const std::string> images;
    std::vector<std::string> names;
    const engine::ContainerRuntime& runtime;
    app::App& app;
    const PullCancellation& cancellation;
    PullMetrics& metrics;
    std::mutex lock;  // guards `state`
    PullState state;
};

// Merges one report into the image's progress: bytes never go down, a report without a size
// keeps the size known before.
void on_image_progress(PullRun& run, std::size_t i, const ImageProgress& update) {
    std::lock_guard guard(run.lock);
    const ImageProgress& known = run.state.progress[i];
    // With 500 of 1000 bytes known, a report of 300 bytes without a size merges to 500 of 1000. If
    // `awaiting_engine` is the same too, the early return below sends no new figures.
    ImageProgress merged{update.size ? update.size : known.size, std::max(known.bytes, update.bytes),
                         update.awaiting_engine};
    if (merged == known) return;
    run.state.progress[i] = merged;
    compute_pull_metrics(run.state, run.names, run.metrics, run.app);
}

void pull_worker(PullRun& run) {
    for (;;) {
        std::size_t i = 0;
        {
            std::lock_guard guard(run.lock);
            // The end of the list is tested before the cancellation, so a Stop that comes after
            // all images were taken stores no error here.
            if (run.state.first_error) return;
            i = run.state.next;
            if (i >= run.images.size()) return;
            if (run.cancellation.cancelled()) {
                run.state.first_error = commands::make_problem(std::string(cancelled_by_stop_sentence));
                return;
            }
            run.state.next = i + 1;
            run.state.phase[i] = PullPhase::pulling;
        }

        const ImageProgressCallback callback = [&run, i](const ImageProgress& update) { on_image_progress(run, i, update); };
        // The lock must be free during the pull: the callback takes it for each report, and the
        // other workers need it to take or finish an image.
        auto pulled = pull_images(run.runtime, run.images[i], callback, [&run] { return run.cancellation.cancelled(); });

        {
            std::lock_guard guard(run.lock);
            run.state.phase[i] = PullPhase::finished;
            if (pulled) {
                ++run.state.done;
                compute_pull_metrics(run.state, run.names, run.metrics, run.app);
                continue;
            }
            if (!run.state.first_error) run.state.first_error = std::move(pulled.error());
        }
        if (after_pull_failure) after_pull_failure();
        return;
    }
}

}  // namespace

void set_after_pull_failure_for_testing(std::function<void()> hook) { after_pull_failure = std::move(hook); }

std::expected<void, commands::Problem> pull_images_with_progress(std::span<const std::string> images,
                                                                 std::size_t parallelism,
                                                                 const engine::ContainerRuntime& runtime,
                                                                 app::App& app, const PullCancellation& cancellation,
                                                                 PullMetrics& metrics) {
    PullRun run{images, {}, runtime, app, cancellation, metrics, {}, {}};
    run.names.reserve(images.size());
    for (const auto& image : images) run.names.push_back(image_display_name(image));
    run.state.phase.assign(images.size(), PullPhase::waiting);
    run.state.progress.assign(images.size(), ImageProgress{});

    {
        // The window shows 0 of N at once.
        std::lock_guard guard(run.lock);
        compute_pull_metrics(run.state, run.names, run.metrics, run.app);
    }

    // A thread the system refuses leaves fewer helpers, not a broken call: without the ticker the
    // figures only move when an image reports; without any worker the answer says why.
    TickerStop ticker_stop;
    std::thread ticker;
    try {
        ticker = std::thread(run_metrics_ticker, std::ref(ticker_stop), std::ref(run.lock), std::cref(run.state),
                             std::span<const std::string>(run.names), std::ref(metrics), std::ref(app));
    } catch (const std::system_error&) {
    }

    // Three images with parallelism 0 get one worker and two images with parallelism 4 get two. No
    // images get no worker, and the call ends in success.
    const std::size_t count = std::min(images.size(), std::max<std::size_t>(parallelism, 1));
    std::vector<std::thread> workers;
    workers.reserve(count);
    for (std::size_t w = 0; w < count; ++w) {
        try {
            workers.emplace_back(pull_worker, std::ref(run));
        } catch (const std::system_error& error) {
            // Once one worker runs, a refused thread is no error: `pull_worker` loops until the
            // list is used up, just with fewer pulls at once.
            if (workers.empty()) {
                std::lock_guard guard(run.lock);
                run.state.first_error = commands::make_problem(std::string(pull_failure_prefix) + error.what());
            }
            break;
        }
    }
    for (auto& worker : workers) worker.join();

    ticker_stop.close();
    // The ticker holds references to `run` and `ticker_stop`, so it has to end before they leave
    // scope; destroying a joinable thread would also end the program.
    if (ticker.joinable()) ticker.join();

    if (run.state.first_error) return std::unexpected(std::move(*run.state.first_error));
    return {};
}

}  // namespace zephlin::installation
