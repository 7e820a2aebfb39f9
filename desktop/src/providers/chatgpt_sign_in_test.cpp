/*
 * Drives whole sign-ins against a fake podman whose "run" starts the relay script with this
 * machine's Python, so the callbacks travel over real loopback sockets. The fixture writes a stub
 * login module, points Python at it, and installs settings with free ports and short waits before
 * each test. The tests then call begin, cancel and finish as the desktop would, while get plays
 * the browser. Where the exact pieces of output matter, a test replaces the scenario with scripted
 * text and no script runs.
 */
#include "providers/chatgpt_relay.h"
#include "providers/chatgpt_sign_in.h"
#include "providers/plan_sign_in.h"

#include "engine/test_helpers.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

namespace zephlin::providers {
namespace {

const std::string prefix = "https://auth.test:4430/oauth/authorize";
// Starts with the prefix that begin searches for. Its state, s1, decides the callbacks below: one
// with state=old is stale, one with state=s1 is passed on.
const std::string link = prefix + "?client_id=app&state=s1";
const std::string store = R"({"access_token":"at-1","refresh_token":"rt-1"})";

// The login function of the harness image as the relay sees it: prints the link (behind escape
// codes), waits for one callback on its port, writes the store and returns. STUB_MODE: "normal";
// "deaf" (never listens); "late" (deaf, the link after 1.5 s). Outside a container the login
// function's port is the desktop's own loopback port, so only one sign-in at a time may listen.
const char* stub_login = R"PY(import json, os, socket, time

def login_chatgpt(open_browser, port, timeout):
    mode = os.environ.get("STUB_MODE", "normal")
    assert open_browser is False and timeout == 900
    if mode == "late":
        time.sleep(1.5)
    if mode in ("deaf", "late"):
        print("Open this link:\n\x1b]8;;LINK\x07\x1b[4m", "LINK", "\x1b[0m\x1b]8;;\x07")
        time.sleep(600)
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(1)
    print("Open this link:\n\x1b]8;;LINK\x07\x1b[4m", "LINK", "\x1b[0m\x1b]8;;\x07")
    conn, _ = server.accept()
    conn.recv(65536)
    body = b"login function page"
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
    conn.close()
    time.sleep(0.5)  # the code exchange with the provider
    with open(os.environ["STUB_STORE"], "w") as f:
        f.write(os.environ["STUB_STORE_TEXT"])
)PY";

std::uint16_t free_port() {
    // Port 0 makes the system pick a free port. The listener closes on return, which leaves the
    // number for the relay, the stub or the answerer to bind.
    auto listener = net::listen_loopback(false, 0);
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(static_cast<int>(listener->handle()), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

class ChatGptSignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        tools.install("podman");
        std::string text = stub_login;
        // Puts the real link into the stub. The search resumes at the start of the inserted text,
        // so the link must not contain "LINK" in capitals, or this loop would never end.
        for (auto at = text.find("LINK"); at != std::string::npos; at = text.find("LINK", at)) text.replace(at, 4, link);
        dir.write("py/langchain_openai/chatgpt_oauth.py", text);
        dir.write("py/langchain_openai/__init__.py", "");
        // PYTHONPATH is searched before installed packages, so the stub is found even where the
        // real package is installed.
        tools.set("PYTHONPATH", (dir / "py").string());
        tools.set("STUB_STORE", (dir / "store.json").string());
        tools.set("STUB_STORE_TEXT", store);
        tools.set("STUB_MODE", "normal");
        // "rm -f" just succeeds and stops nothing. "run" executes the script locally with the
        // container's listening address and store path replaced. No port is mapped, so the tests
        // reach the relay on relay_port directly, while the stub listens on loopback_port.
        tools.scenario("podman", {{"rules",
                                   {{{"prefix", {"rm", "-f"}}, {"exit", 0}},
                                    {{"prefix", {"run"}},
                                     {"exec", {"@python", "-u", "-c", "@after:-c"}},
                                     // The container's network and file system, on this machine.
                                     {"replace",
                                      nlohmann::json::array(
                                          {nlohmann::json::array({"0.0.0.0", "127.0.0.1"}),
                                           nlohmann::json::array({std::string(chatgpt_store_path),
                                                                  (dir / "store.json").string()})})}}}}});
        PlanSignInSettings settings;
        settings.chatgpt_authorize_prefix = prefix;
        settings.loopback_port = free_port();
        settings.relay_port = free_port();
        settings.link_wait = std::chrono::seconds(20);
        settings.store_wait = std::chrono::seconds(20);
        settings.answerer_life = std::chrono::seconds(30);
        // Must be in place before a begin, which reads its settings, ports included, when it is
        // called.
        set_plan_sign_in_settings_for_testing(settings);
        this->settings = settings;
    }
    void TearDown() override {
        // Runs while the fake tools and test settings are still in place, because it may call the
        // engine and has to join an answerer thread.
        stop_chatgpt_sign_in();
        set_plan_sign_in_settings_for_testing(std::nullopt);
    }

    bool has_run() {
        for (auto& argv : tools.argv_of("podman"))
            if (!argv.empty() && argv[0] == "run") return true;
        return false;
    }

    std::vector<std::vector<std::string>> removals() {
        std::vector<std::vector<std::string>> out;
        // The recorded arguments leave out the tool's name, so a removal is exactly "rm", "-f" and
        // the container name.
        for (auto& argv : tools.argv_of("podman"))
            if (argv.size() == 3 && argv[0] == "rm") out.push_back(argv);
        return out;
    }

    httplib::Result get(std::uint16_t port, const std::string& target) {
        httplib::Client client("127.0.0.1", port);
        // Leaves room for answers that the relay holds back for several seconds.
        client.set_read_timeout(std::chrono::seconds(15));
        return client.Get(target);
    }

    zephlin::testing::TempDir dir;
    engine::testing::FakeTools tools;
    PlanSignInSettings settings;
    // Without an endpoint there are no global arguments, so the command starts with "run"; as this
    // is not Docker, only the IPv4 mapping is expected.
    const engine::ContainerRuntime podman{engine::Engine::podman, std::nullopt, std::nullopt};
};

TEST_F(ChatGptSignInTest, RunsTheRelayFindsTheLinkRelaysOneCallbackAndTakesTheStore) {
    auto begun = begin_chatgpt_plan_sign_in(podman, "registry.test/harness:1");
    ASSERT_TRUE(begun) << begun.error().said;
    EXPECT_EQ(begun->link, link);
    // Built from the parts begin uses. No cancel or second begin has happened, so the current
    // generation is still this sign-in's.
    const std::string name = "zephlin-chatgpt-sign-in-" + std::to_string(::getpid()) + "-" + std::to_string(chatgpt_generation());
    const auto runs = tools.argv_of("podman");
    ASSERT_FALSE(runs.empty());
    const std::string mapping = "127.0.0.1:" + std::to_string(settings.loopback_port) + ":" + std::to_string(settings.relay_port);
    // With no earlier container to remove, begin's last engine call is the run itself.
    EXPECT_EQ(runs.back(), (std::vector<std::string>{"run", "--pull=never", "--rm", "--name", name, "-p", mapping,
                                                     "registry.test/harness:1", "python", "-u", "-c",
                                                     chatgpt_relay_script(settings.relay_port, settings.loopback_port,
                                                                          chatgpt_store_path, prefix)}));

    // The relay's listener thread may still be binding when the link shows.
    auto stale = get(settings.relay_port, "/auth/callback?code=c&state=old");
    // Repeats only while there is no answer at all. Repeating is harmless because a stale callback
    // is not passed on, and the stub accepts just one connection.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !stale && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stale = get(settings.relay_port, "/auth/callback?code=c&state=old");
    }
    ASSERT_TRUE(stale) << httplib::to_string(stale.error());
    EXPECT_EQ(stale->status, 400);
    EXPECT_NE(stale->body.find("<h1>This sign-in link is out of date</h1>"), std::string::npos);
    auto fresh = get(settings.relay_port, "/auth/callback?code=c&state=s1");
    ASSERT_TRUE(fresh) << httplib::to_string(fresh.error());
    // This body comes from the stub, which proves that the callback went through the relay to the
    // login function.
    EXPECT_EQ(fresh->body, "login function page");
    // The stub has already used its single accept, so this page can only come from the relay.
    auto again = get(settings.relay_port, "/auth/callback?code=c&state=s1");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_NE(again->body.find("<h1>Zephlin already has this sign-in</h1>"), std::string::npos);

    auto finished = finish_chatgpt_plan_sign_in(std::move(begun->sign_in));
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(*finished, store);
    // finish removes the container before it returns, so the call is already recorded here.
    EXPECT_EQ(removals().back(), (std::vector<std::string>{"rm", "-f", name}));

    // The desktop answers the loopback port now, until a /cancel.
    auto late = get(settings.loopback_port, "/auth/callback?code=c");
    // finish binds the port before it returns, so this first request needs no retry. The page is
    // the signed-in one because a store was found.
    ASSERT_TRUE(late);
    EXPECT_NE(late->body.find("<h1>Zephlin is signed in to ChatGPT</h1>"), std::string::npos);
    auto cancel = get(settings.loopback_port, "/cancel");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->body, "Login cancelled");
    // The answerer closes its port once it has answered the cancel.
    auto after_cancel = get(settings.loopback_port, "/auth/callback");
    // The cancel is answered before the loop returns and closes its listeners, so a connection may
    // still succeed for a moment; the loop waits for the first failure.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         after_cancel && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after_cancel = get(settings.loopback_port, "/auth/callback");
    }
    EXPECT_FALSE(after_cancel) << "the port is free";
}

TEST_F(ChatGptSignInTest, ARelayWithNobodyListeningAnswersTheEndedPageAfterFiveSeconds) {
    // The stub prints its link but never binds its port, so begin succeeds while the relay has
    // nobody to pass a request to.
    tools.set("STUB_MODE", "deaf");
    auto begun = begin_chatgpt_plan_sign_in(podman, "registry.test/harness:1");
    ASSERT_TRUE(begun) << begun.error().said;
    auto answer = get(settings.relay_port, "/favicon.ico");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_NE(answer->body.find("<h1>This sign-in has ended</h1>"), std::string::npos);
}

TEST_F(ChatGptSignInTest, ACancelWhileItStartsStopsItAndTheDetailNeverHoldsTheStore) {
    tools.set("STUB_MODE", "late");
    // begin blocks until the link shows, so it needs its own thread. The stub's 1.5 s delay is the
    // window in which the cancel has to arrive.
    auto starting = std::async(std::launch::async, [&] { return begin_chatgpt_plan_sign_in(podman, "registry.test/harness:1"); });
    // Cancelled once the relay runs, while it has not shown its link: a pause would race a slow start.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !has_run() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(has_run()) << "the relay never ran";
    // begin records the container before it spawns the run, so once the run has been seen the
    // cancel is sure to find a container.
    const auto generation = chatgpt_generation();
    cancel_chatgpt_plan_sign_in();
    EXPECT_EQ(chatgpt_generation(), generation + 1);
    auto begun = starting.get();
    ASSERT_FALSE(begun);
    // The fake "rm" leaves the stub running, so its link still arrives after the cancel. begin
    // then fails at its generation check and not for want of a link.
    EXPECT_EQ(begun.error().said, "The sign-in was stopped. Start it again.");
    EXPECT_EQ(begun.error().detail, "a newer sign-in or a cancel replaced this one while it started");
    // Started by the cancel itself, with the ended page; the begin that was overtaken starts none.
    EXPECT_TRUE(loopback_answerer_running());
    auto ended = get(settings.loopback_port, "/auth/callback");
    ASSERT_TRUE(ended);
    EXPECT_NE(ended->body.find("<h1>This sign-in has ended</h1>"), std::string::npos);

    // A relay that ends with a store but no link: the store line is cut out of the detail.
    stop_chatgpt_sign_in();
    // The process exits with 1 and prints no link, so begin gives up after the grace pause and
    // builds its detail from the collected output.
    tools.scenario("podman", {{"rules", {{{"prefix", {"rm"}}}, {{"prefix", {"run"}}, {"stdout", "boom\nZEPHLIN_CHATGPT_STORE=" + store + "\nend\n"}, {"exit", 1}}}}});
    auto failed = begin_chatgpt_plan_sign_in(podman, "registry.test/harness:1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().said, "Zephlin could not start the sign-in with OpenAI.");
    EXPECT_EQ(failed.error().detail, "boom\nend");
}

// The relay's output reaches the desktop in pieces of whatever size the pipe hands over, so a store
// line can be read in two halves. A half is never the store, even one that happens to end with a
// closing brace of an object inside the store.
TEST_F(ChatGptSignInTest, AStoreLinePrintedInTwoChunksIsTakenOnlyOnceComplete) {
    // The two halves of the output and the whole store that finish must return.
    struct Case {
        const char* name;
        std::string first;
        std::string second;
        std::string store;
    };
    // Cutting after the inner object leaves a first half that ends in "}" although the outer brace
    // is still open: two opened, one closed. A check of the last character alone would take it for
    // complete.
    const std::string nested = R"({"access_token":"at-1","claims":{"plan":"plus"},"refresh_token":"rt-1"})";
    const std::vector<Case> cases = {
        {"cut inside a value", R"(ZEPHLIN_CHATGPT_STORE={"access_token":"at-1","refr)", "esh_token\":\"rt-1\"}\n", store},
        {"cut after an inner object", R"(ZEPHLIN_CHATGPT_STORE={"access_token":"at-1","claims":{"plan":"plus"})",
         R"(,"refresh_token":"rt-1"})", nested},
    };
    // begin has to succeed before finish can be tested, so each scripted relay shows a link first.
    const std::string link_line = "Open this link:\n\x1b]8;;" + link + "\x07" + link + "\x1b]8;;\x07\n";
    for (const auto& c : cases) {
        // The second half comes after a pause, and the relay then stays up: the store is taken as
        // soon as it is whole, line feed or not.
        tools.scenario("podman",
                       {{"rules",
                         {{{"prefix", {"rm", "-f"}}, {"exit", 0}},
                          {{"prefix", {"run"}},
                           {"lines", nlohmann::json::array({{{"text", link_line}},
                                                            {{"text", c.first}},
                                                            {{"text", c.second}, {"delay", 1.5}},
                                                            {{"text", "\n"}, {"delay", 300}}})}}}}});
        auto begun = begin_chatgpt_plan_sign_in(podman, "registry.test/harness:1");
        ASSERT_TRUE(begun) << c.name << ": " << begun.error().said;
        const auto asked = std::chrono::steady_clock::now();
        auto finished = finish_chatgpt_plan_sign_in(std::move(begun->sign_in));
        ASSERT_TRUE(finished) << c.name << ": " << finished.error();
        EXPECT_EQ(*finished, c.store) << c.name;
        // The line feed would come 300 s after the second half, far beyond the 20 s store_wait, so
        // a finish that insisted on it would have failed above. This limit covers the whole call,
        // container removal included.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(150)) << c.name;
        stop_chatgpt_sign_in();
    }
}

// A relay that ends without a link: the detail of the refusal holds the rest of its output, and no
// part of a store line printed in two chunks.
TEST_F(ChatGptSignInTest, NoPartOfAStoreLinePrintedInTwoChunksReachesTheProblem) {
    // The first piece breaks off inside a key and has no line feed; the rest follows 0.6 s later.
    // The store line has to be recognised in the joined text, where it ends with a carriage return
    // and a line feed.
    tools.scenario("podman",
                   {{"rules",
                     {{{"prefix", {"rm", "-f"}}, {"exit", 0}},
                      {{"prefix", {"run"}},
                       {"lines", nlohmann::json::array({{{"text", "starting\nZEPHLIN_CHATGPT_STORE={\"access_to"}},
                                                        {{"text", "ken\":\"at-1\",\"refresh_token\":\"rt-1\"}\r\ndone\n"},
                                                         {"delay", 0.6}}})},
                       {"exit", 1}}}}});
    auto failed = begin_chatgpt_plan_sign_in(podman, "registry.test/harness:1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().said, "Zephlin could not start the sign-in with OpenAI.");
    // The lines before and after the store line remain, joined by one line feed, with no carriage
    // return left over.
    EXPECT_EQ(failed.error().detail, "starting\ndone");
}

TEST_F(ChatGptSignInTest, ASecondBeginRemovesTheFirstContainer) {
    // Keeps the first relay running without a callback, so its container is still recorded when
    // the second begin starts.
    tools.set("STUB_MODE", "deaf");
    auto first = begin_chatgpt_plan_sign_in(podman, "registry.test/harness:1");
    ASSERT_TRUE(first);
    const std::string first_name = first->sign_in->container;
    // The first relay holds the relay port; the second needs its own.
    settings.relay_port = free_port();
    // The changed copy takes effect only once it is installed, and begin reads the settings at its
    // start.
    set_plan_sign_in_settings_for_testing(settings);
    auto second = begin_chatgpt_plan_sign_in(podman, "registry.test/harness:1");
    ASSERT_TRUE(second);
    // The process id is the same in both names; the generation, advanced by the second begin,
    // makes them differ.
    EXPECT_NE(second->sign_in->container, first_name);
    ASSERT_FALSE(removals().empty());
    // The earliest removal comes from the reset inside the second begin, before its own run. The
    // first sign-in object is still alive, so its destructor cannot have caused it.
    EXPECT_EQ(removals().front(), (std::vector<std::string>{"rm", "-f", first_name}));
    const auto generation = chatgpt_generation();
    cancel_chatgpt_plan_sign_in();
    EXPECT_EQ(chatgpt_generation(), generation + 1);
    // Dropping the sign-ins runs their destructors, which remove the containers by name but leave
    // the generation alone.
    second->sign_in.reset();
    first->sign_in.reset();
    const auto after = chatgpt_generation();
    // The first cancel took the record, so this one returns before it advances the counter or
    // starts an answerer.
    cancel_chatgpt_plan_sign_in();
    EXPECT_EQ(chatgpt_generation(), after) << "nothing running: the generation stays";
}

}  // namespace
}  // namespace zephlin::providers
