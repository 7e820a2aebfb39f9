/*
 * Turns a byte stream into length-prefixed messages and back, over callables, so the same code
 * runs against memory or a descriptor. read_frame takes four bytes, checks the length they
 * announce, then takes the body; write_frame joins both parts and hands them over in one call. No
 * state is kept between calls: the position lives in the stream, so after a refusal the next read
 * starts wherever the last one stopped. take_standard_streams has to run before the descriptors it
 * returns are used for frames.
 */
#include "recorder/frames.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace zephlin::recorder {
namespace {

std::string system_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// Fills the whole buffer; how much was read before the input ended.
std::expected<std::size_t, std::string> read_full(const ReadSome& read, char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        auto got = read(buffer + filled, size - filled);
        if (!got) return std::unexpected(std::move(got.error()));
        // Zero is the only sign of the end; a short count merely leads to another read. The caller
        // compares the result with the size it asked for to tell a full read from a cut one.
        if (*got == 0) break;
        filled += *got;
    }
    return filled;
}

}  // namespace

std::string over_limit_text(std::uint64_t length) {
    return fmt::format("a {} byte message is over the 1 MiB limit", length);
}

std::expected<std::optional<std::string>, std::string> read_frame(const ReadSome& read) {
    std::array<char, 4> prefix{};
    auto got = read_full(read, prefix.data(), prefix.size());
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return std::optional<std::string>{};
    if (*got < prefix.size()) return std::unexpected("the input closed inside a length prefix");
    std::uint32_t length = 0;
    // Copied rather than cast, because a char array need not be aligned for a 32-bit integer.
    std::memcpy(&length, prefix.data(), sizeof length);
    if (length > max_message_bytes) return std::unexpected(over_limit_text(length));
    std::string body(length, '\0');
    // With length 0 the loop in read_full never calls the source, and the result is an empty
    // string, which differs from the empty optional that marks the end.
    auto read_body = read_full(read, body.data(), body.size());
    if (!read_body) return std::unexpected(std::move(read_body.error()));
    if (*read_body < body.size()) return std::unexpected("the input closed inside a message");
    return std::optional<std::string>{std::move(body)};
}

std::expected<void, std::string> write_frame(const WriteAll& write, std::string_view message) {
    if (message.size() > max_message_bytes) return std::unexpected(over_limit_text(message.size()));
    // Loses nothing, since the limit checked above fits in 32 bits.
    const auto length = static_cast<std::uint32_t>(message.size());
    std::string frame(sizeof length, '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    frame.append(message);
    return write(frame);
}

ReadSome descriptor_reader(int descriptor) {
    return [descriptor](char* buffer, std::size_t size) -> std::expected<std::size_t, std::string> {
        for (;;) {
#ifdef _WIN32
            // _read returns an int, so a request is held to 1 GiB to keep the count positive;
            // read_full asks again for what is left.
            const int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
            const int got = ::_read(descriptor, buffer, static_cast<unsigned>(chunk));
#else
            const ssize_t got = ::read(descriptor, buffer, size);
#endif
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
    };
}

WriteAll descriptor_writer(int descriptor) {
    return [descriptor](std::string_view bytes) -> std::expected<void, std::string> {
        while (!bytes.empty()) {
#ifdef _WIN32
            const int chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<int>(bytes.size());
            const int wrote = ::_write(descriptor, bytes.data(), static_cast<unsigned>(chunk));
#else
            const ssize_t wrote = ::write(descriptor, bytes.data(), bytes.size());
#endif
            if (wrote < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(system_error_text(errno));
            }
            // The view shrinks from the front until nothing is left: if 65,536 of 300,000 bytes
            // are taken, the next call offers 234,464.
            bytes.remove_prefix(static_cast<std::size_t>(wrote));
        }
        // Descriptor writes are not buffered: once written, the bytes are the reader's.
        return {};
    };
}

std::expected<FrameStreams, std::string> take_standard_streams() {
    std::fflush(stdout);
#ifdef _WIN32
    // Text mode would turn a 0x0A in a length prefix into CR LF and stop reading at 0x1A.
    if (::_setmode(0, _O_BINARY) == -1) return std::unexpected(system_error_text(errno));
    const int output = ::_dup(1);
    if (output == -1) return std::unexpected(system_error_text(errno));
    if (::_setmode(output, _O_BINARY) == -1) return std::unexpected(system_error_text(errno));
    (void)::_dup2(2, 1);
    return FrameStreams{0, output};
#else
    // A browser that went away makes the next answer fail with a write error, not kill the host.
    std::signal(SIGPIPE, SIG_IGN);
    // Must come before dup2, which replaces what descriptor 1 refers to. The 3 keeps the copy off
    // the standard descriptors even when one of them is closed, and close-on-exec keeps it out of
    // programs started later.
    const int output = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (output == -1) return std::unexpected(system_error_text(errno));
    // Anything a library prints to standard output now lands on standard error.
    (void)::dup2(2, 1);
    return FrameStreams{0, output};
#endif
}

}  // namespace zephlin::recorder
