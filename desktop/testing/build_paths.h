#pragma once

#include <filesystem>

namespace zephlin::testing {

// Where this build's sources, binaries and program are. They are compiled into one unit only, so
// a clone at another path rebuilds that unit from the compiler cache's misses and nothing else.
std::filesystem::path source_dir();       // desktop/ of the clone
std::filesystem::path test_binary_dir();  // the build folder of desktop/
std::filesystem::path program_path();     // the built zephlin-desktop
std::filesystem::path crash_writer_path();
std::filesystem::path update_cutter_path();

inline std::filesystem::path fakes_dir() { return source_dir() / "testing" / "fakes"; }
inline std::filesystem::path fuzz_dir() { return source_dir() / "fuzz"; }

}  // namespace zephlin::testing
