#pragma once
// Test support for tests and benchmarks (header only): the host sandbox's test image in a
// `ComposeWorld`, `podman import` of a root holding this machine's own GNU tools and their libraries
// (sandbox_root.sh), so the sandbox's command lines (GNU `find -printf`, `timeout`, `sh`, ...) run as
// they would in the release's image. The image lives in the world's private storage and goes with it.

#include "testing/build_paths.h"
#include "testing/compose_world.h"

#include <expected>
#include <random>
#include <string>

namespace zephlin::testing {

// A fresh folder under the system's temporary folder (header only, for benchmarks too); the caller
// removes it.
inline std::filesystem::path make_scratch_folder(std::string_view prefix) {
    std::random_device seed;
    for (;;) {
        auto candidate = std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(seed()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) return candidate;
    }
}

inline std::expected<void, std::string> import_sandbox_image(const ComposeWorld& world, const std::string& reference) {
    const auto dir = make_scratch_folder("zephlin-sandbox-image-");
    struct Removed {
        std::filesystem::path dir;
        ~Removed() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } removed{dir};
    process::Command lay_out;
    lay_out.argv = {"/bin/sh", (source_dir() / "testing" / "sandbox_root.sh").string(),
                    (dir / "root").string(), (dir / "root.tar").string()};
    lay_out.search_path = compose_world_system_path;
    lay_out.time_limit = world_command_limit;
    auto laid = process::run(lay_out);
    if (!laid) return std::unexpected("sandbox_root.sh could not start: " + laid.error());
    if (!laid->status.success()) return std::unexpected("sandbox_root.sh failed: " + laid->err);
    auto imported = world.podman({"import", "--quiet", (dir / "root.tar").string(), reference});
    if (!imported) return std::unexpected(imported.error());
    return {};
}

}  // namespace zephlin::testing
