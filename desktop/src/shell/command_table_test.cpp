/*
 * Compares the program's assembled command table with a hand-written list of names, run modes and
 * argument keys. The lookup goes through the same shared table the program uses, and a second
 * table is then built directly so that a build error can be shown. A command added, removed or
 * changed in a subsystem's list needs the same change here.
 */
#include "shell/command_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zephlin::shell {
namespace {

using commands::RunMode;

TEST(CommandTable, HoldsEveryCommandWithItsRunModeAndArgumentKeys) {
    struct Want {
        std::string name;
        RunMode mode;
        std::vector<std::string> keys;
    };
    // The order of the rows is free, because commands are looked up by name, but the order of keys
    // within a row counts. A repeated name would hide an unlisted command from the size check
    // below.
    const std::vector<Want> wanted = {
        {"detect_engine", RunMode::task_blocking, {}},
        {"prepare_engine", RunMode::task, {}},
        {"windows_blocker", RunMode::task_blocking, {}},
        {"windows_blocker_instruction", RunMode::at_once, {"blocker"}},
        {"windows_fix", RunMode::task_blocking, {"blocker"}},
        {"windows_restart_pending", RunMode::task_blocking, {}},
        {"windows_restart", RunMode::at_once, {}},
        {"providers", RunMode::at_once, {}},
        {"begin_claude_sign_in", RunMode::task_blocking, {"root"}},
        {"finish_claude_sign_in", RunMode::task_blocking, {"code"}},
        {"begin_chatgpt_sign_in", RunMode::task_blocking, {"root"}},
        {"finish_chatgpt_sign_in", RunMode::task_blocking, {}},
        {"cancel_chatgpt_sign_in", RunMode::task_blocking, {}},
        {"begin_model_oauth", RunMode::task_blocking, {"root", "provider"}},
        {"finish_model_oauth", RunMode::task_blocking, {"attemptId"}},
        {"cancel_model_oauth", RunMode::at_once, {"attemptId"}},
        {"upgrade_due", RunMode::task, {"root"}},
        {"prepare_installation", RunMode::task, {"root", "harness"}},
        {"upgrade_and_start", RunMode::task, {"root", "apiUrl", "gatewayWsUrl", "model", "harness"}},
        {"reset_leftover_database", RunMode::task, {"root", "volumes", "containers", "confirmed"}},
        {"start_stack", RunMode::task, {"root", "apiUrl", "gatewayWsUrl", "model", "harness"}},
        {"set_up_local_eval", RunMode::task_blocking, {"attempt", "root", "acceptedEulaVersion"}},
        {"sign_in_to_quorvantis", RunMode::task_blocking, {"attempt"}},
        {"local_eval_terms", RunMode::task_blocking, {"attempt"}},
        {"connect_quorvantis_apps", RunMode::task_blocking, {"attempt", "root"}},
        {"connect_local_eval", RunMode::task_blocking, {"attempt", "root"}},
        {"run_local_eval", RunMode::task, {"attempt", "action", "stack"}},
        {"list_local_eval", RunMode::task_blocking, {"attempt"}},
        {"already_configured", RunMode::task_blocking, {"root"}},
        {"last_local_eval_stop_failure", RunMode::at_once, {}},
        {"cancel_local_eval", RunMode::at_once, {"attempt"}},
        {"quorvantis_sign_in_page", RunMode::at_once, {"attempt"}},
        {"app_update_offer", RunMode::task, {}},
        {"dismiss_app_update", RunMode::task, {"version"}},
        {"install_app_update", RunMode::task, {}},
        {"check_shell_update", RunMode::at_once, {}},
        {"apply_shell_update", RunMode::at_once, {"root", "version", "restartAcknowledged"}},
        {"show_setup", RunMode::at_once, {}},
        {"fit_setup_window", RunMode::at_once, {"contentHeight"}},
        {"default_root", RunMode::at_once, {}},
        {"desktop_status", RunMode::task_blocking, {"memory"}},
        {"restart_zephlin", RunMode::task_blocking, {}},
        {"stop_stack", RunMode::task_blocking, {"root"}},
        {"already_running", RunMode::task_blocking, {"root"}},
        {"show_zephlin", RunMode::task_blocking, {}},
        {"last_failure", RunMode::task_blocking, {}},
        {"selected_root", RunMode::at_once, {}},
        {"record_setup_event", RunMode::at_once, {"event"}},
        {"offer_local_intelligence", RunMode::at_once, {"root", "offered"}},
        {"quit_status", RunMode::at_once, {}},
        {"stop_zephlin_from_status", RunMode::at_once, {}},
    };
    // The program's own table must always build.
    const auto& table = command_table();
    // Catches commands missing from the list above, which the loop alone would not notice. It does
    // not stop the test, so the loop can still name a command that is absent: a table that lost
    // one would give 50 against 51 here, then fail by name.
    EXPECT_EQ(table.size(), wanted.size());
    for (const auto& want : wanted) {
        const auto* command = table.find(want.name);
        // Has to stop the test, as the next checks read through the pointer.
        ASSERT_NE(command, nullptr) << want.name;
        EXPECT_EQ(command->mode, want.mode) << want.name;
        // Vectors compare element by element, so root then provider differs from provider then
        // root. The app handle has no key: `desktop_status` takes the app and an optional flag,
        // yet lists only `memory`. Optional keys are listed just like required ones.
        EXPECT_EQ(command->keys, want.keys) << want.name;
    }
    // Built again because `command_table()` turns a build error into an empty table and a line on
    // stderr. Calling make directly puts the reason in the test's own message; the failure above
    // would only show a size of 0 and a missing `detect_engine`.
    const auto made = commands::CommandTable::make(program_commands());
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
}

}  // namespace
}  // namespace zephlin::shell
