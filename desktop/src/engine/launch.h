#pragma once
// Opens a program that must outlive this one (Docker Desktop): no arguments, no console window,
// standard streams on the null device, not waited for. On POSIX it leads a session of its own and
// a background thread collects it when it ends, so it leaves no zombie; on Windows its process and
// thread handles are closed at once. The error is the system's own text with its code.

#include <expected>
#include <string>

namespace zephlin::engine {

std::expected<void, std::string> launch_detached(const std::string& path);

}  // namespace zephlin::engine
