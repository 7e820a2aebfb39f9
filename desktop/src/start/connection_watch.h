#pragma once
// The connection watch of a running stack: started once the stack answers, it runs until the
// Stop counter moves past the value it was given.

#include "platform/app/call.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace zephlin::start {

// Starts one detached thread running the watch with its own copies of the values.
void spawn_connection_watch(app::AppHandle app, const std::filesystem::path& root, const std::string& host_token,
                            std::uint64_t stop_count, std::uint16_t server_port);

}  // namespace zephlin::start
