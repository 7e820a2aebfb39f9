#pragma once
// Test support for tests and benchmarks (header only, so a benchmark needs nothing but the core
// library): this machine's real Podman in a private world, and Debian's `docker-registry` serving
// images to it on 127.0.0.1.
//
// `RegistryWorld::start()` makes a private folder and, while the world lives, points Podman at a
// test `containers.conf` (runc, cgroupfs, file events, fixed ulimits), a private vfs storage and
// a `registries.conf` that marks the registry as insecure (plain HTTP); PATH is the system's own
// folders only (no fakes, no docker client) and the engine endpoint variables are unset. It then
// starts the registry on 127.0.0.1 and a free port with its storage in the folder, and waits until
// it answers `/v2/`. `push_image` builds a distinct image (`podman import` of a busybox-static
// root holding a marker file), pushes it and removes the local copy, so a later pull downloads it.
//
// The destructor removes every image of the private storage, stops the registry by its process id
// (the process layer's tree kill, then collects it), puts the environment back and deletes the
// folder. Nothing of the machine's own images, containers or registry is touched.
//
// Limits: POSIX only; one world per process at a time (it changes the process environment).

#include "engine/command.h"
#include "platform/process/process.h"

#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zephlin::testing {

class RegistryWorld {
public:
    // Why the world cannot exist here: a missing program is a reason to skip, anything else fails.
    struct Unavailable {
        bool missing_program = false;
        std::string reason;
    };

    static std::expected<std::unique_ptr<RegistryWorld>, Unavailable> start() {
        constexpr const char* system_path = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";
        for (const char* program : {"podman", "docker-registry", "busybox", "tar"}) {
            if (!process::find_program(program, system_path))
                return std::unexpected(Unavailable{true, std::string(program) + " is not installed on this machine"});
        }
        std::unique_ptr<RegistryWorld> world(new RegistryWorld());
        if (auto made = world->set_up(); !made) return std::unexpected(Unavailable{false, made.error()});
        return world;
    }

    ~RegistryWorld() {
        if (registry_) {
            (void)podman({"rmi", "--all", "--force"});
            stop_registry();
        }
        for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    RegistryWorld(const RegistryWorld&) = delete;
    RegistryWorld& operator=(const RegistryWorld&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    // "127.0.0.1:PORT"
    std::string registry() const { return "127.0.0.1:" + std::to_string(port_); }
    engine::ContainerRuntime runtime() const { return {.engine = engine::Engine::podman}; }

    // Builds a distinct image (its marker file holds `name`), pushes it as registry()/name:tag and
    // removes the local copy. Answers the pushed reference.
    std::expected<std::string, std::string> push_image(const std::string& name, const std::string& tag = "1") {
        const auto root = folder_ / "roots" / name;
        std::error_code ec;
        std::filesystem::create_directories(root / "bin", ec);
        if (!ec) std::filesystem::copy_file(busybox_, root / "bin" / "busybox", std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected("could not lay out the image root: " + ec.message());
        std::ofstream(root / "zephlin-image") << name << '\n';
        const auto archive = folder_ / "roots" / (name + ".tar");
        if (auto packed = run({"tar", "-C", root.string(), "-cf", archive.string(), "."}); !packed)
            return std::unexpected(packed.error());
        const std::string local = "localhost/zephlin-build-" + name + ":" + tag;
        const std::string pushed = registry() + "/zephlin-test/" + name + ":" + tag;
        for (std::vector<std::string> step : {std::vector<std::string>{"import", archive.string(), local},
                                              std::vector<std::string>{"push", "--tls-verify=false", local, pushed},
                                              std::vector<std::string>{"rmi", local}}) {
            if (auto done = podman(std::move(step)); !done) return std::unexpected(done.error());
        }
        return pushed;
    }

    // Builds an image of `layers` layers, each a file of `layer_bytes` random (incompressible)
    // bytes, pushes it as registry()/name:tag and removes the local copy. Answers the pushed
    // reference.
    std::expected<std::string, std::string> push_layered_image(const std::string& name, int layers,
                                                               std::size_t layer_bytes, const std::string& tag = "1") {
        const auto context = folder_ / "contexts" / name;
        std::error_code ec;
        std::filesystem::create_directories(context, ec);
        if (ec) return std::unexpected("could not lay out the build folder: " + ec.message());
        std::mt19937_64 random(std::hash<std::string>{}(name));
        std::string containerfile = "FROM scratch\n";
        for (int layer = 0; layer < layers; ++layer) {
            const std::string file = "layer-" + std::to_string(layer);
            std::string bytes(layer_bytes, '\0');
            for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
                const std::uint64_t word = random();
                std::memcpy(bytes.data() + at, &word, 8);
            }
            std::ofstream(context / file, std::ios::binary) << bytes;
            containerfile += "COPY " + file + " /" + file + "\n";
        }
        std::ofstream(context / "Containerfile") << containerfile;
        const std::string local = "localhost/zephlin-build-" + name + ":" + tag;
        const std::string pushed = registry() + "/zephlin-test/" + name + ":" + tag;
        for (std::vector<std::string> step :
             {std::vector<std::string>{"build", "--quiet", "-f", (context / "Containerfile").string(), "-t", local, context.string()},
              std::vector<std::string>{"push", "--tls-verify=false", local, pushed},
              std::vector<std::string>{"rmi", local}}) {
            if (auto done = podman(std::move(step)); !done) return std::unexpected(done.error());
        }
        std::filesystem::remove_all(context, ec);
        return pushed;
    }

    // Lets Podman reach another plain-HTTP address besides the registry's (a proxy in front of it).
    void allow_insecure(const std::string& address) {
        insecure_.push_back(address);
        write_registries_conf();
    }

    // Removes the images from the private storage (missing ones are fine).
    std::expected<void, std::string> remove_images(const std::vector<std::string>& references) {
        std::vector<std::string> args{"rmi", "--force", "--ignore"};
        args.insert(args.end(), references.begin(), references.end());
        return podman(std::move(args));
    }

    // One podman command against the private storage, to its end; a failure carries its output.
    std::expected<void, std::string> podman(std::vector<std::string> arguments) const {
        auto output = engine::run_engine_command(engine::engine_command(runtime(), std::move(arguments)), command_limit);
        if (!output) return std::unexpected("podman could not start: " + output.error());
        if (!output->status.success())
            return std::unexpected("podman failed (" + process::describe_exit_status(output->status) + "): " + output->err);
        return {};
    }

private:
    // A safety net under the tests' CTest limit, as long as the compose worlds give a command: beside
    // both trees' Podman suites a push or an import can take minutes.
    static constexpr std::chrono::seconds command_limit{600};

    RegistryWorld() = default;

    std::expected<void, std::string> set_up() {
        std::random_device seed;
        for (int attempt = 0; attempt < 16 && folder_.empty(); ++attempt) {
            auto candidate = std::filesystem::temp_directory_path() / ("zephlin-registry-" + std::to_string(seed()));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) folder_ = candidate;
        }
        if (folder_.empty()) return std::unexpected("could not create a private folder");
        busybox_ = *process::find_program("busybox", "/usr/bin:/bin");

        write("containers.conf",
              "[containers]\ndefault_ulimits = [\"nofile=8192:8192\",\"nproc=8192:8192\"]\n"
              "[engine]\nruntime = \"runc\"\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"file\"\n");
        write("storage.conf", "[storage]\ndriver = \"vfs\"\nrunroot = \"" + (folder_ / "storage-run").string() +
                                  "\"\ngraphroot = \"" + (folder_ / "storage").string() + "\"\n");
        set_env("CONTAINERS_CONF", (folder_ / "containers.conf").string());
        set_env("CONTAINERS_STORAGE_CONF", (folder_ / "storage.conf").string());
        set_env("PATH", "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin");
        for (const char* name : {"CONTAINER_HOST", "CONTAINER_CONNECTION", "DOCKER_HOST", "DOCKER_CONTEXT"})
            set_env(name, std::nullopt);

        // A port another program takes between our probe and the registry's bind: try again.
        std::string last_error;
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto started = start_registry();
            if (started) return {};
            last_error = started.error();
        }
        return std::unexpected(last_error);
    }

    std::expected<void, std::string> start_registry() {
        port_ = free_loopback_port();
        if (port_ == 0) return std::unexpected("no free port on 127.0.0.1");
        write_registries_conf();
        set_env("CONTAINERS_REGISTRIES_CONF", (folder_ / "registries.conf").string());
        const auto config = write("registry.yml", "version: 0.1\nlog:\n  level: error\n  accesslog:\n    disabled: true\n"
                                                  "storage:\n  filesystem:\n    rootdirectory: " +
                                                      (folder_ / "registry").string() +
                                                      "\n  delete:\n    enabled: true\nhttp:\n  addr: " + registry() + "\n");
        process::Command command;
        command.argv = {"docker-registry", "serve", config.string()};
        auto child = process::spawn(command);
        if (!child) return std::unexpected("docker-registry could not start: " + child.error());
        registry_ = std::make_unique<process::RunningProcess>(std::move(*child));
        // Its log must go somewhere, or a full pipe would stall it; the last lines explain a failed start.
        drain_ = std::thread([this] {
            while (auto line = registry_->next_line()) {
                std::lock_guard lock(log_mutex_);
                log_ += line->text + "\n";
                if (log_.size() > 16384) log_.erase(0, log_.size() - 16384);
            }
            std::lock_guard lock(log_mutex_);
            registry_ended_ = true;
        });

        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(std::chrono::seconds(1));
        client.set_read_timeout(std::chrono::seconds(2));
        // A wait on the answer, not a pause: an idle machine answers in about a second, but a loaded
        // one (two cores, or many worlds starting at once) took over 30 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto answer = client.Get("/v2/"); answer && answer->status == 200) return {};
            {
                std::lock_guard lock(log_mutex_);
                if (registry_ended_) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop_registry();
        std::lock_guard lock(log_mutex_);
        return std::unexpected("docker-registry did not answer on " + registry() + ": " + log_);
    }

    // Only `kill_tree` may come from another thread while the drain reads: kill, let the drain see
    // the end, then collect the child on this thread.
    void stop_registry() {
        registry_->kill_tree();
        if (drain_.joinable()) drain_.join();
        (void)registry_->wait();
        registry_.reset();
        registry_ended_ = false;
    }

    void write_registries_conf() const {
        std::string text;
        std::vector<std::string> addresses{registry()};
        addresses.insert(addresses.end(), insecure_.begin(), insecure_.end());
        for (const auto& address : addresses) text += "[[registry]]\nlocation = \"" + address + "\"\ninsecure = true\n";
        write("registries.conf", text);
    }

    static int free_loopback_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof(address);
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        ::close(fd);
        return port;
    }

    std::filesystem::path write(const std::string& name, const std::string& text) const {
        const auto path = folder_ / name;
        std::ofstream(path, std::ios::trunc) << text;
        return path;
    }

    void set_env(const std::string& name, std::optional<std::string> value) {
        const char* old = std::getenv(name.c_str());
        saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

    static std::expected<void, std::string> run(std::vector<std::string> argv) {
        process::Command command;
        command.argv = std::move(argv);
        command.time_limit = command_limit;
        auto output = process::run(command);
        if (!output) return std::unexpected(command.argv.front() + " could not start: " + output.error());
        if (!output->status.success()) return std::unexpected(command.argv.front() + " failed: " + output->err);
        return {};
    }

    std::filesystem::path folder_;
    std::filesystem::path busybox_;
    int port_ = 0;
    std::vector<std::string> insecure_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    std::unique_ptr<process::RunningProcess> registry_;
    std::thread drain_;
    std::mutex log_mutex_;
    std::string log_;
    bool registry_ended_ = false;
};

}  // namespace zephlin::testing
