#pragma once
// The stack's local ports as an installation keeps them in its `.env`, and their allocation.
//
// Reading: every key that is absent (or empty) takes its default; a present value must be decimal
// digits, optionally after one `+`, leading zeros allowed, from 1 to 65535, or the read fails with
// "<KEY> must be a port from 1 to 65535" (invalid data; no default is put in its place). A missing
// `.env` gives every default and no harness port.
//
// Allocation keeps every port that is still free (or that the installation's own containers
// publish) and replaces each taken one by a port the system chooses, all distinct. A port counts as
// taken when something accepts a connection on 127.0.0.1 or [::1] (250 ms each) or when it cannot
// be bound on 127.0.0.1 (and on [::1] where IPv6 exists). The chosen ports stay bound until every
// port is picked, so one allocation never gets the same port twice; they are released before the
// call returns, and another process may take one before compose binds it. Blocking.

#include "stack/env_file.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

namespace zephlin::stack {

struct StackPorts {
    std::uint16_t app = 3010;         // APP_PORT
    std::uint16_t server = 3001;      // SERVER_PORT
    std::uint16_t postgres = 5432;    // POSTGRES_PORT
    std::uint16_t computer = 4100;    // COMPUTER_PORT
    std::uint16_t bot = 4200;         // BOT_PORT
    std::uint16_t langgraph = 4201;   // LANGGRAPH_PORT
    std::uint16_t supervisor = 4500;  // SUPERVISOR_PORT
    std::optional<std::uint16_t> picked_harness_host;  // PICKED_HARNESS_HOST_PORT, only when set

    bool operator==(const StackPorts&) const = default;
};

std::expected<std::uint16_t, IoError> parse_port(std::string_view key, std::string_view text);

// The ports of the root's `.env`.
std::expected<StackPorts, IoError> read_ports(const std::filesystem::path& root);

// The `.env` key of each port with its decimal text: the seven fixed keys always,
// PICKED_HARNESS_HOST_PORT when present.
EnvValues port_env_entries(const StackPorts& ports);

// Whether a TCP connection to `address` ("127.0.0.1" or "::1") and the port opens within `limit`.
bool loopback_connects(std::string_view address, std::uint16_t port, std::chrono::milliseconds limit);

// The listening sockets that hold one port (127.0.0.1, and [::1] unless this computer has no IPv6
// loopback); released when dropped.
class PortHold {
public:
    struct Impl;
    explicit PortHold(std::unique_ptr<Impl> impl);
    PortHold(PortHold&&) noexcept;
    PortHold& operator=(PortHold&&) noexcept;
    ~PortHold();

    std::uint16_t port() const;
    // Whether the [::1] socket is held as well.
    bool holds_ipv6() const;

private:
    std::unique_ptr<Impl> impl_;
};

// Port 0 lets the system choose. Something listening on either loopback address: address-in-use,
// "something already listens on port <n>"; a socket failure: the system's text.
std::expected<PortHold, IoError> test_port(std::uint16_t port);

// `ports` as read from `.env`; `owned` the host ports this installation's own containers publish
// (kept without testing); `harness_default` absent when no harness host port is needed, else the
// port tried first when `.env` has none. No free port within 32 system choices: the last socket
// failure, or "could not allocate distinct local ports".
std::expected<StackPorts, IoError> allocate_ports(const StackPorts& ports, const std::set<std::uint16_t>& owned,
                                                  std::optional<std::uint16_t> harness_default);

}  // namespace zephlin::stack
