#pragma once
// The speech log: the program's one log file of its own, kept so that a speech problem on a
// user's computer can be looked at afterwards. Everything else goes to standard error.
//
// Contract:
// - File: `%LOCALAPPDATA%/Zephlin/Logs/speech.log`, the path built from the environment on every
//   call. With `LOCALAPPDATA` unset (or empty, which would point at the current folder) there is
//   no log and every write is skipped.
// - Line: Unix milliseconds, a space, `session=` and the writing thread's speech session number,
//   a space, the message exactly as given (line breaks included), one line feed.
// - A file larger than 524,288 bytes is moved to `speech.log.1` (replacing an older copy) before
//   the next line; exactly 524,288 bytes stays.
// - One process-wide lock covers folder creation, rotation, open, write and close, so lines never
//   interleave and no line goes to a file that is being moved. Other processes are not locked out.
// - Every failure is silent: the line is lost and the caller is not told. Nothing is buffered
//   between calls; the file is opened and closed for each line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace zephlin::state {

// Appends one line; never fails, never throws.
void append_desktop_log(std::string_view message) noexcept;

// The same operation for the argument kinds of the speech callers: a borrowed text, an owned
// text, and any value fmt can write as text.
inline void append_speech_log(std::string_view message) noexcept { append_desktop_log(message); }
inline void append_speech_log_text(std::string message) noexcept { append_desktop_log(message); }
template <class T>
    requires fmt::is_formattable<T>::value
void append_speech_log_record(const T& value) noexcept {
    try {
        append_desktop_log(fmt::format("{}", value));
    } catch (...) {
        // The log never stops its caller, not even when formatting the value fails.
    }
}

// `speech.log`'s path, or none when `LOCALAPPDATA` is not set.
std::optional<std::filesystem::path> locate_speech_log();

// The calling thread's speech session number (0 until set). The speech subsystem sets it when a
// recognition session starts on a thread and resets it afterwards.
void set_speech_session_for_thread(std::uint64_t session);
std::uint64_t current_speech_session();

}  // namespace zephlin::state
