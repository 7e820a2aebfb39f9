#pragma once
// Which stack release this build runs, and whether an installation needs an upgrade to it.
//
// STAND-IN: `pending_upgrade` answers "nothing due" until the release records (deployment marker,
// image list) are read by the installation subsystem; `target_release` is the real value.

#include <filesystem>
#include <optional>
#include <string>

namespace zephlin::installation {

struct ReleaseTarget {
    std::string tag;
    bool pinned = false;
};

// The release this build runs: tag "v0.3.2", not pinned.
ReleaseTarget target_release();

struct PendingUpgrade {
    std::string from;  // the installed version
    std::string to;    // the wanted version
};

// The installed and the wanted version when the root's recorded release differs from `target`;
// none when the installation is current. Stand-in: always none.
std::optional<PendingUpgrade> pending_upgrade(const std::filesystem::path& root, const ReleaseTarget& target);

}  // namespace zephlin::installation
