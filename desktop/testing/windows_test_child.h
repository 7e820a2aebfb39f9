#pragma once
// Test support for the Windows builds' tests: the test child beside the test executable
// (testing/windows_test_child_main.cpp), whether a process still runs, and whether this is Wine.

#include <cstdint>
#include <filesystem>

namespace zephlin::testing {

// zephlin_test_child.exe in the folder of the running test executable.
std::filesystem::path windows_test_child();

// Whether the process with this id has not ended yet.
bool windows_process_running(std::int64_t pid);

// Whether the tests run under Wine rather than Windows.
bool running_under_wine();

}  // namespace zephlin::testing
