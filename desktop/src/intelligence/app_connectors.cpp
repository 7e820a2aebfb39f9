#include "intelligence/app_connectors.h"

namespace zephlin::intelligence {

std::expected<void, commands::Problem> write_app_connector_settings(const std::filesystem::path&, std::string_view) {
    return {};
}

std::expected<stack::EnvValues, commands::Problem> merge_app_settings_into_env(const std::filesystem::path&) {
    return stack::EnvValues{};
}

}  // namespace zephlin::intelligence
