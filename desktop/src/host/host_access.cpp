#include "host/host_access.h"

#include "state/shell.h"

namespace zephlin::host {

HostAccess::~HostAccess() { stop_host_access(*this); }

void resume_host_access(app::App&, state::Shell& shell, const std::filesystem::path& root,
                        const engine::ContainerRuntime&, std::uint16_t) {
    shell.held_root.set(root);
}

std::expected<std::shared_ptr<HostAccess>, std::string> start_host_access(app::App&, const HostAccessSettings&) {
    return std::make_shared<HostAccess>();
}

std::expected<void, std::string> remove_host_containers(HostAccess&) { return {}; }

void stop_host_access(HostAccess&) {}

}  // namespace zephlin::host
