#pragma once
// The record writers the crash harness kills, each as the program writes it and as the program's
// strict reader reads it back. A version is identified by a number the writer puts into the record
// (a sequence number, or for records that carry too little, a number derived from it); a reader
// answers that number, none when the record is absent, or a failure when it is there but not a whole
// version.
//
// The child program (crash_writer_main.cpp) runs one writer in a loop; the harness
// (crash_injection_test.cpp) kills it and reads the record after every kill.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zephlin::reliability {

struct CrashWriter {
    std::string_view name;
    // Puts in place what the record lives beside (release files, lines that are not the program's).
    std::expected<void, std::string> (*setup)(const std::filesystem::path& dir);
    std::expected<void, std::string> (*write)(const std::filesystem::path& dir, std::uint64_t seq);
    std::expected<std::optional<std::uint64_t>, std::string> (*read)(const std::filesystem::path& dir);
    // The number a reader answers for the version written with `seq`.
    std::uint64_t (*version_of)(std::uint64_t seq);
    // Whether the harness must catch it losing records (the deliberately non-atomic writer).
    bool expected_to_lose = false;
    // How many files one write replaces: each may be left with one temporary file at a kill.
    int record_files = 1;
    // How many of them it keeps under a second name while it runs, to put them back on a failure:
    // each may be left with that name at a kill, until the next write of the same file.
    int kept_files = 0;
};

std::span<const CrashWriter> crash_writers();
const CrashWriter* find_crash_writer(std::string_view name);

// Whether a file the writers left in `dir` is one of their temporary files.
bool is_temporary_name(std::string_view name);

}  // namespace zephlin::reliability
