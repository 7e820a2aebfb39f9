#pragma once
// The setup window's general commands: status, restart, stop, the running check, showing the
// product's app, what stopped Zephlin last time, the selected root, the page's setup events, the
// local intelligence offer, the quit's progress and the status view's stop.
//
//   desktop_status            memory: optional flag   task+blocking  DesktopStatus | plain text
//   restart_zephlin           -                       task+blocking  null | plain text
//   stop_stack                root: text              task+blocking  null | plain text (one failure a line)
//   already_running           root: text              task+blocking  true | false (never fails)
//   show_zephlin              -                       task+blocking  null | Problem
//   last_failure              -                       task+blocking  Problem | null (never fails)
//   selected_root             -                       at once        text | null
//   record_setup_event        event: any JSON         at once        null
//   offer_local_intelligence  root: text, offered     at once        null
//   quit_status               -                       at once        QuitProgress | null
//   stop_zephlin_from_status  -                       at once        null (the stop runs on its own thread)
// A `root` is trimmed of white space at both ends before use.

#include "commands/dispatcher.h"
#include "commands/problem.h"
#include "platform/app/app.h"
#include "stack/ports.h"

#include <expected>
#include <functional>
#include <string_view>
#include <vector>

namespace zephlin::shell {

inline constexpr std::string_view previous_version_sentence =
    "Zephlin's last update did not finish. Choose Stop Zephlin, then Start Zephlin, to put the previous version "
    "back.";
inline constexpr std::string_view needs_recovery_sentence = "Part of Zephlin needs recovery. Try starting Zephlin once more.";
inline constexpr std::string_view window_not_opened_sentence = "Zephlin could not open its window.";
inline constexpr std::string_view failure_not_read_sentence = "Zephlin could not read what stopped it.";

std::vector<commands::Command> general_commands();

// The body of `already_running`, under the lifecycle lock: false for a root needing recovery, with
// unreadable ports, or whose stack does not answer.
bool check_already_running(app::App& app, std::string_view root_text);

// The body of `show_zephlin` once the ports are read, under the lifecycle lock: refusals for an
// unfinished update, a root needing recovery and a stack that does not answer; otherwise host
// access resumes, the tray is rebuilt, the app's origin allowed and `main` navigated to the app.
std::expected<void, commands::Problem> show_owned_app(app::App& app, const stack::StackPorts& ports);

// The body of `offer_local_intelligence`: the offered root changes only to a root with a back-end
// record (or to none); a change publishes the offer state, no change publishes nothing.
void publish_current_offer(app::App& app);
void offer_local_intelligence(app::App& app, std::string_view root_text, bool offered,
                              const std::function<void(app::App&)>& publish = publish_current_offer);

}  // namespace zephlin::shell
