#pragma once
// Native-messaging frames: a 4-byte unsigned length in the machine's own byte order (little-endian
// on every system this program runs on), then exactly that many bytes of UTF-8 JSON.
//
// Both directions keep the browser's limit of 1,048,576 bytes of JSON: exactly that is accepted,
// one byte more is refused. The reader checks the announced length before it allocates or reads
// any of the body, so a hostile prefix costs nothing. Reads interrupted by a signal are retried.
//
// Refusal texts (the host puts them after "could not read a message: " / "could not answer a
// message: "): "the input closed inside a length prefix", "the input closed inside a message",
// "a <N> byte message is over the 1 MiB limit", or the system's own error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::recorder {

inline constexpr std::uint32_t max_message_bytes = 1024 * 1024;

// Reads up to `size` bytes into `buffer`: the count read, 0 at the end of the input, or the error.
using ReadSome = std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t size)>;
// Writes all the bytes (and flushes), or the error.
using WriteAll = std::function<std::expected<void, std::string>(std::string_view bytes)>;

std::string over_limit_text(std::uint64_t length);

// The next frame's bytes; none when the input ended cleanly before a frame began.
std::expected<std::optional<std::string>, std::string> read_frame(const ReadSome& read);

// Writes the length and the bytes as one piece; refuses a message over the limit without writing.
std::expected<void, std::string> write_frame(const WriteAll& write, std::string_view message);

// Reading and writing a file descriptor (POSIX) or C runtime file number (Windows, which the
// caller has put in binary mode), retrying interrupted calls and partial writes.
ReadSome descriptor_reader(int descriptor);
WriteAll descriptor_writer(int descriptor);

// Prepares the process's standard streams for frames and returns the descriptors to use: standard
// input as it is, and a private copy of standard output, after which standard output itself points
// at standard error, so that nothing but frames can ever reach the browser. Both binary on
// Windows. A broken pipe becomes a write error instead of a signal.
struct FrameStreams {
    int input = 0;
    int output = 1;
};
std::expected<FrameStreams, std::string> take_standard_streams();

}  // namespace zephlin::recorder
