#include "shell/shutdown_notices.h"

#include "state/shell.h"

#include <system_error>

namespace zephlin::shell {

bool has_quit_cleanup_notice(state::Shell& shell, const std::filesystem::path& root) {
    if (state::has_root_mark(shell, root)) return true;
    std::error_code error;
    const auto type = std::filesystem::symlink_status(root / quit_cleanup_notice_name, error).type();
    if (error || type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none) return false;
    state::set_root_mark(shell, root, shell.stop_counter.load());
    return true;
}

}  // namespace zephlin::shell
