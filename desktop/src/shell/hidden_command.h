#pragma once
// Runs an outside program to its end without a console window, for the Recorder host
// registration's system access.
//
// The program is the first text (looked up on PATH when it is a bare name), every further text
// one argument, never through a shell. Standard input is the null device; standard output is read
// and dropped; standard error becomes the failure text. No time limit: a program that never ends
// keeps the caller waiting. Blocks the calling thread; keeps no state.
//
// Failures: "an empty command" (nothing starts); the system's start error unchanged; otherwise
// "<program> exited with exit code: <code>: <cleaned standard error>", the code in decimal, or in
// hexadecimal with 0x when its top bit is set (Windows crash codes such as 0xc0000005).

#include <expected>
#include <string>
#include <vector>

namespace zephlin::shell {

std::expected<void, std::string> run_hidden_command(const std::vector<std::string>& command);

}  // namespace zephlin::shell
