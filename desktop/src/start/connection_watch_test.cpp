/*
 * Checks the status request and the watch loop against a real HTTP server on a loopback port,
 * whose single answer the test scripts. The request tests call request_connection_status directly.
 * The fixture tests run watch_connection on a thread of their own and steer it from outside,
 * through the scripted answer, the root mark, the Stop counter and the held root. The fixture's
 * refresh sets the root mark, which the watch takes as a pending refresh. A watch thread has to be
 * given a reason to end, a moved counter or no held root, before it is joined.
 */
#include "start/connection_watch.h"

#include "platform/app/fake/fake_app.h"
#include "state/shell.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace zephlin::start {
namespace {

using commands::ProblemConnection;

// The stack's server as the watch sees it: one scripted answer for the connection-failure path.
class ScriptedServer {
public:
    // Returns once the server is accepting connections, so a test's first request cannot be
    // refused by a server that is still starting. The system picks the port, so servers of
    // different tests do not clash.
    ScriptedServer() {
        server_.Get("/api/desktop/connection-failure", [this](const httplib::Request& request, httplib::Response& response) {
            // Counted before the lock is taken and before the answer goes out, so the newest
            // request a test has counted may not be answered yet.
            ++requests;
            std::lock_guard guard(mutex_);
            token_seen_ = request.get_header_value("x-zephlin-desktop-host-token");
            response.status = status_;
            response.set_content(body_, "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    // The stop makes listen_after_bind return; without it the join would wait forever.
    ~ScriptedServer() {
        server_.stop();
        thread_.join();
    }
    // Status and body change under one lock, so a request gets the old pair or the new pair, not a
    // mix.
    void answer(int status, std::string body) {
        std::lock_guard guard(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    std::string token_seen() {
        std::lock_guard guard(mutex_);
        return token_seen_;
    }
    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
    std::atomic<int> requests{0};

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    int status_ = 200;
    // Together with status 200 this is the "no failure" answer, which a server gives until a test
    // scripts another.
    std::string body_ = "null";
    std::string token_seen_;
};

// 404 means no failure whatever the body says, and other statuses besides 200 are errors with
// their reason phrase. A 200 body may be an object or a two-element array. The shape is judged
// before the values: code "x" with a repeated "connection" key is invalid, not unsupported. Names
// match by case, so "Model" is unsupported.
TEST(RequestConnectionStatus, AnswersByStatusAndBody) {
    ScriptedServer server;
    struct Case {
        int status;
        std::string body;
        // Two levels: the outer error is a request that gave no usable answer, the empty optional
        // inside is a good answer without a failure.
        std::expected<std::optional<ProblemConnection>, std::string> expected;
    };
    const Case cases[] = {
        {404, "whatever", std::nullopt},
        {200, "null", std::nullopt},
        {200, R"({"connection":"model","code":"provider_authentication_failed"})", ProblemConnection::model},
        {200, R"(["intelligence","intelligence_authentication_failed"])", ProblemConnection::intelligence},
        {200, R"({"connection":"model","code":"intelligence_authentication_failed"})",
         std::unexpected(std::string("Connection status response contained an unsupported failure."))},
        {200, R"({"connection":"Model","code":"provider_authentication_failed"})",
         std::unexpected(std::string("Connection status response contained an unsupported failure."))},
        {200, R"({"connection":"model"})", std::unexpected(std::string("Connection status response was invalid."))},
        {200, R"({"connection":"model","code":"x","connection":"model"})",
         std::unexpected(std::string("Connection status response was invalid."))},
        {200, "not json", std::unexpected(std::string("Connection status response was invalid."))},
        {500, "", std::unexpected(std::string("Connection status request returned HTTP 500 Internal Server Error."))},
        {302, "", std::unexpected(std::string("Connection status request returned HTTP 302 Found."))},
    };
    for (const auto& c : cases) {
        server.answer(c.status, c.body);
        EXPECT_EQ(request_connection_status(server.port(), "tok-1"), c.expected) << c.status << " " << c.body;
    }
    // The server keeps the last token it was sent, so this looks at the request of the last row.
    EXPECT_EQ(server.token_seen(), "tok-1");
}

TEST(RequestConnectionStatus, ARefusedConnectionIsAFailureText) {
    // The server lives just long enough to be given a port. After its destructor nothing listens
    // there, and a connection is refused.
    std::uint16_t port;
    { ScriptedServer gone; port = gone.port(); }
    auto status = request_connection_status(port, "t");
    ASSERT_FALSE(status);
    // rfind from position 0 tests for a prefix; the reason that follows it is left open.
    EXPECT_EQ(status.error().rfind("Connection status request failed: ", 0), 0u) << status.error();
}

class WatchConnection : public ::testing::Test {
protected:
    void SetUp() override {
        app = app::fake::FakeApp::create();
        ASSERT_TRUE(state::register_shell(*app));
        // Needed before a watch is started, since a watch that finds no held root ends.
        shell().held_root.set(std::filesystem::path("/r"));
        // Runs on the watch's thread, which is why the counter it raises is atomic.
        set_connection_refresh([this](app::App& in, const std::filesystem::path& root, std::uint64_t,
                                      ProblemConnection kind) -> std::expected<bool, std::string> {
            ++refreshes;
            EXPECT_EQ(kind, ProblemConnection::model);
            // The mark is what keeps the watch from asking again. Without it the next pass would
            // get the same failure and hand it over a second time.
            state::set_root_mark(state::shell_state(in), root, shell().stop_counter.load());
            return true;
        });
    }
    // The refresh captures this fixture, so it is taken out before the fixture goes away.
    void TearDown() override { set_connection_refresh({}); }
    state::Shell& shell() { return state::shell_state(*app); }
    // Polls every 10 ms and gives up after 60 s without failing the test, so a caller that depends
    // on the condition asserts it afterwards.
    void wait_for(const std::function<bool()>& done) {
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             !done() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::shared_ptr<app::fake::FakeApp> app;
    std::atomic<int> refreshes{0};
};

TEST_F(WatchConnection, OneRefreshAndNoRequestWhileItIsPendingThenStopEndsIt) {
    ScriptedServer server;
    server.answer(200, R"({"connection":"model","code":"provider_authentication_failed"})");
    std::atomic<bool> ended{false};
    std::thread watch([&] {
        // Generation 0 equals the counter of the newly registered shell, so one increment below is
        // enough to end the watch.
        watch_connection({.app = app, .root = "/r", .host_token = "t", .generation = 0, .server_port = server.port(),
                          .pass_interval = std::chrono::milliseconds(20)});
        ended = true;
    });
    wait_for([&] { return refreshes.load() == 1; });
    // No request can slip in between the wait and this read: the refresh count rises inside the
    // callback, on the watch's own thread, and the mark is set before the callback returns.
    const int asked = server.requests.load();
    // Room for about ten passes at 20 ms each.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(refreshes.load(), 1);
    EXPECT_EQ(server.requests.load(), asked) << "no request while the refresh is pending";

    // Once the refresh is taken care of, the watch asks again.
    server.answer(200, "null");
    // The answer has to be "null" before the mark goes; otherwise the next pass would see the old
    // failure and refresh again.
    state::clear_root_mark(shell(), "/r");
    wait_for([&] { return server.requests.load() > asked; });
    EXPECT_GT(server.requests.load(), asked);

    shell().stop_counter.fetch_add(1);
    wait_for([&] { return ended.load(); });
    EXPECT_TRUE(ended.load());
    watch.join();
}

TEST_F(WatchConnection, AStreakOfErrorsIsLoggedOnceAndANoRootEndsIt) {
    std::uint16_t port;
    { ScriptedServer gone; port = gone.port(); }
    ::testing::internal::CaptureStderr();
    std::thread watch([&] {
        watch_connection({.app = app, .root = "/r", .host_token = "t", .generation = 0, .server_port = port,
                          .pass_interval = std::chrono::milliseconds(10)});
    });
    // Many 10 ms passes fit in here, so a line per failed request would show up as more than one
    // newline.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    shell().held_root.set(std::nullopt);
    watch.join();
    // Read after the join, so all that the watch wrote is in the capture.
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[watch] Connection status request failed: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A failure the watch cannot act on (a kind paired with another kind's code) is an error like any
// other: one line for the streak, no refresh; a good answer ends the streak and the next one gets
// its own line.
TEST_F(WatchConnection, AMismatchedPairIsLoggedOncePerStreakAndNeverRefreshes) {
    ScriptedServer server;
    server.answer(200, R"({"connection":"model","code":"intelligence_authentication_failed"})");
    ::testing::internal::CaptureStderr();
    std::thread watch([&] {
        watch_connection({.app = app, .root = "/r", .host_token = "t", .generation = 0, .server_port = server.port(),
                          .pass_interval = std::chrono::milliseconds(10)});
    });
    // Ten requests make the first streak long enough to show repeated lines.
    wait_for([&] { return server.requests.load() >= 10; });
    server.answer(200, "null");
    const int good_from = server.requests.load();
    // The watch sends one request at a time, so a third new request means the two before it were
    // answered. With good_from at 10, requests 11 and 12 got "null", which ends the streak before
    // the 500 is scripted.
    wait_for([&] { return server.requests.load() >= good_from + 3; });
    server.answer(500, "");
    const int down_from = server.requests.load();
    wait_for([&] { return server.requests.load() >= down_from + 10; });
    shell().held_root.set(std::nullopt);
    watch.join();
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(refreshes.load(), 0);
    EXPECT_EQ(err,
              "[watch] Connection status response contained an unsupported failure.\n"
              "[watch] Connection status request returned HTTP 500 Internal Server Error.\n");
}

}  // namespace
}  // namespace zephlin::start
