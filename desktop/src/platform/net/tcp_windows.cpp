// Windows branch of the loopback sockets. Not built yet: listening fails, so a loopback answerer
// is simply not started there.

#ifdef _WIN32

#include "platform/net/tcp.h"

namespace zephlin::net {
namespace {
const std::string not_built = "loopback sockets are not available in this build";
}

Socket& Socket::operator=(Socket&& other) noexcept {
    handle_ = other.handle_;
    other.handle_ = -1;
    return *this;
}
void Socket::close() { handle_ = -1; }
std::expected<void, std::string> Socket::set_nonblocking(bool) { return std::unexpected(not_built); }
std::expected<void, std::string> Socket::set_timeouts(std::chrono::milliseconds, std::chrono::milliseconds) {
    return std::unexpected(not_built);
}
std::expected<std::size_t, std::string> Socket::read(char*, std::size_t) { return std::unexpected(not_built); }
std::expected<void, std::string> Socket::write_all(std::string_view) { return std::unexpected(not_built); }
void Socket::shutdown_write() {}
std::expected<Socket, BindFailure> listen_loopback(bool, std::uint16_t) { return std::unexpected(BindFailure::other); }
Socket try_accept(Socket&) { return Socket(); }

}  // namespace zephlin::net

#endif
