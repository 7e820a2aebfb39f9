#include "host/host_access.h"

#include "shell/shell.h"

namespace zephlin::host {

class HostAccess {};

void resume_host_access(app::App&, shell::Shell& shell, const std::filesystem::path& root,
                        const engine::ContainerRuntime&, std::uint16_t) {
    shell.held_root.set(root);
}

void stop_host_access(HostAccess&) {}

}  // namespace zephlin::host
