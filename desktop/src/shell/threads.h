#pragma once
// Named threads of the shell. Names are best effort: Linux caps them at 15 bytes, so longer names
// are cut there; naming never fails a thread.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace zephlin::shell {

// Starts `body` on a detached thread named `name` (empty: unnamed); the error is the system's.
std::expected<void, std::string> start_detached_thread(std::string name, std::function<void()> body);

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it; the error says why
// the thread could not be made.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::string name,
                                                          std::function<void()> body);

void set_current_thread_name(const std::string& name);

}  // namespace zephlin::shell
