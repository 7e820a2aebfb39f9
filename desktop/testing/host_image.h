#pragma once
// Test images made from this machine's own programs (header only, for tests and benchmarks): a
// root file system of busybox's applets, the given host files at their own paths (programs with the
// shared libraries `ldd` names for them), imported into a compose world's engine with
// `podman import`. For a copy container that needs GNU tar and a POSIX sh, or a database server
// that needs its real binaries.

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
    ldd.time_limit = std::chrono::seconds(30);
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

// Builds the root in `folder` and imports it as `reference` (`change` lines given to the import).
inline std::expected<void, std::string> make_host_image(const ComposeWorld& world, const std::filesystem::path& folder,
                                                        const std::string& reference,
                                                        const std::vector<HostImageFile>& files,
                                                        const std::vector<std::string>& changes = {}) {
    namespace detail = compose_world_detail;
    const auto root = folder / "root";
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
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
    pack.argv = {"tar", "-C", root.string(), "-cf", (folder / "root.tar").string(), "."};
    pack.search_path = compose_world_system_path;
    if (auto packed = detail::run(pack); !packed) return std::unexpected(packed.error());
    std::vector<std::string> import = {"import", "--quiet"};
    for (const auto& change : changes) {
        import.emplace_back("--change");
        import.push_back(change);
    }
    import.push_back((folder / "root.tar").string());
    import.push_back(reference);
    auto imported = world.podman(import);
    std::filesystem::remove_all(folder, ec);
    if (!imported) return std::unexpected(imported.error());
    return {};
}

}  // namespace zephlin::testing
