#include "host/host_access.h"

#include "state/shell.h"

namespace zephlin::host {

HostAccess::~HostAccess() { stop_host_access(*this); }

void resume_host_access(app::App&, state::Shell& shell, const std::filesystem::path& root,
                        const engine::ContainerRuntime&, std::uint16_t) {
    shell.held_root.set(root);
}

void stop_host_access(HostAccess&) {}

}  // namespace zephlin::host
