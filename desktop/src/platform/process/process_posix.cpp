// POSIX branch of the runner: posix_spawn into a new process group, non-blocking pipes and poll.
// The child's end is seen through a pidfd where the kernel has them (else a short poll tick) and
// with WNOWAIT, so it stays uncollected, and its group id cannot be reused, until `collect`.

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/process/process_internal.h"

// Starts a program with pipes, files or the null device on its standard streams, then drives it
// through repeated pump calls that move bytes between the pipes and the sinks. start_child merges
// the environment, resolves the program to a path, builds the spawn's file actions and gives the
// parent's pipe ends to a PosixChild. Its owner pumps until ended, then collects; kill_tree may
// come from another thread meanwhile, so both take one mutex. HeldFile and StreamFile supply
// descriptors numbered 3 or higher, which start_child relies on when duplicating them.
// launch_detached bypasses all this and leaves collecting to a thread of its own.
extern char** environ;

namespace zephlin::process {

namespace {

std::string errno_text(int error) {
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not be in `buffer`.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return detail::os_error_text(text, error);
}

// Resets the caller's variable to -1, so closing twice does nothing. A stale number could by then
// belong to an unrelated file opened since.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Follows links, so a link to a program counts. The regular-file test is needed because folders
// usually carry the execute bit too and would pass access alone.
bool is_executable_file(const std::filesystem::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A pipe whose two ends close on exec; the child's end is moved above 0..2 so that the dup2 onto
// a standard stream always happens (a dup2 onto itself would keep close-on-exec), and the
// parent's end does not block.
std::expected<void, std::string> make_pipe(int& parent_end, int& child_end, bool parent_reads) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    parent_end = parent_reads ? fds[0] : fds[1];
    child_end = parent_reads ? fds[1] : fds[0];
    if (child_end <= 2) {
        // F_DUPFD_CLOEXEC takes the lowest free number from 3 up. With descriptor 1 closed in this
        // process, for example, pipe2 could return 1 as the write end, and it would move to 3 or
        // above.
        const int moved = ::fcntl(child_end, F_DUPFD_CLOEXEC, 3);
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(child_end);
        child_end = moved;
        if (moved < 0) {
            close_fd(parent_end);
            return std::unexpected(errno_text(error));
        }
    }
    ::fcntl(parent_end, F_SETFL, ::fcntl(parent_end, F_GETFL) | O_NONBLOCK);
    return {};
}

// A write that never raises SIGPIPE in this process: the signal is blocked for the call and, if
// the write raised it, taken off the thread again.
ssize_t write_quietly(int fd, const char* data, std::size_t size) {
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    sigset_t pending;
    ::sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else, so it must stay pending; only
    // one raised by this write is taken off below.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t written = ::write(fd, data, size);
    const int error = errno;
    if (written < 0 && error == EPIPE && !was_pending) {
        // A zero timeout makes sigtimedwait take the pending signal without ever waiting for one.
        const timespec no_wait{};
        ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Callers decide by errno whether to retry, wait or give up, so the value from write is put
    // back after the signal calls.
    errno = error;
    return written;
}

// Returns -1 where the headers or the kernel lack the call; pump then falls back to asking waitid
// on a short tick. The id cannot have been reused here, since the child is still uncollected.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    (void)pid;
    return -1;
}

// Owns the parent's pipe ends and the pidfd, but borrows the two sinks, which must outlive it.
// Destruction just closes descriptors: it neither kills nor collects, so the owner has to do both
// first.
class PosixChild final : public detail::Child {
public:
    PosixChild(pid_t pid, int out_fd, int err_fd, int in_fd, std::string input, bool keep_input_open,
               detail::StreamSink& out, detail::StreamSink& err)
        : pid_(pid),
          pidfd_(open_pidfd(pid)),
          out_fd_(out_fd),
          err_fd_(err_fd),
          in_fd_(in_fd),
          input_(std::move(input)),
          input_for_caller_(keep_input_open),
          close_input_(!keep_input_open),
          out_(out),
          err_(err) {
        buffer_.resize(64 * 1024);
        // Sends what fits before the first pump. When nothing is queued and the caller keeps no
        // input open, this closes the pipe at once, so the child reads end of file.
        flush_input();
    }

    ~PosixChild() override {
        close_fd(out_fd_);
        close_fd(err_fd_);
        close_fd(in_fd_);
        close_fd(pidfd_);
    }

    // One round: push input, wait in poll, read what arrived, then check for the end. It may
    // return early with nothing moved, for instance when a signal interrupts poll, so the owner
    // calls it in a loop until ended.
    void pump(std::chrono::milliseconds max_wait) override {
        if (ended_) return;
        flush_input();

        pollfd fds[4];
        int count = 0;
        int out_at = -1, err_at = -1, in_at = -1, pid_at = -1;
        // Lists a descriptor for poll and records its slot. A closed one is skipped and its slot
        // stays -1, which the checks after poll test before indexing.
        auto add = [&](int fd, short events, int& at) {
            if (fd < 0) return;
            at = count;
            fds[count++] = pollfd{fd, events, 0};
        };
        add(out_fd_, POLLIN, out_at);
        add(err_fd_, POLLIN, err_at);
        // Watched only while bytes are waiting. An idle pipe is writable nearly all the time, so
        // listing it without need would make poll return at once and the loop spin.
        if (input_offset_ < input_.size()) add(in_fd_, POLLOUT, in_at);
        if (!exited_) add(pidfd_, POLLIN, pid_at);

        // A negative timeout would make poll wait without limit, so it is raised to 0.
        long long timeout = std::max<long long>(0, max_wait.count());
        // Without a pidfd nothing wakes poll when the child ends, so the wait is cut to 10 ms: a
        // max_wait of 200 becomes 10, while with a pidfd it stays 200.
        if (pidfd_ < 0 && !exited_) timeout = std::min<long long>(timeout, 10);
        const int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(timeout));
        if (ready > 0) {
            // Any event leads to a read, not just POLLIN. A bare POLLHUP yields a read of 0, which
            // closes the descriptor; left open, it would wake every later poll.
            if (out_at >= 0 && fds[out_at].revents != 0) read_from(out_fd_, out_, 1 << 20);
            if (err_at >= 0 && fds[err_at].revents != 0) read_from(err_fd_, err_, 1 << 20);
            if (in_at >= 0 && (fds[in_at].revents & POLLOUT) != 0) flush_input();
            // Error or hang-up means the reading end is gone, so the queued bytes are dropped.
            // Harmless if flush_input has just closed the pipe itself.
            if (in_at >= 0 && (fds[in_at].revents & (POLLERR | POLLHUP)) != 0) break_input();
        }
        if (!exited_ && (pidfd_ < 0 || (pid_at >= 0 && ready > 0 && fds[pid_at].revents != 0))) {
            exited_ = has_exited();
        }
        if (exited_) {
            // What the child wrote before its end is in the pipes now; anything a descendant
            // still holding them writes later is not waited for.
            read_from(out_fd_, out_, 4 << 20);
            read_from(err_fd_, err_, 4 << 20);
            // Closed even if a descendant still holds the other end. The finish calls below may be
            // the second for a sink, as read_from already finishes it at end of file, so finish
            // has to tolerate repetition.
            close_fd(out_fd_);
            close_fd(err_fd_);
            out_.finish();
            err_.finish();
            break_input();
            ended_ = true;
        }
    }

    bool ended() const override { return ended_; }

    void kill_tree() override {
        std::lock_guard lock(mutex_);
        // Once collected, the group id may belong to someone else.
        if (!collected_) ::kill(-pid_, SIGKILL);
    }

    // Call after ended, when waitpid returns at once. The mutex is held across the wait so that
    // kill_tree cannot signal the group between the collection and the flag being set.
    std::expected<ExitStatus, std::string> collect() override {
        std::lock_guard lock(mutex_);
        if (collected_) return std::unexpected("the child was already collected");
        int raw = 0;
        pid_t done;
        do {
            done = ::waitpid(pid_, &raw, 0);
        } while (done < 0 && errno == EINTR);
        // Set even when waitpid fails: the child is then no longer ours, and kill_tree must not
        // signal its number.
        collected_ = true;
        if (done < 0) return std::unexpected(errno_text(errno));
        ExitStatus status;
        // The system passes on just the low 8 bits, so a child calling exit(259) is reported as 3.
        if (WIFEXITED(raw)) status.code = static_cast<std::uint32_t>(WEXITSTATUS(raw));
        if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
        return status;
    }

    // True means accepted, not delivered: what the pipe cannot take now stays queued for later
    // pumps. A broken pipe found during the flush gives false straight away.
    bool write_stdin(std::string_view bytes) override {
        if (!input_for_caller_ || close_input_ || in_fd_ < 0) return false;
        input_.append(bytes);
        flush_input();
        return in_fd_ >= 0;
    }

    // Bytes still queued are sent first; the descriptor closes in whichever flush empties the
    // queue, here or in a later pump.
    void close_stdin() override {
        close_input_ = true;
        flush_input();
    }

    std::int64_t id() const override { return pid_; }

private:
    // WNOHANG makes waitid succeed even while the child runs, leaving si_pid at 0, so the id has
    // to be compared. WNOWAIT leaves the status for collect.
    bool has_exited() {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            // ECHILD: someone else collected it (SIGCHLD ignored); collect will say so.
            return errno == ECHILD;
        }
        return info.si_pid == pid_;
    }

    // Reads until the pipe is empty, its end, or `budget` bytes.
    void read_from(int& fd, detail::StreamSink& sink, std::size_t budget) {
        while (fd >= 0 && budget > 0) {
            const ssize_t got = ::read(fd, buffer_.data(), buffer_.size());
            if (got > 0) {
                sink.append(std::string_view(buffer_.data(), static_cast<std::size_t>(got)));
                // The last read may exceed what remains of the budget; the min stops the unsigned
                // value from wrapping round to a huge one.
                budget -= std::min(budget, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            close_fd(fd);
            sink.finish();
        }
    }

    // Writes until the queue is empty, the pipe is full or the child stopped reading. With 100000
    // bytes queued and room for 65536, the offset moves to 65536 and the other 34464 go out once
    // poll reports room.
    void flush_input() {
        while (in_fd_ >= 0 && input_offset_ < input_.size()) {
            const ssize_t put = write_quietly(in_fd_, input_.data() + input_offset_, input_.size() - input_offset_);
            if (put > 0) {
                input_offset_ += static_cast<std::size_t>(put);
                continue;
            }
            if (put < 0 && errno == EINTR) continue;
            if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            break_input();  // the child closed its input: nothing more can go in
            return;
        }
        input_.clear();
        input_offset_ = 0;
        if (close_input_) close_fd(in_fd_);
    }

    void break_input() {
        close_fd(in_fd_);
        input_.clear();
        input_offset_ = 0;
    }

    // Also the process group id, since the child is spawned as leader of its own group; kill_tree
    // signals its negative.
    const pid_t pid_;
    int pidfd_;
    int out_fd_;
    int err_fd_;
    int in_fd_;
    std::string input_;
    // Bytes of input_ already written. Advancing it avoids shifting the string after each partial
    // write; both are reset together once the queue is empty.
    std::size_t input_offset_ = 0;
    const bool input_for_caller_;
    bool close_input_;
    detail::StreamSink& out_;
    detail::StreamSink& err_;
    // Shared by both streams, so a sink must take its bytes during append: the next read
    // overwrites them.
    std::vector<char> buffer_;
    bool exited_ = false;
    bool ended_ = false;
    // Guards collected_ between collect and kill_tree. The other changing members belong to the
    // owner's thread and are used without it.
    std::mutex mutex_;
    bool collected_ = false;
};

// The name a child reaches an open descriptor of its parent's by; it stays the same file after exec.
std::string descriptor_name(std::intptr_t fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

std::expected<HeldFile, HeldFile::Fault> HeldFile::open(const std::filesystem::path& path) {
    // Without O_NONBLOCK a FIFO would wait here for a writer; it is refused below anyway.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return std::unexpected(Fault::missing);
        // O_NOFOLLOW reports a link at the path as ELOOP.
        if (error == ELOOP) return std::unexpected(Fault::not_a_file);
        return std::unexpected(Fault::unreadable);
    }
    // Asks the open descriptor rather than the path, so the file checked is the one held even if
    // the path is replaced meanwhile.
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return std::unexpected(Fault::unreadable);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(Fault::not_a_file);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Above the standard streams, so handing it to a child never collides with them.
    if (fd <= 2) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        if (moved < 0) return std::unexpected(Fault::unreadable);
        fd = moved;
    }
    return HeldFile(path, fd);
}

// pread takes its own offset and leaves the descriptor's position alone, so each call starts at
// the beginning. A file of 150000 bytes arrives as 65536, 65536 and 18928, then a read of 0 ends
// the loop.
std::expected<void, std::string> HeldFile::read_all(const std::function<void(std::string_view)>& piece) const {
    std::vector<char> buffer(64 * 1024);
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(static_cast<int>(native_), buffer.data(), buffer.size(), offset);
        if (got == 0) return {};
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        piece(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        offset += got;
    }
}

void detail::close_held(std::intptr_t native) { ::close(static_cast<int>(native)); }

std::expected<StreamFile, std::string> StreamFile::open_in(const std::filesystem::path& path, Mode mode) {
    // O_EXCL makes the existence check and the creation one step, so two creators cannot both
    // succeed. O_APPEND has the kernel move to the end for each write, whichever process makes it.
    const int flags = mode == Mode::create_new ? O_WRONLY | O_CREAT | O_EXCL
                      : mode == Mode::append   ? O_WRONLY | O_CREAT | O_APPEND
                                               : O_RDONLY;
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return std::unexpected(errno_text(errno));
    struct stat info{};
    // A folder opens without error for reading, so it has to be refused here.
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        // info starts zeroed, so after a failed fstat the folder test is false and errno from that
        // call is used.
        const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
        ::close(fd);
        return std::unexpected(errno_text(error));
    }
    // Above the standard streams, so the dup2 onto the child's stream always happens.
    if (fd <= 2) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int error = errno;
        ::close(fd);
        if (moved < 0) return std::unexpected(errno_text(error));
        fd = moved;
    }
    return StreamFile(path, fd, mode != Mode::read);
}

std::expected<void, std::string> StreamFile::sync() const {
    if (::fsync(static_cast<int>(native_)) != 0) return std::unexpected(errno_text(errno));
    return {};
}

std::expected<std::uint64_t, std::string> StreamFile::size() const {
    struct stat info{};
    if (::fstat(static_cast<int>(native_), &info) != 0) return std::unexpected(errno_text(errno));
    return static_cast<std::uint64_t>(info.st_size);
}

void detail::close_stream_file(std::intptr_t native) { ::close(static_cast<int>(native)); }

// Returns the first executable match in list order. For "/opt/bin::/usr/bin" it tries /opt/bin,
// skips the empty entry, then tries /usr/bin. A relative entry gives a relative result, which
// start_child makes absolute.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path path(name);
        if (is_executable_file(path)) return path;
        return std::nullopt;
    }
    while (true) {
        const auto colon = search_path.find(':');
        const std::string_view folder = search_path.substr(0, colon);
        if (!folder.empty()) {
            auto candidate = std::filesystem::path(folder) / name;
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        search_path.remove_prefix(colon + 1);
    }
}

std::expected<void, std::string> launch_detached(const std::string& path) { return launch_detached(path, {}); }

std::expected<void, std::string> launch_detached(const std::string& path, const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    for (int fd = 0; fd <= 2; ++fd) ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // Its own session: it is not in our process group, so nothing that ends us ends it.
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does no PATH search and returns the error number itself instead of setting
    // errno. The argv pointers refer to the caller's strings, which stay alive for the call.
    const int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0) return std::unexpected(errno_text(error));
    // Captures the id by value because it outlives this function. The loop retries only when a
    // signal interrupted the wait and otherwise ends.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

std::optional<std::uint64_t> bytes_read_by(std::int64_t process_id) {
#if defined(__linux__)
    const std::string path = "/proc/" + std::to_string(process_id) + "/io";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[512];
    const ssize_t got = ::read(fd, buffer, sizeof(buffer) - 1);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    // The read asked for one byte less than the buffer holds, so the terminator that strstr and
    // strtoull need fits even after a full read.
    buffer[got] = '\0';
    const char* at = std::strstr(buffer, "rchar: ");
    if (at == nullptr) return std::nullopt;
    // Skips the 7 characters of "rchar: "; parsing stops at the line feed, so "rchar: 4096" gives
    // 4096.
    return std::strtoull(at + 7, nullptr, 10);
#else
    (void)process_id;
    return std::nullopt;
#endif
}

Machine native_machine() {
#if defined(__aarch64__)
    return Machine::arm64;
#else
    return Machine::x86_64;
#endif
}

namespace detail {

std::expected<std::unique_ptr<Child>, std::string> start_child(const Command& command, StreamSink& out,
                                                               StreamSink& err) {
    std::vector<std::pair<std::string, std::string>> parent;
    if (command.environment.inherit) {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            const auto equals = text.find('=');
            // Entries without a name or an equals sign are not passed on. The split is at the
            // first equals sign, so "A=b=c" gives the name A and the value b=c.
            if (equals == std::string_view::npos || equals == 0) continue;
            parent.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
    }
    const auto env = merge_environment(parent, command.environment, false);

    // Without a PATH the child would get, exec's own default applies.
    const std::string search =
        command.search_path ? *command.search_path : environment_value(env, "PATH", false).value_or("/bin:/usr/bin");
    const std::string& name = command.argv.front();
    std::filesystem::path program;
    if (command.program_file) {
        program = descriptor_name(command.program_file->native());
    } else if (name.find('/') != std::string::npos) {
        // Relative to the caller's folder, not the child's working folder.
        std::error_code ec;
        program = std::filesystem::absolute(name, ec);
        if (ec) program = name;
    } else if (auto found = find_program(name, search)) {
        std::error_code ec;
        // The child changes folder before exec, so a match from a relative search entry would
        // otherwise be looked up in the wrong place.
        program = std::filesystem::absolute(*found, ec);
        if (ec) program = *found;
    } else {
        return std::unexpected(errno_text(ENOENT));
    }

    // All start at -1, so close_all works at whatever stage a failure comes, closing only what is
    // open by then.
    int out_parent = -1, out_child = -1, err_parent = -1, err_child = -1, in_parent = -1, in_child = -1;
    auto close_all = [&] {
        for (int* fd : {&out_parent, &out_child, &err_parent, &err_child, &in_parent, &in_child}) close_fd(*fd);
    };
    const bool input_pipe = !command.stdin_file && (command.stdin_bytes.has_value() || command.keep_stdin_open);
    // With a file for standard output no pipe exists and out_parent stays -1; PosixChild then
    // skips that stream in poll and reads, and just finishes its sink.
    if (!command.stdout_file) {
        if (auto made = make_pipe(out_parent, out_child, true); !made) return std::unexpected(made.error());
    }
    if (auto made = make_pipe(err_parent, err_child, true); !made) {
        close_all();
        return std::unexpected(made.error());
    }
    if (input_pipe) {
        if (auto made = make_pipe(in_parent, in_child, false); !made) {
            close_all();
            return std::unexpected(made.error());
        }
    }

    posix_spawn_file_actions_t actions;
    // The child carries these actions out in the order they are added. The standard streams come
    // first, which cannot overwrite a held file because those are numbered 3 or higher.
    posix_spawn_file_actions_init(&actions);
    // A stream file's descriptor is duplicated onto the stream, so the child shares its position.
    if (command.stdin_file) {
        posix_spawn_file_actions_adddup2(&actions, static_cast<int>(command.stdin_file->native()), 0);
    } else if (input_pipe) {
        posix_spawn_file_actions_adddup2(&actions, in_child, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(
        &actions, command.stdout_file ? static_cast<int>(command.stdout_file->native()) : out_child, 1);
    posix_spawn_file_actions_adddup2(&actions, err_child, 2);
    // A dup2 onto itself clears close-on-exec in the child alone, so other children never get it.
    // The program's own stays open too: a script's interpreter opens it again by that name.
    std::vector<int> handed_over;
    if (command.program_file) handed_over.push_back(static_cast<int>(command.program_file->native()));
    for (const auto& [index, file] : command.file_arguments) handed_over.push_back(static_cast<int>(file->native()));
    for (const int fd : handed_over) posix_spawn_file_actions_adddup2(&actions, fd, fd);
    if (command.working_directory) {
        posix_spawn_file_actions_addchdir_np(&actions, command.working_directory->c_str());
    }

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means the child's own id becomes its group id, which is what kill_tree depends on.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    // The signal mask is inherited across exec, so signals blocked in the calling thread would
    // stay blocked in the child.
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    // Ignored signals survive exec; the child starts with the defaults.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN,
                    SIGTTOU, SIGXFSZ}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    std::vector<std::string> arguments = command.argv;
    // Indexes count from the program: with argv {"tool", "in.bin"} and descriptor 7 at index 1,
    // the child gets {"tool", "/proc/self/fd/7"}.
    for (const auto& [index, file] : command.file_arguments) arguments[index] = descriptor_name(file->native());
    std::vector<char*> argv;
    for (const auto& arg : arguments) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_texts;
    env_texts.reserve(env.size());
    for (const auto& [key, value] : env) env_texts.push_back(key + "=" + value);
    // Pointers are taken only once env_texts is complete, since adding to a vector can move its
    // strings.
    std::vector<char*> envp;
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop its copies of the child's ends. While it held a write end, the output
    // would never reach end of file, and a held read end would hide that the child stopped
    // reading.
    close_fd(out_child);
    close_fd(err_child);
    close_fd(in_child);
    if (failed != 0) {
        close_all();
        return std::unexpected(errno_text(failed));
    }
    return std::make_unique<PosixChild>(pid, out_parent, err_parent, in_parent, command.stdin_bytes.value_or(""),
                                        command.keep_stdin_open, out, err);
}

}  // namespace detail

}  // namespace zephlin::process

#endif  // !_WIN32
