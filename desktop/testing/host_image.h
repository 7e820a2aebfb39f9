#pragma once
// Test images made from this machine's own programs (header only, for tests and benchmarks): a
// root file system of busybox's applets, the given host files at their own paths (programs with the
// shared libraries `ldd` names for them), packed once per recipe into the test image cache and
// imported into a compose world's engine with `podman import`. For a copy container that needs GNU
// tar and a POSIX sh, or a database server that needs its real binaries.

#include "platform/crypto/crypto.h"
#include "platform/process/process.h"
#include "testing/compose_world.h"

#include <expected>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zephlin::testing {

struct HostImageFile {
    std::filesystem::path source;  // on this machine
    std::filesystem::path target;  // inside the image (absolute); empty: the source's own path
};

// The libraries `ldd` names for a program (the dynamic loader included).
inline std::vector<std::filesystem::path> shared_libraries_of(const std::filesystem::path& program) {
    process::Command ldd;
    ldd.argv = {"ldd", program.string()};
    ldd.search_path = compose_world_system_path;
    ldd.time_limit = world_command_limit;
    std::vector<std::filesystem::path> libraries;
    auto output = process::run(ldd);
    if (!output || !output->status.success()) return libraries;
    std::istringstream lines(output->out);
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find("=> /");
        std::string path;
        if (arrow != std::string::npos) path = line.substr(arrow + 3);
        else if (const auto slash = line.find_first_not_of(" \t"); slash != std::string::npos && line[slash] == '/')
            path = line.substr(slash);
        if (const auto space = path.find(' '); space != std::string::npos) path.resize(space);
        if (!path.empty()) libraries.emplace_back(path);
    }
    return libraries;
}

// The packed root (busybox, `files` and their libraries) as a tar file in `folder`.
inline std::expected<void, std::string> pack_host_root(const std::filesystem::path& folder,
                                                       const std::vector<HostImageFile>& files,
                                                       const std::filesystem::path& tar) {
    namespace detail = compose_world_detail;
    const auto root = folder / "root";
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::filesystem::create_directories(root / "bin", ec);
    std::filesystem::create_directories(root / "tmp", ec);
    std::filesystem::permissions(root / "tmp", std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ec);
    std::filesystem::copy_file("/bin/busybox", root / "bin" / "busybox", ec);
    if (ec) return std::unexpected("cannot lay out the image root: " + ec.message());

    std::set<std::filesystem::path> placed;
    const auto place = [&](const std::filesystem::path& source, std::filesystem::path target) -> bool {
        if (target.empty()) target = source;
        if (!placed.insert(target).second) return true;
        const auto inside = root / target.relative_path();
        std::filesystem::create_directories(inside.parent_path(), ec);
        std::filesystem::copy(source, inside,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing, ec);
        return !ec;
    };
    for (const auto& file : files) {
        if (!place(file.source, file.target)) return std::unexpected("cannot copy " + file.source.string() + ": " + ec.message());
        if (std::filesystem::is_regular_file(file.source))
            for (const auto& library : shared_libraries_of(file.source))
                if (!place(library, {})) return std::unexpected("cannot copy " + library.string() + ": " + ec.message());
    }

    process::Command list;
    list.argv = {"/bin/busybox", "--list"};
    auto applets = detail::run(list);
    if (!applets) return std::unexpected(applets.error());
    std::istringstream names(applets->out);
    for (std::string name; std::getline(names, name);) {
        if (name.empty() || name == "busybox" || std::filesystem::exists(root / "bin" / name, ec) ||
            std::filesystem::is_symlink(root / "bin" / name, ec))
            continue;
        std::filesystem::create_symlink("busybox", root / "bin" / name, ec);
    }
    process::Command pack;
    pack.argv = {"tar", "-C", root.string(), "-cf", tar.string(), "."};
    pack.search_path = compose_world_system_path;
    auto packed = detail::run(pack);
    std::filesystem::remove_all(root, ec);
    if (!packed) return std::unexpected(packed.error());
    return {};
}

// The packed root for `files`, made once per recipe in `cache` and shared by the test processes
// (finding each file's libraries runs `ldd` on about a hundred files, seconds of processor a time).
// The recipe is the file list with each small file's content and each other source's size and change
// time, so an upgraded package packs anew.
inline std::expected<std::filesystem::path, std::string> cached_host_root(const std::filesystem::path& cache,
                                                                          const std::vector<HostImageFile>& files) {
    std::string recipe = "zephlin host image 1\n";
    for (const auto& file : files) {
        std::error_code ec;
        // A small file (a script a test writes anew each time, from its own folder) by where it goes and
        // its content, the rest by its path, size and change time.
        if (std::filesystem::is_regular_file(file.source, ec) && std::filesystem::file_size(file.source, ec) < 65536) {
            recipe += (file.target.empty() ? file.source : file.target).string() + "\t" +
                      crypto::sha256_hex(std::string_view(compose_world_detail::read_bytes(file.source)));
        } else {
            const auto size = std::filesystem::is_regular_file(file.source, ec) ? std::filesystem::file_size(file.source, ec) : 0;
            recipe += file.source.string() + "\t" + file.target.string() + "\t" + std::to_string(size) + "\t" +
                      std::to_string(std::filesystem::last_write_time(file.source, ec).time_since_epoch().count());
        }
        recipe += "\n";
    }
    const auto key = crypto::sha256_hex(std::string_view(recipe)).substr(0, 16);
    const auto tar = cache / ("host-root-" + key + ".tar");
    std::error_code ec;
    if (std::filesystem::exists(tar, ec)) return tar;
    std::filesystem::create_directories(cache, ec);
    compose_world_detail::FileLock lock(cache / ("host-root-" + key + ".lock"));
    if (!lock.held()) return std::unexpected("cannot lock the test image cache in " + cache.string());
    if (std::filesystem::exists(tar, ec)) return tar;
    const auto work = cache / ("host-root-" + key + ".work");
    std::filesystem::remove_all(work, ec);
    std::filesystem::create_directories(work, ec);
    auto packed = pack_host_root(work, files, work / "root.tar");
    if (packed) std::filesystem::rename(work / "root.tar", tar, ec);
    std::filesystem::remove_all(work, ec);
    if (!packed) return std::unexpected(packed.error());
    if (ec) return std::unexpected("cannot keep the packed image root: " + ec.message());
    return tar;
}

// Imports the packed root for `files` into the world as `reference` (`change` lines given to the import).
inline std::expected<void, std::string> make_host_image(const ComposeWorld& world, const std::string& reference,
                                                        const std::vector<HostImageFile>& files,
                                                        const std::vector<std::string>& changes = {},
                                                        const std::filesystem::path& cache = default_test_image_cache()) {
    auto tar = cached_host_root(cache, files);
    if (!tar) return std::unexpected(tar.error());
    std::vector<std::string> import = {"import", "--quiet"};
    for (const auto& change : changes) {
        import.emplace_back("--change");
        import.push_back(change);
    }
    import.push_back(tar->string());
    import.push_back(reference);
    auto imported = world.podman(import);
    if (!imported) return std::unexpected(imported.error());
    return {};
}

}  // namespace zephlin::testing
