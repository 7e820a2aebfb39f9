#pragma once
// Test support for tests and benchmarks (header only, so a benchmark needs nothing but the core
// library): this machine's real Podman behind a private `podman system service`, with the compose
// stand-in (testing/compose/) in front of it and the test images in place, so the program's own
// compose commands run as they would under Compose v2.
//
// `ComposeWorld::start()` makes a private folder and, while the world lives:
// - points Podman at a test `containers.conf` (runc, cgroupfs, file events, fixed ulimits, its own
//   temporary folder and network configuration folder) and a private vfs storage whose additional,
//   read-only image store holds the test images (see `test_image_store`);
// - runs `podman system service` on `<folder>/podman.sock` (as root, in a mount namespace of its own
//   where its package lookups fail at once; see `package_lookup_stub`) and sets CONTAINER_HOST to it, so
//   `resolve_engine_endpoint` finds one endpoint (a `--url` selector), as on a computer whose
//   Podman serves a socket;
// - sets PATH to `<folder>/bin` (the `podman` wrapper, which hands `compose` to the stand-in and the
//   rest to the real Podman named by ZEPHLIN_REAL_PODMAN) and the system's own folders (no fakes,
//   no docker client), and unsets the other engine endpoint variables.
// `clear()` empties the engine between tests of one process. The destructor clears it too, stops the
// service by its process id (the process layer's tree kill, then collects it), puts the environment
// back and deletes the folder. Should the test process die first, the service ends by itself
// within a second (a watchdog beside it waits for the test's process id). Nothing of the machine's
// own containers, images, networks or volumes is seen or touched.
//
// `test_image_store` builds the test images once per cache folder and recipe: `podman import` of a
// busybox-static root holding /bin/zephlin-test, tagged under every reference of the test release.
// Test processes share it read-only; the first one builds it under a file lock, the others wait.
//
// Limits: POSIX only; one world per process at a time (it changes the process environment); the
// stand-in's own limits are at the top of testing/compose/compose.py.

#include "engine/command.h"
#include "platform/crypto/crypto.h"
#include "platform/process/process.h"
#include "testing/build_paths.h"
#include "testing/test_release.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zephlin::testing {

inline constexpr const char* compose_world_system_path = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";

// The containers.conf of the tests; `extra` is appended (a section of its own).
inline std::string test_containers_conf(const std::string& extra = {}) {
    return "[containers]\ndefault_ulimits = [\"nofile=8192:8192\",\"nproc=8192:8192\"]\n"
           "[engine]\nruntime = \"runc\"\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"file\"\n" +
           extra;
}

// How long one podman or compose command of a test world may take before the world calls it lost:
// a safety net under the tests' CTest limit, never a measure. With both trees' Podman suites side by
// side, a `compose up` of three services, well under a minute on a quiet machine, passed 120 s.
inline constexpr std::chrono::seconds world_command_limit{600};

// The path prefix of the service's own API calls (Podman 4's API).
inline constexpr const char* compose_world_api_prefix = "/v4.0.0/libpod";

namespace compose_world_detail {

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::expected<process::Output, std::string> run(process::Command command) {
    if (!command.time_limit) command.time_limit = world_command_limit;
    auto output = process::run(command);
    if (!output) return std::unexpected(command.argv.front() + " could not start: " + output.error());
    if (!output->status.success())
        return std::unexpected(command.argv.front() + " " + (command.argv.size() > 1 ? command.argv[1] + " " : "") +
                               "failed (" + process::describe_exit_status(output->status) + "): " + output->err);
    return std::move(*output);
}

// Holds an exclusive lock on a file while it lives.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

// One call of the engine's REST API on its unix socket, read to the end: the status and the body,
// or nothing when the socket does not answer within `limit` (a world's own bookkeeping, so it
// starts no engine client of its own).
struct ApiAnswer {
    int status = 0;
    std::string body;
};
inline std::optional<ApiAnswer> engine_api(const std::filesystem::path& socket_path, const std::string& method,
                                           const std::string& target,
                                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = socket_path.string();
    if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
    std::copy(path.begin(), path.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    timeval wait{};
    wait.tv_sec = static_cast<long>(limit.count() / 1000);
    wait.tv_usec = static_cast<long>(limit.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
    std::optional<ApiAnswer> answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        // HTTP/1.0: the answer is never chunked and ends with the connection.
        const std::string request = method + " " + target + " HTTP/1.0\r\nHost: d\r\n\r\n";
        std::string reply;
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[65536];
            ssize_t got = 0;
            while ((got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, static_cast<std::size_t>(got));
            const auto head_end = reply.find("\r\n\r\n");
            if (got == 0 && reply.starts_with("HTTP/") && head_end != std::string::npos) {
                answer = ApiAnswer{std::atoi(reply.c_str() + reply.find(' ') + 1), reply.substr(head_end + 4)};
            }
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace compose_world_detail

// Where the test images are kept between test processes: the build's own folder in tests.
inline std::filesystem::path default_test_image_cache() {
    return test_binary_dir() / "test-images";
}

// The graph folder of a read-only image store holding the test image under every reference (the
// first one is its own name), built when missing. Its name holds a digest of the recipe (busybox,
// the role script, the references), so a changed recipe builds a new store.
inline std::expected<std::filesystem::path, std::string> test_image_store(const std::filesystem::path& cache,
                                                                          const std::vector<std::string>& references) {
    namespace detail = compose_world_detail;
    if (references.empty()) return std::unexpected("no image references to build");
    const auto busybox = process::find_program("busybox", "/usr/bin:/bin");
    const auto podman = process::find_program("podman", compose_world_system_path);
    if (!busybox || !podman) return std::unexpected("busybox or podman is not installed on this machine");
    const auto script_path = compose_stand_in_folder() / "zephlin-test";
    const auto script = detail::read_bytes(script_path);
    if (script.empty()) return std::unexpected("cannot read " + script_path.string());

    std::string recipe = "zephlin test images 1\n";
    for (const auto& reference : references) recipe += reference + "\n";
    recipe += crypto::sha256_hex(std::string_view(script)) + "\n" +
              crypto::sha256_hex(std::string_view(detail::read_bytes(*busybox))) + "\n";
    const auto key = crypto::sha256_hex(std::string_view(recipe)).substr(0, 16);
    const auto store = cache / ("images-" + key);
    const auto graph = store / "graph";
    std::error_code ec;
    if (std::filesystem::exists(store / "ready", ec)) return graph;

    std::filesystem::create_directories(cache, ec);
    detail::FileLock lock(cache / ("images-" + key + ".lock"));
    if (!lock.held()) return std::unexpected("cannot lock the test image cache in " + cache.string());
    if (std::filesystem::exists(store / "ready", ec)) return graph;
    // What a builder that died half way left behind.
    std::filesystem::remove_all(store, ec);

    const auto root = store / "root";
    std::filesystem::create_directories(root / "bin", ec);
    std::filesystem::create_directories(root / "tmp", ec);
    if (ec) return std::unexpected("cannot lay out the image root: " + ec.message());
    std::filesystem::permissions(root / "tmp", std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ec);
    std::filesystem::copy_file(*busybox, root / "bin" / "busybox", ec);
    if (!ec) std::filesystem::copy_file(script_path, root / "bin" / "zephlin-test", ec);
    if (!ec)
        std::filesystem::permissions(root / "bin" / "zephlin-test",
                                     std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec,
                                     ec);
    if (ec) return std::unexpected("cannot lay out the image root: " + ec.message());
    process::Command list;
    list.argv = {busybox->string(), "--list"};
    auto applets = detail::run(list);
    if (!applets) return std::unexpected(applets.error());
    std::istringstream names(applets->out);
    for (std::string name; std::getline(names, name);) {
        if (name.empty() || name == "busybox" || std::filesystem::exists(root / "bin" / name, ec)) continue;
        std::filesystem::create_symlink("busybox", root / "bin" / name, ec);
    }
    process::Command pack;
    pack.argv = {"tar", "-C", root.string(), "-cf", (store / "root.tar").string(), "."};
    pack.search_path = compose_world_system_path;
    if (auto packed = detail::run(pack); !packed) return std::unexpected(packed.error());

    detail::write_text(store / "containers.conf", test_containers_conf("tmp_dir = \"" + (store / "tmp").string() + "\"\n"));
    detail::write_text(store / "storage.conf", "[storage]\ndriver = \"vfs\"\nrunroot = \"" + (store / "run").string() +
                                                   "\"\ngraphroot = \"" + graph.string() + "\"\n");
    auto podman_command = [&](std::vector<std::string> arguments) {
        process::Command command;
        command.argv = {podman->string()};
        command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
        command.environment.set["CONTAINERS_CONF"] = (store / "containers.conf").string();
        command.environment.set["CONTAINERS_STORAGE_CONF"] = (store / "storage.conf").string();
        command.environment.remove = {"CONTAINER_HOST", "CONTAINER_CONNECTION"};
        return command;
    };
    if (auto imported = detail::run(podman_command({"import", "--quiet", "--change",
                                                    "CMD [\"/bin/zephlin-test\", \"sleep\"]",
                                                    (store / "root.tar").string(), references.front()}));
        !imported)
        return std::unexpected(imported.error());
    std::vector<std::string> tag = {"tag", references.front()};
    tag.insert(tag.end(), references.begin() + 1, references.end());
    if (references.size() > 1) {
        if (auto tagged = detail::run(podman_command(tag)); !tagged) return std::unexpected(tagged.error());
    }
    std::filesystem::remove_all(root, ec);
    std::filesystem::remove(store / "root.tar", ec);
    detail::write_text(store / "ready", key + "\n");
    return graph;
}

class ComposeWorld {
public:
    // Why the world cannot exist here: a missing program is a reason to skip, anything else fails.
    struct Unavailable {
        bool missing_program = false;
        std::string reason;
    };

    static std::expected<std::unique_ptr<ComposeWorld>, Unavailable> start(
        const std::vector<std::string>& references = test_image_references(),
        const std::filesystem::path& image_cache = default_test_image_cache()) {
        for (const char* program : {"podman", "busybox", "tar", "python3"}) {
            if (!process::find_program(program, compose_world_system_path))
                return std::unexpected(Unavailable{true, std::string(program) + " is not installed on this machine"});
        }
        process::Command yaml;
        yaml.argv = {"python3", "-c", "import yaml"};
        yaml.search_path = "/usr/bin:/bin";
        if (auto found = process::run(yaml); !found || !found->status.success())
            return std::unexpected(Unavailable{true, "python3-yaml is not installed on this machine"});

        auto store = test_image_store(image_cache, references);
        if (!store) return std::unexpected(Unavailable{false, "the test images could not be made: " + store.error()});
        std::unique_ptr<ComposeWorld> world(new ComposeWorld());
        world->first_reference_ = references.front();
        if (auto made = world->set_up(*store); !made) return std::unexpected(Unavailable{false, made.error()});
        return world;
    }

    ~ComposeWorld() {
        if (service_) {
            if (frozen_) thaw();
            clear();
            stop_service();
        }
        for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    ComposeWorld(const ComposeWorld&) = delete;
    ComposeWorld& operator=(const ComposeWorld&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    // "unix://<folder>/podman.sock", the CONTAINER_HOST of the world.
    std::string endpoint() const { return "unix://" + (folder_ / "podman.sock").string(); }
    // The runtime that `resolve_engine_endpoint` gives for Podman in this world.
    engine::ContainerRuntime runtime() const {
        return {.engine = engine::Engine::podman,
                .selector = engine::EndpointSelector{engine::EndpointSelector::Kind::podman_url, endpoint()}};
    }

    // One podman command through the world's endpoint, to its end: its standard output, or a
    // failure with its standard error.
    std::expected<std::string, std::string> podman(std::vector<std::string> arguments) const {
        auto output = engine::run_engine_command(engine::engine_command(runtime(), std::move(arguments)),
                                                 world_command_limit);
        if (!output) return std::unexpected("podman could not start: " + output.error());
        if (!output->status.success())
            return std::unexpected("podman failed (" + process::describe_exit_status(output->status) + "): " + output->err);
        return std::move(output->out);
    }

    // `podman --url <endpoint> compose <arguments>` in `folder` (the wrapper and the stand-in, as
    // the program runs them), with `environment` set on it and `stdin_bytes` as its input.
    std::expected<process::Output, std::string> compose(const std::filesystem::path& folder,
                                                        std::vector<std::string> arguments,
                                                        const std::map<std::string, std::string>& environment = {},
                                                        std::optional<std::string> stdin_bytes = std::nullopt) const {
        arguments.insert(arguments.begin(), "compose");
        auto command = engine::engine_command(runtime(), std::move(arguments));
        command.working_directory = folder;
        for (const auto& [name, value] : environment) command.environment.set[name] = value;
        command.stdin_bytes = std::move(stdin_bytes);
        return engine::run_engine_command(std::move(command), world_command_limit);
    }

    // Removes every container, volume and network of the world, so the next test in the same
    // process starts from an empty engine (the images stay).
    void clear() const {
        if (frozen_) thaw();
        // Through the service's API: a `podman` client for each would cost a test about a second.
        auto each = [this](const std::string& list, const char* key, const std::string& remove) {
            auto listed = api("GET", list);
            if (!listed || listed->status != 200) return;
            auto records = nlohmann::json::parse(listed->body, nullptr, false);
            if (!records.is_array()) return;
            for (const auto& record : records) {
                if (!record.contains(key) || !record[key].is_string()) continue;
                const auto name = record[key].get<std::string>();
                if (name != "podman") (void)api("DELETE", compose_world_api_prefix + remove + name + "?force=true&timeout=0");
            }
        };
        each(std::string(compose_world_api_prefix) + "/containers/json?all=true", "Id", "/containers/");
        each(std::string(compose_world_api_prefix) + "/volumes/json", "Name", "/volumes/");
        // Removing a network also removes its bridge, so none is left on the host.
        each(std::string(compose_world_api_prefix) + "/networks/json", "name", "/networks/");
    }

    // One call of the service's REST API (`compose_world_detail::engine_api`).
    std::optional<compose_world_detail::ApiAnswer> api(const std::string& method, const std::string& target) const {
        return compose_world_detail::engine_api(folder_ / "podman.sock", method, target, world_command_limit);
    }

    // The name of the first container of a compose service, running or (with `all`) not; empty
    // when there is none.
    std::string service_container(const std::string& service, bool all = false) const {
        std::vector<std::string> arguments = {"ps", "--filter", "label=com.docker.compose.service=" + service, "--format",
                                              "{{.Names}}"};
        if (all) arguments.insert(arguments.begin() + 1, "-a");
        auto names = podman(arguments);
        if (!names) return {};
        std::istringstream lines(*names);
        std::string first;
        std::getline(lines, first);
        return first;
    }

    // The image of the running container of a compose service (empty when there is none).
    std::string service_image(const std::string& service) const {
        auto image = podman({"inspect", "--format", "{{.ImageName}}", service_container(service)});
        auto text = image.value_or("");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    // Puts the test image under one more reference (a harness image, say).
    std::expected<void, std::string> tag_image(const std::string& reference) const {
        auto tagged = podman({"tag", first_reference_, reference});
        if (!tagged) return std::unexpected(tagged.error());
        return {};
    }

    // Freezes the engine (SIGSTOP to the service's process group: the service and its watchdog),
    // so clients connect and then hear nothing, as from an engine that hangs; `thaw` (SIGCONT) lets
    // it go on. A frozen world is thawed before it is cleared or stopped.
    void freeze() const {
        frozen_ = true;
        ::kill(-static_cast<pid_t>(service_->id()), SIGSTOP);
    }
    void thaw() const {
        ::kill(-static_cast<pid_t>(service_->id()), SIGCONT);
        frozen_ = false;
    }

    // The last lines the service wrote, for a failure message.
    std::string service_log() const {
        std::lock_guard lock(log_mutex_);
        return log_;
    }

private:
    ComposeWorld() = default;

    std::expected<void, std::string> set_up(const std::filesystem::path& store) {
        namespace detail = compose_world_detail;
        std::random_device seed;
        for (int attempt = 0; attempt < 16 && folder_.empty(); ++attempt) {
            auto candidate = std::filesystem::temp_directory_path() / ("zephlin-compose-" + std::to_string(seed()));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) folder_ = candidate;
        }
        if (folder_.empty()) return std::unexpected("could not create a private folder");
        const auto real_podman = process::find_program("podman", compose_world_system_path);
        if (!real_podman) return std::unexpected("podman is not installed on this machine");

        detail::write_text(folder_ / "containers.conf",
                           test_containers_conf("tmp_dir = \"" + (folder_ / "tmp").string() + "\"\n[network]\n" +
                                                "network_config_dir = \"" + (folder_ / "networks").string() + "\"\n"));
        detail::write_text(folder_ / "storage.conf",
                           "[storage]\ndriver = \"vfs\"\nrunroot = \"" + (folder_ / "storage-run").string() +
                               "\"\ngraphroot = \"" + (folder_ / "storage").string() +
                               "\"\n[storage.options]\nadditionalimagestores = [\"" + store.string() + "\"]\n");
        std::error_code ec;
        std::filesystem::create_directories(folder_ / "bin", ec);
        std::filesystem::create_symlink(compose_stand_in_folder() / "podman", folder_ / "bin" / "podman", ec);
        if (ec) return std::unexpected("could not put the podman wrapper in place: " + ec.message());

        set_env("CONTAINERS_CONF", (folder_ / "containers.conf").string());
        set_env("CONTAINERS_STORAGE_CONF", (folder_ / "storage.conf").string());
        set_env("PATH", (folder_ / "bin").string() + ":" + compose_world_system_path);
        set_env("ZEPHLIN_REAL_PODMAN", real_podman->string());
        for (const char* name : {"CONTAINER_HOST", "CONTAINER_CONNECTION", "DOCKER_HOST", "DOCKER_CONTEXT"})
            set_env(name, std::nullopt);

        if (auto started = start_service(*real_podman); !started) return started;
        set_env("CONTAINER_HOST", endpoint());
        return {};
    }

    std::expected<void, std::string> start_service(const std::filesystem::path& real_podman) {
        // The service, and a watchdog that ends it once the test process is gone.
        std::string script = "\"$1\" system service --time 0 \"$2\" & service=$!\n"
                             "trap 'kill $service 2>/dev/null; exit 0' TERM INT\n"
                             "while kill -0 \"$3\" 2>/dev/null && kill -0 $service 2>/dev/null; do sleep 1; done\n"
                             "kill $service 2>/dev/null\nwait $service\n";
        process::Command command;
        if (private_mounts_work()) {
            command.argv = {"unshare", "--mount", "--propagation", "private"};
            script = std::string(package_lookup_stub) + script;
        }
        command.argv.insert(command.argv.end(), {"/bin/sh", "-c", std::move(script), "zephlin-podman-service",
                                                 real_podman.string(), endpoint(), std::to_string(::getpid())});
        auto child = process::spawn(command);
        if (!child) return std::unexpected("podman system service could not start: " + child.error());
        service_ = std::make_unique<process::RunningProcess>(std::move(*child));
        // Its log must go somewhere, or a full pipe would stall it; the last lines explain a failed start.
        drain_ = std::thread([this] {
            while (auto line = service_->next_line()) {
                std::lock_guard lock(log_mutex_);
                log_ += line->text + "\n";
                if (log_.size() > 16384) log_.erase(0, log_.size() - 16384);
            }
            std::lock_guard lock(log_mutex_);
            service_ended_ = true;
        });

        // A wait on the answer, not a pause: an idle machine answers in about a second, but a loaded
        // one (two cores, or many worlds starting at once) took over 30 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            // The API's ping, not a client's `version`: a version answer runs the package lookups
            // above, and where they cannot be stubbed one took longer than a probe's limit on a busy
            // machine, so the service never counted as answering.
            if (auto answered = compose_world_detail::engine_api(folder_ / "podman.sock", "GET", "/_ping",
                                                                 std::chrono::seconds(30));
                answered && answered->status == 200)
                return {};
            {
                std::lock_guard lock(log_mutex_);
                if (service_ended_) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop_service();
        std::lock_guard lock(log_mutex_);
        return std::unexpected("podman system service did not answer on " + endpoint() + ": " + log_);
    }

    // Podman answers every `version` (each engine probe of the program) with the package of its
    // runtime, conmon and network tools, asking /usr/bin/dpkg each time: about 0.5 s of processor
    // each, and 15-20 s for one probe on a machine busy with other tests. Where it can, the service
    // runs in a mount namespace of its own whose first step is this line, so the lookup fails at
    // once (the answer then says "unknown" for those packages, which nothing reads); the machine's
    // own dpkg is untouched.
    static constexpr std::string_view package_lookup_stub =
        "mount --bind /bin/false /usr/bin/dpkg 2>/dev/null\n";
    static bool private_mounts_work() {
        static const bool works = [] {
            if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/dpkg")) return false;
            process::Command probe;
            probe.argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                          std::string(package_lookup_stub)};
            probe.search_path = compose_world_system_path;
            probe.time_limit = std::chrono::seconds(30);
            auto ran = process::run(probe);
            return ran && ran->status.success();
        }();
        return works;
    }

    // Only `kill_tree` may come from another thread while the drain reads: kill, let the drain see
    // the end, then collect the child on this thread.
    void stop_service() {
        service_->kill_tree();
        if (drain_.joinable()) drain_.join();
        (void)service_->wait();
        service_.reset();
    }

    void set_env(const std::string& name, std::optional<std::string> value) {
        const char* old = std::getenv(name.c_str());
        saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

    std::filesystem::path folder_;
    std::string first_reference_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    std::unique_ptr<process::RunningProcess> service_;
    mutable bool frozen_ = false;
    std::thread drain_;
    mutable std::mutex log_mutex_;
    std::string log_;
    bool service_ended_ = false;
};

}  // namespace zephlin::testing
