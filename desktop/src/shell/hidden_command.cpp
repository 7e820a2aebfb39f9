/*
 * Starts a program, waits for its end and turns a failed start or a failing exit into one error
 * text.
 */
#include "shell/hidden_command.h"

#include <fmt/format.h>

#include "engine/command_output.h"
#include "platform/process/process.h"

namespace zephlin::shell {

std::expected<void, std::string> run_hidden_command(const std::vector<std::string>& command) {
    // Checked first, since command.front() below needs at least one element.
    if (command.empty()) return std::unexpected("an empty command");
    process::Command hidden{.argv = command};
    // Standard output never shows; reading it into nothing keeps a chatty program from blocking.
    hidden.out_cap = 0;
    auto output = process::run(hidden);
    // The program never started, so there is no exit status or standard error to report.
    if (!output) return std::unexpected(output.error());
    if (output->status.success()) return {};
    return std::unexpected(fmt::format("{} exited with {}: {}", command.front(),
                                       process::describe_exit_status(output->status),
                                       engine::clean_command_output(output->err)));
}

}  // namespace zephlin::shell
