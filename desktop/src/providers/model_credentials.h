#pragma once
// The model credentials of one start: the page's model choice checked (the provider and the way
// of connecting must go together) and its credential taken either from what the page sent or, when
// the choice says `saved`, from what an earlier start kept for the installation. Writes nothing.
//
// Every optional text of the choice is used trimmed; `provider` and `login` are compared exactly as
// received. Every failure is a Problem whose `connection` is `model`, the callee's passed on
// included, so the setup flow goes back to the AI connection step. Blocks (files, sealed copies).

#include "commands/arguments.h"
#include "commands/problem.h"
#include "stack/compose_environment.h"

#include <expected>
#include <filesystem>

namespace zephlin::stack {
class CredentialCache;
}

namespace zephlin::providers {

std::expected<stack::ModelCredentials, commands::Problem> resolve_model_credentials(stack::CredentialCache& cache,
                                                                                    const std::filesystem::path& root,
                                                                                    commands::ChosenModel choice);
// The same through the process-wide credential cache.
std::expected<stack::ModelCredentials, commands::Problem> resolve_model_credentials(const std::filesystem::path& root,
                                                                                    commands::ChosenModel choice);

// "Zephlin could not read the saved ChatGPT sign-in." with the file's path, ": " and the error.
commands::Problem chatgpt_auth_read_problem(const std::filesystem::path& root, std::string_view error);

}  // namespace zephlin::providers
