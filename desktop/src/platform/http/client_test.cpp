/*
 * Exercises send() end to end by running real httplib servers on loopback and comparing what the
 * server saw with what the caller got back. A test adds routes to a LocalServer, starts it, builds
 * a Request with get(), sends it, and checks either the response or the error text. Handlers run
 * on server threads and reach the test's locals by reference, so what they write is atomic or
 * locked, and those locals are declared before the server, whose destructor joins its thread.
 * DeadPort gives an endpoint that refuses connections, Gate one that stalls, and SelfSigned one
 * whose certificate has no trusted issuer.
 */
#include "platform/http/client.h"

#include "testing/temp_home.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace zephlin::http {
namespace {

using namespace std::chrono_literals;

// A server on 127.0.0.1 and an ephemeral port, serving on its own thread until destroyed.
class LocalServer {
public:
    // Takes ownership of the server, so a test can pass an httplib::SSLServer through the same
    // base pointer and otherwise use the class as it would for plain HTTP.
    explicit LocalServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {
        // Answers go out at once rather than waiting on delayed acknowledgements.
        server_->set_tcp_nodelay(true);
    }

    httplib::Server& routes() { return *server_; }

    // Call after adding routes.
    void start(std::string scheme = "http") {
        // Only url() uses the scheme. Passing "https" does not turn TLS on; that comes from the
        // type of server given to the constructor.
        scheme_ = std::move(scheme);
        // Binding happens here, on the caller's thread, so the port is known and connections can
        // queue before the serving thread has been scheduled.
        port_ = server_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // stop() only reaches a loop that is already running.
        for (const auto until = std::chrono::steady_clock::now() + 60s;
             !server_->is_running() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(1ms);
        // Tells a server that came up from one where the 60-second wait above simply ran out.
        ASSERT_TRUE(server_->is_running());
    }

    // The order matters: a handler that is still waiting has to be let go first, then the accept
    // loop told to end, and only then the thread joined. Joining first would block, because
    // listen_after_bind() returns only after the stop. The thread is not joinable if start() was
    // never called or its bind failed.
    ~LocalServer() {
        if (before_stop) before_stop();
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }

    int port() const { return port_; }
    std::string url(std::string_view path = "/") const { return fmt::format("{}://127.0.0.1:{}{}", scheme_, port_, path); }

    // Runs first on destruction, e.g. to release handlers that wait.
    std::function<void()> before_stop;

private:
    // Held by pointer because the concrete type may be the TLS subclass. The serving thread uses
    // it through this object, so it has to live until that thread has been joined.
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::string scheme_ = "http";
    int port_ = 0;
};

// A port on 127.0.0.1 that is bound but never listens: connecting to it is refused.
class DeadPort {
public:
    DeadPort() {
        // The socket stays open for the object's lifetime. Closing it early would hand the port
        // back, and another process could take it and start answering.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // In and out parameter: getsockname() reads the buffer's size from it and writes back the
        // length it filled in.
        socklen_t size = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        // The address was bound with port 0, which asks the kernel to pick a free one, so the real
        // number has to be read back. It arrives in network byte order.
        port_ = ntohs(address.sin_port);
    }
    ~DeadPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Holds handlers until released (with a safety limit, so a failing test still ends).
class Gate {
public:
    // The predicate covers both a spurious wakeup and a release() that came before the handler got
    // here; in the latter case the wait returns at once. The 10-second limit is longer than the
    // 8-second bounds used by the tests below, so a result within those bounds cannot be owed to
    // the gate giving up.
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return open_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex so that a waiter which has just found the gate closed, but is
            // not yet asleep, cannot miss the change.
            open_ = true;
        }
        // Notifies after the lock is dropped, so a woken handler need not block on the mutex
        // straight away. All waiters go, and the gate stays open for later ones.
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Every test starts with no proxy variables, whatever the machine's environment holds.
class HttpClient : public ::testing::Test {
protected:
    using Env = zephlin::testing::ScopedEnv;
    // Both spellings of each name are cleared because tests below expect the lower-case and the
    // upper-case form to take effect. A test that wants a proxy creates its own Env in its body;
    // that object is destroyed before these members are.
    Env a_{"http_proxy", std::nullopt}, b_{"HTTP_PROXY", std::nullopt}, c_{"https_proxy", std::nullopt},
        d_{"HTTPS_PROXY", std::nullopt}, e_{"all_proxy", std::nullopt}, f_{"ALL_PROXY", std::nullopt},
        g_{"no_proxy", std::nullopt}, h_{"NO_PROXY", std::nullopt};
};

// Leaves the other fields at their defaults, so a test changes just what it is about. Routes
// registered with Get() answer such a request, which makes GET the default method these tests rely
// on.
Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

// Answers with one line describing the request as it arrived, which lets a test compare a single
// string. The has-agent flag is needed because get_header_value() gives an empty string both for a
// missing header and for an empty one.
void echo_routes(httplib::Server& server) {
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        std::string text = fmt::format("method={} body={} type={} custom={} agent={} has-agent={}", req.method,
                                       req.body, req.get_header_value("Content-Type"),
                                       req.get_header_value("X-Custom"), req.get_header_value("User-Agent"),
                                       req.has_header("User-Agent"));
        res.set_content(text, "text/plain");
    };
    server.Get("/echo", echo);
    server.Post("/echo", echo);
    server.Put("/echo", echo);
    server.Delete("/echo", echo);
}

TEST_F(HttpClient, SendsMethodBodyAndHeaders) {
    LocalServer server;
    echo_routes(server.routes());
    server.start();

    struct Case {
        std::string method;
        std::string body;
        HeaderList headers;
        std::string user_agent;
        std::string expected;
    };
    // Expected strings spell out the whole echo line, so a header the client adds unasked to one
    // of the echoed fields shows up as a mismatch. An empty user_agent has to mean no User-Agent
    // header at all, hence has-agent=false. The x-custom row is looked up as X-Custom on the
    // server, where names match regardless of case.
    const Case cases[] = {
        {"GET", "", {{"X-Custom", "one"}}, "", "method=GET body= type= custom=one agent= has-agent=false"},
        {"POST", "{\"a\":1}", {{"Content-Type", "application/json"}}, "zephlin-test/1.0",
         "method=POST body={\"a\":1} type=application/json custom= agent=zephlin-test/1.0 has-agent=true"},
        // No form content type is made up for a body the caller did not label.
        {"POST", "raw", {}, "", "method=POST body=raw type= custom= agent= has-agent=false"},
        {"PUT", "new", {{"x-custom", "lower-case name"}}, "", "method=PUT body=new type= custom=lower-case name agent= has-agent=false"},
        {"DELETE", "", {}, "", "method=DELETE body= type= custom= agent= has-agent=false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto request = get(server.url("/echo"));
        request.method = c.method;
        request.body = c.body;
        request.headers = c.headers;
        request.user_agent = c.user_agent;
        auto response = send(request);
        ASSERT_TRUE(response.has_value()) << response.error();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, c.expected);
        // With no redirect in the way, the effective URL is the requested one, character for
        // character.
        EXPECT_EQ(response->effective_url, server.url("/echo"));
    }

    // A large body goes in one request, without waiting for "100 Continue".
    auto big = get(server.url("/echo"));
    big.method = "POST";
    // 3 * 1024 * 1024 is 3,145,728 bytes, which does not fit in one socket write as a rule, so the
    // sending side has to carry on from where it stopped.
    big.body = std::string(3 * 1024 * 1024, 'z');
    big.timeout = 10s;
    auto response = send(big);
    ASSERT_TRUE(response.has_value()) << response.error();
    // Searches rather than compares because the echo puts method, type and agent text around the
    // body.
    EXPECT_NE(response->body.find(big.body), std::string::npos);
}

TEST_F(HttpClient, ErrorStatusesAreAnswersAndHeadersKeepRepeats) {
    LocalServer server;
    // The captured digits become the status, so one route serves all the codes in the loop below.
    server.routes().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        // HTTP allows no body on a 204, which is why the loop expects an empty one for that code
        // alone.
        if (res.status != 204) res.set_content("status body", "text/plain");
        res.set_header("Set-Cookie", "a=1");
        res.set_header("Set-Cookie", "b=2");
        res.set_header("X-Mixed-Case", "value");
    });
    server.start();

    for (int status : {200, 204, 404, 500, 503}) {
        SCOPED_TRACE(status);
        auto response = send(get(server.url(fmt::format("/status/{}", status))));
        // A value here means that an answer arrived, not that it was a success: 404 and 500 come
        // back as responses, and the error side is kept for requests that got no usable answer.
        ASSERT_TRUE(response.has_value()) << response.error();
        EXPECT_EQ(response->status, status);
        EXPECT_EQ(response->body, status == 204 ? "" : "status body");
        // Repeated headers have to survive as separate values in arrival order. Joining them with
        // commas would break cookies, whose attributes may contain commas themselves.
        EXPECT_EQ(response->headers.get_all("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
        EXPECT_EQ(response->headers.get("x-mixed-case"), "value");
        // The name is sent as X-Mixed-Case and found under two other spellings, so lookup must
        // ignore case in both directions.
        EXPECT_EQ(response->headers.get("X-MIXED-CASE"), "value");
        EXPECT_EQ(response->headers.get("absent"), std::nullopt);
    }
}

TEST_F(HttpClient, RefusesUnsafeOrMalformedRequestsBeforeSending) {
    std::atomic<int> hits{0};
    LocalServer server;
    // The pattern matches whatever path arrives, so a request that slips out is counted even if
    // its malformed part changed the path.
    server.routes().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content("ok", "text/plain");
    });
    server.start();

    struct Case {
        const char* name;
        Request request;
        std::string error;
    };
    // Starts from a request that would succeed and changes one thing, so the error can only come
    // from that change.
    auto with = [&](auto change) {
        auto request = get(server.url("/"));
        change(request);
        return request;
    };
    // Line breaks are the common danger in these rows: written to the socket as they are, they
    // would end the header or request line early and let the rest be read as further headers or a
    // second request. The last row places one in an otherwise valid URL to show that the path is
    // checked as well.
    const Case cases[] = {
        {"line break in a value", with([](Request& r) { r.headers.add("X-A", "v\r\nInjected: yes"); }),
         "header value contains a line break"},
        {"line break in the agent", with([](Request& r) { r.user_agent = "a\nb"; }), "header value contains a line break"},
        {"bad header name", with([](Request& r) { r.headers.add("Bad Name", "v"); }), "invalid header name"},
        {"bad method", with([](Request& r) { r.method = "GET /x HTTP/1.1\r\n"; }), "invalid method"},
        {"not a url", with([](Request& r) { r.url = "::nonsense"; }), "invalid url"},
        {"control byte in the url", with([&](Request& r) { r.url = server.url("/a\r\nb"); }), "invalid url"},
    };
    for (const auto& c : cases) {
        auto response = send(c.request);
        ASSERT_FALSE(response.has_value()) << c.name;
        EXPECT_EQ(response.error(), c.error) << c.name;
    }
    // Only http and https are spoken.
    auto file = send(get("file:///etc/hostname"));
    // Only the failure is checked here, not its wording, unlike the table above.
    ASSERT_FALSE(file.has_value());
    // Checked once at the end: the counter covers all the cases above, and one request reaching
    // the server would leave it above zero.
    EXPECT_EQ(hits.load(), 0);
}

TEST_F(HttpClient, RedirectsAreFollowedOnlyWhenAskedAndWithinTheLimit) {
    LocalServer other;
    other.routes().Get("/seen", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(fmt::format("auth={} cookie={}", req.get_header_value("Authorization"),
                                    req.get_header_value("Cookie")),
                        "text/plain");
    });
    other.start();

    std::atomic<int> loop_hits{0};
    LocalServer server;
    auto& r = server.routes();
    echo_routes(r);
    r.Get("/end", [](const httplib::Request&, httplib::Response& res) { res.set_content("the end", "text/plain"); });
    r.Get("/start", [](const httplib::Request&, httplib::Response& res) {
        // Gives the 302 a body of its own, so that the test can tell it apart from the final
        // answer's "the end".
        res.set_content("moved body", "text/plain");
        res.set_redirect("/end", 302);
    });
    r.Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
        ++loop_hits;
        res.set_redirect("/loop", 302);
    });
    r.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x", 302); });
    r.Get("/seen", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(fmt::format("auth={} cookie={}", req.get_header_value("Authorization"),
                                    req.get_header_value("Cookie")),
                        "text/plain");
    });
    r.Get("/to-same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/seen", 302); });
    r.Get("/to-other", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.url("/seen"), 302);
    });
    for (int code : {301, 302, 303, 307, 308}) {
        // The code is captured by value because the handler runs long after this loop variable has
        // gone.
        r.Post(fmt::format("/post-{}", code), [code](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/echo", code);
        });
    }
    server.start();

    // Followed: the final answer, its URL, and nothing of the redirect's own body.
    auto followed = send(get(server.url("/start")));
    ASSERT_TRUE(followed.has_value()) << followed.error();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "the end");
    EXPECT_EQ(followed->effective_url, server.url("/end"));

    // Not followed: the redirect itself.
    auto request = get(server.url("/start"));
    request.follow_redirects = false;
    auto held = send(request);
    ASSERT_TRUE(held.has_value()) << held.error();
    EXPECT_EQ(held->status, 302);
    // The Location header is handed over as the server sent it, still relative, while
    // effective_url stays at the address that was asked.
    EXPECT_EQ(held->headers.get("location"), "/end");
    EXPECT_EQ(held->effective_url, server.url("/start"));

    // The limit: the first request and three redirects, then a failure.
    auto looping = get(server.url("/loop"));
    looping.max_redirects = 3;
    auto loop = send(looping);
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error(), "too many redirects");
    EXPECT_EQ(loop_hits.load(), 4);

    auto ftp = send(get(server.url("/to-ftp")));
    ASSERT_FALSE(ftp.has_value());
    // A redirect to a scheme that cannot be spoken is an error; the 302 is not handed back as the
    // answer.
    EXPECT_EQ(ftp.error(), "redirect to an unusable address");

    // How each redirect code treats a POST.
    struct Method {
        int code;
        std::string expected;
    };
    // After 301, 302 and 303 the POST turns into a GET, while 307 and 308 require the same method
    // and body to be sent again.
    for (const auto& m : {Method{301, "method=GET body="}, Method{302, "method=GET body="},
                          Method{303, "method=GET body="}, Method{307, "method=POST body=payload"},
                          Method{308, "method=POST body=payload"}}) {
        auto post = get(server.url(fmt::format("/post-{}", m.code)));
        post.method = "POST";
        post.body = "payload";
        post.headers.add("Content-Type", "text/plain");
        auto answer = send(post);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        // Compares only the front of the echo line, which leaves the type and agent fields after
        // it open.
        EXPECT_TRUE(answer->body.starts_with(m.expected)) << m.code << ": " << answer->body;
    }

    // Credentials stay with their server.
    for (const auto& [path, expected] : {std::pair{"/to-same", "auth=Bearer secret cookie=s=1"},
                                         std::pair{"/to-other", "auth= cookie="}}) {
        // The two paths differ only in the port they lead to. The path on the same server still
        // gets both headers; the one on the other port gets neither, so comparing host names alone
        // would not be enough to pass.
        auto with_auth = get(server.url(path));
        with_auth.headers.add("Authorization", "Bearer secret");
        with_auth.headers.add("Cookie", "s=1");
        auto answer = send(with_auth);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(answer->body, expected) << path;
    }
}

TEST_F(HttpClient, ATotalTimeoutEndsAStalledAnswer) {
    // Declared before the server so that it outlives the handler thread that waits in it.
    Gate gate;
    LocalServer server;
    server.routes().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        gate.wait();
        res.set_content("late", "text/plain");
    });
    // Without this the server's destructor would sit out the rest of the gate's 10 seconds, since
    // it has to wait for the handler to return.
    server.before_stop = [&] { gate.release(); };
    server.start();

    auto request = get(server.url("/stall"));
    // The handler sends nothing until the gate opens, so 300 ms is spent purely waiting for a
    // first byte. The timeout has to cover that phase and not just gaps between received data.
    request.timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto response = send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), "timed out");
    // A safety net only: the limit took effect rather than the server's release.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

TEST_F(HttpClient, ResponseSizeLimitStopsTheTransfer) {
    LocalServer server;
    auto& r = server.routes();
    // Sent with a Content-Length, so the client may refuse from the announced size before it reads
    // the body.
    r.Get("/sized", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(10000, 's'), "text/plain");
    });
    // Chunked: no announced length, so only counting the bytes can stop it.
    r.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        // Called again and again with the number of bytes written so far. Offsets 0 to 9000 each
        // write 1000 bytes, and the call at offset 10000 ends the stream, giving ten chunks and
        // the same 10000 bytes as the other route.
        res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= 10000) {
                sink.done();
                return true;
            }
            std::string chunk(1000, 'c');
            return sink.write(chunk.data(), chunk.size());
        });
    });
    server.start();

    struct Case {
        const char* path;
        std::uint64_t limit;
        bool with_sink;
        bool passes;
    };
    // The limit is inclusive: a 10000-byte body passes a limit of 10000. The small limit is tried
    // with and without a sink, because bytes given to a sink do not collect in the response body
    // and have to be counted on their own.
    for (const auto& c : {Case{"/sized", 1000, false, false}, Case{"/chunked", 1000, false, false},
                          Case{"/chunked", 1000, true, false}, Case{"/sized", 10000, false, true},
                          Case{"/chunked", 10000, true, true}}) {
        SCOPED_TRACE(fmt::format("{} limit {} sink {}", c.path, c.limit, c.with_sink));
        std::uint64_t sunk = 0;
        auto request = get(server.url(c.path));
        request.max_response_bytes = c.limit;
        if (c.with_sink) {
            request.sink = [&](std::string_view chunk) -> std::expected<void, std::string> {
                sunk += chunk.size();
                return {};
            };
        }
        auto response = send(request);
        if (c.passes) {
            ASSERT_TRUE(response.has_value()) << response.error();
            // Looks in the place where the bytes went: a request with a sink leaves the response
            // body empty.
            EXPECT_EQ(c.with_sink ? sunk : response->body.size(), 10000u);
        } else {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error(), fmt::format("response larger than {} bytes", c.limit));
            // The chunk that would cross the limit must not be passed on in full. In the cases
            // without a sink the count stays at zero.
            EXPECT_LE(sunk, c.limit);
        }
    }
}

TEST_F(HttpClient, ProgressReportsBytesAndTotalAndCanCancel) {
    const std::string payload(200000, 'p');
    Gate gate;
    LocalServer server;
    auto& r = server.routes();
    r.Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(payload, "text/plain"); });
    r.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        gate.wait();
        res.set_content("late", "text/plain");
    });
    server.before_stop = [&] { gate.release(); };
    server.start();

    // Written by the progress callback and read after send() has returned.
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;
    auto request = get(server.url("/big"));
    // The first argument is a running total, not the size of the latest chunk, so it may repeat
    // but must not fall. The announced total is optional and is kept once seen, since an early
    // call can come before the headers. Returning true lets the transfer go on.
    request.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> announced) {
        EXPECT_GE(received, last);
        last = received;
        if (announced) total = announced;
        return true;
    };
    auto response = send(request);
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->body, payload);
    EXPECT_EQ(last, payload.size());
    EXPECT_EQ(total, payload.size());

    // Cancelled once data flows, and while nothing arrives at all.
    for (const char* path : {"/big", "/stall"}) {
        auto cancelled = get(server.url(path));
        // Shorter than the gate's 10 seconds. A client that asked the callback only when data
        // arrived would end the stalled request with "timed out" here and fail the comparison
        // below.
        cancelled.timeout = 8s;
        cancelled.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t>) {
            // For /big it returns true while nothing has arrived and false from the first byte on,
            // so the cancel lands mid-transfer. For /stall it returns false at once, which works
            // only if progress is reported during silence too. The string_view makes this compare
            // text rather than pointers.
            return std::string_view(path) == "/big" ? received == 0 : false;
        };
        auto outcome = send(cancelled);
        ASSERT_FALSE(outcome.has_value()) << path;
        EXPECT_EQ(outcome.error(), "cancelled") << path;
    }
}

TEST_F(HttpClient, SinkReceivesTheBodyAndItsFailureStopsTheTransfer) {
    std::string payload;
    // A repeating alphabet instead of a single letter, so that chunks delivered in the wrong order
    // change the text and not just its origin.
    for (int i = 0; i < 50000; ++i) payload += static_cast<char>('a' + i % 26);
    LocalServer server;
    server.routes().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(payload, "application/octet-stream");
    });
    server.start();

    std::string received;
    auto request = get(server.url("/file"));
    request.sink = [&](std::string_view chunk) -> std::expected<void, std::string> {
        received.append(chunk);
        return {};
    };
    auto response = send(request);
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(received, payload);
    // The sink has taken the bytes, so no second copy is kept in memory.
    EXPECT_EQ(response->body, "");

    int calls = 0;
    // Only the sink is replaced; the rest of the request is reused, which shows that send() leaves
    // it fit for another call.
    request.sink = [&](std::string_view) -> std::expected<void, std::string> {
        ++calls;
        return std::unexpected("disk full");
    };
    auto failed = send(request);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "disk full");
    // After the first refusal the sink is not called again, though a 50000-byte body may well have
    // more chunks to give. Its own message becomes the error, unchanged.
    EXPECT_EQ(calls, 1);
}

// A followed redirect's body, however large, is no part of what a sink or the progress sees; it
// is bounded on its own; and the caller may refuse where a redirect leads before it is followed.
TEST_F(HttpClient, ARedirectsBodyNeverReachesTheSinkOrTheProgress) {
    // The three body sizes are chosen to tell the limits apart: 20000 for the first redirect, 64 *
    // 1024 = 65536 for the second, and 30000 for the file.
    const std::string payload(30000, 'p');
    LocalServer server;
    auto& r = server.routes();
    r.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(payload, "application/octet-stream");
    });
    r.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(64 * 1024, 'r'), "text/html");
        res.set_redirect("/file", 302);
    });
    r.Get("/moved-twice", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(20000, 'q'), "text/html");
        res.set_redirect("/moved", 301);
    });
    server.start();

    std::string received;
    std::uint64_t most_progress = 0;
    std::vector<std::string> hops;
    auto request = get(server.url("/moved-twice"));
    request.sink = [&](std::string_view chunk) -> std::expected<void, std::string> {
        received.append(chunk);
        return {};
    };
    // Keeps the highest value seen. If a redirect's body were counted, this would reach 65536
    // instead of the file's 30000.
    request.on_progress = [&](std::uint64_t bytes, std::optional<std::uint64_t>) {
        most_progress = std::max(most_progress, bytes);
        return true;
    };
    request.check_redirect = [&](std::string_view next) -> std::expected<void, std::string> {
        hops.emplace_back(next);
        return {};
    };
    // Every body fits on its own, all three together would not.
    request.max_response_bytes = 70000;
    auto response = send(request);
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(received, payload);
    EXPECT_EQ(most_progress, payload.size());
    // The callback gets absolute addresses although the Location headers were relative, in the
    // order they are followed and without the first URL, which is no redirect.
    EXPECT_EQ(hops, (std::vector<std::string>{server.url("/moved"), server.url("/file")}));

    // A redirect's body past the limit ends the request, saying it was the redirect's.
    received.clear();
    request.url = server.url("/moved");
    // With no separate limit set, this one bounds the redirect's body as well: 65536 bytes against
    // 40000.
    request.max_response_bytes = 40000;
    auto over = send(request);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "redirect body larger than 40000 bytes");
    EXPECT_EQ(received, "");

    // A limit of its own for redirect bodies: a final answer's limit that the redirect's body
    // passes no longer matters, and the redirect's own is held.
    request.max_response_bytes = payload.size();
    request.max_redirect_body_bytes = 64 * 1024;
    auto own = send(request);
    ASSERT_TRUE(own.has_value()) << own.error();
    EXPECT_EQ(received, payload);
    received.clear();
    // Lifting the final answer's limit must not lift the one for redirect bodies, which now stops
    // the transfer at 1000.
    request.max_response_bytes = std::nullopt;
    request.max_redirect_body_bytes = 1000;
    auto own_over = send(request);
    ASSERT_FALSE(own_over.has_value());
    EXPECT_EQ(own_over.error(), "redirect body larger than 1000 bytes");
    EXPECT_EQ(received, "");

    // Refused where it leads: the request ends with the refusal, and the file is never asked for.
    auto refusing = get(server.url("/moved"));
    refusing.check_redirect = [](std::string_view next) -> std::expected<void, std::string> {
        return std::unexpected(fmt::format("not to {}", next));
    };
    auto refused = send(refusing);
    ASSERT_FALSE(refused.has_value());
    // The refusal's text comes back as the error with nothing added, so a caller can recognise its
    // own message.
    EXPECT_EQ(refused.error(), "not to " + server.url("/file"));
}

TEST_F(HttpClient, ARefusedConnectionSaysSo) {
    // Keeps the port reserved until the test ends, so nothing else can begin to listen there while
    // the request is made.
    DeadPort dead;
    auto response = send(get(fmt::format("http://127.0.0.1:{}/", dead.port())));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), "connection refused");
}

TEST_F(HttpClient, LoopbackIsReachedDirectlyWhateverTheProxyVariablesSay) {
    LocalServer server;
    server.routes().Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
    server.start();
    DeadPort dead;
    const auto proxy = fmt::format("http://127.0.0.1:{}", dead.port());
    // The named proxy refuses connections, so a request sent through it would fail. Success below
    // can only mean that the proxy was passed over.
    Env p1("http_proxy", proxy), p2("HTTP_PROXY", proxy), p3("all_proxy", proxy), p4("ALL_PROXY", proxy);

    // Tries the numeric address and the name, since a bypass that matched only one of them would
    // send the other to the dead proxy.
    for (const auto& url : {server.url("/here"), fmt::format("http://localhost:{}/here", server.port())}) {
        auto response = send(get(url));
        ASSERT_TRUE(response.has_value()) << url << ": " << response.error();
        EXPECT_EQ(response->body, "direct");
    }
}

TEST_F(HttpClient, OtherHostsGoThroughTheProxyNamedInEitherCase) {
    std::mutex mutex;
    std::vector<std::string> targets;
    LocalServer proxy;
    // An ordinary server is enough to play the proxy for plain HTTP: the client sends it a normal
    // GET whose target is the full URL, and the pattern accepts whatever path results.
    proxy.routes().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        targets.push_back(req.target + " host=" + req.get_header_value("Host"));
        res.set_content("via proxy", "text/plain");
    });
    proxy.start();
    const auto address = fmt::format("http://127.0.0.1:{}", proxy.port());

    for (const char* variable : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        SCOPED_TRACE(variable);
        // Lives for one pass of the loop, so a single variable is in force at a time and each has
        // to work alone.
        Env set(variable, address);
        // The .invalid domain is reserved and does not resolve, so an answer can only have come
        // from the proxy.
        auto response = send(get("http://zephlin-test.invalid/path?q=1"));
        ASSERT_TRUE(response.has_value()) << response.error();
        EXPECT_EQ(response->body, "via proxy");
        // Taken after send() has returned and dropped at the end of the pass. Held across the next
        // send(), it would block the handler that needs it to record the target.
        std::lock_guard lock(mutex);
        ASSERT_FALSE(targets.empty());
        EXPECT_EQ(targets.back(), "http://zephlin-test.invalid/path?q=1 host=zephlin-test.invalid");
    }

    // The system's settings (the Windows branch, through a stand-in source) when the environment is silent.
    class FixedSource final : public SystemProxySource {
    public:
        explicit FixedSource(std::string server) : server_(std::move(server)) {}
        // The host asked for below contains a dot. In Windows proxy settings the local marker
        // stands for names without one, so this bypass entry does not apply to it.
        std::optional<SystemProxySettings> read() const override {
            return SystemProxySettings{true, server_, "<local>"};
        }

    private:
        std::string server_;
    };
    // Given as host and port without a scheme, unlike the environment values above. The request
    // below holds only a pointer to this object, so it has to stay alive during send().
    FixedSource system(fmt::format("127.0.0.1:{}", proxy.port()));
    auto request = get("http://zephlin-test.invalid/system");
    request.system_proxy = &system;
    auto response = send(request);
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->body, "via proxy");
    // Locked only once the answer is in, for the reason given in the loop. Being declared last, it
    // is also released before the proxy is destroyed.
    std::lock_guard lock(mutex);
    EXPECT_EQ(targets.back(), "http://zephlin-test.invalid/system host=zephlin-test.invalid");
}

// A certificate for 127.0.0.1 that nobody vouches for.
struct SelfSigned {
    // Both are owned by this struct and freed in its destructor, so pass the pointers on rather
    // than copying the object.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    SelfSigned() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        // Versions are numbered from zero, so 2 means X.509 v3, the first version that allows the
        // extension added below.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from a minute ago until an hour from now, so the dates give no reason to reject
        // it.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        // Subject and issuer are the same name, which makes the certificate its own issuer.
        X509_set_issuer_name(cert, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
        // Clients match an IP address against this extension. With it the address fits the
        // certificate, so the missing trust is what remains to be refused.
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(cert, san, -1);
        // X509_add_ext() stores a copy, so this one still has to be freed here.
        X509_EXTENSION_free(san);
        // Has to come last: the signature covers the fields set above, and changing one afterwards
        // would invalidate it.
        X509_sign(cert, key, EVP_sha256());
    }
    ~SelfSigned() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

TEST_F(HttpClient, AnUntrustedCertificateIsRefused) {
    SelfSigned identity;
    std::atomic<int> hits{0};
    // The certificate and key are passed as pointers, and the object that owns them is declared
    // earlier, so it is destroyed after the server.
    LocalServer server(std::make_unique<httplib::SSLServer>(identity.cert, identity.key));
    server.routes().Get("/secret", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content("should not be read", "text/plain");
    });
    server.start("https");

    auto request = get(server.url("/secret"));
    request.timeout = 8s;
    auto response = send(request);
    ASSERT_FALSE(response.has_value());
    // Looks for one word and not the full message, since the rest of the text may depend on the
    // TLS library.
    EXPECT_NE(response.error().find("certificate"), std::string::npos) << response.error();
    // Shows that the refusal came during the handshake, before the request and its path were sent.
    EXPECT_EQ(hits.load(), 0);
}

TEST_F(HttpClient, ManyThreadsMayCallAtOnce) {
    LocalServer server;
    server.routes().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.matches[1], "text/plain");
    });
    server.start();
    std::atomic<int> right{0};
    {
        std::vector<std::jthread> threads;
        // Four callers: the test server's listen backlog is short, and a refused SYN costs a second.
        for (int i = 0; i < 4; ++i) {
            // The index is captured by value because the loop changes it while earlier threads are
            // still running.
            threads.emplace_back([&, i] {
                for (int j = 0; j < 20; ++j) {
                    // Gives each request its own number, for example 307 for thread 3 and round 7,
                    // so an answer delivered to the wrong caller is noticed.
                    auto n = std::to_string(i * 100 + j);
                    auto response = send(get(server.url("/n/" + n)));
                    if (response && response->body == n) ++right;
                }
            });
        }
    }
    // Four threads with 20 requests each. The jthreads join as the block above ends, so the count
    // is final when it is read.
    EXPECT_EQ(right.load(), 80);
}

}  // namespace
}  // namespace zephlin::http
