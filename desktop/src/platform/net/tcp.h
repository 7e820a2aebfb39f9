#pragma once
// Plain TCP sockets for small loopback servers: listen, accept without waiting, read and write
// with time-outs. One socket is used by one thread at a time; destroying it closes it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zephlin::net {

class Socket {
public:
    Socket() = default;
    explicit Socket(std::intptr_t handle) : handle_(handle) {}
    Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, -1);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    bool valid() const { return handle_ >= 0; }
    std::intptr_t handle() const { return handle_; }
    void close() {
        if (handle_ >= 0) close_native(std::exchange(handle_, -1));
    }

    std::expected<void, std::string> set_nonblocking(bool on);
    std::expected<void, std::string> set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write);
    // Up to `size` bytes; 0 at the end of the stream; the system's text on failure or time-out.
    std::expected<std::size_t, std::string> read(char* buffer, std::size_t size);
    std::expected<void, std::string> write_all(std::string_view bytes);
    void shutdown_write();

private:
    // The system's own close of a valid handle (in each system's file).
    static void close_native(std::intptr_t handle);

    std::intptr_t handle_ = -1;
};

enum class BindFailure { in_use, other };

// A listener on 127.0.0.1 (or [::1] with `ipv6`) and `port`.
std::expected<Socket, BindFailure> listen_loopback(bool ipv6, std::uint16_t port);
// A waiting connection of a non-blocking listener; an invalid socket when none waits or it failed.
Socket try_accept(Socket& listener);

}  // namespace zephlin::net
