#include "stack/carry_over.h"

namespace zephlin::stack {

std::expected<std::vector<CarriedComputer>, std::string> carry_over_bot_computers(const engine::ContainerRuntime&,
                                                                                 const std::filesystem::path&,
                                                                                 const std::string&) {
    return std::vector<CarriedComputer>{};
}

}  // namespace zephlin::stack
