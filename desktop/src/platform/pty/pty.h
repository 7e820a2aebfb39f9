#pragma once
// A pseudo-terminal with one child attached, and a child whose output pipes are read raw.
//
// Contract:
// - `open_terminal` makes a terminal of the given size (pixel size 0 by 0). `spawn` starts argv on
//   it as the child's controlling terminal (its standard input, output and error), in a session of
//   its own, with this process's environment; argv[0] is looked up on this process's PATH.
// - The writer and the reader are separate handles of the terminal's controlling side, so the
//   reader can live on a thread of its own while the writer is used elsewhere. Closing the terminal
//   (destroying it) hangs the child's side up once the writer and the reader are gone too.
// - `PipedChild`: argv started with standard output and standard error on two pipes handed to
//   the caller as `Reader`s, standard input and the environment inherited.
// - Errors are the operating system's own text with its code, as the process layer writes them.
// - POSIX: openpty, fork, login_tty (what forkpty does, in steps, so each one reports its own
//   failure). Windows: the system pseudo-console behind the same interface.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::pty {

struct Size {
    std::uint16_t rows = 24;
    std::uint16_t columns = 80;
};

// One readable end; closed when destroyed.
class Reader {
public:
    struct Impl;
    explicit Reader(std::unique_ptr<Impl> impl);
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();
    // Up to `buffer.size()` bytes; 0 at the end of the stream; the system's text on failure.
    std::expected<std::size_t, std::string> read(char* buffer, std::size_t size);
    void close();

private:
    std::unique_ptr<Impl> impl_;
};

// The terminal's input: what is written reaches the child as typed keys.
class Writer {
public:
    struct Impl;
    explicit Writer(std::unique_ptr<Impl> impl);
    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();
    std::expected<void, std::string> write(std::string_view bytes);
    std::expected<void, std::string> flush();

private:
    std::unique_ptr<Impl> impl_;
};

// A started child: polled, killed and waited for.
class Child {
public:
    struct Impl;
    explicit Child(std::unique_ptr<Impl> impl);
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    // A child still running when its handle goes is killed and collected.
    ~Child();
    // The exit code (a signal counts as 128 + signal) once it ended; none while it runs.
    std::expected<std::optional<int>, std::string> try_wait();
    std::expected<void, std::string> kill();
    std::expected<int, std::string> wait();
    std::int64_t id() const;

private:
    std::unique_ptr<Impl> impl_;
};

class Terminal {
public:
    struct Impl;
    explicit Terminal(std::unique_ptr<Impl> impl);
    Terminal(Terminal&&) noexcept;
    Terminal& operator=(Terminal&&) noexcept;
    ~Terminal();

    std::expected<Child, std::string> spawn(const std::vector<std::string>& argv);
    std::expected<Writer, std::string> writer();
    std::expected<Reader, std::string> reader();

private:
    std::unique_ptr<Impl> impl_;
};

std::expected<Terminal, std::string> open_terminal(Size size);

struct PipedChild {
    Child child;
    Reader out;
    Reader err;
};

std::expected<PipedChild, std::string> spawn_piped(const std::vector<std::string>& argv);

// This process's id.
std::int64_t this_process_id();

}  // namespace zephlin::pty
