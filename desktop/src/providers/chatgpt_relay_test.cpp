/*
 * Runs the loopback answerer over real sockets and checks its raw HTTP answers, headers included.
 * A small fixture binds a port the system picks, passes the listener through nonblocking_listeners
 * and runs serve_loopback_callbacks on its own thread, while talk plays the browser with one plain
 * TCP connection per request. Fixture and thread share the stop flag, so the destructor can end a
 * loop that is still serving. The last test runs the loop on the test's own thread instead, with
 * the flag already set.
 */
#include "providers/chatgpt_relay.h"
#include "providers/chatgpt_sign_in.h"
#include "providers/plan_sign_in.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace zephlin::providers {
namespace {

// Begins with the line break that ends the Content-Length value and closes with the blank line
// before the body, so an expected answer is status, type, length digits, this text, then the body.
const std::string heads_tail =
    "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\nConnection: close\r\n\r\n";

// One raw exchange with an answerer on `port`: what is sent, everything answered.
std::string talk(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect becomes a text of its own, so a test can compare it like an answer to prove
    // that nobody listens any more.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "(refused)";
    }
    // An empty request sends nothing but keeps the connection open, which leaves the answerer to
    // give up by itself. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a
    // SIGPIPE that would end the test program.
    if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    // Reads until the answerer closes the connection; Content-Length is not used to find the end.
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return answer;
}

struct Answerer {
    std::uint16_t port = 0;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;

    explicit Answerer(bool ended) {
        auto listener = net::listen_loopback(false, 0);
        EXPECT_TRUE(listener);
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(static_cast<int>(listener->handle()), reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        // The port has to be read before this, because the listener is moved away here.
        auto listeners = nonblocking_listeners(std::move(*listener), std::nullopt);
        thread = std::thread(serve_loopback_callbacks, std::move(listeners), stop, ended);
    }
    ~Answerer() {
        // Set before the join, or the join would wait until the answerer's lifetime runs out.
        stop->store(true);
        thread.join();
    }
};

TEST(LoopbackAnswers, AnswerTheCallbackWithTheSignedInOrEndedPage) {
    for (const bool ended : {false, true}) {
        Answerer answerer(ended);
        for (const std::string target : {"/auth/callback", "/auth/callback?code=x&state=y"}) {
            const std::string answer = talk(answerer.port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
            const auto split = answer.find("\r\n\r\n");
            ASSERT_NE(split, std::string::npos) << answer;
            // Skips the four characters of the blank line. The expected length is counted from the
            // body received, so a header that disagrees with the body fails.
            const std::string body = answer.substr(split + 4);
            EXPECT_EQ(answer.substr(0, split + 4), "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                                   "Content-Length: " +
                                                       std::to_string(body.size()) + heads_tail);
            if (ended) {
                EXPECT_NE(body.find("<h1>This sign-in has ended</h1><p>Zephlin stopped waiting for it. Start the sign-in "
                                    "again from Zephlin.</p></main>"),
                          std::string::npos);
            } else {
                EXPECT_NE(body.find("<h1>Zephlin is signed in to ChatGPT</h1><p>This tab isn't needed. You can close it "
                                    "and go back to Zephlin.</p><p>To use a different ChatGPT account, sign in again "
                                    "from Zephlin.</p></main>"),
                          std::string::npos);
            }
        }
    }
}

TEST(LoopbackAnswers, AnswerEverythingElseNotFoundAndStopOnCancel) {
    // One answerer takes all these requests in turn, which also shows that a malformed one does
    // not end the loop.
    Answerer answerer(false);
    const std::string not_found =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0" + heads_tail;
    EXPECT_EQ(talk(answerer.port, "GET /other HTTP/1.1\r\n\r\n"), not_found);
    EXPECT_EQ(talk(answerer.port, "GET\r\n\r\n"), not_found) << "no target";
    EXPECT_EQ(talk(answerer.port, "GET \r\n\r\n"), not_found) << "space at the end";
    EXPECT_EQ(talk(answerer.port, ""), not_found) << "nothing sent within 2 s";
    EXPECT_EQ(talk(answerer.port, "GET /auth/callback" + std::string(20000, 'x')).substr(0, 22), "HTTP/1.1 404 Not Found")
        << "judged on what was collected";
    EXPECT_EQ(talk(answerer.port, "GET /cancel HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 15" + heads_tail +
                  "Login cancelled");
    // The cancel makes the loop return without the stop flag. The destructor joins
    // unconditionally, and joining a thread twice throws, so an idle thread takes its place.
    answerer.thread.join();
    answerer.thread = std::thread([] {});
    EXPECT_EQ(talk(answerer.port, "GET /auth/callback HTTP/1.1\r\n\r\n"), "(refused)") << "the port is free";
}

TEST(LoopbackAnswers, AListenerThreadWithItsStopFlagSetEndsAtOnce) {
    auto listener = net::listen_loopback(false, 0);
    ASSERT_TRUE(listener);
    auto listeners = nonblocking_listeners(std::move(*listener), std::nullopt);
    ASSERT_EQ(listeners.size(), 1u);
    // The loop tests the flag before its first accept, so the call returns at once.
    auto stop = std::make_shared<std::atomic<bool>>(true);
    serve_loopback_callbacks(std::move(listeners), stop, false);  // returns, listeners closed
    EXPECT_TRUE(nonblocking_listeners(std::nullopt, std::nullopt).empty());
    EXPECT_TRUE(nonblocking_listeners(net::Socket(), net::Socket()).empty()) << "sockets that refuse are left out";
}

}  // namespace
}  // namespace zephlin::providers
