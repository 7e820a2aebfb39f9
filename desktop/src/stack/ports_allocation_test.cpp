/*
 * Tests how `allocate_ports` settles a stack's ports, along with `test_port` and
 * `port_env_entries`. Real listeners occupy loopback ports picked by the system, and the
 * allocation is then asked for ports that are free, taken, owned or given twice. The expectations
 * compare chosen ports with wanted ones and count the distinct results. Ports from the helpers are
 * no longer held when a test uses them, so another program could claim one in between.
 */
#include "stack/ports.h"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <set>

namespace zephlin::stack {
namespace {

// Something else listening on one loopback address only.
class Listener {
public:
    // Port 0 lets the system pick a free port, which `port()` reads back. Nothing calls accept:
    // after `listen` the system completes connections into the backlog, so a connection attempt
    // still succeeds.
    explicit Listener(const asio::ip::address& address) : acceptor_(context_) {
        acceptor_.open(address.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4());
        // The option needs an open socket and has to be set before `bind`.
        if (address.is_v6()) acceptor_.set_option(asio::ip::v6_only(true));
        acceptor_.bind(asio::ip::tcp::endpoint(address, 0));
        acceptor_.listen();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    // Declared before the acceptor, which is built from it and must be destroyed first.
    asio::io_context context_;
    asio::ip::tcp::acceptor acceptor_;
};

// A port that was free a moment ago.
std::uint16_t free_port() {
    auto hold = test_port(0);
    EXPECT_TRUE(hold) << hold.error().message;
    return hold->port();
}

// Seven distinct ports that were free a moment ago (held together while chosen, so none repeats).
StackPorts free_preferred_ports() {
    std::vector<PortHold> holds;
    // `value()` throws when no port can be held, which fails the test at this point.
    for (int i = 0; i < 7; ++i) holds.push_back(test_port(0).value());
    StackPorts ports;
    ports.app = holds[0].port();
    ports.server = holds[1].port();
    ports.postgres = holds[2].port();
    ports.computer = holds[3].port();
    ports.bot = holds[4].port();
    ports.langgraph = holds[5].port();
    ports.supervisor = holds[6].port();
    return ports;
}

// A set drops repeats, so its size shows whether the ports are distinct: 7 without a harness port,
// 8 with one, less when two are equal.
std::set<std::uint16_t> all_of(const StackPorts& p) {
    std::set<std::uint16_t> set = {p.app, p.server, p.postgres, p.computer, p.bot, p.langgraph, p.supervisor};
    if (p.picked_harness_host) set.insert(*p.picked_harness_host);
    return set;
}

TEST(AllocatePorts, TakenOnEitherLoopbackAddressIsReplaced) {
    Listener on_v4(asio::ip::address_v4::loopback());
    Listener on_v6(asio::ip::address_v6::loopback());
    auto wanted = free_preferred_ports();
    wanted.app = on_v4.port();
    wanted.server = on_v6.port();

    // The empty set means that no port belongs to the installation, so both busy ports have to go.
    // `nullopt` means that no harness port is wanted.
    auto chosen = allocate_ports(wanted, {}, std::nullopt);
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_NE(chosen->app, on_v4.port());
    EXPECT_NE(chosen->server, on_v6.port());
    EXPECT_EQ(chosen->postgres, wanted.postgres);
    EXPECT_EQ(chosen->supervisor, wanted.supervisor);
    // The two replacements must also avoid the five ports that were kept.
    EXPECT_EQ(all_of(*chosen).size(), 7u);
    EXPECT_FALSE(chosen->picked_harness_host);
    // Released again: compose binds them itself.
    EXPECT_TRUE(test_port(chosen->app));
}

TEST(AllocatePorts, OwnedDuplicatesAndTheHarness) {
    Listener busy(asio::ip::address_v4::loopback());
    auto wanted = free_preferred_ports();
    wanted.app = busy.port();
    wanted.bot = wanted.computer;  // the same port given twice

    // A port the installation's own containers publish stays although something listens on it.
    const auto harness_default = free_port();
    // The busy app port is passed as owned. Of the two equal wishes `computer` keeps the port and
    // `bot` has to move.
    auto chosen = allocate_ports(wanted, {busy.port()}, harness_default);
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_EQ(chosen->app, busy.port());
    EXPECT_EQ(chosen->computer, wanted.computer);
    EXPECT_NE(chosen->bot, wanted.computer);
    EXPECT_EQ(chosen->picked_harness_host, harness_default);
    EXPECT_EQ(all_of(*chosen).size(), 8u);

    // A harness port from `.env` is kept while free and replaced when taken.
    Listener harness_busy(asio::ip::address_v4::loopback());
    // The owned set is empty from here on, so the app needs a port that is really free.
    wanted.app = free_port();
    wanted.picked_harness_host = harness_busy.port();
    // The taken harness port must give way even though a default is offered as well.
    chosen = allocate_ports(wanted, {}, harness_default);
    ASSERT_TRUE(chosen);
    ASSERT_TRUE(chosen->picked_harness_host);
    EXPECT_NE(*chosen->picked_harness_host, harness_busy.port());
    wanted.picked_harness_host = free_port();
    chosen = allocate_ports(wanted, {}, harness_default);
    EXPECT_EQ(chosen->picked_harness_host, wanted.picked_harness_host);
    // No harness needed: none in the result even when `.env` has one.
    EXPECT_FALSE(allocate_ports(wanted, {}, std::nullopt)->picked_harness_host);
}

TEST(TestPort, HoldsBothAddressesAndNamesTheBusyPort) {
    auto hold = test_port(0);
    ASSERT_TRUE(hold);
    EXPECT_NE(hold->port(), 0);
    EXPECT_TRUE(hold->holds_ipv6());
    // Connecting shows that the hold listens on the IPv6 address and does not merely reserve the
    // number.
    EXPECT_TRUE(loopback_connects("::1", hold->port(), std::chrono::milliseconds(250)));
    // The first hold is still alive here, so the second request for its port must fail.
    auto again = test_port(hold->port());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, IoErrorKind::address_in_use);
    EXPECT_EQ(again.error().message, "something already listens on port " + std::to_string(hold->port()));
}

TEST(PortEnvEntries, FixedKeysAndTheOptionalHarness) {
    StackPorts ports;
    // The whole map is compared, so an extra key fails too: an unset harness port must leave no
    // entry.
    EXPECT_EQ(port_env_entries(ports), (EnvValues{{"APP_PORT", "3010"},
                                                  {"BOT_PORT", "4200"},
                                                  {"COMPUTER_PORT", "4100"},
                                                  {"LANGGRAPH_PORT", "4201"},
                                                  {"POSTGRES_PORT", "5432"},
                                                  {"SERVER_PORT", "3001"},
                                                  {"SUPERVISOR_PORT", "4500"}}));
    ports.picked_harness_host = 4210;
    EXPECT_EQ(port_env_entries(ports).at("PICKED_HARNESS_HOST_PORT"), "4210");
}

}  // namespace
}  // namespace zephlin::stack
