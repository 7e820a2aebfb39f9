// Windows branch of the loopback sockets, over Winsock. Winsock is started once, on first use, and
// stays started for the process: the listeners live as long as the sign-ins that use them.

#ifdef _WIN32

#include "platform/net/tcp.h"
#include "platform/text/windows_text.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>

namespace zephlin::net {
namespace {

std::string last_socket_error() {
    return text::windows_error_text(static_cast<unsigned long>(::WSAGetLastError()));
}

bool start_winsock() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

SOCKET as_socket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

}  // namespace

void Socket::close_native(std::intptr_t handle) { ::closesocket(as_socket(handle)); }

std::expected<void, std::string> Socket::set_nonblocking(bool on) {
    u_long mode = on ? 1 : 0;
    if (::ioctlsocket(as_socket(handle_), FIONBIO, &mode) != 0) return std::unexpected(last_socket_error());
    return {};
}

std::expected<void, std::string> Socket::set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
    // Winsock takes the time-outs as a DWORD of milliseconds.
    const DWORD read_limit = static_cast<DWORD>(read.count());
    const DWORD write_limit = static_cast<DWORD>(write.count());
    if (::setsockopt(as_socket(handle_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&read_limit),
                     sizeof read_limit) != 0 ||
        ::setsockopt(as_socket(handle_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&write_limit),
                     sizeof write_limit) != 0)
        return std::unexpected(last_socket_error());
    return {};
}

std::expected<std::size_t, std::string> Socket::read(char* buffer, std::size_t size) {
    // The read time-out is waited out here as well: not every Winsock honours SO_RCVTIMEO on a
    // blocking receive, and a silent peer must never hold a reader for ever.
    DWORD limit = 0;
    int length = sizeof limit;
    if (::getsockopt(as_socket(handle_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&limit), &length) == 0 &&
        limit > 0) {
        WSAPOLLFD wanted{as_socket(handle_), POLLRDNORM, 0};
        const int ready = ::WSAPoll(&wanted, 1, static_cast<INT>(limit));
        if (ready == SOCKET_ERROR) return std::unexpected(last_socket_error());
        if (ready == 0) return std::unexpected(text::windows_error_text(WSAETIMEDOUT));
    }
    const int got = ::recv(as_socket(handle_), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (got == SOCKET_ERROR) return std::unexpected(last_socket_error());
    return static_cast<std::size_t>(got);
}

std::expected<void, std::string> Socket::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const int put = ::send(as_socket(handle_), bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)), 0);
        if (put == SOCKET_ERROR) return std::unexpected(last_socket_error());
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

void Socket::shutdown_write() { ::shutdown(as_socket(handle_), SD_SEND); }

std::expected<Socket, BindFailure> listen_loopback(bool ipv6, std::uint16_t port) {
    if (!start_winsock()) return std::unexpected(BindFailure::other);
    const SOCKET raw = ::WSASocketW(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (raw == INVALID_SOCKET) return std::unexpected(BindFailure::other);
    Socket socket(static_cast<std::intptr_t>(raw));
    // Windows lets SO_REUSEADDR take a port another program listens on; exclusive use keeps a
    // sign-in's port ours, and a port in TIME_WAIT can be bound again without it.
    const BOOL exclusive = TRUE;
    ::setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    int bound;
    if (ipv6) {
        const DWORD only = 1;
        ::setsockopt(raw, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        bound = ::bind(raw, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(raw, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    const auto failure = [] {
        const int code = ::WSAGetLastError();
        return code == WSAEADDRINUSE || code == WSAEACCES ? BindFailure::in_use : BindFailure::other;
    };
    if (bound != 0) return std::unexpected(failure());
    if (::listen(raw, 16) != 0) return std::unexpected(failure());
    return socket;
}

Socket try_accept(Socket& listener) {
    const SOCKET accepted = ::accept(as_socket(listener.handle()), nullptr, nullptr);
    if (accepted == INVALID_SOCKET) return Socket();
    // An accepted socket takes the listener's non-blocking mode; its users expect blocking reads
    // with time-outs, as on POSIX.
    u_long mode = 0;
    ::ioctlsocket(accepted, FIONBIO, &mode);
    return Socket(static_cast<std::intptr_t>(accepted));
}

}  // namespace zephlin::net

#endif
