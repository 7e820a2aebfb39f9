#pragma once
// The engine an installation root was set up with, `.zephlin-engine.json` in the root:
// {"engine":"docker"|"podman"}, written compact. The installation writes it when the root had none;
// the engine's detection and preparation read it to try that engine first.
//
// Read as any JSON object whose `engine` names exactly `docker` or `podman` (unknown keys skipped);
// a missing file, a wrong name or type, a duplicate key or trailing text reads as none. Written
// through `<name>.tmp`, renamed over the record, so a reader sees the old or the new one.

#include "commands/engine_runtime.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::engine {

inline constexpr std::string_view engine_record_file_name = ".zephlin-engine.json";

// Failure: the OS text of the write.
std::expected<void, std::string> save_engine_record(const std::filesystem::path& root, Engine engine);
std::optional<Engine> read_saved_engine(const std::filesystem::path& root);

}  // namespace zephlin::engine
