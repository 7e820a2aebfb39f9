#pragma once
// The setup window's local back-end commands and their blocking bodies: setting the back end up
// and recording it, connecting the installation to it (its addresses checked against the tool's
// answer, its key moved out of `.env` into the credential cache), the four stack actions, the
// listing, the maker-account sign-in and the agreement query.
//
// Every body here blocks (tool runs, file work, engine probes): the commands run them on the
// blocking pool. A successful result that names stacks refreshes `Shell::stack_logins` (address =
// the stack's dashboard, opened = may be opened without signing in again); a failure leaves it
// as it was. No lock is held across a tool run; the tool verbs serialise themselves.
//
// Failures: a `LocalEvalError` kind goes to the page as its bare code text; the connect and set-up
// bodies may also fail with a `Problem` (`CommandFailure`).

#include "commands/arguments.h"
#include "intelligence/results.h"
#include "platform/app/app.h"

#include <asio.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::state {
class Shell;
}

namespace zephlin::intelligence {

inline constexpr std::string_view no_record_to_connect_sentence = "Set up the back end before connecting Zephlin to it.";
inline constexpr std::string_view other_back_end_sentence = "A different back end was connected. Zephlin did not use it.";
inline constexpr std::string_view unreadable_connection_sentence =
    "Zephlin could not read the connection settings for its back end.";
inline constexpr std::string_view mismatched_connection_sentence =
    "The connection settings do not match the back end that was set up. Zephlin did not use them.";
inline constexpr std::string_view key_not_removed_sentence =
    "Zephlin kept the back end's key but could not remove it from its settings file.";
inline constexpr std::string_view no_back_end_key_sentence = "The back end connected, but Zephlin has no key for it.";

// Hands the tool the engine's endpoint when none is remembered yet: the root's saved engine (or
// both) probed, an answering endpoint remembered. Reports nothing.
void ensure_container_endpoint(const std::filesystem::path& root);

// Refreshes the stack's entry (created unopened); a dashboard address that changed withdraws the
// entry's `opened`.
void remember_stack_dashboard(state::Shell& shell, const LocalStack& stack);

// Sets the back end up in `root` and, after a completed set-up with a stack, records it (ownership
// kept for the same stack, else created).
std::expected<LocalEvalResult, CommandFailure> set_up_back_end(const std::filesystem::path& root,
                                                               std::string_view attempt,
                                                               std::optional<std::string_view> accepted_eula_version);

// Connects `root` to its recorded back end.
std::expected<LocalConnectResult, CommandFailure> connect_back_end(const std::filesystem::path& root,
                                                                   std::string_view attempt);

// One action on a stack of the root in use (`current_root_or_default`); `updateTo` only for
// `status`. Shared by `run_local_eval` and the product page's `intelligence`.
std::expected<LocalEvalResult, LocalEvalFailure> run_local_eval_action_blocking(state::Shell& shell,
                                                                               std::string_view attempt,
                                                                               commands::Action action,
                                                                               std::string_view stack_id);
// The same as a task: the stack id is checked before any blocking work; a lost task is `spawn`.
asio::awaitable<std::expected<LocalEvalResult, LocalEvalFailure>> run_local_eval_action(app::AppHandle app,
                                                                                        std::string attempt,
                                                                                        commands::Action action,
                                                                                        std::string stack_id);

}  // namespace zephlin::intelligence
