#pragma once
// All images of an installation into the engine: `pull_images_with_progress` runs up to
// `parallelism` image pulls at once (image_pull.h), keeps each image's progress, reports the
// overall figures to the setup window (pull_metrics.h), and stops taking new images after a Stop.
//
// Contract:
// - Images start in list order and may finish in any order; at most min(N, max(parallelism, 1))
//   pulls run at once. An image already in the engine counts as done at once.
// - The first failure of any image is the answer; a worker whose image failed takes no further
//   image, the others finish the image they are pulling and end. Later failures are dropped.
// - Stop: the cancellation is checked by each worker, under the state's lock, before it takes an
//   image, and by every running pull, which it ends at once (image_pull.h): the call answers with
//   `cancelled_by_stop_sentence` unless a failure was stored first.
// - Events: one at once (0 of N images), then as `compute_pull_metrics` lets them through; an
//   image finishing always gives one. No event follows the answer.
// - Threads: the workers and the metrics ticker (unnamed) all end before the call returns. The
//   state's lock is never held while an engine process runs.
//
// Blocking: run it on the blocking pool. `metrics` is new for each call.

#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "installation/pull_metrics.h"
#include "platform/app/app.h"
#include "state/start_ticket.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace zephlin::installation {

inline constexpr std::size_t default_pull_parallelism = 4;
using state::cancelled_by_stop_sentence;

// What the workers need of the installation's start ticket: the shared start generation (Shell's
// counter, which every Stop raises) and the generation the ticket holds. Read without a lock, as
// the ticket check does. From a start ticket:
// `PullCancellation{ticket.shell->start_generation, ticket.generation}`.
struct PullCancellation {
    const std::atomic<std::uint64_t>& start_generation;
    std::uint64_t generation = 0;

    bool cancelled() const { return start_generation.load() != generation; }
};

std::expected<void, commands::Problem> pull_images_with_progress(std::span<const std::string> images,
                                                                 std::size_t parallelism,
                                                                 const engine::ContainerRuntime& runtime,
                                                                 app::App& app, const PullCancellation& cancellation,
                                                                 PullMetrics& metrics);

// Runs right after a worker stored a failed pull as the answer (outside the scheduler's lock), so
// a test can act once that failure is known; an empty function removes it. Set it before a call.
void set_after_pull_failure_for_testing(std::function<void()> hook);

}  // namespace zephlin::installation
