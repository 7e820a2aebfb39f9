#include "platform/runtime/runtime.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace zephlin::runtime {

namespace {

// Best effort: Linux caps names at 15 bytes, so the name is cut rather than refused.
void set_thread_name(std::string_view name) {
#if defined(__linux__)
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
#else
    (void)name;
#endif
}

thread_local Runtime* current_runtime = nullptr;

}  // namespace

namespace detail {

std::string panicked_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return fmt::format("task panicked: {}", e.what());
    } catch (...) {
        return "task panicked";
    }
}

// Everything a blocking worker or a late completion may still touch after the Runtime object is
// gone: workers hold it by shared pointer, so it ends with the last of them.
struct Core : std::enable_shared_from_this<Core> {
    explicit Core(RuntimeOptions opts) : options(opts), guard(asio::make_work_guard(io)) {}
    ~Core();

    RuntimeOptions options;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::atomic<bool> accepting{true};

    std::mutex threads_mutex;
    std::condition_variable threads_done;
    std::size_t task_threads_running = 0;

    std::mutex pool_mutex;
    std::condition_variable pool_wake;       // a job arrived, or shutdown
    std::condition_variable pool_quiet;      // a running job ended (shutdown waits for it)
    std::deque<BlockingJob> jobs;
    std::size_t workers = 0;
    std::size_t idle = 0;
    std::size_t busy = 0;
    bool pool_stopping = false;
    // Each worker's thread, kept to be joined: a thread has wholly ended only once joined, its
    // thread-local clean-ups run (libcrypto frees its per-thread records there). A worker leaving
    // its loop moves its own handle to `ended` and joins the ones it finds there; shutdown joins
    // the rest.
    std::list<std::thread> worker_threads;
    std::vector<std::thread> ended;

    void worker_loop(std::list<std::thread>::iterator own);
    // Called with pool_mutex held; false when no thread could be made.
    bool start_worker();
};

Core::~Core() {
    // The last owner may be the last worker on its way out, whose own handle is still here.
    for (auto& thread : ended) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else if (thread.joinable()) {
            thread.join();
        }
    }
}

void Core::worker_loop(std::list<std::thread>::iterator own) {
    set_thread_name("zephlin-block");
    std::unique_lock lock(pool_mutex);
    for (;;) {
        if (jobs.empty() && !pool_stopping) {
            ++idle;
            const bool woke = pool_wake.wait_for(lock, options.blocking_idle_timeout,
                                                 [&] { return !jobs.empty() || pool_stopping; });
            --idle;
            if (!woke) break;  // idle too long
        }
        if (jobs.empty()) break;  // stopping
        BlockingJob job = std::move(jobs.front());
        jobs.pop_front();
        ++busy;
        lock.unlock();
        job(true);
        job = nullptr;  // drop the job's captures before reporting it done
        lock.lock();
        --busy;
        if (pool_stopping) pool_quiet.notify_all();
    }
    --workers;
    // So at most one ended worker is left unjoined.
    std::vector<std::thread> earlier = std::exchange(ended, {});
    ended.push_back(std::move(*own));
    worker_threads.erase(own);
    pool_quiet.notify_all();
    lock.unlock();
    for (auto& thread : earlier) thread.join();
}

bool Core::start_worker() {
    // The worker reads its handle only under pool_mutex, which the caller holds until it is stored.
    const auto own = worker_threads.emplace(worker_threads.end());
    ++workers;
    try {
        *own = std::thread([self = shared_from_this(), own] { self->worker_loop(own); });
        return true;
    } catch (const std::system_error& e) {
        worker_threads.erase(own);
        --workers;
        std::fputs(fmt::format("[runtime] could not start a blocking worker: {}\n", e.what()).c_str(), stderr);
        return false;
    }
}

}  // namespace detail

Runtime::Runtime(RuntimeOptions options) {
    if (options.task_threads == 0) {
        options.task_threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    }
    options.blocking_cap = std::max<std::size_t>(1, options.blocking_cap);
    core_ = std::make_shared<detail::Core>(options);
    core_->task_threads_running = options.task_threads;
    task_threads_.reserve(options.task_threads);
    for (std::size_t i = 0; i < options.task_threads; ++i) {
        try {
            start_task_thread(i);
        } catch (const std::system_error& e) {
            std::lock_guard lock(core_->threads_mutex);
            core_->task_threads_running -= options.task_threads - i;
            std::fputs(fmt::format("[runtime] could not start a task thread: {}\n", e.what()).c_str(), stderr);
            break;
        }
    }
}

void Runtime::start_task_thread(std::size_t i) {
    task_threads_.emplace_back([this, core = core_, i] {
        set_thread_name(fmt::format("zephlin-task-{}", i));
        current_runtime = this;
        for (;;) {
            try {
                core->io.run();
                break;
            } catch (const std::exception& e) {
                std::fputs(fmt::format("[runtime] a task handler failed: {}\n", e.what()).c_str(), stderr);
            } catch (...) {
                std::fputs("[runtime] a task handler failed\n", stderr);
            }
        }
        current_runtime = nullptr;
        std::lock_guard lock(core->threads_mutex);
        --core->task_threads_running;
        core->threads_done.notify_all();
    });
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const { return core_->io.get_executor(); }

Runtime* Runtime::current() { return current_runtime; }

bool Runtime::spawn_task(asio::awaitable<void> task) {
    if (!core_->accepting.load()) return false;
    asio::co_spawn(core_->io, std::move(task), [](std::exception_ptr error) {
        if (error) {
            std::fputs(fmt::format("[runtime] a task ended with an error: {}\n",
                                   detail::panicked_text(error)).c_str(), stderr);
        }
    });
    return true;
}

void Runtime::submit_blocking(detail::BlockingJob job) {
    {
        std::unique_lock lock(core_->pool_mutex);
        if (!core_->pool_stopping) {
            core_->jobs.push_back(std::move(job));
            bool taken = true;
            // A new worker only when the idle ones cannot take every queued job.
            if (core_->idle < core_->jobs.size() && core_->workers < core_->options.blocking_cap) {
                if (!core_->start_worker() && core_->workers == 0) {
                    // Nobody will ever run it: hand it back to be cancelled.
                    job = std::move(core_->jobs.back());
                    core_->jobs.pop_back();
                    taken = false;
                }
            }
            if (taken) {
                core_->pool_wake.notify_one();
                return;
            }
        }
    }
    job(false);
}

void Runtime::shutdown() {
    if (!core_->accepting.exchange(false)) return;
    const auto deadline = std::chrono::steady_clock::now() + core_->options.shutdown_grace;

    // Queued blocking jobs will never start: their tasks resume with the cancelled error and can
    // still answer while the task threads run.
    std::deque<detail::BlockingJob> queued;
    {
        std::lock_guard lock(core_->pool_mutex);
        core_->pool_stopping = true;
        queued.swap(core_->jobs);
    }
    core_->pool_wake.notify_all();
    for (auto& job : queued) job(false);
    queued.clear();

    const bool on_own_thread = current_runtime == this;
    if (!on_own_thread) {
        // Let tasks and running blocking work end by themselves within the grace period: without
        // the guard the executor runs dry once nothing is pending.
        core_->guard.reset();
        std::unique_lock lock(core_->threads_mutex);
        core_->threads_done.wait_until(lock, deadline, [&] { return core_->task_threads_running == 0; });
    }
    core_->io.stop();
    for (auto& thread : task_threads_) {
        if (on_own_thread) {
            thread.detach();  // a thread cannot join itself
        } else if (thread.joinable()) {
            thread.join();
        }
    }
    task_threads_.clear();

    // The blocking workers end within the same grace (the idle ones were woken above, busy ones
    // end with their job) and are joined: at exit, handlers run next that free what a thread still
    // ending frees too (libcrypto's per-thread records). A job running past the grace keeps its
    // worker.
    if (!on_own_thread) {
        std::vector<std::thread> ended;
        {
            std::unique_lock lock(core_->pool_mutex);
            core_->pool_quiet.wait_until(lock, deadline, [&] { return core_->workers == 0; });
            ended = std::exchange(core_->ended, {});
        }
        for (auto& thread : ended) thread.join();
    }
}

std::size_t Runtime::blocking_workers_for_testing() const {
    std::lock_guard lock(core_->pool_mutex);
    return core_->workers;
}

namespace {
std::mutex default_mutex;
// Never destroyed: at exit it is shut down (threads joined) but kept, so late callers during
// static destruction meet a runtime that refuses work rather than a destroyed one.
Runtime* default_instance = nullptr;
}  // namespace

Runtime& default_runtime() {
    std::lock_guard lock(default_mutex);
    if (default_instance == nullptr) {
        default_instance = new Runtime();
        std::atexit(shutdown_default_runtime);
    }
    return *default_instance;
}

void shutdown_default_runtime() {
    Runtime* rt = nullptr;
    {
        std::lock_guard lock(default_mutex);
        rt = default_instance;
    }
    if (rt != nullptr) rt->shutdown();
}

bool spawn_task(asio::awaitable<void> task) {
    Runtime* rt = Runtime::current();
    return (rt != nullptr ? *rt : default_runtime()).spawn_task(std::move(task));
}

}  // namespace zephlin::runtime
