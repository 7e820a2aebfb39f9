/*
 * Builds the table of setup-window commands, tying a command name to its handler, to the way the
 * handler is run and to the arguments it reads. Handlers sent to the blocking pool also carry a
 * when_lost function, which turns a run that never finished into an error result, so the window
 * still gets an answer. The lambdas add no logic of their own: they unwrap the app handle where
 * one is needed and pass the arguments on.
 */
#include "engine/engine_commands.h"

#include "engine/detection.h"
#include "engine/prepare.h"
#include "engine/windows_fixes.h"
#include "engine/windows_readiness.h"

namespace zephlin::engine {

std::vector<commands::Command> commands() {
    using commands::Runs;
    using commands::when_lost;
    namespace arg = commands::arg;
    std::vector<commands::Command> list;
    // Engine probes wait for engine clients, so detection runs on the blocking pool, never on the
    // window's thread.
    list.push_back(commands::command(
        "detect_engine", Runs::task_blocking, [](app::AppHandle app) { return detect_engine(*app); },
        when_lost([](std::string error) { return std::unexpected("the engine check did not run: " + error); }),
        arg::app()));
    // An ordinary task, not a blocking-pool one, and it has no when_lost function, so a lost run
    // gets no wording of its own here.
    list.push_back(commands::command("prepare_engine", Runs::task, prepare_engine, arg::app()));
    // Up to nine PowerShell and wsl.exe runs in a row: off the window's thread, like detection.
    list.push_back(commands::command(
        "windows_blocker", Runs::task_blocking, [] { return windows_blocker(); },
        when_lost([](std::string error) {
            return std::unexpected(commands::make_problem_with_detail("Zephlin could not check Windows setup.", error));
        })));
    // Uses the same blocker reader as windows_fix, so the two commands accept the same argument
    // shape.
    list.push_back(commands::command("windows_blocker_instruction", Runs::at_once, windows_blocker_instruction,
                                     arg::record("blocker", commands::read_blocker_arg)));
    list.push_back(commands::command(
        "windows_fix", Runs::task_blocking,
        [](app::AppHandle app, commands::Blocker blocker) { return windows_fix(*app, blocker); },
        when_lost([](std::string error) {
            return std::unexpected(commands::make_problem_with_detail(
                "Zephlin could not set up Windows Subsystem for Linux. Try again, or run the commands yourself.", error));
        }),
        arg::app(), arg::record("blocker", commands::read_blocker_arg)));
    list.push_back(commands::command(
        "windows_restart_pending", Runs::task_blocking, [](app::AppHandle app) { return windows_restart_pending(*app); },
        when_lost([](std::string error) {
            return std::unexpected(commands::make_problem_with_detail("Zephlin could not check Windows setup.", error));
        }),
        arg::app()));
    list.push_back(commands::command("windows_restart", Runs::at_once, [] { return restart_windows(); }));
    return list;
}

}  // namespace zephlin::engine
