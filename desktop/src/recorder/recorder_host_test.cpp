/*
 * Tests for the recorder host, working from its inner pieces outwards. Answer texts and the order
 * of checks are compared directly, while the loop tests push hand-built frames through in-memory
 * streams and compare exit code, output bytes and diagnostics exactly. Handoffs talk over real
 * HTTP to a local `ConnectServer`, whose recorded paths show which calls reached the network.
 * Lookups are plain functions that a test may replace before the loop starts, to make one block or
 * throw. Expected texts are spelled out in full, so a change to an answer or diagnostic has to be
 * made here too.
 */
#include "recorder/recorder_host.h"

#include "recorder/recorder_test_support.h"
#include "testing/gate.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstring>
#include <mutex>
#include <thread>

namespace zephlin::recorder {
namespace {

using zephlin::testing::Gate;
using zephlin::testing::ScopedEnv;
using testing::ConnectServer;

// The loop tests that expect real answers depend on the host accepting exactly this origin; if the
// accepted extension id changes, they all turn into `origin-not-allowed`.
const std::string host_allowed = "chrome-extension://hbkdpmagfleocnijhkbpamdgoflecnij/";
// Has the right shape for an extension origin but is not an accepted one, so it exercises the
// permission check rather than the parsing of the argument.
const std::string stranger = "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/";

// Builds one frame as the browser sends it: the body's length as four bytes in the machine's own
// byte order, then the body. "42" becomes 6 bytes, a prefix holding 2 and the two digits. The same
// helper builds the expected output, so both directions are held to one format.
std::string host_frame(std::string_view body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string out(4, '\0');
    std::memcpy(out.data(), &length, 4);
    out.append(body);
    return out;
}

// Lookups with fixed results. The lambdas capture by value because they outlive this call, and a
// worker may still use them after the loop has given up on it. The result is not const, so a test
// can swap one function before handing it over.
std::shared_ptr<HostLookups> lookups_of(bool root, bool answers, std::optional<std::string> address) {
    auto lookups = std::make_shared<HostLookups>();
    lookups->root_known = [root] { return root; };
    lookups->stack_answers = [answers] { return answers; };
    lookups->app_address = [address] { return address; };
    return lookups;
}

// What one run of the loop left behind. `exit` starts at -1, which is not an exit code of the
// loop, so a value that was never set cannot pass for 0 or 1.
struct LoopRun {
    int exit = -1;
    std::string out;
    std::string err;
};

// Runs the loop to its end over a string and collects everything it wrote. It returns only when
// the loop stops by itself, so the input must either run out or contain something fatal.
LoopRun run_loop(const std::string& origin, std::shared_ptr<const HostLookups> lookups, const std::string& input,
                 const HostOptions& options = {}) {
    std::size_t taken = 0;
    const ReadSome read = [&](char* buffer, std::size_t size) -> std::expected<std::size_t, std::string> {
        // Hands out at most what is left, so `taken` cannot pass the end and the subtraction
        // cannot wrap. Once all is taken this yields 0, which the loop reads as the end of the
        // input.
        const std::size_t n = std::min(size, input.size() - taken);
        std::memcpy(buffer, input.data() + taken, n);
        taken += n;
        return n;
    };
    LoopRun run;
    const WriteAll write = [&run](std::string_view bytes) -> std::expected<void, std::string> {
        run.out.append(bytes);
        return {};
    };
    ::testing::internal::CaptureStderr();
    // Standard error is captured around this call alone. GoogleTest allows one capture at a time,
    // so a test must not call `run_loop` while its own capture is open.
    run.exit = run_host_loop(origin, std::move(lookups), read, write, options);
    run.err = ::testing::internal::GetCapturedStderr();
    return run;
}

TEST(RecorderHostAnswers, TextsInKeyOrder) {
    // No error is set, so `available` comes out true, and the absent code and address leave no
    // keys behind.
    EXPECT_EQ(host_answer_text(HostAnswer{.ping_form = true}), R"({"available":true,"ok":true})");
    // `failure_answer` picks the ping form from the message type; the same error for an address or
    // handoff has no `available` key, as the loop over the codes below shows.
    EXPECT_EQ(host_answer_text(failure_answer(MessageType::ping, RecorderHostError::not_running)),
              R"({"available":false,"error":"not-running","ok":false})");
    EXPECT_EQ(host_answer_text(HostAnswer{.zephlin_url = "http://127.0.0.1:3010"}),
              R"({"ok":true,"zephlinUrl":"http://127.0.0.1:3010"})");
    EXPECT_EQ(host_answer_text(HostAnswer{.code = "c", .zephlin_url = "u"}), R"({"code":"c","ok":true,"zephlinUrl":"u"})");
    const std::pair<RecorderHostError, const char*> codes[] = {
        {RecorderHostError::origin_not_allowed, "origin-not-allowed"}, {RecorderHostError::not_installed, "not-installed"},
        {RecorderHostError::not_running, "not-running"},               {RecorderHostError::not_signed_in, "not-signed-in"},
        {RecorderHostError::handoff_failed, "handoff-failed"},         {RecorderHostError::timed_out, "timed-out"},
        {RecorderHostError::host_failed, "host-failed"},               {RecorderHostError::unknown_message, "unknown-message"},
    };
    for (const auto& [error, code] : codes)
        EXPECT_EQ(host_answer_text(failure_answer(MessageType::address, error)),
                  std::string(R"({"error":")") + code + R"(","ok":false})");
}

// Calls the worker's function directly, without loop, threads or time limits. Lookups for later
// checks are set to succeed where an earlier one should fail, so a wrong order would change the
// answer.
TEST(RecorderHostAnswers, ChecksInOrder) {
    const ConnectCodeClient client;
    struct Case {
        const char* name;
        MessageType type;
        bool allowed;
        std::shared_ptr<HostLookups> lookups;
        std::string answer;
    };
    // A stranger is refused even though every lookup would succeed, which proves the origin is
    // judged before the installation.
    const auto everything = lookups_of(true, true, "http://127.0.0.1:1");
    // The last rows separate the two notions of running: a ping succeeds with no app address, and
    // an address request succeeds although the stack does not answer. The address is passed on as
    // given, including its trailing slash.
    const Case cases[] = {
        {"ping, stranger", MessageType::ping, false, everything, R"({"available":false,"error":"origin-not-allowed","ok":false})"},
        {"address, stranger", MessageType::address, false, everything, R"({"error":"origin-not-allowed","ok":false})"},
        {"handoff, stranger", MessageType::handoff, false, everything, R"({"error":"origin-not-allowed","ok":false})"},
        {"ping, no root", MessageType::ping, true, lookups_of(false, true, "x"),
         R"({"available":false,"error":"not-installed","ok":false})"},
        {"address, no root", MessageType::address, true, lookups_of(false, true, "x"), R"({"error":"not-installed","ok":false})"},
        {"handoff, no root", MessageType::handoff, true, lookups_of(false, true, "x"), R"({"error":"not-installed","ok":false})"},
        {"ping, stopped", MessageType::ping, true, lookups_of(true, false, "x"),
         R"({"available":false,"error":"not-running","ok":false})"},
        {"ping, answering", MessageType::ping, true, lookups_of(true, true, std::nullopt), R"({"available":true,"ok":true})"},
        {"address, stopped", MessageType::address, true, lookups_of(true, true, std::nullopt),
         R"({"error":"not-running","ok":false})"},
        {"handoff, stopped", MessageType::handoff, true, lookups_of(true, true, std::nullopt),
         R"({"error":"not-running","ok":false})"},
        {"address", MessageType::address, true, lookups_of(true, false, "http://[::1]:3010/"),
         R"({"ok":true,"zephlinUrl":"http://[::1]:3010/"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host_answer_text(answer_host_message(c.type, c.allowed, *c.lookups, client)), c.answer) << c.name;
}

TEST(RecorderHostLoop, AnswersEachMessageInTurn) {
    ConnectServer server;
    // Three valid requests, then four that are valid JSON but no request: a bare number, a type in
    // the wrong case, a type that is not a string, and an object without `type`. The extra member
    // and the surrounding white space must not matter.
    const std::string input = host_frame(R"({"type":"ping"})") + host_frame(R"({"type":"address","extra":[1]})") +
                              host_frame(R"( {"type":"handoff"} )") + host_frame("42") + host_frame(R"({"type":"Ping"})") +
                              host_frame(R"({"type":1})") + host_frame(R"({"kind":"ping"})");
    auto run = run_loop(host_allowed, lookups_of(true, true, server.address()), input);
    EXPECT_EQ(run.exit, 0);
    // Seven frames in, seven out, in the same order. The server's default reply supplies the code
    // ZX-42, and the four unknown messages are answered without ending the loop or writing a
    // diagnostic.
    EXPECT_EQ(run.out, host_frame(R"({"available":true,"ok":true})") + host_frame(R"({"ok":true,"zephlinUrl":")" + server.address() + R"("})") +
                           host_frame(R"({"code":"ZX-42","ok":true,"zephlinUrl":")" + server.address() + R"("})") +
                           host_frame(R"({"error":"unknown-message","ok":false})") + host_frame(R"({"error":"unknown-message","ok":false})") +
                           host_frame(R"({"error":"unknown-message","ok":false})") + host_frame(R"({"error":"unknown-message","ok":false})"));
    EXPECT_EQ(run.err, "");

    // A stranger's host runs, but tells it nothing.
    run = run_loop(stranger, lookups_of(true, true, server.address()), host_frame(R"({"type":"ping"})"));
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.out, host_frame(R"({"available":false,"error":"origin-not-allowed","ok":false})"));
    // The single recorded request is the handoff of the first run; neither a ping nor an address
    // request calls the connect-code route, and the stranger's run added nothing.
    EXPECT_EQ(server.paths().size(), 1u);
}

TEST(RecorderHostLoop, AMessageWithARepeatedKeyIsOneValueAndTheHostGoesOn) {
    // The last of a repeated key counts, as in any JSON reader; it is no reason to end the host.
    const std::string input = host_frame(R"({"type":"handoff","type":"address"})") + host_frame(R"({"type":"ping","type":7})") +
                              host_frame(R"({"type":"ping","n":1,"n":2})");
    auto run = run_loop(host_allowed, lookups_of(true, true, "http://127.0.0.1:3010"), input);
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.out, host_frame(R"({"ok":true,"zephlinUrl":"http://127.0.0.1:3010"})") +
                           host_frame(R"({"error":"unknown-message","ok":false})") + host_frame(R"({"available":true,"ok":true})"));
    EXPECT_EQ(run.err, "");

    // Broken JSON beside a repeated key still ends it.
    run = run_loop(host_allowed, lookups_of(true, true, std::nullopt), host_frame(R"({"type":"ping","type":"ping")"));
    EXPECT_EQ(run.exit, 1);
    // A message that cannot be parsed gets no answer frame at all, only the diagnostic and exit
    // code 1.
    EXPECT_EQ(run.out, "");
    // Only the start is compared, which leaves the parser's detail after the colon free to vary.
    EXPECT_TRUE(run.err.starts_with("[recorder-host] could not read a message: ")) << run.err;
}

// Each way the input can end the host. Several cases put a harmless message first, whose
// `unknown-message` answer must still appear: what was answered before the fault is not lost.
TEST(RecorderHostLoop, FatalInput) {
    struct Case {
        const char* name;
        std::string input;
        std::string out;
        std::string err;
    };
    std::string over(4, '\0');
    // One byte past the limit, 1048577, is the smallest length that must be refused. The prefix
    // alone decides: only two bytes follow it, yet the diagnostic is about the limit and not about
    // a closed input.
    const std::uint32_t too_long = max_message_bytes + 1;
    std::memcpy(over.data(), &too_long, 4);
    const std::string unknown = host_frame(R"({"error":"unknown-message","ok":false})");
    // The prefix case passes an explicit length of 2, since its second byte is a zero that would
    // otherwise end the string. In the case that is not JSON, the object takes 15 columns and the
    // space one, so the stray x is at column 17. The short body keeps 5 of 6 bytes: the whole
    // prefix and one of the two promised bytes.
    const Case cases[] = {
        {"closed at once", "", "", ""},
        {"closed inside a prefix", host_frame("1") + std::string("\x05\x00", 2), unknown,
         "[recorder-host] could not read a message: the input closed inside a length prefix\n"},
        {"over the limit", host_frame("1") + over + "{}", unknown,
         "[recorder-host] could not read a message: a 1048577 byte message is over the 1 MiB limit\n"},
        {"empty message", host_frame(""), "", "[recorder-host] could not read a message: EOF while parsing a value at line 1 column 0\n"},
        {"not JSON", host_frame("{\"type\":\"ping\"} x"), "", "[recorder-host] could not read a message: trailing characters at line 1 column 17\n"},
        {"a short body", host_frame("1") + host_frame("{}").substr(0, 5), unknown,
         "[recorder-host] could not read a message: the input closed inside a message\n"},
    };
    for (const auto& c : cases) {
        // The lookups do not influence any row, because no message here gets as far as being a
        // valid request.
        auto run = run_loop(host_allowed, lookups_of(false, false, std::nullopt), c.input);
        // A diagnostic and exit code 1 go together; the only silent case is input that ends
        // between messages, with exit code 0.
        EXPECT_EQ(run.exit, c.err.empty() ? 0 : 1) << c.name;
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
    }
}

TEST(RecorderHostLoop, AnswerWriteFailureEndsTheHost) {
    // Neither message is a request, so both would be answered by the loop itself without a worker,
    // and the only thing that can go wrong is the write.
    const std::string input = host_frame("7") + host_frame("8");
    std::size_t taken = 0;
    const ReadSome read = [&](char* buffer, std::size_t size) -> std::expected<std::size_t, std::string> {
        const std::size_t n = std::min(size, input.size() - taken);
        std::memcpy(buffer, input.data() + taken, n);
        taken += n;
        return n;
    };
    // Refuses every write; the text is expected to appear unchanged after the host's own prefix.
    const WriteAll broken = [](std::string_view) -> std::expected<void, std::string> {
        return std::unexpected("Broken pipe (os error 32)");
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_host_loop(host_allowed, lookups_of(false, false, std::nullopt), read, broken), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[recorder-host] could not answer a message: Broken pipe (os error 32)\n");
    // The second message was never read.
    EXPECT_EQ(taken, 5u);
}

TEST(RecorderHostLoop, ASlowPingTimesOutAndTheNextMessageIsRead) {
    // Shared, and captured by value below, because the detached worker may still be waiting on the
    // gate after the loop has moved on and this test has returned.
    auto release = std::make_shared<Gate>();
    auto lookups = lookups_of(true, true, "http://127.0.0.1:3010");
    // Only the ping asks this lookup, so the address request that follows is not held up by the
    // blocked worker.
    lookups->stack_answers = [release] {
        release->wait();
        return true;
    };
    // Runs with the default limits, so this test takes about two seconds.
    auto run = run_loop(host_allowed, lookups, host_frame(R"({"type":"ping"})") + host_frame(R"({"type":"address"})"));
    // Opened only after the loop has returned, so the ping cannot be answered in time; without it
    // the worker would stay blocked.
    release->open();
    EXPECT_EQ(run.exit, 0);
    // The timeout keeps the ping form, with `available` false, and the next request gets its
    // normal answer from a worker of its own.
    EXPECT_EQ(run.out, host_frame(R"({"available":false,"error":"timed-out","ok":false})") +
                           host_frame(R"({"ok":true,"zephlinUrl":"http://127.0.0.1:3010"})"));
    EXPECT_EQ(run.err, "[recorder-host] a ping was not answered within 2s\n");
}

TEST(RecorderHostLoop, WorkerFailures) {
    HostOptions refuse;
    // Drops the work without running it, as a system that is out of threads would. Each request
    // must then be answered `host-failed` at once, and the loop must carry on to the next.
    refuse.start_worker_for_testing = [](std::function<void()>) -> std::expected<void, std::string> {
        return std::unexpected("Resource temporarily unavailable");
    };
    auto run = run_loop(host_allowed, lookups_of(true, true, std::nullopt), host_frame(R"({"type":"ping"})") + host_frame(R"({"type":"address"})"),
                        refuse);
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.out, host_frame(R"({"available":false,"error":"host-failed","ok":false})") +
                           host_frame(R"({"error":"host-failed","ok":false})"));
    EXPECT_EQ(run.err,
              "[recorder-host] could not start answering a ping: Resource temporarily unavailable\n"
              "[recorder-host] could not start answering a address: Resource temporarily unavailable\n");

    auto lookups = lookups_of(true, true, std::nullopt);
    // The exception is thrown on the worker's thread, where letting it escape would terminate the
    // process. The loop has to notice that no answer will come, instead of waiting out the whole
    // limit and reporting `timed-out`.
    lookups->app_address = []() -> std::optional<std::string> { throw std::runtime_error("lookup broke"); };
    run = run_loop(host_allowed, lookups, host_frame(R"({"type":"handoff"})"));
    EXPECT_EQ(run.out, host_frame(R"({"error":"host-failed","ok":false})"));
    EXPECT_EQ(run.err, "[recorder-host] a handoff stopped before it was answered\n");

    // A handoff that outlasts its limit (shortened here) is answered timed-out in the plain form.
    ConnectServer server;
    server.hold();
    HostOptions quick;
    // Far below the HTTP client's own 7 s limit, so it is the loop that gives up first and the
    // diagnostic comes from it, not from the request.
    quick.request_limit = std::chrono::milliseconds(300);
    run = run_loop(host_allowed, lookups_of(true, true, server.address()), host_frame(R"({"type":"handoff"})"), quick);
    EXPECT_EQ(run.out, host_frame(R"({"error":"timed-out","ok":false})"));
    // The limit is printed in its own unit: 300 ms here, while the 2000 ms ping limit appears as
    // 2s.
    EXPECT_EQ(run.err, "[recorder-host] a handoff was not answered within 300ms\n");
}

// One reply of the server and what must become of it. An empty `answer` marks success, whose text
// cannot stand in the table because it contains the server's address, known only at run time.
struct HandoffCase {
    const char* name;
    int status;
    std::string body;
    std::string answer;
    std::string line;  // the diagnostic, without prefix and line break
};

TEST(RequestConnectCode, ServerAnswers) {
    // 65537 spaces, one byte more than the host keeps. Spaces are allowed after a JSON value, so
    // the 201 case that appends them to a valid code is refused for its size alone, not for its
    // syntax.
    const std::string big(64 * 1024 + 1, ' ');
    // Only a 201 with a non-empty string as `code` succeeds; extra members such as `expires` are
    // ignored. 401 and 403 map to `not-signed-in`, everything else to `handoff-failed`. 299 has no
    // standard reason, so its diagnostic ends after the number.
    const HandoffCase cases[] = {
        {"a code", 201, R"({"code":"ZX-42","expires":5})", "", ""},
        {"forbidden", 403, "{}", R"({"error":"not-signed-in","ok":false})", "answered the handoff with 403 Forbidden"},
        {"unauthorised", 401, "", R"({"error":"not-signed-in","ok":false})", "answered the handoff with 401 Unauthorized"},
        {"200 is not 201", 200, R"({"code":"ZX-42"})", R"({"error":"handoff-failed","ok":false})",
         "answered the handoff with 200 OK"},
        {"not found", 404, "", R"({"error":"handoff-failed","ok":false})", "answered the handoff with 404 Not Found"},
        {"an odd status", 299, "", R"({"error":"handoff-failed","ok":false})", "answered the handoff with 299"},
        {"an empty code", 201, R"({"code":""})", R"({"error":"handoff-failed","ok":false})", "answered the handoff without a code"},
        {"a number code", 201, R"({"code":7})", R"({"error":"handoff-failed","ok":false})", "answered the handoff without a code"},
        {"not JSON", 201, "code=7", R"({"error":"handoff-failed","ok":false})", "answered the handoff without a code"},
        {"no code", 201, "[]", R"({"error":"handoff-failed","ok":false})", "answered the handoff without a code"},
        {"a body over 64 KiB", 201, R"({"code":"ZX-42"})" + big, R"({"error":"handoff-failed","ok":false})",
         "answered the handoff with more than 65536 bytes"},
        // The status decides before the size of the body.
        {"a refusal over 64 KiB", 401, big, R"({"error":"not-signed-in","ok":false})",
         "answered the handoff with 401 Unauthorized"},
        {"a failure over 64 KiB", 500, big, R"({"error":"handoff-failed","ok":false})",
         "answered the handoff with 500 Internal Server Error"},
        // Every standard status is named with its reason.
        {"a teapot", 418, "", R"({"error":"handoff-failed","ok":false})", "answered the handoff with 418 I'm a teapot"},
        {"payment required", 402, "", R"({"error":"handoff-failed","ok":false})",
         "answered the handoff with 402 Payment Required"},
        {"legal reasons", 451, "", R"({"error":"handoff-failed","ok":false})",
         "answered the handoff with 451 Unavailable For Legal Reasons"},
        {"insufficient storage", 507, "", R"({"error":"handoff-failed","ok":false})",
         "answered the handoff with 507 Insufficient Storage"},
    };
    ConnectServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One server serves all rows, so its reply is replaced before each request.
        server.answer(c.status, c.body);
        ::testing::internal::CaptureStderr();
        const auto answer = request_connect_code(ConnectCodeClient{}, server.address());
        const auto err = ::testing::internal::GetCapturedStderr();
        if (c.answer.empty()) {
            EXPECT_EQ(host_answer_text(answer), R"({"code":"ZX-42","ok":true,"zephlinUrl":")" + server.address() + R"("})");
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(host_answer_text(answer), c.answer);
            EXPECT_EQ(err, "[recorder-host] the local Zephlin " + c.line + "\n");
        }
    }
    // These look at the most recent request only, the one made for the last row of the table.
    EXPECT_EQ(server.last_body(), R"({"via":"desktop"})");
    EXPECT_EQ(server.last_content_type(), "application/json");
}

TEST(RequestConnectCode, AddressRules) {
    ConnectServer server;
    // Trailing slashes are dropped from the request, kept in the answer.
    auto answer = request_connect_code(ConnectCodeClient{}, server.address() + "//");
    EXPECT_EQ(answer.zephlin_url, server.address() + "//");
    // Two slashes were added to the address, yet the path starts with one; joining the texts as
    // they are would have produced three.
    EXPECT_EQ(server.paths(), std::vector<std::string>{"/api/recorder/connect-codes"});

    // A proxy in the environment is not used for loopback.
    {
        ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
        ScopedEnv all("ALL_PROXY", "http://127.0.0.1:9");
        // The code can only come from the test server, so receiving it shows that the request went
        // there directly in spite of both variables.
        EXPECT_EQ(request_connect_code(ConnectCodeClient{}, server.address()).code, "ZX-42");
    }

    // Redirects are answers, never followed.
    server.answer(307, "", server.address() + "/elsewhere");
    ::testing::internal::CaptureStderr();
    answer = request_connect_code(ConnectCodeClient{}, server.address());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[recorder-host] the local Zephlin answered the handoff with 307 Temporary Redirect\n");
    EXPECT_EQ(answer.error, RecorderHostError::handoff_failed);
    // One request each for the trailing slashes, the proxy and the redirect. Following the
    // redirect would have recorded a fourth, for /elsewhere.
    EXPECT_EQ(server.paths().size(), 3u);

    // Only a loopback http address is asked.
    for (const char* address : {"http://192.0.2.1:3010", "https://127.0.0.1:3010", "http://example.com", "127.0.0.1:3010", ""}) {
        ::testing::internal::CaptureStderr();
        // The addresses fail for different reasons, such as a foreign host, https on loopback or a
        // missing scheme, but share one diagnostic and count as `not-running`.
        answer = request_connect_code(ConnectCodeClient{}, address);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "[recorder-host] the local Zephlin's address is not a loopback http address\n")
            << address;
        EXPECT_EQ(answer.error, RecorderHostError::not_running) << address;
    }
    // Still three: the refused addresses caused no request to the server.
    EXPECT_EQ(server.paths().size(), 3u);
}

TEST(RequestConnectCode, NoAnswer) {
    // Nothing listens on the port of a server that was stopped.
    std::string address;
    {
        // The inner scope destroys the server while its address is kept, which gives a port that
        // was valid a moment ago.
        ConnectServer gone;
        address = gone.address();
    }
    ::testing::internal::CaptureStderr();
    auto answer = request_connect_code(ConnectCodeClient{}, address);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[recorder-host] the local Zephlin did not answer the handoff\n");
    // A refused connection and an expired limit print the same line, so only the error tells them
    // apart: `not-running` here, `timed-out` for the stalled server below.
    EXPECT_EQ(answer.error, RecorderHostError::not_running);

    ConnectServer stalled;
    stalled.hold();
    ::testing::internal::CaptureStderr();
    // The client's own limit is shortened here, because no loop is involved that could stop
    // waiting.
    answer = request_connect_code(ConnectCodeClient{.timeout = std::chrono::milliseconds(200)}, stalled.address());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[recorder-host] the local Zephlin did not answer the handoff\n");
    EXPECT_EQ(answer.error, RecorderHostError::timed_out);
}

TEST(ReadExtensionOrigin, ExactForm) {
    // Later arguments are ignored, so the second row passes. The rejected ones are 31 letters; the
    // right total of 52 bytes but a letter in place of the final slash; a q, which lies outside
    // a-p; a capital C in the scheme; and no argument at all, with or without a program name.
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"z", host_allowed}, true},
        {{"z", host_allowed, "--parent-window=0"}, true},
        {{"z", "chrome-extension://hbkdpmagfleocnijhkbpamdgoflecni/"}, false},
        {{"z", "chrome-extension://hbkdpmagfleocnijhkbpamdgoflecnijq"}, false},
        {{"z", "chrome-extension://hbkdpmagfleocnijhkbpamdgoflecniq/"}, false},
        {{"z", "Chrome-extension://hbkdpmagfleocnijhkbpamdgoflecnij/"}, false},
        {{"z"}, false},
        {{}, false},
    };
    for (const auto& [args, accepted] : cases) EXPECT_EQ(read_extension_origin(args).has_value(), accepted);
}

}  // namespace
}  // namespace zephlin::recorder
