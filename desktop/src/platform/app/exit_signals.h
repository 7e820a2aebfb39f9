#pragma once
// The termination signals as exit requests: SIGTERM (a session's logout, `kill`), SIGINT (Ctrl+C in
// a terminal) and SIGHUP (the terminal went away) are caught, and their handler only writes the
// signal's number as one byte to a pipe (the self-pipe), which is all a signal handler may safely
// do. The event loop watches the pipe's read end and takes the signals on its own thread, where
// the program may do anything.
//
// Process-wide: one pipe at a time. While it is open the three signals no longer end the process
// by themselves; closing it gives them their earlier actions back. A signal taken between a fork
// and the child's exec writes nothing (the handler checks the process id), and both ends close on
// exec, so children never see the pipe. Linux and macOS; on Windows `open` fails and console
// control events stay the system's.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::app {

class ExitSignalPipe {
public:
    // Catches the three signals. Fails when a pipe is already open, or the system refuses.
    static std::expected<std::unique_ptr<ExitSignalPipe>, std::string> open();
    ~ExitSignalPipe();
    ExitSignalPipe(const ExitSignalPipe&) = delete;
    ExitSignalPipe& operator=(const ExitSignalPipe&) = delete;

    // The read end (non-blocking), readable while signals wait to be taken.
    int read_fd() const { return read_fd_; }
    // The signals that came since the last call, in order; never blocks.
    std::vector<int> take();
    // Waits until a signal waits to be taken, at most `limit`; true when one does.
    bool wait(std::chrono::milliseconds limit);

private:
    ExitSignalPipe(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}

    int read_fd_ = -1;
    int write_fd_ = -1;
};

// "SIGTERM", "SIGINT", "SIGHUP"; "signal N" for any other number.
std::string exit_signal_name(int signal);

}  // namespace zephlin::app
