#pragma once
// The crash harness: runs the child program (crash_writer_main.cpp) on one writer, kills it with
// SIGKILL at a seeded random instant, again and again on the same folder, and reads the record with
// the writer's strict reader after every kill. Linux only.

#include "fuzz/crash_writers.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace zephlin::reliability {

struct CrashOutcome {
    int kills = 0;
    int lost = 0;     // absent, or an older version than it may be
    int partial = 0;  // there, but not a whole version
    int kills_leaving_temporaries = 0;
    int most_temporaries = 0;
    int temporaries_at_end = 0;
    double seconds = 0;
    std::string first_fault;
    // Set when the run could not go on: setup failed, the child did not start or ended by itself
    // (a write failed: its standard error).
    std::string broken;
};

// A child program with its standard output on a pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;
};
// Starts `program` with `args`, its standard error into `error_file` (pid -1 when it could not).
Child start_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::filesystem::path& error_file);
// Everything the child says until its output closes.
std::string drain(int fd);
// Reads on into `said` until it holds `line` as a whole line; false when the output closed first.
bool read_until_line(int fd, std::string& said, std::string_view line);
// SIGKILL, the rest of its output into `said`, reaped: whether the kill ended it.
bool kill_and_reap(Child& child, std::string& said);

// The kills of a run from the setting `name` (at least 1), else `fallback`.
int kills_setting(const char* name, int fallback);
// The seed ZEPHLIN_CRASH_SEED gives, which repeats a run whose seed was printed; else a fresh one.
std::uint64_t crash_seed();

// `program` is the child program; the folder is made in the temporary folder and removed after.
CrashOutcome run_crash_injection(const CrashWriter& writer, int kills, std::uint64_t seed,
                                 const std::filesystem::path& program);

}  // namespace zephlin::reliability
