/*
 * Fetches pinned release files, accepts them only when their SHA-256 matches, and then puts
 * Compose into `bin` or runs the Podman installer. Both paths go through
 * `fetch_verified_download`, which returns the checked bytes along with the kept file's path;
 * later copies are written from those bytes. Test replacements for the download settings, the
 * installer runner and the copy hook are shared state behind one mutex. Steps that fail end the
 * operation with a problem that pairs a text for the user with a technical detail.
 */
#include "engine/downloads.h"

#include <fmt/core.h>

#include <mutex>
#include <system_error>

#include "commands/build_settings.h"
#include "engine/command.h"
#include "engine/engine_settings.h"
#include "engine/machine.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "platform/http/download.h"
#include "platform/process/process.h"

// The digests of the four pinned release files; a build that does not set them cannot fetch them.

namespace zephlin::engine {
namespace {

constexpr std::string_view save_failed_text =
    "Zephlin could not save the software it downloaded. Check there is free disk space and try again.";
constexpr std::string_view mismatch_text =
    "What Zephlin downloaded is not what it was expecting, so it has not been run. Try again.";
// Kept files are engine installers and tools, far below this.
constexpr std::uint64_t max_kept_file_bytes = http::max_download_bytes;

// Guards the three replacements below. Readers copy what they need while holding it and call
// nothing through them until it is released.
std::mutex downloads_mutex;
std::optional<EngineDownloads> downloads_for_testing;
MsiRunner msiexec_runner_for_testing;
std::function<void(const std::filesystem::path&)> after_compose_copy;

// The runner is copied out and called after the lock is gone. An installer can take minutes, and a
// replacement that called one of the setters would otherwise block on a mutex its own thread
// holds.
MsiOutcome run_installer(std::string_view action, const std::filesystem::path& installer, const std::filesystem::path& log) {
    MsiRunner runner;
    {
        std::lock_guard lock(downloads_mutex);
        runner = msiexec_runner_for_testing;
    }
    return runner ? runner(action, installer, log) : run_msiexec(action, installer, log);
}

// The paths passed in begin with a slash, so every trailing slash of the base is dropped first:
// "host//" and "/docker/compose" give "host/docker/compose".
std::string release_url(const EngineDownloads& downloads, std::string_view path) {
    std::string base = downloads.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(path);
}

// The digest is later compared as plain text, so letter case matters and upper-case digits are
// refused here. An empty setting already fails on its length.
bool is_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string system_text(const std::error_code& error) { return fmt::format("{} (os error {})", error.message(), error.value()); }

// A folder that already exists is not an error for `create_directories`, so this can be called
// before each write without checking first.
std::expected<void, commands::Problem> create_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return std::unexpected(
            commands::make_problem_with_detail(std::string(save_failed_text), fmt::format("{}: {}", folder.string(), system_text(error))));
    }
    return {};
}

// A private folder for one installer run, removed with its content when the run is over.
class RunFolder {
public:
    static std::expected<RunFolder, std::string> create(const std::filesystem::path& engine_folder) {
        auto number = crypto::random_u64();
        if (!number) return std::unexpected(number.error());
        // The number is padded to 16 hexadecimal digits, so 255 gives
        // `.zephlin-run-00000000000000ff`. A random name keeps runs apart and cannot be predicted
        // by another program.
        RunFolder folder(engine_folder / fmt::format(".zephlin-run-{:016x}", *number));
        if (auto made = fs::create_private_dir(folder.path_); !made) return std::unexpected(made.error());
        return folder;
    }
    // Leaves the source with an empty path, which its destructor takes as "nothing to remove".
    // Without that, the local object in `create` could delete the folder just handed to the caller
    // as it goes out of scope.
    RunFolder(RunFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    RunFolder& operator=(RunFolder&&) = delete;
    ~RunFolder() {
        if (path_.empty()) return;
        // A destructor has no result to return, so a folder that cannot be removed is left behind
        // without changing the outcome of the installation.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    explicit RunFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

std::string msiexec_program() {
#ifdef _WIN32
    // A system tool comes from the system folder, never from wherever PATH points first.
    if (auto root = fs::read_process_env("SystemRoot"); root && !root->empty())
        return fs::join_path(fs::HostSystem::windows, fs::join_path(fs::HostSystem::windows, *root, "System32"), "msiexec.exe");
#endif
    return "msiexec";
}

}  // namespace

Architecture native_architecture() {
    return process::native_machine() == process::Machine::arm64 ? Architecture::arm64 : Architecture::x86_64;
}

EngineDownloads built_in_engine_downloads() {
    const auto& settings = commands::build_settings();
    return {settings.engine_download_base_url, settings.compose_x86_64_sha256, settings.compose_aarch64_sha256,
            settings.podman_amd64_sha256, settings.podman_arm64_sha256};
}

EngineDownloads engine_downloads() {
    std::lock_guard lock(downloads_mutex);
    return downloads_for_testing.value_or(built_in_engine_downloads());
}

void set_after_compose_copy_for_testing(std::function<void(const std::filesystem::path& copy)> hook) {
    std::lock_guard lock(downloads_mutex);
    after_compose_copy = std::move(hook);
}

void set_msiexec_runner_for_testing(MsiRunner runner) {
    std::lock_guard lock(downloads_mutex);
    msiexec_runner_for_testing = std::move(runner);
}

void set_engine_downloads_for_testing(std::optional<EngineDownloads> downloads) {
    std::lock_guard lock(downloads_mutex);
    downloads_for_testing = std::move(downloads);
}

// The flag picks the file name and the digest together; a mix of the two would make every download
// fail its check. For x86-64 and version 5.5.1 the path ends in
// `/v5.5.1/docker-compose-windows-x86_64.exe`.
DownloadSpec compose_download(Architecture architecture, const EngineDownloads& downloads) {
    const bool arm = architecture == Architecture::arm64;
    std::string file = arm ? "docker-compose-windows-aarch64.exe" : "docker-compose-windows-x86_64.exe";
    return {release_url(downloads, fmt::format("/docker/compose/releases/download/v{}/{}", compose_version, file)),
            arm ? downloads.compose_arm64_sha256 : downloads.compose_x86_64_sha256, file};
}

DownloadSpec podman_installer_download(Architecture architecture, const EngineDownloads& downloads) {
    const bool arm = architecture == Architecture::arm64;
    // These names say "amd64" where the Compose files say "x86_64", and "arm64" where they say
    // "aarch64", so the two functions cannot share one architecture text.
    std::string file = arm ? "podman-installer-windows-arm64.msi" : "podman-installer-windows-amd64.msi";
    return {release_url(downloads,
                        fmt::format("/podman-container-tools/podman/releases/download/v{}/{}", podman_version, file)),
            arm ? downloads.podman_arm64_sha256 : downloads.podman_amd64_sha256, file};
}

std::string compose_file_name_in_bin() {
    return fs::build_host_system() == fs::HostSystem::windows ? "docker-compose.exe" : "docker-compose";
}

std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

commands::Problem save_failed_problem(const std::filesystem::path& path, std::string_view error) {
    return commands::make_problem_with_detail(std::string(save_failed_text), fmt::format("{}: {}", path.string(), error));
}

// Works in three stages: use the kept file if its digest matches, otherwise download and check,
// then keep the result for the next call. Failing to save is an error even though the bytes are
// good, so a returned path names a file that was read or written during this call.
std::expected<VerifiedDownload, commands::Problem> fetch_verified_download(const DownloadSpec& spec,
                                                                           const std::filesystem::path& engine_folder) {
    // A build without the digests must not fetch anything it cannot check.
    if (!is_digest(spec.sha256)) {
        return std::unexpected(commands::make_problem_with_detail(
            "This copy of Zephlin cannot check the software it would download, so it has not downloaded it. "
            "Install a newer Zephlin and try again.",
            fmt::format("{}: this build has no SHA-256 digest for it", spec.file_name)));
    }
    const auto target = engine_folder / spec.file_name;
    // A kept file that cannot be read and one with the wrong digest are treated alike: neither is
    // reported, and both lead to a new download.
    if (auto kept = fs::read_file(target, max_kept_file_bytes); kept && sha256_hex(*kept) == spec.sha256)
        return VerifiedDownload{target, std::move(*kept)};

    auto bytes = http::download_bytes(spec.url);
    if (!bytes) {
        return std::unexpected(commands::make_problem_with_detail(
            "Zephlin could not download the software it needs to run. Check the internet connection and try again.",
            fmt::format("{}: {}", spec.url, bytes.error())));
    }
    // The check comes before the folder is created or the target written, so a mismatch leaves the
    // disk as it was, including an older kept file.
    const auto actual = sha256_hex(*bytes);
    if (actual != spec.sha256) {
        return std::unexpected(commands::make_problem_with_detail(
            std::string(mismatch_text),
            fmt::format("{} from {}: expected sha256 {}, got {}", spec.file_name, spec.url, spec.sha256, actual)));
    }
    if (auto made = create_folder(engine_folder); !made) return std::unexpected(std::move(made.error()));
    if (auto written = fs::write_file_atomic(target, *bytes); !written)
        return std::unexpected(save_failed_problem(target, written.error()));
    return VerifiedDownload{target, std::move(*bytes)};
}

ContainerRuntime compose_check_runtime(Engine chosen) {
    if (chosen == Engine::docker) return ContainerRuntime{.engine = Engine::docker};
    return podman_machine_runtime();
}

// Asks the chosen runtime first and downloads only when it has no Compose. The installed copy is
// then checked a second time in its final place, so success means that the file in `bin` had the
// right content when it was read back.
std::expected<std::string, commands::Problem> ensure_compose(const std::filesystem::path& engine_folder,
                                                             const ContainerRuntime& chosen) {
    if (has_compose_v2(chosen)) return std::string("Compose is already here.");

    auto verified = fetch_verified_download(compose_download(native_architecture()), engine_folder);
    if (!verified) return std::unexpected(std::move(verified.error()));
    // `bin` is a separate folder from the one holding the kept file, and the fetch does not create
    // it, so it is made here before the copy.
    const auto bin = engine_bin_dir(engine_folder);
    if (auto made = create_folder(bin); !made) return std::unexpected(std::move(made.error()));

    // The copy is written from the bytes that were checked, not from the kept file, which another
    // program could have changed since.
    const auto destination = bin / compose_file_name_in_bin();
    if (auto written = fs::write_file_atomic(destination, verified->bytes); !written)
        return std::unexpected(save_failed_problem(destination, written.error()));
#ifndef _WIN32
    // Equal to mode 0755. Outside Windows a file needs an execute permission to be started, so
    // failing to set it counts as a failed save.
    std::error_code mode_error;
    std::filesystem::permissions(destination,
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec,
                                 mode_error);
    if (mode_error) return std::unexpected(save_failed_problem(destination, system_text(mode_error)));
#endif
    std::function<void(const std::filesystem::path&)> hook;
    {
        // Same pattern as in `run_installer`: the hook is copied under the lock and called without
        // it.
        std::lock_guard lock(downloads_mutex);
        hook = after_compose_copy;
    }
    if (hook) hook(destination);
    // What engines will run is what lies in `bin` now: check that, not what was meant to be written.
    auto copied = fs::read_file(destination, max_kept_file_bytes);
    // When the copy cannot be read, the phrase takes the place of a digest in the problem's
    // detail. The test below checks `copied` as well, so the phrase is never relied on to differ.
    const auto copied_digest = copied ? sha256_hex(*copied) : std::string("nothing readable");
    if (!copied || copied_digest != sha256_hex(verified->bytes)) {
        std::error_code ignored;
        // Removes the mismatching copy so that engines do not pick it up from `bin`. An error here
        // is ignored because the mismatch is the problem worth reporting.
        std::filesystem::remove(destination, ignored);
        return std::unexpected(commands::make_problem_with_detail(
            std::string(mismatch_text), fmt::format("{}: expected sha256 {} after copying, got {}", destination.string(),
                                                    sha256_hex(verified->bytes), copied_digest)));
    }
    return fmt::format("Compose {} installed.", compose_version);
}

// Turns one msiexec run into three outcomes: exit code 0, another exit code, or no exit code at
// all. The action is `/i` to install or `/x` to uninstall. `/qn` shows no windows, `/norestart`
// prevents a restart, and `/l*v` writes a verbose log to the given path.
MsiOutcome run_msiexec(std::string_view action, const std::filesystem::path& installer, const std::filesystem::path& log) {
    process::Command command;
    command.argv = {msiexec_program(), std::string(action), installer.string(), "/qn", "/norestart", "/l*v", log.string()};
    auto output = process::run(command);
    if (!output) return MsiCouldNotStart{output.error()};
    if (output->status.success()) return MsiSucceeded{};
    if (output->status.code) return MsiExited{static_cast<std::int32_t>(*output->status.code)};
    // Ended by a signal (not on Windows): no exit code to report, so the status text stands in.
    return MsiCouldNotStart{process::describe_exit_status(output->status)};
}

commands::Problem installer_failure_problem(std::string_view action, const std::filesystem::path& installer,
                                            const std::filesystem::path& log, const MsiOutcome& outcome) {
    // Without an exit code msiexec may never have run, so the detail speaks of the intended log
    // path and does not claim that a log exists.
    if (const auto* failed = std::get_if<MsiCouldNotStart>(&outcome)) {
        return commands::make_problem_with_detail(
            "Zephlin could not start the installer for the software it needs. Try again.",
            fmt::format("msiexec {} {} could not start: {}; intended log path is {}", action, installer.string(),
                        failed->error, log.string()));
    }
    // The 0 covers a success passed in by mistake, for which `std::get` would throw.
    // `install_podman` calls this only for outcomes other than success.
    const std::int32_t code = std::holds_alternative<MsiExited>(outcome) ? std::get<MsiExited>(outcome).code : 0;
    const auto detail =
        fmt::format("msiexec {} {} stopped with exit code {}; its log is at {}", action, installer.string(), code, log.string());
    // Windows Installer returns 1625 when a system policy forbids the installation. Trying again
    // alone would not help, so this text names an administrator or a per-account installation
    // instead.
    if (code == 1625) {
        return commands::make_problem_with_detail(
            "Windows policy blocks installing Podman, the container engine Zephlin needs. Ask an administrator to "
            "allow the installation or install Podman for your account, then try again.",
            detail);
    }
    return commands::make_problem_with_detail("Installing the software Zephlin needs did not finish. Try again.", detail);
}

// Runs msiexec at most three times: install, then uninstall and install again, but only if the
// first run exits with 1603. The problem returned names the action that failed last, so a failed
// removal is reported as `/x`.
std::expected<void, commands::Problem> install_podman(const std::filesystem::path& engine_folder) {
    auto verified = fetch_verified_download(podman_installer_download(native_architecture()), engine_folder);
    if (!verified) return std::unexpected(std::move(verified.error()));
    // Kept outside the run folder, which is deleted on return, because the failure details point
    // the reader to this path. The runs share it, and msiexec starts the file afresh each time, so
    // it describes the latest run.
    const auto log = engine_folder / "podman-install.log";

    // The engine folder exists by now, since the fetch either read a kept file from it or created
    // it. This object must live until the last msiexec run, as all of them use the installer
    // inside it.
    auto run_folder = RunFolder::create(engine_folder);
    if (!run_folder) return std::unexpected(save_failed_problem(engine_folder, run_folder.error()));
    const auto installer = run_folder->path() / verified->path.filename();
    fs::WriteOptions options;
    options.private_permissions = true;
    if (auto written = fs::write_file_atomic(installer, verified->bytes, options); !written)
        return std::unexpected(save_failed_problem(installer, written.error()));

    auto outcome = run_installer("/i", installer, log);
    if (std::holds_alternative<MsiSucceeded>(outcome)) return {};
    const auto* exited = std::get_if<MsiExited>(&outcome);
    // The null test comes first because an installer that could not start has no code to read. A
    // 1625 is reported here, for example, while 1603 goes on to the removal.
    if (exited == nullptr || exited->code != 1603) return std::unexpected(installer_failure_problem("/i", installer, log, outcome));

    // 1603: a half-installed package is in the way; take it out once and install again.
    auto removed = run_installer("/x", installer, log);
    if (!std::holds_alternative<MsiSucceeded>(removed))
        return std::unexpected(installer_failure_problem("/x", installer, log, removed));
    // There is no loop, so a second 1603 is returned as a failure and does not start another
    // removal.
    auto again = run_installer("/i", installer, log);
    if (!std::holds_alternative<MsiSucceeded>(again))
        return std::unexpected(installer_failure_problem("/i", installer, log, again));
    return {};
}

}  // namespace zephlin::engine
