#pragma once
// The task runtime: C++20 coroutines (`asio::awaitable`) on a multi-threaded executor, plus a
// growing pool of threads for blocking work.
//
// Contract:
// - `spawn_task` starts a detached task; it never runs on the caller's stack (it is posted), so a
//   caller that spawns and returns has not run any of the task yet. An exception that escapes a
//   task is logged ("[runtime] ") and the task ends; it never takes the process down.
// - `co_await run_blocking(fn, args...)` moves the call to the blocking pool and suspends the task
//   without holding its thread. The result is `fn`'s value, or an error text when `fn` threw
//   ("task panicked: WHAT") or the pool no longer takes work ("task cancelled"). The task resumes
//   on the runtime's task threads.
// - The blocking pool creates a worker whenever no idle worker can take a new job, up to a cap
//   (512 by default); idle workers end after some seconds. So long-running blocking work (minutes
//   of engine commands) never starves other tasks or other blocking work below the cap. Above the
//   cap, jobs queue until a worker frees up.
// - Shutdown is orderly: queued blocking jobs are cancelled (their tasks resume with
//   "task cancelled" and can still answer), running tasks get a grace period to finish, then the
//   executor stops and tasks still suspended are destroyed (their destructors run). Within the same
//   grace the blocking workers end, and shutdown joins them: once it returns none is still ending,
//   with its thread-local clean-ups (libcrypto's per-thread records) yet to run, when exit-time
//   handlers that free the same records follow. Blocking jobs that are still running cannot be
//   interrupted: they finish on their own threads and their results are dropped; the runtime's
//   internals stay alive until they do.
//
// Limits: a task must not block its thread for long (use run_blocking); `fn` must not capture
// references that die before the job ends on shutdown.
//
// g++ 12 note: a lambda expression or a braced aggregate written inside a `co_await` expression is
// destroyed wrongly when it owns non-trivial members (its captured texts are freed twice). Never
// write `co_await run_blocking([root] { ... })`: pass the function and its arguments
// (`co_await run_blocking(probe, root)`), or name the lambda first and move it in. Lambdas that
// capture nothing, or only references and plain values, are safe.

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zephlin::runtime {

inline constexpr const char* cancelled_text = "task cancelled";

struct RuntimeOptions {
    // Threads running tasks; 0 means one per hardware thread, at least 2.
    std::size_t task_threads = 0;
    // Most blocking workers alive at once.
    std::size_t blocking_cap = 512;
    // An idle blocking worker ends after this long without work.
    std::chrono::milliseconds blocking_idle_timeout{10'000};
    // How long shutdown waits for tasks and running blocking work before it stops the executor.
    std::chrono::milliseconds shutdown_grace{5'000};
};

namespace detail {
struct Core;

// Runs one blocking job: `true` to run it, `false` to cancel it (it must still complete).
using BlockingJob = std::move_only_function<void(bool run)>;

std::string panicked_text(std::exception_ptr error);

template <class R, class F>
std::expected<R, std::string> invoke_catching(F& fn) {
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            return {};
        } else {
            return fn();
        }
    } catch (...) {
        return std::unexpected(panicked_text(std::current_exception()));
    }
}
}  // namespace detail

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();  // shutdown()
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() const;

    // Starts `task` detached. False (and the task is destroyed unrun) once shutdown has begun.
    bool spawn_task(asio::awaitable<void> task);

    // Awaitable: runs `fn(args...)` on the blocking pool and resumes the awaiting task with
    // std::expected<result of fn, std::string>. `fn` and the arguments are copied (or moved) in at
    // once, so `co_await rt.run_blocking(probe, root)` needs no lambda (see the g++ 12 note).
    template <class F, class... Args>
    auto run_blocking(F&& fn, Args&&... args);

    // Idempotent; also run by the destructor. Must not be called from one of this runtime's threads.
    void shutdown();

    // The runtime whose task thread calls this, or nullptr (blocking workers belong to none: they
    // may outlive their runtime).
    static Runtime* current();

    std::size_t blocking_workers_for_testing() const;

private:
    // Hands a job to the pool; a job that cannot be taken is cancelled at once.
    void submit_blocking(detail::BlockingJob job);
    void start_task_thread(std::size_t index);

    std::shared_ptr<detail::Core> core_;
    std::vector<std::thread> task_threads_;
};

// The process-wide runtime, started on first use; shut down by shutdown_default_runtime() or at exit.
Runtime& default_runtime();
void shutdown_default_runtime();

// On the current runtime (the one whose task thread is running), else the default one.
bool spawn_task(asio::awaitable<void> task);

// Drives `task` to its end on the default runtime and waits for its answer on this thread, for
// blocking work (never a task thread) that needs an asynchronous routine. The error is the text of
// an exception that ended the task, or `cancelled_text` when the runtime refused it.
template <class T>
std::expected<T, std::string> block_on(asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    struct Driver {
        static asio::awaitable<void> run(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) {
            try {
                promise->set_value(co_await std::move(task));
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        }
    };
    if (!default_runtime().spawn_task(Driver::run(std::move(task), promise)))
        return std::unexpected(std::string(cancelled_text));
    try {
        return answer.get();
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    } catch (...) {
        return std::unexpected(std::string("unknown failure"));
    }
}

template <class F, class... Args>
auto run_blocking(F&& fn, Args&&... args) {
    Runtime* rt = Runtime::current();
    return (rt != nullptr ? *rt : default_runtime()).run_blocking(std::forward<F>(fn), std::forward<Args>(args)...);
}

template <class F, class... Args>
auto Runtime::run_blocking(F&& fn, Args&&... args) {
    // Runs once, so it may hand its copies over to `fn`.
    auto work = [fn = std::forward<F>(fn), ... args = std::forward<Args>(args)]() mutable {
        return std::invoke(std::move(fn), std::move(args)...);
    };
    using Work = decltype(work);
    using R = std::invoke_result_t<Work&>;
    using Result = std::expected<R, std::string>;
    auto initiate = [this, work = std::move(work)](auto handler) mutable {
        // The awaiting task's executor, marked as having work so the executor does not run dry
        // while the job is out on the pool.
        auto resume_on = asio::prefer(asio::get_associated_executor(handler, executor()),
                                      asio::execution::outstanding_work.tracked);
        submit_blocking([work = std::move(work), handler = std::move(handler),
                         resume_on = std::move(resume_on)](bool run) mutable {
            Result result = run ? detail::invoke_catching<R>(work) : Result(std::unexpected(cancelled_text));
            auto ex = resume_on;
            asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(std::move(initiate),
                                                                            asio::use_awaitable);
}

}  // namespace zephlin::runtime
