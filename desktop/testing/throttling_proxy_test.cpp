#include "testing/throttling_proxy.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zephlin::testing {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server answering one fixed body, and the proxy in front of it.
struct ProxiedServer {
    httplib::Server server;
    std::thread thread;
    std::string body;

    explicit ProxiedServer(std::size_t size) : body(size, '\0') {
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7919 % 251);
        server.Get("/blob", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(body, "application/octet-stream");
        });
        server.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(request.body, "application/octet-stream");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::yield();
    }
    ~ProxiedServer() {
        server.stop();
        thread.join();
    }
    int port = 0;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ThrottlingProxy, PassesBytesBothWaysAtTheRateAndDelayItIsGiven) {
    ProxiedServer upstream(1024 * 1024);
    auto proxy = ThrottlingProxy::start(upstream.port, {.bytes_per_second = 4 * 1024 * 1024, .round_trip = 100ms});
    ASSERT_TRUE(proxy) << proxy.error();
    httplib::Client client("127.0.0.1", (*proxy)->port());
    client.set_read_timeout(30s);

    // One MiB at 4 MiB/s takes a quarter second at least, plus the connection's and the request's
    // round trips; the bytes arrive unchanged.
    auto start = std::chrono::steady_clock::now();
    auto blob = client.Get("/blob");
    ASSERT_TRUE(blob) << httplib::to_string(blob.error());
    EXPECT_EQ(blob->body, upstream.body);
    EXPECT_GE(seconds_since(start), 0.25 + 0.1);

    // The way up is not limited, but delayed: an echo of the body costs the delay and the way down
    // (less its first 16 KiB piece, which goes at once).
    const std::string sent(256 * 1024, 'z');
    start = std::chrono::steady_clock::now();
    auto echo = client.Post("/echo", sent, "application/octet-stream");
    ASSERT_TRUE(echo) << httplib::to_string(echo.error());
    EXPECT_EQ(echo->body, sent);
    EXPECT_GE(seconds_since(start), 0.05 + 0.1);
    EXPECT_GE((*proxy)->connections(), 1u);
}

TEST(ThrottlingProxy, EachConnectionHasARateOfItsOwn) {
    ProxiedServer upstream(2 * 1024 * 1024);
    auto proxy = ThrottlingProxy::start(upstream.port, {.bytes_per_second = 1024 * 1024, .round_trip = 0ms});
    ASSERT_TRUE(proxy) << proxy.error();
    // Four clients at once at 1 MiB/s each: 2 MiB each takes about two seconds (less the first
    // chunk, which goes at once), and all four together far less than the eight seconds one shared
    // limit would, with room for a busy machine between.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    std::atomic<int> whole{0};
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&] {
            httplib::Client client("127.0.0.1", (*proxy)->port());
            client.set_read_timeout(30s);
            if (auto blob = client.Get("/blob"); blob && blob->body == upstream.body) ++whole;
        });
    for (auto& c : clients) c.join();
    const double took = seconds_since(start);
    EXPECT_EQ(whole.load(), 4);
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 6.0) << "the connections shared one limit";
}

TEST(ThrottlingProxy, ARateUntilReleaseCrawlsThenTheReleaseLetsTheRestGo) {
    ProxiedServer upstream(1024 * 1024);
    auto proxy = ThrottlingProxy::start(
        upstream.port, {.bytes_per_second = 0, .round_trip = 0ms, .bytes_per_second_until_release = 64 * 1024});
    ASSERT_TRUE(proxy) << proxy.error();
    std::atomic<std::size_t> received{0};
    std::string body;
    std::thread reader([&] {
        httplib::Client client("127.0.0.1", (*proxy)->port());
        client.set_read_timeout(60s);
        (void)client.Get("/blob", [&](const char* data, std::size_t size) {
            body.append(data, size);
            received += size;
            return true;
        });
    });
    // At 64 KiB/s the whole MiB would take 16 s: a second in, it has crawled, never stopped.
    std::this_thread::sleep_for(1s);
    const auto crawled = received.load();
    (*proxy)->release();
    const auto released = std::chrono::steady_clock::now();
    reader.join();
    EXPECT_GT(crawled, 0u) << "the crawl sent nothing";
    EXPECT_LT(crawled, 512u * 1024) << "the crawl went at full speed";
    EXPECT_LT(seconds_since(released), 8.0) << "the release did not lift the crawl";
    EXPECT_EQ(body, upstream.body);
}

TEST(ThrottlingProxy, ACutDropsTheOpenConnectionsAndRefusesNewOnesUntilMended) {
    ProxiedServer upstream(1024 * 1024);
    auto proxy = ThrottlingProxy::start(
        upstream.port, {.bytes_per_second = 0, .round_trip = 0ms, .bytes_per_second_until_release = 16 * 1024});
    ASSERT_TRUE(proxy) << proxy.error();
    std::atomic<bool> crawling{false};
    bool whole = true;
    std::thread reader([&] {
        httplib::Client client("127.0.0.1", (*proxy)->port());
        client.set_read_timeout(60s);
        whole = static_cast<bool>(client.Get("/blob", [&](const char*, std::size_t) {
            crawling = true;
            return true;
        }));
    });
    while (!crawling) std::this_thread::sleep_for(10ms);
    (*proxy)->set_cut(true);
    reader.join();
    EXPECT_FALSE(whole) << "the open download went on";

    httplib::Client client("127.0.0.1", (*proxy)->port());
    client.set_read_timeout(10s);
    EXPECT_FALSE(client.Get("/blob")) << "a new connection got through the cut";
    (*proxy)->set_cut(false);
    (*proxy)->release();
    auto mended = client.Get("/blob");
    ASSERT_TRUE(mended) << httplib::to_string(mended.error());
    EXPECT_EQ(mended->body, upstream.body);
}

}  // namespace
}  // namespace zephlin::testing
