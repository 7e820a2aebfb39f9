#pragma once
// Every command the program asks of the local back end's tool, with its argument list, limits and
// place in the one-at-a-time order of tool commands.
//
//   verb                      tool arguments                                        folder  time limit
//   list_local_stacks         local list --json                                     -       120 s
//   run_stack_action          local <status|start|stop|update> --stack ID --json     -       120/900/600/3600 s
//   stop_local_stack          local stop --stack ID --json                          -       the caller's
//   run_local_setup           local setup --defer-model [--accept-eula-version V] --json  root  3600 s
//   run_local_connect         local connect --approve-connection --json             root    120 s
//   run_local_stack_login     local login --stack ID --json                         -       120 s
//   read_local_eval_terms     onboard local-terms --json                            -       120 s
//   sign_in_account           login --json [--mode zephlin]                         -       900 s
//   provision_app_connectors  integrations composio provision --installation-id ID
//                             --env-path PATH --json                                -       60 s
//
// Each verb takes its attempt first and registers it (cancellable by Stop and Quit, except
// `stop_local_stack`), waits for `local_cli_lock` in 20 ms steps, then under the lock locates and
// verifies the tool, runs it with the time left before its deadline (the limit covers the wait and
// the run) and an output limit of 1 MiB, and reads the answer (tool_answers.h). The attempt is
// released whatever the outcome. A verb whose deadline passes while it waits fails with timeout
// without starting the tool; a cancel while it waits ends it with cancelled.
//
// Arguments that end up on the tool's command line are checked first: stack ids by the stack id
// rule (invalid-stack), an accepted agreement version by its rule (invalid-acceptance), the app
// connectors' installation id (a lower-case UUID) and settings path (absolute, valid Unicode) with
// spawn. A blocked or failed outcome of the tool is a result, not a failure.
//
// `sign_in_account` first asks "login --help" once per tool (runtime path and digest) whether its
// login takes "--mode zephlin", and records the sign-in page the tool announces while it runs
// (`quorvantis_sign_in_page`), forgotten again when the verb returns.
//
// All verbs block their caller's thread until the answer is read.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/arguments.h"
#include "intelligence/back_end_tool.h"
#include "intelligence/results.h"
#include "intelligence/tool_answers.h"

namespace zephlin::intelligence {

// "status", "start", "stop", "update".
std::string_view action_verb(commands::Action action);
std::chrono::seconds action_time_limit(commands::Action action);

std::expected<LocalStackList, LocalEvalFailure> list_local_stacks(std::string_view attempt);

std::expected<LocalEvalResult, LocalEvalFailure> run_stack_action(std::string_view attempt, commands::Action action,
                                                                  std::string_view stack_id);

// The back end's own stop: not cancelled by a stop of the stack or the quit, limits the caller's.
std::expected<LocalEvalResult, LocalEvalFailure> stop_local_stack(std::string_view attempt, std::string_view stack_id,
                                                                  const CliLimits& limits);

struct LocalSetup {
    LocalEvalResult result;
    // The verified runtime's digest, to be kept in the installation's back-end record.
    std::string cli_sha256;

    bool operator==(const LocalSetup&) const = default;
};
std::expected<LocalSetup, LocalEvalFailure> run_local_setup(std::string_view attempt, const std::filesystem::path& root,
                                                            std::optional<std::string_view> accepted_eula_version);

std::expected<LocalConnectResult, LocalEvalFailure> run_local_connect(std::string_view attempt,
                                                                      const std::filesystem::path& root);

std::expected<StackSignIn, LocalEvalFailure> run_local_stack_login(std::string_view attempt, std::string_view stack_id);

std::expected<LocalEvalTerms, LocalEvalFailure> read_local_eval_terms(std::string_view attempt);

// True when the maker-account sign-in completed.
std::expected<bool, LocalEvalFailure> sign_in_account(std::string_view attempt);

std::expected<AppConnectorProvision, LocalEvalFailure> provision_app_connectors(std::string_view attempt,
                                                                                std::string_view installation_id,
                                                                                const std::filesystem::path& settings_file);

// Empties the login probe cache.
void forget_login_probes_for_testing();

}  // namespace zephlin::intelligence
