#pragma once
// One engine command run to its end in the installation root, for the stack's engine questions.

#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "engine/command.h"
#include "platform/process/process.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::stack {

// Guarded (`run_guarded_command`): a start, a reset or a stop asks these under the lifecycle lock.
inline std::expected<process::Output, std::string> run_engine_in_root(const engine::ContainerRuntime& runtime,
                                                                      const std::filesystem::path& root,
                                                                      std::vector<std::string> arguments) {
    auto command = engine::engine_command(runtime, std::move(arguments));
    command.working_directory = root;
    return engine::run_guarded_command(std::move(command), runtime);
}

// The problem of an engine question that could not be asked: `sentence` with `detail`, or, when
// the engine stopped answering, that sentence with `sentence` as its detail, so the user reads
// what to do about the engine and the detail still names the check.
inline commands::Problem engine_problem(std::string sentence, std::string detail, std::string_view error) {
    if (engine::is_engine_silence(error))
        return commands::make_problem_with_detail(std::string(engine::engine_stopped_answering_sentence), std::move(sentence));
    return commands::make_problem_with_detail(std::move(sentence), std::move(detail));
}
// A problem passed on under another sentence keeps the engine's.
inline commands::Problem rephrased(std::string sentence, commands::Problem problem) {
    if (problem.said == engine::engine_stopped_answering_sentence) return problem;
    problem.said = std::move(sentence);
    return problem;
}

}  // namespace zephlin::stack
