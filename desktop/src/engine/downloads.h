#pragma once
// The engine pieces this program fetches itself: the Compose tool (one executable, copied into the
// engine `bin` folder) and the Podman installer for Windows (run silently through msiexec).
//
// Each is a pinned release file whose SHA-256 digest is built in; nothing is written, copied or run
// before its bytes match. The engine folder is a cache: a kept file whose digest matches is used
// without any network access; one that does not match is downloaded again.
//
// Build settings (commands/build_settings.h, each with the maker's value as its default):
//   ZEPHLIN_ENGINE_DOWNLOAD_BASE_URL   the code host serving the release files ("https://github.com")
//   ZEPHLIN_COMPOSE_X86_64_SHA256, ZEPHLIN_COMPOSE_AARCH64_SHA256,
//   ZEPHLIN_PODMAN_AMD64_SHA256, ZEPHLIN_PODMAN_ARM64_SHA256
// A digest that is not 64 lower-case hexadecimal characters (a build made without them) refuses
// the download before any request, with a `Problem` saying so.
//
// Running the installer: the verified bytes are written to a fresh user-only folder inside the
// engine folder and msiexec runs that copy, so no other program can swap the file between the
// check and the run; the folder is removed afterwards. The Compose copy in `bin` is written from
// the verified bytes and read back and checked right after.
//
// Blocking (downloads, installers). Two of these operations must not run on one engine folder at
// the same time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/engine_runtime.h"
#include "commands/problem.h"

namespace zephlin::engine {

inline constexpr std::string_view compose_version = "5.5.1";
inline constexpr std::string_view podman_version = "6.1.1";

enum class Architecture { x86_64, arm64 };
// ARM64 only when Windows says the native machine is ARM64; x86-64 otherwise (failures included).
Architecture native_architecture();

// Where the four files come from and what they must hash to.
struct EngineDownloads {
    std::string base_url;
    std::string compose_x86_64_sha256;
    std::string compose_arm64_sha256;
    std::string podman_amd64_sha256;
    std::string podman_arm64_sha256;
};
// The build's settings.
EngineDownloads built_in_engine_downloads();
// The settings in use: the build's, unless a test replaced them (none: back to the build's).
EngineDownloads engine_downloads();
void set_engine_downloads_for_testing(std::optional<EngineDownloads> downloads);

struct DownloadSpec {
    std::string url;
    std::string sha256;     // 64 lower-case hexadecimal characters
    std::string file_name;  // stored under this name in the engine folder
};

DownloadSpec compose_download(Architecture architecture, const EngineDownloads& downloads = engine_downloads());
DownloadSpec podman_installer_download(Architecture architecture,
                                       const EngineDownloads& downloads = engine_downloads());

// `zephlin-engine` under `folder` (declared in engine/engine_settings.h as `engine_dir`).
// The name of the Compose copy in `bin`: "docker-compose.exe" on Windows, "docker-compose" elsewhere.
std::string compose_file_name_in_bin();

std::string sha256_hex(std::string_view bytes);

struct VerifiedDownload {
    std::filesystem::path path;  // the kept file in the engine folder
    std::string bytes;           // what was verified
};

std::expected<VerifiedDownload, commands::Problem> fetch_verified_download(const DownloadSpec& spec,
                                                                           const std::filesystem::path& engine_folder);
commands::Problem save_failed_problem(const std::filesystem::path& path, std::string_view error);

// "Compose is already here." when the chosen engine's runtime answers `compose version`, else
// "Compose 5.5.1 installed." after the verified copy landed in `bin`.
std::expected<std::string, commands::Problem> ensure_compose(const std::filesystem::path& engine_folder,
                                                             const ContainerRuntime& chosen);
// Runs between writing the Compose copy into `bin` and checking it (empty: nothing), so a test can
// play another program changing the file in that moment.
void set_after_compose_copy_for_testing(std::function<void(const std::filesystem::path& copy)> hook);
// The runtime whose Compose `ensure_compose` asks about for a chosen engine: Docker's default
// endpoint, or the Podman machine's connection.
ContainerRuntime compose_check_runtime(Engine chosen);

std::expected<void, commands::Problem> install_podman(const std::filesystem::path& engine_folder);

struct MsiSucceeded {};
struct MsiExited {
    std::int32_t code = 0;
};
struct MsiCouldNotStart {
    std::string error;
};
using MsiOutcome = std::variant<MsiSucceeded, MsiExited, MsiCouldNotStart>;

MsiOutcome run_msiexec(std::string_view action, const std::filesystem::path& installer, const std::filesystem::path& log);
// Puts a runner in place of `run_msiexec` for `install_podman` (empty: the real one). POSIX exit
// codes stop at 255, so tests of the Windows codes (1603, 1625, 3010) need it.
using MsiRunner = std::function<MsiOutcome(std::string_view action, const std::filesystem::path& installer,
                                           const std::filesystem::path& log)>;
void set_msiexec_runner_for_testing(MsiRunner runner);
commands::Problem installer_failure_problem(std::string_view action, const std::filesystem::path& installer,
                                            const std::filesystem::path& log, const MsiOutcome& outcome);

}  // namespace zephlin::engine
