#include "start/connection_watch.h"

#include "state/shell.h"

#include <chrono>
#include <thread>

namespace zephlin::start {

void spawn_connection_watch(app::AppHandle app, const std::filesystem::path& root, const std::string& host_token,
                            std::uint64_t stop_count, std::uint16_t server_port) {
    std::thread([app, root, host_token, stop_count, server_port] {
        (void)root;
        (void)host_token;
        (void)server_port;
        auto& shell = state::shell_state(*app);
        while (shell.stop_counter.load() == stop_count) std::this_thread::sleep_for(std::chrono::seconds(2));
    }).detach();
}

}  // namespace zephlin::start
