// The OS-independent half of the runner: output sinks, the wait loop with its time limit and
// cancellation, exit status texts and the Windows command-line quoting. The OS branches only
// start a child, move bytes and kill or collect it.

#include "platform/process/process.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "platform/process/process_internal.h"

namespace zephlin::process {

namespace detail {

// Adds as much of the piece as the cap leaves room for and marks the rest as lost. With a cap of 5
// and 3 bytes held, "abcd" adds "ab" and sets truncated_. The cap covers one line in line mode,
// since emit_line empties bytes_, and the whole stream when capturing.
void StreamSink::keep(std::string_view piece) {
    if (cap_) {
        const std::size_t room = *cap_ > bytes_.size() ? *cap_ - bytes_.size() : 0;
        if (piece.size() > room) {
            truncated_ = true;
            piece = piece.substr(0, room);
        }
    }
    bytes_.append(piece);
}

void StreamSink::emit_line() {
    // On a truncated line a final \r is merely where the cut fell, not part of a line end, so it
    // stays.
    if (!truncated_ && !bytes_.empty() && bytes_.back() == '\r') bytes_.pop_back();
    lines_->push_back(Line{stream_, std::move(bytes_), truncated_});
    // A moved-from string has unspecified content, so it is cleared before the next line starts.
    bytes_.clear();
    truncated_ = false;
}

// Hands a chunk on without looking for line ends; here the cap covers the whole stream, counted in
// passed_. With a cap of 10 and 8 bytes passed, a 5-byte piece goes out as 2 bytes marked
// truncated. passed_ grows by no more than the cap has left, so the subtraction cannot wrap.
void StreamSink::emit_piece(std::string_view piece) {
    if (truncated_) return;  // the cap was crossed: the rest is dropped
    if (cap_ && piece.size() > *cap_ - passed_) {
        truncated_ = true;
        piece = piece.substr(0, *cap_ - passed_);
    }
    passed_ += piece.size();
    // When the cap was already used up exactly, the piece is cut to nothing but still queued, so
    // that the reader learns of the cut.
    if (!piece.empty() || truncated_) lines_->push_back(Line{stream_, std::string(piece), truncated_});
}

// Chunks may be cut anywhere, so an unfinished line waits in bytes_ for the next one: "ab" and
// then "c\nd" queue the line "abc" and leave "d" waiting.
void StreamSink::append(std::string_view chunk) {
    if (finished_) return;
    if (lines_ == nullptr) {
        keep(chunk);
        return;
    }
    if (pieces_) {
        emit_piece(chunk);
        return;
    }
    while (!chunk.empty()) {
        const auto feed = chunk.find('\n');
        if (feed == std::string_view::npos) {
            keep(chunk);
            return;
        }
        keep(chunk.substr(0, feed));
        emit_line();
        chunk.remove_prefix(feed + 1);
    }
}

void StreamSink::finish() {
    if (finished_) return;
    finished_ = true;
    // Queues a last line that had no line feed. truncated_ is tested too because a cap of 0 leaves
    // bytes_ empty although the line had text.
    if (lines_ != nullptr && !pieces_ && (!bytes_.empty() || truncated_)) emit_line();
}

// Builds the child's environment: the parent's variables, if inherited, without those removed or
// replaced, then the ones in changes.set. Removal touches only inherited variables, so a name in
// both remove and set ends up set.
std::vector<std::pair<std::string, std::string>> merge_environment(
    const std::vector<std::pair<std::string, std::string>>& parent, const Environment& changes,
    bool fold_case) {
    auto same = [fold_case](std::string_view a, std::string_view b) {
        if (!fold_case) return a == b;
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   // tolower is undefined for negative values other than EOF, which bytes above
                   // 0x7F would be where char is signed.
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    };
    std::vector<std::pair<std::string, std::string>> merged;
    if (changes.inherit) {
        for (const auto& [name, value] : parent) {
            const bool removed = std::any_of(changes.remove.begin(), changes.remove.end(),
                                             [&](const std::string& r) { return same(r, name); });
            const bool replaced = std::any_of(changes.set.begin(), changes.set.end(),
                                              [&](const auto& s) { return same(s.first, name); });
            // A name the parent holds twice, or in two spellings under fold_case, is kept once
            // with its first value.
            const bool seen = std::any_of(merged.begin(), merged.end(),
                                          [&](const auto& m) { return same(m.first, name); });
            if (!removed && !replaced && !seen) merged.emplace_back(name, value);
        }
    }
    for (const auto& [name, value] : changes.set) {
        // The inherited spelling of a name wins on Windows ("Path" stays "Path").
        std::string spelling = name;
        // The search goes through parent, not merged, so the parent's spelling is used even when
        // nothing is inherited. Without fold_case a match is identical and changes nothing.
        for (const auto& [parent_name, unused] : parent) {
            if (same(parent_name, name)) {
                spelling = parent_name;
                break;
            }
        }
        merged.emplace_back(std::move(spelling), value);
    }
    return merged;
}

// Returns the first match in list order. Under fold_case an earlier "Path" is therefore returned
// for "PATH" even if an exact "PATH" follows.
std::optional<std::string> environment_value(const std::vector<std::pair<std::string, std::string>>& env,
                                             std::string_view name, bool fold_case) {
    for (const auto& [key, value] : env) {
        bool match = key == name;
        if (!match && fold_case && key.size() == name.size()) {
            match = std::equal(key.begin(), key.end(), name.begin(), [](char x, char y) {
                return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
            });
        }
        if (match) return value;
    }
    return std::nullopt;
}

std::string os_error_text(std::string_view text, long long code) {
    return fmt::format("{} (os error {})", text, code);
}

// Systems take arguments as NUL-terminated text, so an inner NUL would silently cut one short;
// callers refuse such a list.
bool holds_nul(const std::vector<std::string>& argv) {
    return std::any_of(argv.begin(), argv.end(),
                       [](const std::string& a) { return a.find('\0') != std::string::npos; });
}

}  // namespace detail

// ---- held files ---------------------------------------------------------------------------------

constexpr std::intptr_t no_native = -1;

// The source is left with no_native, so exactly one of the two objects closes the handle.
HeldFile::HeldFile(HeldFile&& other) noexcept
    : path_(std::move(other.path_)), native_(std::exchange(other.native_, no_native)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
    if (this != &other) {
        // The handle held so far is closed before it is overwritten. Without the self-assignment
        // test this would close the very handle that should be kept.
        if (native_ != no_native) detail::close_held(native_);
        path_ = std::move(other.path_);
        native_ = std::exchange(other.native_, no_native);
    }
    return *this;
}

HeldFile::~HeldFile() {
    if (native_ != no_native) detail::close_held(native_);
}

// ---- stream files -------------------------------------------------------------------------------

StreamFile::StreamFile(StreamFile&& other) noexcept
    : path_(std::move(other.path_)), native_(std::exchange(other.native_, no_native)), writable_(other.writable_) {}

StreamFile& StreamFile::operator=(StreamFile&& other) noexcept {
    if (this != &other) {
        if (native_ != no_native) detail::close_stream_file(native_);
        path_ = std::move(other.path_);
        native_ = std::exchange(other.native_, no_native);
        writable_ = other.writable_;
    }
    return *this;
}

StreamFile::~StreamFile() {
    if (native_ != no_native) detail::close_stream_file(native_);
}

std::expected<StreamFile, std::string> StreamFile::create_new(const std::filesystem::path& path) {
    return open_in(path, Mode::create_new);
}

std::expected<StreamFile, std::string> StreamFile::open_to_append(const std::filesystem::path& path) {
    return open_in(path, Mode::append);
}

std::expected<StreamFile, std::string> StreamFile::open_to_read(const std::filesystem::path& path) {
    return open_in(path, Mode::read);
}

// An exit code takes precedence over a signal. Code 3 gives "exit code: 3"; 0xc0000005 has its top
// bit set and is printed in hex; no code with signal 9 gives "signal: 9".
std::string describe_exit_status(const ExitStatus& status) {
    if (status.code) {
        // Windows reports crashes as NTSTATUS values (0xc0000005); they read better in hex.
        if (*status.code & 0x80000000u) return fmt::format("exit code: {:#x}", *status.code);
        return fmt::format("exit code: {}", *status.code);
    }
    if (status.signal) return fmt::format("signal: {}", *status.signal);
    return "unknown exit status";
}

// ---- the wait loop ------------------------------------------------------------------------------

struct RunningProcess::Impl {
    // The sinks get the address of lines only in line mode; a null pointer makes them gather
    // everything in bytes_ instead. The time limit counts from here, slightly before the child is
    // started.
    Impl(const Command& command, bool line_mode)
        : out(Stream::out, line_mode ? &lines : nullptr, command.out_cap, line_mode && command.out_pieces),
          err(Stream::err, line_mode ? &lines : nullptr, command.err_cap),
          cancel_requested(command.cancel_requested) {
        if (command.time_limit) deadline = std::chrono::steady_clock::now() + *command.time_limit;
    }

    // A child that was started but never collected is killed and pumped until it has ended, so
    // dropping a RunningProcess early blocks until then. child is null when the start failed, and
    // a set status means it was already collected.
    ~Impl() {
        if (child && !status) {
            child->kill_tree();
            while (!child->ended()) child->pump(std::chrono::milliseconds(100));
            (void)child->collect();
        }
    }

    // One round: applies the time limit and the cancellation hook, then moves bytes.
    void step() {
        // Long enough to cost nothing; a child's end or output wakes the pump at once.
        auto wait = std::chrono::milliseconds(500);
        // After a kill neither the hook nor the deadline is looked at again, so cancelled and
        // timed_out are never both set. The hook is asked first and wins when both are due in one
        // round.
        if (!killed) {
            if (cancel_requested) {
                if (cancel_requested()) {
                    cancelled = true;
                    kill();
                }
                // Nothing wakes the pump when the hook's answer changes, so the wait is kept short
                // enough to ask again soon.
                wait = std::min(wait, std::chrono::milliseconds(20));
            }
            if (deadline && !killed) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= *deadline) {
                    timed_out = true;
                    kill();
                } else {
                    // Rounded up, because 0.4 ms cut down to 0 would make the loop spin without
                    // waiting until the deadline.
                    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
                    wait = std::min(wait, left);
                }
            }
        }
        // Pumping goes on after a kill as well, since finish and next_line rely on it to reach the
        // child's end.
        child->pump(wait);
    }

    void kill() {
        killed = true;
        child->kill_tree();
    }

    // Steps until the child has ended, then collects it once. The stored status answers later
    // calls; a failed collect stores nothing, so a later call tries again.
    std::expected<ExitStatus, std::string> finish() {
        while (!child->ended()) step();
        if (!status) {
            auto collected = child->collect();
            if (!collected) return std::unexpected(collected.error());
            status = *collected;
        }
        return *status;
    }

    std::deque<Line> lines;
    detail::StreamSink out;
    detail::StreamSink err;
    // Declared after lines and the sinks, so it is destroyed before them; start_child was handed
    // references to both sinks.
    std::unique_ptr<detail::Child> child;
    std::function<bool()> cancel_requested;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::optional<ExitStatus> status;
    bool killed = false;
    // Atomic, like cancelled, so these flags can be read on another thread while step sets them;
    // killed is plain and belongs to the stepping thread.
    std::atomic<bool> timed_out = false;
    std::atomic<bool> cancelled = false;
};

namespace {

// Checks the whole command before anything is started, so a bad one returns an error without a
// child to clean up.
std::expected<std::unique_ptr<RunningProcess::Impl>, std::string> start(const Command& command, bool line_mode) {
    if (command.argv.empty()) return std::unexpected("an empty command");
    if (detail::holds_nul(command.argv)) return std::unexpected("an argument holds a NUL character");
    for (const auto& [index, file] : command.file_arguments) {
        // Index 0 is the program itself, so a held file can stand only for a later argument.
        if (index == 0 || index >= command.argv.size() || !file) return std::unexpected("a held file stands for no argument");
    }
    if (command.stdin_file) {
        if (command.stdin_bytes || command.keep_stdin_open) return std::unexpected("standard input is given twice");
        if (!command.stdin_file->readable()) return std::unexpected("the file for standard input is not open to read");
    }
    if (command.stdout_file && !command.stdout_file->writable())
        return std::unexpected("the file for standard output is not open to write");
    for (const auto& [name, value] : command.environment.set) {
        // The length 2 is given because the text contains a NUL, where a plain literal would end.
        // An equals sign in a name would shift the border between name and value in a NAME=value
        // entry.
        if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
            value.find('\0') != std::string::npos) {
            return std::unexpected("an environment variable has a bad name or a NUL character");
        }
    }
    // Lives on the heap so that lines and the sinks keep their addresses when the owning
    // RunningProcess is moved.
    auto impl = std::make_unique<RunningProcess::Impl>(command, line_mode);
    auto child = detail::start_child(command, impl->out, impl->err);
    if (!child) return std::unexpected(child.error());
    impl->child = std::move(*child);
    return impl;
}

}  // namespace

// Runs the command to its end and returns all it wrote, up to the caps. A run stopped by the time
// limit or the hook is still an Output, with its flag set and the bytes received so far; an error
// means that starting or collecting failed.
std::expected<Output, std::string> run(const Command& command) {
    Command capture = command;
    // No caller can reach this child's input, so if it stayed open a child reading to the end of
    // its input would not finish.
    capture.keep_stdin_open = false;
    capture.out_pieces = false;
    auto impl = start(capture, false);
    if (!impl) return std::unexpected(impl.error());
    auto status = (*impl)->finish();
    if (!status) return std::unexpected(status.error());
    Output output;
    output.status = *status;
    // The bytes can be moved out because finish has returned and the Impl is dropped at the end of
    // this function.
    output.out = std::move((*impl)->out.bytes());
    output.err = std::move((*impl)->err.bytes());
    output.out_truncated = (*impl)->out.truncated();
    output.err_truncated = (*impl)->err.truncated();
    output.timed_out = (*impl)->timed_out;
    output.cancelled = (*impl)->cancelled;
    return output;
}

// Starts the child and returns at once. The time limit and the cancellation hook are applied only
// in step, so they take effect only while the caller is inside next_line or wait.
std::expected<RunningProcess, std::string> spawn(const Command& command) {
    auto impl = start(command, true);
    if (!impl) return std::unexpected(impl.error());
    return RunningProcess(std::move(*impl));
}

RunningProcess::RunningProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RunningProcess::RunningProcess(RunningProcess&&) noexcept = default;
RunningProcess& RunningProcess::operator=(RunningProcess&&) noexcept = default;
RunningProcess::~RunningProcess() = default;

// Queued lines are handed out first, even after the child has ended, so nullopt means both that
// the queue is empty and that the child is done. One step may queue no line or several, hence the
// loop.
std::optional<Line> RunningProcess::next_line() {
    for (;;) {
        if (!impl_->lines.empty()) {
            Line line = std::move(impl_->lines.front());
            impl_->lines.pop_front();
            return line;
        }
        if (impl_->child->ended()) return std::nullopt;
        impl_->step();
    }
}

bool RunningProcess::write_stdin(std::string_view bytes) { return impl_->child->write_stdin(bytes); }

void RunningProcess::close_stdin() { impl_->child->close_stdin(); }

// Goes straight to the child and leaves killed unset, so the time limit and the hook still apply
// in later steps. The caller still needs wait to get the exit status.
void RunningProcess::kill_tree() { impl_->child->kill_tree(); }

std::expected<ExitStatus, std::string> RunningProcess::wait() {
    auto status = impl_->finish();
    // Lines not yet read are dropped, including those that came in during the wait. A caller who
    // wants them reads next_line until nullopt first.
    impl_->lines.clear();
    return status;
}

bool RunningProcess::timed_out() const { return impl_->timed_out; }
bool RunningProcess::cancelled() const { return impl_->cancelled; }
std::int64_t RunningProcess::id() const { return impl_->child->id(); }

// ---- Windows command line -----------------------------------------------------------------------

std::expected<std::string, std::string> windows_command_line(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::unexpected("an empty command");
    if (detail::holds_nul(argv)) return std::unexpected("an argument holds a NUL character");
    if (argv.front().find('"') != std::string::npos) return std::unexpected("the program name holds a quote");

    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (i == 0) {
            // The runtime reads the program name up to a blank, quotes only grouping: no escapes.
            const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
            line += quote ? "\"" + arg + "\"" : arg;
            continue;
        }
        line.push_back(' ');
        // Without quotes an empty argument would vanish and a blank would split one in two.
        // Backslashes alone need none: C:\dir is passed unchanged, as they are special only before
        // a quote.
        const bool quote = arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string::npos;
        if (!quote) {
            line += arg;
            continue;
        }
        line.push_back('"');
        // Backslashes are held back until the next character shows whether a quote follows. For
        // a\"b one is pending at the quote, so 1 * 2 + 1 = 3 are written before it; for a\b c the
        // single one is written as it is.
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                // Each backslash before a quote is escaped, then the quote itself.
                line.append(backslashes * 2 + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line.push_back(c);
        }
        // Backslashes before the closing quote would escape it: double them.
        line.append(backslashes * 2, '\\');
        line.push_back('"');
    }
    return line;
}

}  // namespace zephlin::process
