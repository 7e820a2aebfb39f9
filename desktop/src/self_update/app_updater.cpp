/*
 * Turns the updater settings into an object that looks up a newer version, fetches its installer,
 * proves the signature and puts the program in place. `build` checks the settings once and freezes
 * them with the host behind pointers to const, so copies of an `AppUpdater` share both. Control
 * then runs `check`, `download`, `install`: the found update goes into the other two, and the
 * bytes that `download` returns go into `install`. The signature is tested in `download` alone, so
 * `install` must get exactly those bytes, with the same update. Failures come back as sentences,
 * not exceptions of its own.
 */
#include "self_update/app_updater.h"

#include "commands/build_settings.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "platform/http/url.h"
#include "platform/process/process.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace zephlin::self_update {

struct AppUpdater::Settings {
    std::vector<std::string> endpoints;
    bool insecure = false;
    crypto::MinisignPublicKey key;
    // `install` compares this with the exact text "quiet"; any other value behaves as passive.
    std::string install_mode = "passive";
    SemanticVersion running;
    // May be empty. Only the Windows branch of `install` runs it.
    std::function<void()> before_exit;
};

namespace {

std::expected<crypto::MinisignPublicKey, std::string> read_public_key(const nlohmann::json& settings) {
    const auto it = settings.find("pubkey");
    // A missing key, one that is not a string and an empty one all end here, which makes `build`
    // fail, so no updater exists without a key.
    if (it == settings.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::unexpected("the updater has no public key");
    const auto& text = it->get_ref<const std::string&>();
    // The settings keep the whole key file in base64; a bare key line is taken as well.
    if (auto key = crypto::parse_encoded_minisign_public_key(text)) return key;
    if (auto key = crypto::parse_minisign_public_key(text)) return key;
    return std::unexpected("the updater's public key is not a minisign public key");
}

std::expected<crypto::MinisignSignature, std::string> read_signature(std::string_view text) {
    // The feed carries the signature file in base64; a signature file as it stands is taken too.
    if (auto decoded = crypto::base64_decode(text)) {
        const std::string file(decoded->begin(), decoded->end());
        if (auto signature = crypto::parse_minisign_signature(file)) return signature;
    }
    // Reached when the text is not base64 and also when it decodes to something that is no
    // signature file. The error therefore always describes the text as it stands, not the decoded
    // form.
    auto signature = crypto::parse_minisign_signature(text);
    if (!signature) return std::unexpected("the update's signature is not readable: " + signature.error());
    return signature;
}

// Gives the last path segment as a file name: "/dl/My%20App.exe?v=a/b" becomes "My_20App.exe". An
// address ending in a slash gives an empty name, which `install` refuses for lack of a known
// ending.
std::string file_name_of(std::string_view url) {
    // The query and fragment go first, because a slash inside them would otherwise be taken for
    // the last one of the path.
    auto path = url.substr(0, url.find_first_of("?#"));
    const auto slash = path.rfind('/');
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    // Only plain file-name characters from outside input.
    std::string safe;
    for (char c : name) {
        // Slashes, backslashes, colons and percent signs fall outside this set, so the name stays
        // a single path component. A character of several bytes becomes one underscore per byte.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        safe += ok ? c : '_';
    }
    return safe;
}

// Only `text` is folded to lower case, so `end` must be given in lower case: "Setup.MSI" matches
// ".msi", but nothing matches ".MSI".
bool ends_with_no_case(std::string_view text, std::string_view end) {
    if (text.size() < end.size()) return false;
    for (std::size_t i = 0; i < end.size(); ++i) {
        char c = text[text.size() - end.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != end[i]) return false;
    }
    return true;
}

// A folder of our own, made new under a random name: nobody else can have prepared it.
std::expected<std::filesystem::path, std::string> fresh_private_folder(const std::filesystem::path& base) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto number = crypto::random_u64();
        if (!number) return std::unexpected(number.error());
        const auto folder = base / fmt::format("zephlin-update-{:016x}", *number);
        std::error_code error;
        // False without an error means the folder already exists; it is left alone and another
        // number is drawn. Any real error ends the search at once, since a new name would not
        // help.
        if (!std::filesystem::create_directory(folder, error)) {
            if (error) return std::unexpected(fmt::format("could not create {}: {}", folder.string(), error.message()));
            continue;
        }
        // Access is narrowed before the path is handed out, so the installer is only ever written
        // into a folder already restricted.
        if (auto restricted = fs::restrict_to_user(folder); !restricted) return std::unexpected(restricted.error());
        return folder;
    }
    return std::unexpected("could not find a free name for the installer's folder");
}

// Creates the file exclusively (it must not exist) and writes the bytes.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    std::FILE* file = std::fopen(path.string().c_str(), "wbx");
    if (file == nullptr) return std::unexpected(fmt::format("could not create {}: {}", path.string(), std::generic_category().message(errno)));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Buffered bytes may reach the disk only on closing, so a full disk can show up here first.
    // The file is closed after a short write too, so the handle is not leaked.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) return std::unexpected(fmt::format("could not write {}", path.string()));
    return {};
}

}  // namespace

std::uint64_t default_max_update_download_bytes() {
    // Zero stands for "not set" and selects the 512 MiB default, so the build setting cannot be
    // used to ask for a cap of zero.
    if (const auto bytes = commands::build_settings().updater_max_download_bytes; bytes != 0) return bytes;
    return 512ull * 1024 * 1024;
}

std::expected<AppUpdater, std::string> AppUpdater::build(const nlohmann::json& settings, std::string_view running_version,
                                                         std::function<void()> before_exit, UpdaterHost host) {
    if (!settings.is_object()) return std::unexpected("the updater settings are not an object");
    auto made = std::make_shared<Settings>();
    made->endpoints = update_endpoints(settings);
    if (made->endpoints.empty()) return std::unexpected("the updater has no usable endpoint");
    made->insecure = insecure_transport(settings);
    auto key = read_public_key(settings);
    if (!key) return std::unexpected(key.error());
    made->key = *key;
    // A missing or wrongly typed `windows` section or `installMode` is not an error; the mode
    // stays "passive".
    if (const auto windows = settings.find("windows"); windows != settings.end() && windows->is_object()) {
        if (const auto mode = windows->find("installMode"); mode != windows->end() && mode->is_string())
            made->install_mode = mode->get<std::string>();
    }
    auto running = parse_semantic_version(running_version);
    if (!running) return std::unexpected("the running version is not a version: " + running.error());
    made->running = *running;
    made->before_exit = std::move(before_exit);
    AppUpdater updater;
    updater.settings_ = std::move(made);
    updater.host_ = std::make_shared<const UpdaterHost>(std::move(host));
    return updater;
}

std::expected<std::optional<FoundAppUpdate>, std::string> AppUpdater::check() const {
    // The platform key follows the host's system, so a test host for another system is offered
    // that system's entry.
    auto found = fetch_feed_update(settings_->endpoints, settings_->running, update_platform_key(host_->system),
                                   settings_->insecure);
    if (!found) return std::unexpected(found.error());
    // Nothing to install is a success with an empty optional; callers must tell it apart from a
    // failed check.
    if (!*found) return std::optional<FoundAppUpdate>();
    return std::optional<FoundAppUpdate>(FoundAppUpdate{(*found)->version, (*found)->entry});
}

std::expected<std::string, std::string> AppUpdater::download(const FoundAppUpdate& update, const ChunkCallback& on_chunk,
                                                             const std::function<void()>& on_finished) const {
    const auto& url = update.entry.url;
    const auto parts = http::parse_url(url);
    if (!parts || (parts->scheme != "https" && !(settings_->insecure && parts->scheme == "http")))
        return std::unexpected(fmt::format("the installer address {} is not https", url));
    // Checked before a byte is fetched, so a broken feed entry costs no download.
    auto signature = read_signature(update.entry.signature);
    if (!signature) return std::unexpected(signature.error());

    const std::uint64_t cap = host_->max_download_bytes;
    // The whole installer is held in memory until its signature is verified, so unverified bytes
    // never reach the disk from here.
    std::string bytes;
    std::optional<std::uint64_t> announced;
    http::Request request;
    request.url = url;
    request.max_response_bytes = cap;
    // Only the announced length is taken here, for the sink to use; the bytes themselves are
    // counted in the sink. Both callbacks refer to locals of this call and must not outlive it.
    request.on_progress = [&](std::uint64_t, std::optional<std::uint64_t> total) {
        if (total) announced = total;
        return true;
    };
    request.sink = [&](std::string_view chunk) -> std::expected<void, std::string> {
        // Tests what really arrived, since a server may announce no length. With a cap of 100 and
        // 90 bytes held, a chunk of 10 fits and one of 11 is refused before it is appended.
        if (bytes.size() + chunk.size() > cap) return std::unexpected(fmt::format("the installer is larger than {} bytes", cap));
        // One allocation for an announced size (already checked against the cap by the client).
        if (bytes.empty() && announced && *announced <= cap) bytes.reserve(static_cast<std::size_t>(*announced));
        bytes.append(chunk);
        if (on_chunk) on_chunk(chunk.size(), announced);
        return {};
    };
    auto response = send_following_update_redirects(std::move(request));
    // Runs after a failed transfer too, and before the status and signature are checked, so it
    // means "transfer over", not "installer good".
    if (on_finished) on_finished();
    if (!response) {
        // Recognised by the start of the client's message, so that wording and this test must
        // change together. Otherwise the general download error is shown instead.
        if (response.error().starts_with("response larger than"))
            return std::unexpected(fmt::format("the installer is larger than {} bytes", cap));
        return std::unexpected(fmt::format("the installer could not be downloaded from {}: {}", url, response.error()));
    }
    // Comes before the signature test so that an error page is reported by its status and not as a
    // bad signature.
    if (response->status < 200 || response->status > 299)
        return std::unexpected(fmt::format("the installer could not be downloaded: {} {}", url, answered_text(response->status)));
    if (auto verified = crypto::verify_minisign(settings_->key, *signature, std::string_view(bytes)); !verified)
        return std::unexpected("the update's signature does not verify: " + verified.error());
    return bytes;
}

std::expected<void, std::string> AppUpdater::install(const FoundAppUpdate& update, std::string bytes) const {
    if (host_->system == fs::HostSystem::windows) {
        const auto name = file_name_of(update.entry.url);
        const bool msi = ends_with_no_case(name, ".msi");
        if (!msi && !ends_with_no_case(name, ".exe"))
            return std::unexpected(fmt::format("the installer {} is neither an .msi nor an .exe", name));
        std::filesystem::path program;
        // Found before any folder is made, so a missing system folder leaves nothing on disk. The
        // full path keeps the program search path from choosing which msiexec runs.
        if (msi) {
            auto root = host_->env("SystemRoot");
            if (!root || root->empty()) root = host_->env("windir");
            if (!root || root->empty()) return std::unexpected("the Windows system folder is not known");
            program = std::filesystem::path(*root) / "System32" / "msiexec.exe";
        }
        std::error_code error;
        auto base = host_->temp_root.empty() ? std::filesystem::temp_directory_path(error) : host_->temp_root;
        if (error) return std::unexpected("the temporary folder is not known: " + error.message());
        auto folder = fresh_private_folder(base);
        if (!folder) return std::unexpected(folder.error());
        const auto installer = *folder / name;
        if (auto written = write_new_file(installer, bytes); !written) return written;
        // Clearing alone keeps the capacity; the shrink asks for the memory back before the
        // installer starts.
        bytes.clear();
        bytes.shrink_to_fit();
        // Runs only once the installer is fully written, so every earlier failure returns with the
        // hook not yet called.
        if (settings_->before_exit) settings_->before_exit();
        const std::string passive = settings_->install_mode == "quiet" ? "/quiet" : "/passive";
        // The two kinds take different switches: an .msi gets /quiet or /passive, an .exe gets /S
        // or /P.
        auto started = msi ? process::launch_detached(program.string(), {"/i", installer.string(), passive})
                           : process::launch_detached(installer.string(), {settings_->install_mode == "quiet" ? "/S" : "/P"});
        if (!started) return std::unexpected(fmt::format("the installer could not be started: {}", started.error()));
        if (host_->exit_process) {
            host_->exit_process(0);
            return {};
        }
        // The shell was cleaned up by the hook; nothing else may run down on this worker thread
        // while the installer replaces the program's files.
        std::fflush(nullptr);
        // Flushed just above because `_Exit` runs no destructors or exit handlers and need not
        // write out open streams.
        std::_Exit(0);
    }
    // Every system other than Windows takes this path. It calls neither `before_exit` nor
    // `exit_process`, and does not use `update`.
    std::filesystem::path target;
    if (host_->program_path) {
        auto path = host_->program_path();
        if (!path) return std::unexpected(path.error());
        target = *path;
    } else {
        auto path = fs::running_program_path();
        if (!path) return std::unexpected(path.error());
        target = *path;
    }
    // The replacement keeps the program file's mode (write_file_atomic keeps the old bits).
    if (auto written = fs::write_file_atomic(target, bytes); !written)
        return std::unexpected(fmt::format("could not replace {}: {}", target.string(), written.error()));
    return {};
}

}  // namespace zephlin::self_update
