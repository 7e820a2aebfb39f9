#include "stack/host_processes.h"

namespace zephlin::stack {

std::expected<std::size_t, commands::Problem> stop_recorded_host_processes(const std::filesystem::path&) { return 0; }

}  // namespace zephlin::stack
