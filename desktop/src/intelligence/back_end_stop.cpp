#include "intelligence/back_end_stop.h"

namespace zephlin::intelligence {

std::optional<std::string> stop_local_back_end(const CliLimits&, const std::filesystem::path&) {
    return std::nullopt;
}

}  // namespace zephlin::intelligence
