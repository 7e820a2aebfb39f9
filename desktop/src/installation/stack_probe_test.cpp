/*
 * Exercises the running-stack probe, the two probes of the last root and the health wait against
 * loopback servers and a scripted docker command. UpStack builds a root on which
 * `find_running_stack` succeeds, and the probe tests then change its files, answers or published
 * ports to see the result change. Two health-wait tests run the wait on another thread, hold back
 * until the server has seen a request, and then alter the shared atomic that should end it; the
 * third lets a short limit run out. The error text shows which port the wait was stuck on.
 */
#include "installation/stack_probe.h"

#include "commands/records.h"
#include "engine/test_helpers.h"
#include "testing/loopback_server.h"

#include <gtest/gtest.h>

#include <future>

namespace zephlin::installation {
namespace {

using engine::testing::answer;
using engine::testing::FakeTools;
using zephlin::testing::LoopbackServer;

using engine::testing::docker;

// A root whose stack is up: its marker, its project, a server answering capabilities and an app
// answering its root page only on [::1], and compose reporting both ports on `server`.
struct UpStack {
    FakeTools tools;
    LoopbackServer server;
    LoopbackServer app{"::1"};
    // Built from `tools.root()`, so it has to stay declared after `tools`: members are initialised
    // in declaration order.
    std::filesystem::path root = tools.root() / "install";

    UpStack() {
        tools.install("docker");
        std::filesystem::create_directories(root);
        std::ofstream(root / ".zephlin-deployment") << R"({"version":"v0.3.2","layout":["docker-compose.yml"]})";
        std::ofstream(root / ".zephlin-project.json") << R"({"project":"mystack"})";
        server.answer("/api/capabilities", 200);
        app.answer("/", 200);
        publish(server.port(), app.port());
    }
    // `a` is reported against container port 3001 and `b` against 3000, so the API port comes
    // first here. The rule answers this exact argument list, without a `--context` pair.
    void publish(std::uint16_t a, std::uint16_t b) {
        tools.scenario("docker", {{"rules",
                                   {answer({"compose", "ps", "--format", "{{.Service}}\t{{.Ports}}"},
                                           "server\t127.0.0.1:" + std::to_string(a) + "->3001/tcp, 127.0.0.1:" +
                                               std::to_string(b) + "->3000/tcp\n")}}});
    }
    std::optional<RunningStack> probe(std::optional<engine::ContainerRuntime> runtime, const EngineDetection& detect) {
        // The app port goes before the server port, the reverse of the order `publish` takes them
        // in.
        return find_running_stack(runtime, root, app.port(), server.port(), detect);
    }
};

commands::EngineStatus nothing_installed() { return {.detail = "No container engine yet."}; }

TEST(FindRunningStack, AllStepsPass) {
    UpStack stack;
    const auto found = stack.probe(docker, nothing_installed);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->app_url, "http://[::1]:" + std::to_string(stack.app.port()));
    // The given runtime comes back although the detection passed in reports no engine.
    EXPECT_EQ(found->runtime, docker);

    // Without a runtime the detected one is used.
    const engine::ContainerRuntime detected{engine::Engine::docker, std::nullopt,
                                            engine::EndpointSelector{engine::EndpointSelector::Kind::docker_context, "ctx"}};
    auto detect = [&] {
        return commands::EngineStatus{engine::Engine::docker, detected, true, std::nullopt, "docker is answering."};
    };
    // The detected runtime names the docker context `ctx`, so the expected arguments now open with
    // `--context ctx`. The ports also come on two lines, the app's under `[::1]`, where `publish`
    // puts both on one line.
    stack.tools.scenario("docker", {{"rules",
                                     {answer({"--context", "ctx", "compose", "ps", "--format", "{{.Service}}\t{{.Ports}}"},
                                             "server\t127.0.0.1:" + std::to_string(stack.server.port()) +
                                                 "->3001/tcp\nserver\t[::1]:" + std::to_string(stack.app.port()) +
                                                 "->3000/tcp\n")}}});
    EXPECT_EQ(stack.probe(std::nullopt, detect)->runtime, detected);
}

TEST(FindRunningStack, EachStepCanEndIt) {
    struct Case {
        const char* name;
        std::function<void(UpStack&)> spoil;
    };
    const Case cases[] = {
        {"an update did not finish", [](UpStack& s) { std::filesystem::create_directories(s.root / ".zephlin-previous"); }},
        {"no deployment marker", [](UpStack& s) { std::filesystem::remove(s.root / ".zephlin-deployment"); }},
        {"capabilities answer 404", [](UpStack& s) { s.server.answer("/api/capabilities", 404); }},
        {"only one port published", [](UpStack& s) { s.publish(s.server.port(), 1); }},
        {"compose fails", [](UpStack& s) { s.tools.scenario("docker", {{"default", {{"exit", 1}}}}); }},
        {"the app does not answer", [](UpStack& s) { s.app.answer("/", 503); }},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so one case's damage can't be what makes a later one fail.
        UpStack stack;
        c.spoil(stack);
        EXPECT_FALSE(stack.probe(docker, nothing_installed)) << c.name;
    }
    // No runtime and no engine: nothing, and no engine command ran.
    UpStack stack;
    EXPECT_FALSE(stack.probe(std::nullopt, nothing_installed));
    EXPECT_TRUE(stack.tools.calls().empty());
}

TEST(QuickProbes, LastRootAnswersAndStack) {
    EXPECT_FALSE(last_root_answers(std::nullopt));
    EXPECT_FALSE(last_root_stack(std::nullopt));
    UpStack stack;
    // The light probe asks the app port.
    std::ofstream(stack.root / ".env") << "APP_PORT=" << stack.server.port() << "\nSERVER_PORT=" << stack.app.port() << "\n";
    EXPECT_TRUE(last_root_answers(stack.root));
    // Opening the stream truncates the file, so APP_PORT=0 is now its only setting.
    std::ofstream(stack.root / ".env") << "APP_PORT=0\n";
    EXPECT_FALSE(last_root_answers(stack.root));
    EXPECT_FALSE(last_root_stack(stack.root));
}

TEST(HealthWait, StopsAtAGenerationChange) {
    std::atomic<std::uint64_t> generation = 11;
    LoopbackServer server;
    LoopbackServer app;
    server.answer("/health", 200);
    // The lambda holds references to locals, and `waiting` is declared after them. A future from
    // std::async blocks in its destructor until the task ends, so even a failed assertion leaves
    // the locals alive for the thread.
    auto waiting = std::async(std::launch::async, [&] { return health_wait(generation, 11, server.port(), app.port()); });
    while (server.requests("/health") < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // 11 becomes 12, which no longer equals the 11 handed to the wait.
    generation.fetch_add(1);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The start's texts end without a period, unlike the stack probe's.
    EXPECT_EQ(waiting.get().error(),
              "the API is answering, but the app is not answering on port " + std::to_string(app.port()));

    app.answer("/health", 200);
    EXPECT_TRUE(health_wait(generation, 12, server.port(), app.port()));
}

TEST(HealthWait, StopsOnceAbandonedWithTheGenerationUnchanged) {
    std::atomic<std::uint64_t> generation = 5;
    std::atomic<bool> abandoned = false;
    LoopbackServer server;
    LoopbackServer app;
    auto waiting = std::async(std::launch::async, [&] {
        return health_wait(generation, 5, server.port(), app.port(), health_wait_limit, &abandoned);
    });
    while (server.requests("/health") < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Neither server was given an answer for `/health`, so the flag, not a success, is what ends
    // the wait, and the text names the API port.
    abandoned = true;
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), "the API is not answering on port " + std::to_string(server.port()));
    EXPECT_EQ(generation.load(), 5u);
}

TEST(HealthWait, ASilentServerAtTheLimit) {
    std::atomic<std::uint64_t> generation = 3;
    LoopbackServer server;
    LoopbackServer app;
    app.answer("/health", 200);
    // The app answering alone does not count: the API is asked first.
    EXPECT_EQ(health_wait(generation, 3, server.port(), app.port(), std::chrono::milliseconds(300)).error(),
              "the API is not answering on port " + std::to_string(server.port()));
    // While the API stays silent the app's port is not tried, even over the whole 300 ms limit.
    EXPECT_EQ(app.requests("/health"), 0);
}

}  // namespace
}  // namespace zephlin::installation
