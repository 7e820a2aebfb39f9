/*
 * Runs one writer's child program over and over on the same record folder, ends each run with
 * SIGKILL and judges what the record then reads. Control goes from `run_crash_injection` through
 * `start_child`, `read_until_line`, a random sleep and `kill_and_reap`; the text the child printed
 * is the evidence of which writes had returned. Two values carry over between kills: `before`, the
 * previous reading, and `first`, the sequence number the next child starts from.
 */
#include "fuzz/crash_harness.h"

#include "testing/temp_home.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zephlin::reliability {
namespace {

using Read = std::expected<std::optional<std::uint64_t>, std::string>;

std::string describe(const Read& read) {
    if (!read) return "unreadable (" + read.error() + ")";
    if (!*read) return "absent";
    return std::to_string(**read);
}

// The last sequence number the child reported written.
std::optional<std::uint64_t> last_acknowledged(std::string_view said) {
    std::optional<std::uint64_t> last;
    std::size_t start = 0;
    while (true) {
        const auto end = said.find('\n', start);
        if (end == std::string_view::npos) break;  // a cut line was never whole
        const auto line = said.substr(start, end - start);
        // The ready line carries no number. For "r\n7\n8\n9" the result is 8, because the 9 has no
        // line end yet.
        if (line != "r") last = std::stoull(std::string(line));
        start = end + 1;
    }
    return last;
}

int count_temporaries(const std::filesystem::path& dir) {
    int count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (is_temporary_name(entry.path().filename().string())) ++count;
    }
    return count;
}

}  // namespace

Child start_child(const std::filesystem::path& program_path, const std::vector<std::string>& args,
                  const std::filesystem::path& error_file) {
    int fds[2];
    // Close-on-exec drops both original ends in the child when it execs; the copy that `dup2` puts
    // on standard output does not inherit the flag and stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const std::string program = program_path.string();
    // The array borrows the strings' buffers, so `program` and `args` must outlive the exec. It is
    // filled before the fork, leaving the child little but system calls to make.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        // Truncating means the file holds the messages of the latest child, which is what a broken
        // run quotes.
        const int err = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        ::execv(program.c_str(), argv.data());
        // Reached when the exec failed. `_exit` skips the exit handlers and buffered output the
        // child copied from its parent.
        _exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its write end by now; if it kept it, `drain` would never see the end
    // of the output.
    return {pid, fds[0]};
}

std::string drain(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return out;
        }
    }
}

// `line` comes with its line end and counts only at the start of `said` or after another line end.
// Bytes read beyond it stay in `said` for `last_acknowledged`.
bool read_until_line(int fd, std::string& said, std::string_view line) {
    char buffer[256];
    while (!said.starts_with(line) && said.find("\n" + std::string(line)) == std::string::npos) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            said.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool kill_and_reap(Child& child, std::string& said) {
    ::kill(child.pid, SIGKILL);
    // Draining has to follow the kill: the child writes without end, so its side of the pipe
    // closes only when it dies. Numbers still in the pipe are acknowledged writes and must not be
    // lost.
    said += drain(child.out);
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    child = {};
    // A child that had already ended, say with code 2 after a failed write, gives false here even
    // though the kill was sent.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

int kills_setting(const char* name, int fallback) {
    // Text that is no number reads as 0 and is raised to 1; an unset or empty variable gives the
    // fallback.
    if (const char* text = std::getenv(name); text && *text) return std::max(1, std::atoi(text));
    return fallback;
}

std::uint64_t crash_seed() {
    if (const char* text = std::getenv("ZEPHLIN_CRASH_SEED"); text && *text) return std::strtoull(text, nullptr, 10);
    return std::random_device{}();
}

CrashOutcome run_crash_injection(const CrashWriter& writer, int kills, std::uint64_t seed,
                                 const std::filesystem::path& program) {
    CrashOutcome outcome;
    const auto dir = std::filesystem::temp_directory_path() /
                     fmt::format("zephlin-crash-{}-{}-{}", writer.name, ::getpid(), seed);
    // Clears what an earlier run with the same process id and seed may have left, since the record
    // has to start absent.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "record");
    const auto record = dir / "record";
    const auto error_file = dir / "child.err";
    if (auto ready = writer.setup(record); !ready) {
        outcome.broken = "setting up: " + ready.error();
        return outcome;
    }
    // The seed fixes the series of delays, not where in a write the kill lands, which also depends
    // on scheduling.
    std::mt19937_64 rng(seed);
    // Up to 4 ms after the child is about to write: past several whole writes of every kind.
    std::uniform_int_distribution<int> delay_us(0, 4000);
    Read before = writer.read(record);
    if (!before || *before) {
        outcome.broken = "before the first write the record reads " + describe(before);
        return outcome;
    }
    std::uint64_t first = 1;
    const auto started = std::chrono::steady_clock::now();
    for (int k = 0; k < kills; ++k) {
        auto child =
            start_child(program, {std::string(writer.name), record.string(), std::to_string(first)}, error_file);
        if (child.pid <= 0) {
            outcome.broken = "the child did not start";
            break;
        }
        std::string said;
        const bool ready = read_until_line(child.out, said, "r\n");
        // The delay starts at the ready line, so the child's startup time does not eat into it.
        if (ready) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        const bool killed = kill_and_reap(child, said);
        ++outcome.kills;
        if (!ready || !killed) {
            outcome.broken = fmt::format("the child ended by itself at kill {}: {}", k, testing::read_file(error_file));
            break;
        }
        const auto acked = last_acknowledged(said);
        const Read after = writer.read(record);
        // Acknowledged up to M: M or M + 1. Nothing acknowledged: what was there, or the first version.
        bool whole = false;
        if (after && *after) {
            // With 5 acknowledged, 5 or 6 is right: version 6 may have been in place before the
            // kill stopped its number from being printed.
            whole = acked ? (**after == writer.version_of(*acked) || **after == writer.version_of(*acked + 1))
                          : ((before && *before && **after == **before) || **after == writer.version_of(first));
        } else if (after) {
            // An absent record passes only while it was absent before and nothing was
            // acknowledged.
            whole = !acked && before && !*before;
        }
        if (!whole) {
            // A reading that succeeds but is absent or of the wrong version counts as lost; one
            // that fails counts as partial.
            ++(after ? outcome.lost : outcome.partial);
            if (outcome.first_fault.empty()) {
                outcome.first_fault = fmt::format("kill {}: first {}, acknowledged {}, read {}", k, first,
                                                  acked ? std::to_string(*acked) : "none", describe(after));
            }
        }
        const int temporaries = count_temporaries(record);
        if (temporaries > 0) ++outcome.kills_leaving_temporaries;
        outcome.most_temporaries = std::max(outcome.most_temporaries, temporaries);
        outcome.temporaries_at_end = temporaries;
        before = after;
        // Skips the version that may or may not have been written, so the next child starts on an
        // unused number. After 5 is acknowledged it starts at 7; if that child acknowledges
        // nothing, the next starts at 8.
        first = (acked ? *acked : first - 1) + 2;
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::filesystem::remove_all(dir);
    return outcome;
}

}  // namespace zephlin::reliability
