/*
 * Tests the stack probes at three levels: the text parsers on literal tables, the compose
 * questions against a fake `docker` with scripted answers, and the network waits against small
 * loopback servers. Time checks use wide margins, such as 30 seconds against a limit of 60, so a
 * slow machine does not fail them. Ports meant to be closed are picked with `test_port(0)` and
 * released at once.
 */
#include "stack/probes.h"

#include "engine/test_helpers.h"
#include "testing/loopback_server.h"
#include "stack/ports.h"

#include <gtest/gtest.h>

#include <array>
#include <future>

namespace zephlin::stack {
namespace {

using engine::testing::answer;
using engine::testing::fail;
using engine::testing::FakeTools;
using zephlin::testing::LoopbackServer;

using engine::testing::docker;

TEST(PublishedPorts, ParsingTable) {
    // The third case mixes line endings, an empty line, a plus sign and a port range; the range
    // contributes nothing. The last case has a number above 65535 and a host side without a colon.
    const std::pair<std::string, std::set<std::uint16_t>> cases[] = {
        {"0.0.0.0:3001->3001/tcp, [::]:3001->3001/tcp", {3001}},
        {"8000/tcp", {}},
        {"127.0.0.1:3010->3000/tcp\r\n\n[::1]:+4210->4202/tcp,127.0.0.1:8000-8001->8000-8001/tcp", {3010, 4210}},
        {"127.0.0.1:70000->1/tcp, nocolon->1/tcp", {}},
    };
    for (const auto& [text, ports] : cases) EXPECT_EQ(parse_published_ports(text), ports) << text;

    // Port 9000 belongs to `worker` and the last line has no tab, so neither may count for the
    // server.
    const std::string table = "server\t127.0.0.1:3001->3001/tcp, 127.0.0.1:3010->3000/tcp\nworker\t127.0.0.1:9000->9000/tcp\n"
                              "no tab line 127.0.0.1:9001->1/tcp\n";
    const std::array<std::uint16_t, 2> both = {3001, 3010};
    const std::array<std::uint16_t, 2> one_missing = {3001, 9000};
    EXPECT_TRUE(server_publishes_ports(table, both));
    EXPECT_FALSE(server_publishes_ports(table, one_missing));
    // An empty request is false even though the server publishes ports.
    EXPECT_FALSE(server_publishes_ports(table, {}));
}

TEST(HostToken, FromTheServerEnvironment) {
    using Result = std::expected<std::optional<std::string>, std::string>;
    // Spaces around a token survive, a blank first entry hides the later one, and a longer
    // variable name is no match. The last two cases are valid JSON of the wrong shape.
    const std::pair<std::string, Result> cases[] = {
        {R"(["PATH=/bin","ZEPHLIN_DESKTOP_HOST_TOKEN= tok= ","ZEPHLIN_DESKTOP_HOST_TOKEN=second"])", std::optional<std::string>(" tok= ")},
        {R"(["ZEPHLIN_DESKTOP_HOST_TOKEN=  ","ZEPHLIN_DESKTOP_HOST_TOKEN=later"])", std::optional<std::string>()},
        {R"(["ZEPHLIN_DESKTOP_HOST_TOKENX=1"])", std::optional<std::string>()},
        {R"({"a":1})", std::unexpected(std::string("the server container's settings could not be read"))},
        {R"([1])", std::unexpected(std::string("the server container's settings could not be read"))},
    };
    for (const auto& [json, want] : cases) EXPECT_EQ(host_token_from_env_json(json), want) << json;
}

TEST(ComposeProbes, PortsServicesAndTheHostToken) {
    FakeTools tools;
    tools.install("docker");
    const auto root = tools.root() / "install";
    std::filesystem::create_directories(root);
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // command runs.
    std::ofstream(root / ".zephlin-project.json") << R"({"project":"mystack"})";
    // The id listing puts another service and a `server` row without an id before the real one.
    // Settings are scripted for `s1` alone, so choosing a wrong row cannot produce the token.
    tools.scenario("docker",
                   {{"rules",
                     {answer({"compose", "ps", "--format", "{{.Ports}}"}, "127.0.0.1:3001->3001/tcp\n127.0.0.1:5432->5432/tcp\n"),
                      answer({"compose", "ps", "--format", "{{.Service}}\t{{.Ports}}"}, "server\t127.0.0.1:3001->3001/tcp\n"),
                      answer({"compose", "ps", "--format", "{{.Service}}\t{{.ID}}"}, "worker\tw1\nserver\t \nserver\ts1\n"),
                      answer({"container", "inspect", "--format", "{{json .Config.Env}}", "s1"},
                             R"(["ZEPHLIN_DESKTOP_HOST_TOKEN=secret-token"])")}}});
    EXPECT_EQ(published_ports(docker, root), (std::set<std::uint16_t>{3001, 5432}));
    const std::array<std::uint16_t, 1> server_only = {3001};
    const std::array<std::uint16_t, 2> with_app = {3001, 3010};
    EXPECT_TRUE(service_ports(docker, root, server_only).value());
    // Compose answered, so the missing 3010 gives false and not an error.
    EXPECT_FALSE(service_ports(docker, root, with_app).value());
    EXPECT_EQ(read_server_host_token(docker, root).value(), "secret-token");

    // Replaces the scripted answers: every command now exits with 1. The three probes react
    // differently, with an empty set, a Problem and a plain error text.
    tools.scenario("docker", {{"default", {{"stderr", "cannot connect\n"}, {"exit", 1}}}});
    EXPECT_TRUE(published_ports(docker, root).empty());
    EXPECT_EQ(service_ports(docker, root, server_only).error(),
              commands::make_problem_with_detail("Zephlin could not inspect its Compose services.",
                                                 "docker compose ps: cannot connect"));
    EXPECT_EQ(read_server_host_token(docker, root).error(), "cannot connect");
    // The listing succeeds but names no server, which is an empty result and not a failure.
    tools.scenario("docker", {{"default", {{"stdout", "worker\tw1\n"}}}});
    EXPECT_EQ(read_server_host_token(docker, root).value(), std::nullopt);
}

TEST(LoopbackProbe, EitherAddressAndOnlyTwoHundreds) {
    LoopbackServer v6_only("::1");
    v6_only.answer("/", 200);
    v6_only.answer("/missing", 404);
    EXPECT_EQ(find_app_url(v6_only.port()), "http://[::1]:" + std::to_string(v6_only.port()));
    EXPECT_FALSE(probe_loopback_path(v6_only.port(), "/missing"));

    LoopbackServer v4;
    // 204 shows that the whole 2xx range counts, and the result below must not contain the path.
    v4.answer("/api/capabilities", 204);
    EXPECT_EQ(probe_loopback_url(v4.port(), "/api/capabilities", std::chrono::seconds(30)),
              "http://127.0.0.1:" + std::to_string(v4.port()));
    // The hold is a temporary that ends with this statement, so nothing listens on the port
    // afterwards.
    const auto closed = test_port(0).value().port();
    EXPECT_FALSE(find_app_url(closed));
}

TEST(WaitPortsFree, ReturnsOnceFreeOrAtTheLimit) {
    const auto free_port = test_port(0).value().port();
    const std::array<std::uint16_t, 1> free_ports = {free_port};
    auto start = std::chrono::steady_clock::now();
    wait_ports_free(free_ports, std::chrono::seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    LoopbackServer busy;
    // The free port comes first, so the wait has to look beyond it to find the busy one.
    const std::array<std::uint16_t, 2> ports = {free_port, busy.port()};
    start = std::chrono::steady_clock::now();
    wait_ports_free(ports, std::chrono::milliseconds(500));
    // Only a lower bound is checked, because the wait may run past its limit by the rest of a
    // pass.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(StackHealth, ApiOnlyAppOnlyAndBoth) {
    std::atomic<std::uint64_t> generation = 7;
    LoopbackServer api;
    LoopbackServer app;
    api.answer("/health", 200);
    const auto closed = test_port(0).value().port();

    // The limit is shorter than the 750 ms pause, so one pass decides the outcome.
    auto api_only = probe_stack_health(api.port(), closed, std::chrono::milliseconds(100), generation, 7);
    EXPECT_EQ(api_only.error(), "the API is answering, but the app is not answering on port " + std::to_string(closed) + ".");
    // With the API closed the app is never asked, and the message names the API port alone.
    auto nothing = probe_stack_health(closed, app.port(), std::chrono::milliseconds(100), generation, 7);
    EXPECT_EQ(nothing.error(), "the API is not answering on port " + std::to_string(closed) + ".");

    app.answer("/health", 200);
    EXPECT_TRUE(probe_stack_health(api.port(), app.port(), std::chrono::seconds(30), generation, 7));
    // The first successful pass ends the wait, so the app sees a single request.
    EXPECT_EQ(app.requests("/health"), 1);
}

TEST(StackHealth, AGenerationChangeEndsTheWaitWithinOnePass) {
    std::atomic<std::uint64_t> generation = 3;
    LoopbackServer api;
    api.answer("/health", 200);
    const auto closed = test_port(0).value().port();
    // The task uses the locals by reference. The future is declared after them and its destructor
    // waits for the task, so they outlive it even when an assertion leaves the test early.
    auto waiting = std::async(std::launch::async, [&] {
        return probe_stack_health(api.port(), closed, std::chrono::seconds(120), generation, 3);
    });
    while (api.requests("/health") < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto passes_before = api.requests("/health");
    generation = 4;  // a Stop
    // A safety net only: the wait notices at its next pass.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // One more request is allowed, since a pass may already be beyond its generation check when
    // the value changes.
    EXPECT_LE(api.requests("/health") - passes_before, 1);
    // The wait was cut short, yet the message still reflects its last finished pass, in which the
    // API had answered.
    EXPECT_EQ(waiting.get().error(), "the API is answering, but the app is not answering on port " + std::to_string(closed) + ".");

    // A ticket that is already stale runs no pass at all.
    EXPECT_EQ(probe_stack_health(api.port(), closed, std::chrono::seconds(120), generation, 3).error(),
              "the API is not answering on port " + std::to_string(api.port()) + ".");
}

}  // namespace
}  // namespace zephlin::stack
