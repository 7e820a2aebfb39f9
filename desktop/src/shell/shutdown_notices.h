#pragma once
// Whether an installation needs recovery after a quit that could not stop everything: its quit
// clean-up notice `.zephlin-quit-cleanup-notice` exists, or the Shell's per-root mark names it.
// Writing and reading the notices comes with the quit sequence.

#include <filesystem>
#include <string_view>

namespace zephlin::state {
class Shell;
}

namespace zephlin::shell {

inline constexpr std::string_view quit_cleanup_notice_name = ".zephlin-quit-cleanup-notice";

// True when the root is marked; otherwise, when the notice exists (anything at that path), marks
// the root with the current Stop counter and answers true; false when it cannot be examined.
bool has_quit_cleanup_notice(state::Shell& shell, const std::filesystem::path& root);

}  // namespace zephlin::shell
