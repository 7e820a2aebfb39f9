// The pseudo-terminal's and the loopback sockets' Windows branches against the real system calls:
// the test child (testing/windows_test_child_main.cpp) runs on the pseudo-console and on pipes.
#ifdef _WIN32

#include "platform/net/tcp.h"
#include "platform/pty/pty.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/windows_test_child.h"

namespace zephlin::pty {
namespace {

// In C++20 `u8string()` yields `char8_t` text, which does not convert to `std::string`, so the
// UTF-8 bytes are copied over one by one.
std::string child_text() {
    const auto text = zephlin::testing::windows_test_child().u8string();
    return std::string(text.begin(), text.end());
}

// Everything read until `want` shows or the stream ends.
std::string read_until_windows(Reader& reader, const std::string& want) {
    std::string seen;
    char buffer[512];
    // The whole text is searched again after each read, so a match split over two reads is still
    // found. The result may run past `want` when a read brings more.
    while (seen.find(want) == std::string::npos) {
        auto got = reader.read(buffer, sizeof buffer);
        // An error and the end of the stream both just stop the loop: the caller gets what came so
        // far, and its own check then fails with that text.
        if (!got || *got == 0) break;
        seen.append(buffer, *got);
    }
    return seen;
}

// One terminal serves three spawns in turn, so the later ones also show that it stays usable after
// a child has ended.
TEST(PseudoConsole, RunsAChildThatReadsTypedKeysAndIsKilled) {
    // Wine 8 makes the console but attaches no child to it: the child's standard handles stay
    // invalid and the screen pipe never carries a byte.
    if (zephlin::testing::running_under_wine()) GTEST_SKIP() << "Wine attaches no child to a pseudo-console";
    auto terminal = open_terminal({24, 80});
    ASSERT_TRUE(terminal) << terminal.error();
    auto reader = terminal->reader();
    auto writer = terminal->writer();
    ASSERT_TRUE(reader && writer);
    // The console writes nothing more until its screen is read, so the reading runs beside.
    std::string screen;
    // The thread writes `screen` by reference, so nothing may look at it before the join.
    std::thread reading([&] { screen = read_until_windows(*reader, "got:CODE"); });
    auto child = terminal->spawn({child_text(), "line"});
    ASSERT_TRUE(child) << child.error();
    EXPECT_GT(child->id(), 0);
    // A carriage return is what the Enter key sends in a terminal.
    ASSERT_TRUE(writer->write("CODE\r"));
    ASSERT_TRUE(writer->flush());
    EXPECT_EQ(child->wait(), 0);
    reading.join();
    EXPECT_NE(screen.find("got:CODE"), std::string::npos) << screen;

    auto sleeper = terminal->spawn({child_text(), "sleep"});
    ASSERT_TRUE(sleeper) << sleeper.error();
    // An empty optional means still running, which tells this apart from an exit code of 0.
    EXPECT_EQ(sleeper->try_wait().value(), std::optional<int>());
    ASSERT_TRUE(sleeper->kill());
    // A killed child reports 137, the shell convention of 128 plus signal number 9.
    EXPECT_EQ(sleeper->wait(), 128 + 9);

    auto missing = terminal->spawn({"zephlin-no-such-program"});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST(PipedChildWindows, HandsBothOutputsOverRaw) {
    auto started = spawn_piped({child_text(), "split"});
    ASSERT_TRUE(started) << started.error();
    // Equality, not a search: a carriage return turned into something else, or bytes of the other
    // stream mixed in, would fail here.
    EXPECT_EQ(read_until_windows(started->out, "out\r"), "out\r");
    EXPECT_EQ(read_until_windows(started->err, "err"), "err");
    EXPECT_EQ(started->child.wait(), 3);
    char buffer[8];
    EXPECT_EQ(started->out.read(buffer, sizeof buffer).value(), 0u) << "the stream ends with the child";
    EXPECT_FALSE(spawn_piped({"zephlin-no-such-program"}));
}

TEST(LoopbackSocketsWindows, ListenAcceptReadWriteAndAPortInUse) {
    // Ports 47100 to 47200 are tried in turn, and `port` ends as the one that was bound, which the
    // checks below reuse.
    std::uint16_t port = 47100;
    auto listener = net::listen_loopback(false, port);
    while (!listener && port < 47200) listener = net::listen_loopback(false, ++port);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(listener->set_nonblocking(true));
    EXPECT_FALSE(net::try_accept(*listener).valid()) << "nobody waits yet";
    EXPECT_EQ(net::listen_loopback(false, port).error(), net::BindFailure::in_use);

    const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(client, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The system completes the connection from the listen backlog, so this blocking call returns
    // before anything has accepted it.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    net::Socket accepted;
    // Accepting does not block, so it is polled: 200 tries 10 ms apart, about two seconds at most.
    for (int i = 0; i < 200 && !accepted.valid(); ++i) {
        accepted = net::try_accept(*listener);
        if (!accepted.valid()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(accepted.valid());
    ASSERT_TRUE(accepted.set_timeouts(std::chrono::milliseconds(200), std::chrono::milliseconds(200)));
    char buffer[16];
    EXPECT_FALSE(accepted.read(buffer, sizeof buffer)) << "a read with nothing sent times out";
    ASSERT_EQ(::send(client, "ping", 4, 0), 4);
    EXPECT_EQ(accepted.read(buffer, sizeof buffer).value(), 4u);
    ASSERT_TRUE(accepted.write_all("pong"));
    // Ending the sending side makes the client's `recv` return 0 after "pong". Without it the loop
    // below would wait on a connection that is still open.
    accepted.shutdown_write();
    std::string got;
    for (int n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(got, "pong");
    ::closesocket(client);
}

}  // namespace
}  // namespace zephlin::pty

#endif
