#pragma once
// Internals shared by the runner's common part (process.cpp) and its OS branches
// (process_posix.cpp, process_windows.cpp). Nothing outside this folder includes it.

#include "platform/process/process.h"

#include <deque>
#include <map>
#include <string>

namespace zephlin::process::detail {

// Collects one output stream: every byte up to the cap (capture mode), complete lines, each up
// to the cap (line mode), or the bytes as they are read, up to the cap in all (piece mode). Bytes
// past the cap are dropped, never left unread in the pipe.
class StreamSink {
public:
    StreamSink(Stream stream, std::deque<Line>* lines, std::optional<std::size_t> cap, bool pieces = false)
        : stream_(stream), lines_(lines), cap_(cap), pieces_(pieces) {}

    void append(std::string_view chunk);
    // End of the stream: a last piece without a line feed becomes a line.
    void finish();

    std::string& bytes() { return bytes_; }
    bool truncated() const { return truncated_; }

private:
    void keep(std::string_view piece);
    void emit_line();
    void emit_piece(std::string_view piece);

    Stream stream_;
    std::deque<Line>* lines_;  // null in capture mode
    std::optional<std::size_t> cap_;
    bool pieces_;
    std::size_t passed_ = 0;  // piece mode: bytes handed on so far
    std::string bytes_;  // capture mode: the output; line mode: the line so far
    bool truncated_ = false;
    bool finished_ = false;
};

// One started child, as an OS branch runs it. All members but `kill_tree` are called from the
// thread that owns the handle; `kill_tree` may come from any thread, before or after `collect`.
class Child {
public:
    virtual ~Child() = default;
    // Waits up to `max_wait` for output, room in the input pipe or the child's end, and moves
    // what arrived into the sinks. Once the child has ended, drains what its pipes still hold,
    // finishes both sinks and reports `ended`.
    virtual void pump(std::chrono::milliseconds max_wait) = 0;
    virtual bool ended() const = 0;
    virtual void kill_tree() = 0;
    // After `ended`: the exit status (collects the child).
    virtual std::expected<ExitStatus, std::string> collect() = 0;
    // Queues input; false once the input is closed or broken.
    virtual bool write_stdin(std::string_view bytes) = 0;
    virtual void close_stdin() = 0;
    virtual std::int64_t id() const = 0;
};

// Starts `command` (argv already checked non-empty) with its output going to the two sinks.
std::expected<std::unique_ptr<Child>, std::string> start_child(const Command& command, StreamSink& out,
                                                               StreamSink& err);

// The child's environment as name/value pairs. `parent` is the inherited one; on Windows names
// compare without regard to case (`fold_case`), and the first spelling seen is kept.
std::vector<std::pair<std::string, std::string>> merge_environment(
    const std::vector<std::pair<std::string, std::string>>& parent, const Environment& changes,
    bool fold_case);

// The value of `name` in an environment list, if any.
std::optional<std::string> environment_value(const std::vector<std::pair<std::string, std::string>>& env,
                                             std::string_view name, bool fold_case);

// "<text> (os error <code>)"
std::string os_error_text(std::string_view text, long long code);

// True when argv holds a NUL character (which no OS argument can carry).
bool holds_nul(const std::vector<std::string>& argv);

// Closes a held file's descriptor or handle (the OS branch's part of `HeldFile`).
void close_held(std::intptr_t native);
// Closes a stream file's descriptor or handle (the OS branch's part of `StreamFile`).
void close_stream_file(std::intptr_t native);

}  // namespace zephlin::process::detail
