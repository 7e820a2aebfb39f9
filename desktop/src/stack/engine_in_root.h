#pragma once
// One engine command run to its end in the installation root, for the stack's engine questions.

#include "commands/engine_runtime.h"
#include "engine/command.h"
#include "platform/process/process.h"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace zephlin::stack {

inline std::expected<process::Output, std::string> run_engine_in_root(const engine::ContainerRuntime& runtime,
                                                                      const std::filesystem::path& root,
                                                                      std::vector<std::string> arguments) {
    auto command = engine::engine_command(runtime, std::move(arguments));
    command.working_directory = root;
    return engine::run_engine_command(std::move(command));
}

}  // namespace zephlin::stack
