/*
 * Carries out the loopback socket operations with POSIX calls. A listener is created, bound and
 * set listening in one function, connections are taken from it without waiting if it was made
 * non-blocking, and the Socket methods then work on the descriptor in handle_. Those that can fail
 * return the errno text, while listening reports only whether the port was taken.
 */
#ifndef _WIN32

#include "platform/net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zephlin::net {
namespace {

std::string errno_text(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

// Splits the duration into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Zero
// becomes a zero timeval, which the socket options take as no time-out.
timeval to_timeval(std::chrono::milliseconds duration) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(duration.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
    return value;
}

}  // namespace

void Socket::close_native(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

std::expected<void, std::string> Socket::set_nonblocking(bool on) {
    const int fd = static_cast<int>(handle_);
    // The present flags are read first so that only O_NONBLOCK changes and the others stay set.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return std::unexpected(errno_text(errno));
    if (::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0) {
        return std::unexpected(errno_text(errno));
    }
    return {};
}

std::expected<void, std::string> Socket::set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
    const int fd = static_cast<int>(handle_);
    const timeval read_limit = to_timeval(read);
    const timeval write_limit = to_timeval(write);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit) != 0) {
        return std::unexpected(errno_text(errno));
    }
    return {};
}

std::expected<std::size_t, std::string> Socket::read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::recv(static_cast<int>(handle_), buffer, size, 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        // A signal that interrupts recv is no failure, so the call is repeated. An expired
        // time-out arrives as EAGAIN and is returned as an error text.
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
}

std::expected<void, std::string> Socket::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a closed peer into an error instead of a SIGPIPE, which would end the process by
        // default.
        const ssize_t put = ::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

void Socket::shutdown_write() { ::shutdown(static_cast<int>(handle_), SHUT_WR); }

std::expected<Socket, BindFailure> listen_loopback(bool ipv6, std::uint16_t port) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(BindFailure::other);
    // From here the Socket owns fd, so the early returns below close it.
    Socket socket(fd);
    // A port whose last connections are still in TIME_WAIT can be listened on again at once.
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    int bound;
    if (ipv6) {
        const int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // errno is turned into a result before the Socket's destructor closes fd, which could change
    // errno.
    if (bound != 0) return std::unexpected(errno == EADDRINUSE ? BindFailure::in_use : BindFailure::other);
    if (::listen(fd, 16) != 0) return std::unexpected(errno == EADDRINUSE ? BindFailure::in_use : BindFailure::other);
    return socket;
}

Socket try_accept(Socket& listener) {
    // accept4 sets only the flags it is given, so the connection is blocking even when the
    // listener is not.
    const int fd = ::accept4(static_cast<int>(listener.handle()), nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? Socket() : Socket(fd);
}

}  // namespace zephlin::net

#endif
