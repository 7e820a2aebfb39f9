#include "installation/upgrade_check.h"

namespace zephlin::installation {

ReleaseTarget target_release() { return ReleaseTarget{"v0.3.2", false}; }

std::optional<PendingUpgrade> pending_upgrade(const std::filesystem::path&, const ReleaseTarget&) {
    // Stand-in until the deployment marker is read here: no upgrade is reported as due.
    return std::nullopt;
}

}  // namespace zephlin::installation
