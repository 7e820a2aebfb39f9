#include "shell/quit.h"

namespace zephlin::shell {

void on_run_event_exit(app::App&, app::RunEvent&) {}

}  // namespace zephlin::shell
