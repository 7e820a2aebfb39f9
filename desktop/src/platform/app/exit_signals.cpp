/*
 * Turns termination signals into bytes in a pipe, so that ordinary code can wait for them and read
 * them outside a signal handler. open() installs the handler, wait() blocks until a byte is there,
 * take() empties the pipe, and the destructor puts the earlier signal actions back. The handler
 * works on process-wide variables, so one pipe can be open at a time. On Windows open() always
 * reports an error.
 */
#include "platform/app/exit_signals.h"

#include <fmt/core.h>

#include <atomic>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#endif

namespace zephlin::app {

std::string exit_signal_name(int signal) {
#ifndef _WIN32
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: break;
    }
#endif
    return fmt::format("signal {}", signal);
}

#ifdef _WIN32

std::expected<std::unique_ptr<ExitSignalPipe>, std::string> ExitSignalPipe::open() {
    return std::unexpected("termination signals are not caught on this system");
}
ExitSignalPipe::~ExitSignalPipe() = default;
std::vector<int> ExitSignalPipe::take() { return {}; }
bool ExitSignalPipe::wait(std::chrono::milliseconds) { return false; }

#else

namespace {

// The index of a signal here is also its index in `replaced_actions`.
constexpr std::array<int, 3> caught_signals{SIGTERM, SIGINT, SIGHUP};

// What the handler reads: lock-free atomics, so reading them in a handler is safe.
std::atomic<int> pipe_write_fd{-1};
std::atomic<pid_t> pipe_owner{-1};
std::atomic<bool> pipe_open{false};
// The actions the pipe replaced; only touched by open and the destructor.
std::array<struct sigaction, caught_signals.size()> replaced_actions{};

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

extern "C" void write_signal_byte(int signal) {
    // write() may change errno, and the interrupted code may be about to read it, so the value is
    // put back at the end.
    const int saved = errno;
    const int fd = pipe_write_fd.load(std::memory_order_relaxed);
    // A forked child that has not exec'd yet shares the pipe, but its signals are not ours.
    if (fd >= 0 && ::getpid() == pipe_owner.load(std::memory_order_relaxed)) {
        const auto byte = static_cast<unsigned char>(signal);
        // The pipe does not block, so when it is full the byte is dropped instead of hanging the
        // interrupted thread.
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

#ifndef __linux__
bool set_flags(int fd) {
    return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}
#endif

}  // namespace

std::expected<std::unique_ptr<ExitSignalPipe>, std::string> ExitSignalPipe::open() {
    // The exchange tests and claims the flag in one step, so of two simultaneous calls only one
    // goes on.
    if (pipe_open.exchange(true)) return std::unexpected("termination signals are already caught");
    int fds[2];
#ifdef __linux__
    const bool made = ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
#else
    const bool made = ::pipe(fds) == 0 && (set_flags(fds[0]) && set_flags(fds[1]));
#endif
    if (!made) {
        // Saved at once, before another call can overwrite errno.
        const int error = errno;
        pipe_open = false;
        return std::unexpected("could not make the signal pipe: " + errno_text(error));
    }
    // Owner and descriptor are set before the handler is installed, so a signal arriving right
    // after the first sigaction already finds both.
    pipe_owner = ::getpid();
    pipe_write_fd = fds[1];
    struct sigaction action{};
    action.sa_handler = write_signal_byte;
    sigemptyset(&action.sa_mask);
    // Interrupted calls elsewhere in the program go on as if nothing happened.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < caught_signals.size(); ++i) {
        if (::sigaction(caught_signals[i], &action, &replaced_actions[i]) != 0) {
            const int error = errno;
            // Undoes just the signals already switched: if SIGHUP fails at i = 2, SIGTERM and
            // SIGINT get their old actions back.
            for (std::size_t j = 0; j < i; ++j) ::sigaction(caught_signals[j], &replaced_actions[j], nullptr);
            pipe_write_fd = -1;
            ::close(fds[0]);
            ::close(fds[1]);
            pipe_open = false;
            return std::unexpected(
                fmt::format("could not catch {}: {}", exit_signal_name(caught_signals[i]), errno_text(error)));
        }
    }
    return std::unique_ptr<ExitSignalPipe>(new ExitSignalPipe(fds[0], fds[1]));
}

ExitSignalPipe::~ExitSignalPipe() {
    // The old actions return before the descriptors close, so later signals no longer reach the
    // handler. `pipe_open` is cleared last, which keeps a new open() from overwriting
    // `replaced_actions` while it is still in use.
    for (std::size_t i = 0; i < caught_signals.size(); ++i) ::sigaction(caught_signals[i], &replaced_actions[i], nullptr);
    pipe_write_fd = -1;
    ::close(read_fd_);
    ::close(write_fd_);
    pipe_open = false;
}

// Reads until the pipe is empty and then returns without blocking. Each byte becomes one entry in
// order of arrival, so SIGTERM followed by SIGINT gives {15, 2}.
std::vector<int> ExitSignalPipe::take() {
    std::vector<int> signals;
    unsigned char bytes[64];
    while (true) {
        const auto got = ::read(read_fd_, bytes, sizeof bytes);
        if (got > 0) {
            signals.insert(signals.end(), bytes, bytes + got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return signals;
    }
}

bool ExitSignalPipe::wait(std::chrono::milliseconds limit) {
    // A fixed deadline keeps interruptions from stretching the wait: with a limit of 500 ms and an
    // interruption after 200 ms, the next poll gets about 300 ms.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd watched{read_fd_, POLLIN, 0};
        // Clamped to zero because poll() takes a negative timeout as a wait without end.
        const int ready = ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        // The bytes stay in the pipe for take() to read.
        if (ready > 0) return true;
        // The signal itself may have interrupted the wait, on this thread.
        if (ready < 0 && errno == EINTR) continue;
        return false;
    }
}

#endif

}  // namespace zephlin::app
