// Crash injection: for each record writer, the child program writes versions in a loop and is
// killed with SIGKILL at a seeded random instant, again and again on the same folder. After every
// kill the record is read with the program's strict reader: it must be absent only before the first
// write, and otherwise exactly the newest version written or the one before it. Temporary files the
// kills leave are counted; they must never make a later write or read fail (a failing write ends
// the child on its own, which fails the run). The deliberately non-atomic writer must be caught.
//
// ZEPHLIN_CRASH_KILLS sets the kills per writer, ZEPHLIN_CRASH_SEED the seed (printed either way).

#include "fuzz/crash_writers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zephlin::reliability {
namespace {

using Read = std::expected<std::optional<std::uint64_t>, std::string>;

// 500 keeps the whole label near a minute and a half even when its tests run one after another.
constexpr int default_kills = 500;

int kills_per_writer() {
    if (const char* text = std::getenv("ZEPHLIN_CRASH_KILLS"); text && *text) return std::max(1, std::atoi(text));
    return default_kills;
}

std::uint64_t base_seed() {
    if (const char* text = std::getenv("ZEPHLIN_CRASH_SEED"); text && *text) return std::strtoull(text, nullptr, 10);
    static const std::uint64_t seed = std::random_device{}();
    return seed;
}

std::string describe(const Read& read) {
    if (!read) return "unreadable (" + read.error() + ")";
    if (!*read) return "absent";
    return std::to_string(**read);
}

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output
};

Child start_child(std::string_view writer, const std::filesystem::path& dir, std::uint64_t first,
                  const std::filesystem::path& error_file) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const std::string program = ZEPHLIN_CRASH_WRITER_PATH;
    const std::string name(writer), folder = dir.string(), start = std::to_string(first);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        const int err = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(name.c_str()),
                        const_cast<char*>(folder.c_str()), const_cast<char*>(start.c_str()), nullptr};
        ::execv(program.c_str(), argv);
        _exit(127);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

// Everything the child said until its output closed.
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

bool wait_until_ready(int fd, std::string& said) {
    char buffer[256];
    while (said.find('\n') == std::string::npos) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            said.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return said.starts_with("r\n");
}

// The last sequence number the child reported written.
std::optional<std::uint64_t> last_acknowledged(std::string_view said) {
    std::optional<std::uint64_t> last;
    std::size_t start = 0;
    while (true) {
        const auto end = said.find('\n', start);
        if (end == std::string_view::npos) break;  // a cut line was never whole
        const auto line = said.substr(start, end - start);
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

struct Outcome {
    int kills = 0;
    int lost = 0;            // absent or an older version than it may be
    int partial = 0;         // there, but not a whole version
    int kills_leaving_temporaries = 0;
    int most_temporaries = 0;
    int temporaries_at_end = 0;
    double seconds = 0;
    std::string first_fault;
};

Outcome run_crash_injection(const CrashWriter& writer, int kills, std::uint64_t seed) {
    Outcome outcome;
    const auto dir = std::filesystem::temp_directory_path() /
                     fmt::format("zephlin-crash-{}-{}-{}", writer.name, ::getpid(), seed);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "record");
    const auto record = dir / "record";
    const auto error_file = dir / "child.err";
    if (auto ready = writer.setup(record); !ready) {
        ADD_FAILURE() << "setting up: " << ready.error();
        return outcome;
    }
    std::mt19937_64 rng(seed);
    // Up to 4 ms after the child is about to write: past several whole writes of every kind.
    std::uniform_int_distribution<int> delay_us(0, 4000);
    Read before = writer.read(record);
    EXPECT_TRUE(before && !*before) << describe(before);
    std::uint64_t first = 1;
    const auto started = std::chrono::steady_clock::now();
    for (int k = 0; k < kills; ++k) {
        auto child = start_child(writer.name, record, first, error_file);
        if (child.pid <= 0) {
            ADD_FAILURE() << "the child did not start";
            break;
        }
        std::string said;
        const bool ready = wait_until_ready(child.out, said);
        if (ready) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(child.pid, SIGKILL);
        said += drain(child.out);
        ::close(child.out);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ++outcome.kills;
        if (!ready || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
            auto bytes = std::ifstream(error_file);
            std::string error((std::istreambuf_iterator<char>(bytes)), std::istreambuf_iterator<char>());
            ADD_FAILURE() << writer.name << ": the child ended by itself after kill " << k << ": " << error;
            break;
        }
        const auto acked = last_acknowledged(said);
        const Read after = writer.read(record);
        // Acknowledged up to M: M or M + 1. Nothing acknowledged: what was there, or the first version.
        bool whole = false;
        if (after && *after) {
            whole = acked ? (**after == writer.version_of(*acked) || **after == writer.version_of(*acked + 1))
                          : ((before && *before && **after == **before) || **after == writer.version_of(first));
        } else if (after) {
            whole = !acked && before && !*before;
        }
        if (!whole) {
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
        first = (acked ? *acked : first - 1) + 2;
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::filesystem::remove_all(dir);
    return outcome;
}

class CrashInjection : public ::testing::TestWithParam<std::string_view> {};

TEST_P(CrashInjection, RecordIsAlwaysWhole) {
    const auto* writer = find_crash_writer(GetParam());
    ASSERT_NE(writer, nullptr);
    const int kills = kills_per_writer();
    const auto seed = base_seed() + std::hash<std::string_view>{}(writer->name) % 100000;
    const auto outcome = run_crash_injection(*writer, kills, seed);
    std::printf("crash writer=%s kills=%d seed=%llu lost=%d partial=%d stale_temporaries: after %d kills, "
                "at most %d at once, %d at the end; %.1f s, %.0f kills/s\n",
                std::string(writer->name).c_str(), outcome.kills, static_cast<unsigned long long>(seed), outcome.lost,
                outcome.partial, outcome.kills_leaving_temporaries, outcome.most_temporaries,
                outcome.temporaries_at_end, outcome.seconds, outcome.kills / std::max(outcome.seconds, 1e-9));
    std::fflush(stdout);
    if (writer->expected_to_lose) {
        EXPECT_GT(outcome.lost + outcome.partial, 0) << "the harness did not catch a writer that deletes first";
    } else {
        EXPECT_EQ(outcome.lost, 0) << outcome.first_fault;
        EXPECT_EQ(outcome.partial, 0) << outcome.first_fault;
        // A write clears or reuses what its killed predecessors left, so they never pile up.
        EXPECT_LE(outcome.most_temporaries, writer->record_files);
    }
}

std::vector<std::string_view> writer_names() {
    std::vector<std::string_view> names;
    for (const auto& writer : crash_writers()) names.push_back(writer.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Writers, CrashInjection, ::testing::ValuesIn(writer_names()),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zephlin::reliability
