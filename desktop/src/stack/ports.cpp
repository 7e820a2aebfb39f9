/*
 * Reads and writes the stack's port settings and picks free ports for them. One table ties each
 * key to its field, and reading, writing and allocation all walk it. Allocation asks for a hold on
 * each preferred port: a connection probe on both loopback addresses, then real listening sockets.
 * A port that cannot be held is replaced by one from the system, and the holds are kept together
 * until the last port is chosen, then released.
 */
#include "stack/ports.h"

#include <asio.hpp>
#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

namespace zephlin::stack {
namespace {

// Applies to each address, so a port that never answers costs up to 500 ms over the two probes.
constexpr auto connect_limit = std::chrono::milliseconds(250);
constexpr int listen_backlog = 16;
// Failed holds and duplicate ports both use up an attempt.
constexpr int system_choice_attempts = 32;

struct PortField {
    std::string_view key;
    std::uint16_t StackPorts::*member;
};

// In the order of allocation.
constexpr std::array<PortField, 7> fixed_fields = {{
    {"APP_PORT", &StackPorts::app},
    {"SERVER_PORT", &StackPorts::server},
    {"POSTGRES_PORT", &StackPorts::postgres},
    {"COMPUTER_PORT", &StackPorts::computer},
    {"BOT_PORT", &StackPorts::bot},
    {"LANGGRAPH_PORT", &StackPorts::langgraph},
    {"SUPERVISOR_PORT", &StackPorts::supervisor},
}};
// Kept out of the table because its field is optional, which the member pointer type there cannot
// address.
constexpr std::string_view harness_key = "PICKED_HARNESS_HOST_PORT";

IoError socket_failure(const asio::error_code& ec) {
    return IoError{ec == asio::error::address_in_use ? IoErrorKind::address_in_use : IoErrorKind::other, ec.message()};
}

}  // namespace

// The context is declared first so that it is destroyed last, after the acceptors that refer to
// it.
struct PortHold::Impl {
    asio::io_context context;
    asio::ip::tcp::acceptor v4{context};
    asio::ip::tcp::acceptor v6{context};
    std::uint16_t port = 0;
};

PortHold::PortHold(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PortHold::PortHold(PortHold&&) noexcept = default;
PortHold& PortHold::operator=(PortHold&&) noexcept = default;
// The destructor and moves are defined here because `Impl` is incomplete in the header. A
// moved-from hold has a null `impl_`, so `port()` and `holds_ipv6()` must not be called on it.
PortHold::~PortHold() = default;
std::uint16_t PortHold::port() const { return impl_->port; }
bool PortHold::holds_ipv6() const { return impl_->v6.is_open(); }

std::expected<std::uint16_t, IoError> parse_port(std::string_view key, std::string_view text) {
    auto invalid = [&] {
        return std::unexpected(IoError{IoErrorKind::invalid_data, std::string(key) + " must be a port from 1 to 65535"});
    };
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return invalid();
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return invalid();
        // The value is at most 65535 before this step, so it reaches at most 655359 and cannot
        // overflow. "+0080" gives 80; "65536" passes 6553 and is refused at its last digit.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Leading zeros never push the value up, so stopping past the range is safe.
        if (value > 65535) return invalid();
    }
    if (value == 0) return invalid();
    return static_cast<std::uint16_t>(value);
}

std::expected<StackPorts, IoError> read_ports(const std::filesystem::path& root) {
    // Must list every key of `fixed_fields`: one missing here would not be requested from the
    // file, and its field would silently keep the default.
    static constexpr std::array<std::string_view, 8> keys = {
        "APP_PORT", "SERVER_PORT",    "POSTGRES_PORT",   "COMPUTER_PORT",
        "BOT_PORT", "LANGGRAPH_PORT", "SUPERVISOR_PORT", harness_key,
    };
    auto values = read_env_file(root / ".env", keys);
    if (!values) return std::unexpected(std::move(values.error()));
    StackPorts ports;
    for (const auto& field : fixed_fields) {
        auto it = values->find(std::string(field.key));
        if (it == values->end()) continue;
        auto port = parse_port(field.key, it->second);
        if (!port) return std::unexpected(std::move(port.error()));
        ports.*field.member = *port;
    }
    if (auto it = values->find(std::string(harness_key)); it != values->end()) {
        auto port = parse_port(harness_key, it->second);
        if (!port) return std::unexpected(std::move(port.error()));
        ports.picked_harness_host = *port;
    }
    return ports;
}

EnvValues port_env_entries(const StackPorts& ports) {
    EnvValues entries;
    for (const auto& field : fixed_fields) entries.emplace(field.key, std::to_string(ports.*field.member));
    if (ports.picked_harness_host) entries.emplace(harness_key, std::to_string(*ports.picked_harness_host));
    return entries;
}

bool loopback_connects(std::string_view address, std::uint16_t port, std::chrono::milliseconds limit) {
    asio::error_code ec;
    const auto ip = asio::ip::make_address(std::string(address), ec);
    if (ec) return false;
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    bool done = false;
    // Stands until the handler overwrites it with the real outcome.
    asio::error_code result = asio::error::timed_out;
    socket.async_connect(asio::ip::tcp::endpoint(ip, port), [&](const asio::error_code& outcome) {
        done = true;
        result = outcome;
    });
    context.run_for(limit);
    if (!done) {
        // Closing cancels the connect, but its handler still has to run, and it writes to `done`
        // and `result` on this stack frame. `restart()` clears any stopped state, which would make
        // `run()` return at once.
        socket.close(ec);
        context.restart();
        context.run();  // lets the cancelled handler finish before the socket goes
        return false;
    }
    socket.close(ec);
    return !result;
}

std::expected<PortHold, IoError> test_port(std::uint16_t port) {
    // The probe comes first because on some systems a bind to one loopback address succeeds beside
    // a listener on the wildcard address. Port 0 has nothing to probe.
    if (port != 0) {
        for (std::string_view address : {"127.0.0.1", "::1"}) {
            if (loopback_connects(address, port, connect_limit))
                return std::unexpected(
                    IoError{IoErrorKind::address_in_use, fmt::format("something already listens on port {}", port)});
        }
    }
    auto impl = std::make_unique<PortHold::Impl>();
    asio::error_code ec;
    // No address reuse: on Windows it would let this socket share a port another program holds.
    impl->v4.open(asio::ip::tcp::v4(), ec);
    if (!ec) impl->v4.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) impl->v4.listen(listen_backlog, ec);
    if (ec) return std::unexpected(socket_failure(ec));
    // With port 0 this is where the number the system chose becomes known.
    impl->port = impl->v4.local_endpoint(ec).port();
    if (ec) return std::unexpected(socket_failure(ec));

    impl->v6.open(asio::ip::tcp::v6(), ec);
    if (!ec) impl->v6.set_option(asio::ip::v6_only(true), ec);
    // Binds `impl->port`, not `port`, so both sockets share one number. If the system chose 49160
    // for IPv4 and [::1]:49160 is taken, the whole hold fails and the caller must try again.
    if (!ec) impl->v6.bind(asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), impl->port), ec);
    if (!ec) impl->v6.listen(listen_backlog, ec);
    if (ec) {
        asio::error_code ignored;
        // Closing makes `holds_ipv6()` report false; the separate error code keeps the original
        // reason for the test below.
        impl->v6.close(ignored);
        // A computer without IPv6 holds the port on IPv4 alone.
        if (ec != std::errc::address_not_available && ec != asio::error::address_family_not_supported &&
            ec != std::errc::address_family_not_supported)
            return std::unexpected(socket_failure(ec));
    }
    return PortHold(std::move(impl));
}

namespace {

// Keeps a reference to the owned set, which must outlive this object. `chosen_` has every port
// handed out; `held_` has only those that were bound, as owned ports are not.
class Allocation {
public:
    explicit Allocation(const std::set<std::uint16_t>& owned) : owned_(owned) {}

    std::expected<std::uint16_t, IoError> pick(std::uint16_t preferred) {
        if (!chosen_.contains(preferred)) {
            // Owned ports skip the test, since the installation's own running containers would
            // make them look taken. Checking `chosen_` first means that if two fields both ask for
            // 3010, the first keeps it and the second gets a system choice.
            if (owned_.contains(preferred)) {
                chosen_.insert(preferred);
                return preferred;
            }
            if (auto hold = test_port(preferred)) return keep(std::move(*hold));
        }
        std::optional<IoError> last_failure;
        for (int attempt = 0; attempt < system_choice_attempts; ++attempt) {
            auto hold = test_port(0);
            if (!hold) {
                last_failure = std::move(hold.error());
                continue;
            }
            // The system can offer an owned port already chosen, because that one is not bound
            // here. The duplicate is released at the end of the pass and another is tried.
            if (!chosen_.contains(hold->port())) return keep(std::move(*hold));
        }
        if (last_failure) return std::unexpected(std::move(*last_failure));
        return std::unexpected(IoError{IoErrorKind::other, "could not allocate distinct local ports"});
    }

private:
    std::uint16_t keep(PortHold hold) {
        const auto port = hold.port();
        chosen_.insert(port);
        held_.push_back(std::move(hold));
        return port;
    }

    const std::set<std::uint16_t>& owned_;
    std::set<std::uint16_t> chosen_;
    // Kept bound until the whole allocation is done.
    std::vector<PortHold> held_;
};

}  // namespace

std::expected<StackPorts, IoError> allocate_ports(const StackPorts& ports, const std::set<std::uint16_t>& owned,
                                                  std::optional<std::uint16_t> harness_default) {
    Allocation allocation(owned);
    StackPorts result = ports;
    // Without a harness default the result has no harness port, even if `.env` had one.
    result.picked_harness_host.reset();
    // Table order decides who wins a shared port. An early return drops the holds made so far
    // along with `allocation`.
    for (const auto& field : fixed_fields) {
        auto port = allocation.pick(ports.*field.member);
        if (!port) return std::unexpected(std::move(port.error()));
        result.*field.member = *port;
    }
    if (harness_default) {
        auto port = allocation.pick(ports.picked_harness_host.value_or(*harness_default));
        if (!port) return std::unexpected(std::move(port.error()));
        result.picked_harness_host = *port;
    }
    return result;
}

}  // namespace zephlin::stack
