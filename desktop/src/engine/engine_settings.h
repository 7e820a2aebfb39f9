#pragma once
// Process-wide engine settings that start-up records: the folder added to the search path of every
// engine command, and the engine client's configuration folder (`docker-config`).
//
// Each can be set once per process; a later call is ignored (the given path is dropped). Reading
// gives none until it was set. Safe from any thread.

#include <filesystem>
#include <optional>

namespace zephlin::engine {

void set_engine_bin_dir(std::filesystem::path dir);
void set_docker_config_dir(std::filesystem::path dir);
std::optional<std::filesystem::path> engine_bin_dir_setting();
std::optional<std::filesystem::path> docker_config_dir_setting();

// `folder` joined with `zephlin-engine`; pure path join.
std::filesystem::path engine_dir(const std::filesystem::path& folder);
// `engine_folder` joined with `bin`; pure path join.
std::filesystem::path engine_bin_dir(const std::filesystem::path& engine_folder);

}  // namespace zephlin::engine
