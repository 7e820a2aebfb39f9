#include "state/root.h"

#include <string>

#include "platform/text/utf8.h"

namespace zephlin::state {

std::string default_root_folder_text(fs::HostSystem system, const fs::EnvLookup& env) {
    for (const char* name : {"HOME", "USERPROFILE"}) {
        // An empty HOME is a choice too: the installation then lives in "Zephlin" beside us.
        if (auto value = env(name); value && text::is_valid_utf8(*value)) {
            if (value->empty()) return "Zephlin";
            return fs::join_path(system, *value, "Zephlin");
        }
    }
    return fs::join_path(system, ".", "Zephlin");
}

std::filesystem::path default_root_folder() {
    return std::filesystem::path(default_root_folder_text(fs::build_host_system(), fs::read_process_env));
}

std::filesystem::path root_path(std::string_view text) {
    return std::filesystem::path(std::string(text::trim_white_space(text)));
}

}  // namespace zephlin::state
