#pragma once
// The quit sequence. Zephlin never ends on the first exit request: the run-event handler prevents
// it and starts the clean-up thread "zephlin-quit-cleanup", which brings `main` to the shutdown
// view, saves pending telemetry, cancels the plan sign-in and the back end's tool commands, stops
// the local work, the held compose project and the local back end with visible progress
// (`quit:progress`), records what failed in the shutdown notices (shell/shutdown_notices.h) and
// only then lets the exit through with the first request's code.
//
// A termination signal (a session's logout sends SIGTERM, Ctrl+C in a terminal SIGINT, a closed
// terminal SIGHUP) is an exit request with code 0, as the tray's Quit, so the stack and the back end
// stop and the notices are written before the program ends; during the clean-up it is prevented
// like any other request.
//
// Quit state: 0 → 1 at the first exit request (later ones are prevented while it runs); 1 → 2 when
// the clean-up has recorded its failures (or had none), and then only a request with the stored
// code passes; back to 0 when the thread cannot start or a notice cannot be written, and a later
// Quit runs the whole clean-up again. The restart after an update sets state 2 itself.
//
// Progress: `seq` grows by one at every change and is never reset; each clean-up run empties the
// steps at its start; at most one step per id (`stop-zephlin`, `stop-intelligence`), replaced in
// place. The lifecycle lock is held for the stop part only; back-end stop and notices run outside.

#include "commands/records.h"
#include "platform/app/app.h"
#include "state/shell.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::shell {

inline constexpr std::string_view quit_progress_event = "quit:progress";
inline constexpr std::string_view quit_thread_name = "zephlin-quit-cleanup";
inline constexpr std::string_view unrecorded_shutdown_sentence = "Zephlin could not record a shutdown problem.";

enum class QuitStep { stop_zephlin, stop_intelligence };
enum class QuitPhase { running, done, failed };

// The application's run-event handler; acts on exit requests only.
void on_run_event_exit(app::App& app, app::RunEvent& event);

// The application's exit-signal handler (on the main thread, never in the signal handler).
void on_exit_signal(app::App& app, int signal);

// Starts the clean-up thread; the system's error when it cannot.
std::expected<void, std::string> start_quit_cleanup(std::shared_ptr<state::QuitRecord> quit, std::int32_t exit_code,
                                                    app::AppHandle app);

// The body of the clean-up thread.
void handle_exit(app::AppHandle app, std::shared_ptr<state::QuitRecord> quit, std::int32_t exit_code);

void emit_quit_progress(app::App& app, QuitStep step, QuitPhase phase);

// Null before the first clean-up of the process (`seq` 0), else the progress so far.
std::optional<commands::QuitProgress> quit_status(app::App& app);

}  // namespace zephlin::shell
