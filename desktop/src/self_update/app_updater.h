#pragma once
// The application updater: built from the manifest's `updater` settings (endpoints, the minisign
// public key, the Windows install mode), it reads the update feed for itself, downloads the
// installer with progress, verifies it against the feed's minisign signature and installs it.
//
// What it guarantees:
// - Nothing downloaded runs or replaces the program unless its signature verifies with the
//   built-in key: an empty or unreadable key fails the build, a missing signature, another key id,
//   a failing signature or global signature fail the download. There is no switch to skip this.
// - The feed is unsigned, so the check takes only a version strictly newer than the running one
//   (major.minor.patch) and never a pre-release: an older signed installer cannot be put back.
// - The installer address must be https (http only with `dangerousInsecureTransportProtocol`);
//   redirects follow the feed's rules (update_feed.h). Only the final answer's bytes are the
//   installer, counted as progress and verified: a redirect's own body is dropped. The announced
//   length and the bytes received are both capped at `UpdaterHost::max_download_bytes`.
// - Windows: the verified bytes go to a fresh user-only folder under a name created exclusively,
//   the before-exit hook runs, and the installer is started at once by that full path in passive
//   mode (an `.msi` through `msiexec` from the system folder), then the process ends with 0.
//   Linux: the running program's file is replaced atomically with exactly the verified bytes,
//   keeping its mode, and the call returns so its caller restarts the program.

#include "self_update/update_feed.h"

#include "platform/fs/host_system.h"
#include "platform/fs/paths.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::self_update {

// 512 MiB, far above any installer of the program, unless the build setting
// ZEPHLIN_UPDATER_MAX_DOWNLOAD_BYTES gives another number.
std::uint64_t default_max_update_download_bytes();

// The computer the install runs on; tests give another system, environment, program file, cap
// and exit.
struct UpdaterHost {
    fs::HostSystem system = fs::build_host_system();
    // `SystemRoot` (else `windir`) names the folder msiexec comes from on Windows.
    fs::EnvLookup env = fs::read_process_env;
    // The file that a Linux install replaces; empty: the running program.
    std::function<std::expected<std::filesystem::path, std::string>()> program_path;
    // Where the installer's private folder is made; empty: the system's temporary folder.
    std::filesystem::path temp_root;
    std::uint64_t max_download_bytes = default_max_update_download_bytes();
    // Ends the process once the Windows installer runs; empty: at once, without running destructors.
    std::function<void(int code)> exit_process;
};

struct FoundAppUpdate {
    SemanticVersion version;
    FeedEntry entry;
};

// Chunk length and the length the server announced, when it did.
using ChunkCallback = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> content_length)>;

class AppUpdater {
public:
    // Fails for settings that are not an object, no usable endpoint, an empty or unreadable key,
    // or a running version that is not a semantic version.
    static std::expected<AppUpdater, std::string> build(const nlohmann::json& settings, std::string_view running_version,
                                                        std::function<void()> before_exit, UpdaterHost host = {});

    std::expected<std::optional<FoundAppUpdate>, std::string> check() const;
    // The verified installer bytes.
    std::expected<std::string, std::string> download(const FoundAppUpdate& update, const ChunkCallback& on_chunk,
                                                     const std::function<void()>& on_finished) const;
    // Windows: returns only with a failure (or after `exit_process` when a test gave one).
    std::expected<void, std::string> install(const FoundAppUpdate& update, std::string bytes) const;

    const UpdaterHost& host() const { return *host_; }

private:
    struct Settings;
    std::shared_ptr<const Settings> settings_;
    std::shared_ptr<const UpdaterHost> host_;
};

}  // namespace zephlin::self_update
