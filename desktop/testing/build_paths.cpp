/*
 * Turns path macros, fixed when this unit is compiled, into filesystem paths, so callers use
 * functions and never need the macros.
 */
#include "testing/build_paths.h"

namespace zephlin::testing {

std::filesystem::path source_dir() { return ZEPHLIN_SOURCE_DIR; }
std::filesystem::path test_binary_dir() { return ZEPHLIN_TEST_BINARY_DIR; }
std::filesystem::path program_path() { return ZEPHLIN_PROGRAM_PATH; }
std::filesystem::path crash_writer_path() { return ZEPHLIN_CRASH_WRITER_PATH; }
std::filesystem::path update_cutter_path() { return ZEPHLIN_UPDATE_CUTTER_PATH; }

}  // namespace zephlin::testing
