#pragma once
// The crash harness: runs the child program (crash_writer_main.cpp) on one writer, kills it with
// SIGKILL at a seeded random instant, again and again on the same folder, and reads the record with
// the writer's strict reader after every kill. Linux only.

#include "fuzz/crash_writers.h"

#include <cstdint>
#include <filesystem>
#include <string>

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

// `program` is the child program; the folder is made in the temporary folder and removed after.
CrashOutcome run_crash_injection(const CrashWriter& writer, int kills, std::uint64_t seed,
                                 const std::filesystem::path& program);

}  // namespace zephlin::reliability
