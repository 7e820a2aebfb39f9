#pragma once
// The local back end's setup-window commands, joined to the program's table by the shell:
//   set_up_local_eval             attempt, root, acceptedEulaVersion?  LocalEvalResult | code | Problem
//   sign_in_to_quorvantis         attempt                              AccountSignInResult | code
//   local_eval_terms              attempt                              LocalEvalTerms | code
//   connect_quorvantis_apps       attempt, root                        null | Problem
//   connect_local_eval            attempt, root                        LocalConnectResult | code | Problem
//   run_local_eval                attempt, action, stack               LocalEvalResult | code
//   list_local_eval               attempt                              LocalStackList | code
//   already_configured            root                                 SavedSetup
//   last_local_eval_stop_failure  (none)                               Problem | null
//   cancel_local_eval             attempt                              null
//   quorvantis_sign_in_page       attempt                              SignInPage | null
// "code" is a `LocalEvalError` code text as a bare JSON string. The tool work runs on the blocking
// pool; a task lost there answers "spawn" (the apps command its connection Problem). The last
// three answer at once.

#include "commands/dispatcher.h"

#include <vector>

namespace zephlin::intelligence {

std::vector<commands::Command> commands();

}  // namespace zephlin::intelligence
