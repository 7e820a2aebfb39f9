// POSIX branch of the pseudo-terminal: openpty, then fork with login_tty in the child.

#ifndef _WIN32

#include "platform/pty/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstring>
#include <mutex>

// posix_spawnp takes the environment as an argument, and this is the C library's own variable. It
// is declared outside the namespace so that it names that global.
extern char** environ;

namespace zephlin::pty {
namespace {

// Turns 2 into "No such file or directory (os error 2)". The number is a parameter so that callers
// can save errno before cleanup calls overwrite it.
std::string errno_text(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

// A normal exit keeps its code, and a signal maps as shells do it: SIGKILL is 9, so a killed child
// reports 137.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The pointers borrow the strings of `argv`, which must stay alive and unchanged until exec. The
// closing null ends the list, as the exec functions require.
std::vector<char*> argv_pointers(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

// ---- reader and writer -------------------------------------------------------------------------

struct Reader::Impl {
    // -1 means nothing is open.
    int fd = -1;
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

// Returns as soon as some bytes are there, so a result shorter than `size` is normal and does not
// mean the end.
std::expected<std::size_t, std::string> Reader::read(char* buffer, std::size_t size) {
    // Covers a reader that was closed and one that was moved from, whose impl_ is null.
    if (!impl_ || impl_->fd < 0) return std::unexpected(errno_text(EBADF));
    for (;;) {
        const ssize_t got = ::read(impl_->fd, buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        // The controlling side of a terminal whose child side has closed reads EIO: its end.
        if (errno == EIO) return 0;
        return std::unexpected(errno_text(errno));
    }
}

void Reader::close() {
    if (impl_ && impl_->fd >= 0) {
        ::close(impl_->fd);
        // Without this the destructor would close the same number again, which may by then belong
        // to another open file.
        impl_->fd = -1;
    }
}

struct Writer::Impl {
    int fd = -1;
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

// The system may take only part of the data, so the loop drops what was accepted and offers the
// rest. On an error, an earlier part may already have been delivered.
std::expected<void, std::string> Writer::write(std::string_view bytes) {
    if (!impl_ || impl_->fd < 0) return std::unexpected(errno_text(EBADF));
    while (!bytes.empty()) {
        const ssize_t put = ::write(impl_->fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

// Writes are unbuffered: what `write` returned from has reached the terminal.
std::expected<void, std::string> Writer::flush() {
    if (!impl_ || impl_->fd < 0) return std::unexpected(errno_text(EBADF));
    return {};
}

// ---- child -------------------------------------------------------------------------------------

struct Child::Impl {
    pid_t pid = -1;
    // Guards `code` together with the calls that collect the child, so that one thread cannot
    // signal or collect a pid that another has just collected.
    std::mutex mutex;
    // Set once the child has been collected. From then on the pid may be given to another process
    // and must not be used for signals or waits.
    std::optional<int> code;

    ~Impl() {
        // Kills and collects the child unless that was done already. The wait after the kill keeps
        // a finished child from staying behind as a zombie.
        if (pid > 0 && !code) {
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
// Assigning over a Child destroys its old Impl, so a child it still held is killed and collected.
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

// WNOHANG makes this return at once. Asking again after the end is answered from the stored code.
std::expected<std::optional<int>, std::string> Child::try_wait() {
    std::lock_guard guard(impl_->mutex);
    if (impl_->code) return impl_->code;
    int status = 0;
    const pid_t got = ::waitpid(impl_->pid, &status, WNOHANG);
    if (got < 0) return std::unexpected(errno_text(errno));
    if (got == 0) return std::optional<int>();
    // The system hands out a child's status only once, so it is stored for later calls.
    impl_->code = exit_code_of(status);
    return impl_->code;
}

// Only sends the signal. The child remains to be collected by wait, try_wait or the destructor,
// and a child already collected counts as success.
std::expected<void, std::string> Child::kill() {
    std::lock_guard guard(impl_->mutex);
    if (impl_->code) return {};
    if (::kill(impl_->pid, SIGKILL) != 0) return std::unexpected(errno_text(errno));
    return {};
}

std::expected<int, std::string> Child::wait() {
    std::lock_guard guard(impl_->mutex);
    if (impl_->code) return *impl_->code;
    int status = 0;
    for (;;) {
        // A signal arriving in this process can interrupt the wait, which is then simply started
        // again.
        if (::waitpid(impl_->pid, &status, 0) >= 0) break;
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
    impl_->code = exit_code_of(status);
    return *impl_->code;
}

std::int64_t Child::id() const { return impl_->pid; }

// ---- terminal ----------------------------------------------------------------------------------

struct Terminal::Impl {
    int controller = -1;
    // The child's side of the terminal, open only until a spawn succeeds.
    int device = -1;
    ~Impl() {
        if (controller >= 0) ::close(controller);
        if (device >= 0) ::close(device);
    }
};

Terminal::Terminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Terminal::Terminal(Terminal&&) noexcept = default;
Terminal& Terminal::operator=(Terminal&&) noexcept = default;
Terminal::~Terminal() = default;

std::expected<Terminal, std::string> open_terminal(Size size) {
    auto impl = std::make_unique<Terminal::Impl>();
    winsize window{};
    window.ws_row = size.rows;
    window.ws_col = size.columns;
    // The size is set as the terminal is made, so the child sees it from its first instruction.
    // Both descriptors go straight into `impl`, which closes them on every later path.
    if (::openpty(&impl->controller, &impl->device, nullptr, nullptr, &window) != 0) {
        return std::unexpected(errno_text(errno));
    }
    ::fcntl(impl->controller, F_SETFD, FD_CLOEXEC);
    ::fcntl(impl->device, F_SETFD, FD_CLOEXEC);
    return Terminal(std::move(impl));
}

// Forks, attaches the child to the terminal and runs the program, then waits until exec has either
// happened or failed. For a missing program the child sends error 2 through the report pipe and
// the caller gets that error, not a child that exits with 127.
std::expected<Child, std::string> Terminal::spawn(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::unexpected(errno_text(EINVAL));
    // A successful spawn closes the device, so a terminal serves one child and a second call ends
    // here.
    if (impl_->device < 0) return std::unexpected(errno_text(EBADF));
    // A pipe that closes on exec tells the parent whether exec failed, and with which error.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    // Built before the fork, because allocating in the child of a threaded process could wait
    // forever on a lock that another thread held.
    auto pointers = argv_pointers(argv);
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(errno_text(error));
    }
    if (pid == 0) {
        ::close(report[0]);
        ::close(impl_->controller);
        // login_tty starts a new session, makes the device its controlling terminal and puts it on
        // descriptors 0, 1 and 2. SIGPIPE is then reset, since an ignored signal would stay
        // ignored after exec.
        if (::login_tty(impl_->device) == 0) {
            ::signal(SIGPIPE, SIG_DFL);
            ::execvp(pointers[0], pointers.data());
        }
        // Reached only when login_tty or execvp failed, since a successful exec does not return.
        const int error = errno;
        [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t got;
    // Blocks until the child execs or reports. Our write end is closed by now, so a successful
    // exec leaves no writer and the read returns 0; a failure delivers exactly one int.
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    auto child = std::make_unique<Child::Impl>();
    child->pid = pid;
    if (got == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // The child is collected just above, and storing the code keeps the destructor from
        // signalling its pid.
        child->code = exit_code_of(status);
        return std::unexpected(errno_text(error));
    }
    // The child holds the terminal now; ours would keep it open after the child ends.
    ::close(impl_->device);
    impl_->device = -1;
    return Child(std::move(child));
}

// Duplicates the controlling side, so the writer can outlive the Terminal and is closed by itself.
// The copy closes on exec and does not leak into other children.
std::expected<Writer, std::string> Terminal::writer() {
    const int fd = ::fcntl(impl_->controller, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text(errno));
    auto impl = std::make_unique<Writer::Impl>();
    impl->fd = fd;
    return Writer(std::move(impl));
}

std::expected<Reader, std::string> Terminal::reader() {
    const int fd = ::fcntl(impl_->controller, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text(errno));
    auto impl = std::make_unique<Reader::Impl>();
    impl->fd = fd;
    return Reader(std::move(impl));
}

// ---- piped child -------------------------------------------------------------------------------

std::expected<PipedChild, std::string> spawn_piped(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::unexpected(errno_text(EINVAL));
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(out[0]);
        ::close(out[1]);
        return std::unexpected(errno_text(error));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 stay open across exec while the original pipe ends close, so the
    // child keeps the pipes only as descriptors 1 and 2.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group named after the child's own pid, which separates it from signals
    // sent to this process's group.
    posix_spawnattr_setpgroup(&attributes, 0);
    auto pointers = argv_pointers(argv);
    pid_t pid = -1;
    // The error comes back as the return value and not through errno, so `started` is what gets
    // reported.
    const int started = ::posix_spawnp(&pid, pointers[0], &actions, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    // Our copies of the write ends are closed by now, as the readers would otherwise never see the
    // end of the streams. On failure the read ends must go too.
    if (started != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return std::unexpected(errno_text(started));
    }
    auto child = std::make_unique<Child::Impl>();
    child->pid = pid;
    auto out_reader = std::make_unique<Reader::Impl>();
    out_reader->fd = out[0];
    auto err_reader = std::make_unique<Reader::Impl>();
    err_reader->fd = err[0];
    return PipedChild{Child(std::move(child)), Reader(std::move(out_reader)), Reader(std::move(err_reader))};
}

std::int64_t this_process_id() { return ::getpid(); }

}  // namespace zephlin::pty

#endif
