/*
 * Runs the broker, admission and the stop path against a fake server that queues poll answers and
 * records posts, and a fake engine whose command log is compared as text. Some tests start a real
 * broker with `start_host_access` and wait for a count of posts or polls before asserting, since
 * broker and workers run on their own threads. Others build a `HostAccess` directly, so no broker
 * runs, and call one step on the test's thread with the state tables filled by hand. Tables are
 * read or changed only under `state_lock`, which must be released before calling a function that
 * takes it itself.
 */
#include "host/host_access.h"

#include "host/host_operations.h"
#include "host/host_test_support.h"
#include "platform/json/writer.h"
#include "testing/fake_host_server.h"
#include "testing/fake_intake.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <thread>

namespace zephlin::host {
namespace {

using test::operation;
using test::posted;
using test::ScriptedApprover;
using test::test_config;
using testing::FakeHostServer;

// Waits for `done` with a limit that is only a safety net.
template <typename Done> bool eventually(Done done) {
    // `done` is tried before the deadline is looked at, so it runs at least once, and a slow
    // machine costs only time up to 60 s. The sleep lies outside `done`, so a predicate that takes
    // a lock does not hold it between tries.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(PollResponse, ReadsBothFormsAndRefusesBadAnswers) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> refusal;  // a part of it
    };
    // The `extra` key is in no operation field: unknown keys must be ignored, not refused, while a
    // missing required key or a repeated one is an error.
    const std::string op = R"({"operationId":"op-1","kind":"list_files","botId":"b","actorId":"a","extra":1})";
    // The order matters: the checks after the loop take the body at index 2, the operation written
    // as an array. A case without a refusal must hold exactly one operation with the id `op-1`.
    const Case cases[] = {
        {"object", R"({"operations":[)" + op + R"(],"leaseMs":30000})", {}},
        {"array of the two", R"([[)" + op + R"(],5])", {}},
        {"operation as an array",
         R"({"operations":[["op-1","list_files","b","a",null,"g",null,"notes",null,null,true,"allow",17]],"leaseMs":1})",
         {}},
        {"kind as a map", R"({"operations":[{"operationId":"op-1","kind":{"stop":null},"botId":"b","actorId":"a"}],"leaseMs":1})",
         {}},
        {"unknown kind", R"({"operations":[{"operationId":"o","kind":"format_disk","botId":"b","actorId":"a"}],"leaseMs":1})",
         "unknown variant `format_disk`"},
        {"missing leaseMs", R"({"operations":[]})", "missing field `leaseMs`"},
        {"missing actorId", R"({"operations":[{"operationId":"o","kind":"stop","botId":"b"}],"leaseMs":1})",
         "missing field `actorId`"},
        {"duplicate key", R"({"operations":[],"leaseMs":1,"leaseMs":2})", "duplicate field `leaseMs`"},
        {"empty body (204)", "", "EOF while parsing"},
        {"negative lease", R"({"operations":[],"leaseMs":-1})", "expected u64"},
    };
    for (const auto& c : cases) {
        // Two different stamps, 4242 for Unix time and 77 for the steady clock, so swapping them
        // on the way into the operation would show.
        auto read = read_poll_response(c.body, 4242, 77);
        if (!c.refusal) {
            ASSERT_TRUE(read) << c.name << ": " << read.error();
            ASSERT_EQ(read->operations.size(), 1u) << c.name;
            EXPECT_EQ(read->operations[0].operation_id, "op-1") << c.name;
            EXPECT_EQ(read->operations[0].received_at_ms, 4242u) << c.name;
            EXPECT_EQ(read->operations[0].received_at_steady_ms, 77u) << c.name;
        } else {
            ASSERT_FALSE(read) << c.name;
            // Only a part of the text is matched, which leaves the parser free to add a position
            // or other detail around it.
            EXPECT_NE(read.error().find(*c.refusal), std::string::npos) << c.name << ": " << read.error();
        }
    }
    // The 13 values are matched by position: after id, kind, Bot and actor comes null for the Bot
    // name, "g" for the grant, null for the target, "notes" for the path, two nulls for content
    // and command, then true, "allow" and 17. One shifted place would put a value in the wrong
    // field or fail on its type.
    auto array = read_poll_response(cases[2].body, 1, 1);
    ASSERT_TRUE(array);
    const auto& read = array->operations[0];
    EXPECT_EQ(read.grant_id, "g");
    EXPECT_EQ(read.relative_path, "notes");
    EXPECT_EQ(read.writable, true);
    EXPECT_EQ(read.command_policy, "allow");
    EXPECT_EQ(read.expires_at, 17u);
    EXPECT_EQ(read.bot_name, std::nullopt);
    EXPECT_EQ(operation_kind_from_name("run_command"), OperationKind::run_command);
    // Names match by exact case, so a capital letter makes the kind unknown instead of being
    // folded.
    EXPECT_EQ(operation_kind_from_name("Run_command"), std::nullopt);
}

TEST(OperationResultRecord, WritesAllFiveKeysInOrder) {
    // Unset optionals are written as null and not left out, so the receiver finds the same five
    // keys on success and on refusal.
    EXPECT_EQ(json::to_json_text(OperationResult{.operation_id = "o", .ok = false, .error = "No."}),
              R"({"operationId":"o","ok":false,"result":null,"grant":null,"error":"No."})");
    EXPECT_EQ(json::to_json_text(OperationResult{
                  .operation_id = "o",
                  .ok = true,
                  .grant = GrantSummary{.grant_id = "g", .display_name = "Notes", .writable = false}}),
              R"({"operationId":"o","ok":true,"result":null,"grant":{"grantId":"g","displayName":"Notes","writable":false},"error":null})");
    // The result is written as a JSON string and escaped: the real newline in the input comes out
    // as a backslash and an n. A result that is itself JSON text is therefore encoded a second
    // time, not embedded as an object.
    EXPECT_EQ(json::to_json_text(OperationResult{.operation_id = "o", .ok = true, .result = "a\nb"}),
              R"({"operationId":"o","ok":true,"result":"a\nb","grant":null,"error":null})");
}

TEST(StartHostAccess, RefusesBlankSettingsInOrder) {
    auto config = test_config("http://127.0.0.1:1");
    struct Case {
        std::string base, token, image, refusal;
    };
    // Each row leaves the later settings blank too, so the text shows which check runs first: with
    // all three blank the base URL is named. The space and the tab show that whitespace alone
    // counts as blank.
    const Case cases[] = {
        {" ", "", "", "Host access base URL is required."},
        {"http://x", "\t", "", "Host access token is required."},
        {"http://x", "t", " ", "Host access container image is required."},
    };
    for (const auto& c : cases) {
        config.base_url = c.base;
        config.host_token = c.token;
        config.sandbox_image = c.image;
        auto started = start_host_access(config, std::make_shared<ScriptedApprover>());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.refusal);
    }
}

// Posts of refusals through admission, with the four admitted workers held in their folder dialog.
TEST(HostAccessBroker, AdmitsAtMostFourAndOnePerBot) {
    // Locals are destroyed in reverse order, so an engine declared before `started` is still there
    // if dropping that handle runs the stop and its engine commands.
    test::FakeEngine engine;
    FakeHostServer server;
    auto approver = std::make_shared<ScriptedApprover>();
    approver->hold();
    auto op = [](std::string id, std::string bot, std::string kind = "choose_folder") {
        return R"({"operationId":")" + id + R"(","kind":")" + kind + R"(","botId":")" + bot +
               R"(","actorId":"actor-1"})";
    };
    // One operation per poll answer, because the broker runs only the first of several. With the
    // workers held, a1, b1, c1 and d1 take the four places; a2 meets its busy Bot, e1 finds no
    // place left, and x1 needs none.
    server.queue_operations({op("a1", "a")});
    server.queue_operations({op("a2", "a")});
    server.queue_operations({op("a1", "a")});  // still active: dropped without an answer
    server.queue_operations({op("b1", "b")});
    server.queue_operations({op("c1", "c")});
    server.queue_operations({op("d1", "d")});
    server.queue_operations({op("e1", "e")});
    server.queue_operations({op("x1", "a", "cancel")});  // bypasses admission, though Bot a is busy
    // The two extra slashes must be dropped when URLs are built; the path check on every recorded
    // request below would fail on a doubled slash.
    auto started = start_host_access(test_config(server.base_url() + "//"), approver);
    ASSERT_TRUE(started) << started.error();
    // All four workers must have reached the dialog before anything is asserted, which proves four
    // were admitted and that none has finished and freed a place.
    ASSERT_TRUE(approver->wait_for_folder_requests(4));
    ASSERT_TRUE(server.wait_for_results(3));
    auto early = posted(server);
    // Exactly three: the repeated a1 adds no post. An answer to it could be taken by the server
    // for the end of the operation still running under that id.
    ASSERT_EQ(early.size(), 3u);
    EXPECT_EQ(early[0]["operationId"], "a2");
    EXPECT_EQ(early[0]["error"], "That Bot already has a host operation in progress.");
    EXPECT_EQ(early[1]["operationId"], "e1");
    EXPECT_EQ(early[1]["error"], "Too many host operations are already waiting.");
    EXPECT_EQ(early[2]["operationId"], "x1");
    EXPECT_EQ(early[2]["ok"], true);

    approver->release();
    // Three early answers plus one from each of the four released workers makes seven.
    ASSERT_TRUE(server.wait_for_results(7));
    auto all = posted(server);
    ASSERT_EQ(all.size(), 7u);
    // The four workers finish in no fixed order, so their ids are compared as a set.
    std::set<std::string> finished;
    for (std::size_t i = 3; i < all.size(); ++i) {
        finished.insert(all[i]["operationId"]);
        EXPECT_EQ(all[i]["error"], "No folder was approved.");
    }
    EXPECT_EQ(finished, (std::set<std::string>{"a1", "b1", "c1", "d1"}));
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
        EXPECT_TRUE(request.path == next_operation_path || request.path == operation_result_path) << request.path;
        if (request.method == "POST") {
            EXPECT_EQ(request.header("Content-Type"), "application/json");
        }
    }
    // Once its worker finished, the same id is admitted again and then refused as a replay. The
    // worker posts its answer before it leaves the tables, so the test waits for that.
    ASSERT_TRUE(eventually([&] {
        // The lock is dropped at each return, which lets the workers take it to remove themselves
        // from the tables between two tries.
        std::lock_guard lock((*started)->state_lock);
        return (*started)->state.active.empty() && (*started)->state.busy_bots.empty();
    }));
    server.queue_operations({op("a1", "a")});
    ASSERT_TRUE(server.wait_for_results(8));
    // Index 7 is the eighth post. The same id was dropped silently while active; once finished it
    // gets an answer, and it is never run twice.
    EXPECT_EQ(posted(server)[7]["error"], "Host operation replay was refused.");
    ASSERT_TRUE(remove_host_containers(**started));
}

TEST(HostAccessBroker, StoppedOrCanceledIdsAreRefusedAtAdmission) {
    FakeHostServer server;
    // Built without `start_host_access`, so no broker polls and both refusals come from the calls
    // below, in their order.
    auto access = std::make_shared<HostAccess>(test_config(server.base_url()), std::make_shared<ScriptedApprover>());
    const HostHttpClient client;
    {
        // The inner scope releases the lock before admission, which needs it for the same tables;
        // `std::mutex` is not recursive.
        std::lock_guard lock(access->state_lock);
        access->state.canceled.insert("gone");
    }
    admit_operation(access, client, operation("gone", OperationKind::list_files));
    {
        std::lock_guard lock(access->state_lock);
        access->state.stopped = true;
    }
    admit_operation(access, client, operation("late", OperationKind::list_files));
    ASSERT_TRUE(server.wait_for_results(2));
    auto all = posted(server);
    // An id canceled before it arrived gets the same text as an operation that reaches a stopped
    // instance.
    EXPECT_EQ(all[0]["error"], "Host access is stopped.");
    EXPECT_EQ(all[1]["error"], "Host access is stopped.");
    std::lock_guard lock(access->state_lock);
    // A refused operation must not stay in `active`, where it would use up one of the four places
    // for good.
    EXPECT_TRUE(access->state.active.empty());
}

TEST(HostAccessBroker, OnlyTheFirstOfSeveralOperationsRuns) {
    test::FakeEngine engine;
    FakeHostServer server;
    auto cancel = [](std::string id) {
        return R"({"operationId":")" + id + R"(","kind":"cancel","botId":"b","actorId":"a"})";
    };
    server.queue_operations({cancel("first"), cancel("second"), cancel("third")});
    auto started = start_host_access(test_config(server.base_url()), std::make_shared<ScriptedApprover>());
    ASSERT_TRUE(started);
    ASSERT_TRUE(server.wait_for_results(1));
    // The first poll delivers all three cancels. Waiting for three more gives the broker further
    // turns in which an answer to the second or third would have appeared.
    ASSERT_TRUE(server.wait_for_polls(4));
    auto all = posted(server);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["operationId"], "first");
    ASSERT_TRUE(remove_host_containers(**started));
}

// A lost connection revokes every grant and removes every registered container; polling goes on.
TEST(HostAccessBroker, PollFailuresRevokeGrantsAndRemoveContainers) {
    // The first two arrive with status 200: one operation of unknown kind, or a missing `leaseMs`,
    // spoils the whole answer and counts as a lost connection just like 204 or 503.
    const std::pair<int, std::string> failures[] = {
        {200, R"({"operations":[{"operationId":"o","kind":"format","botId":"b","actorId":"a"}],"leaseMs":1})"},
        {200, R"({"operations":[]})"},
        {204, ""},
        {503, "busy"},
    };
    for (const auto& [status, body] : failures) {
        test::FakeEngine engine;
        FakeHostServer server;
        auto access = std::make_shared<HostAccess>(test_config(server.base_url()), std::make_shared<ScriptedApprover>());
        {
            std::lock_guard lock(access->state_lock);
            access->state.grants["g1"] = HostGrant{.grant_id = "g1", .bot_id = "b", .actor_id = "a", .root = "/tmp"};
            access->state.containers["op-9"] =
                SandboxContainer{.name = "zephlin-host-op-9-1", .operation_id = "op-9", .actor_id = "a", .grant_id = "g1"};
        }
        server.queue_poll(status, body);
        auto polled = poll_next_operation(*access, HostHttpClient{});
        ASSERT_FALSE(polled) << status;
        handle_poll_failure(*access, polled.error());
        std::lock_guard lock(access->state_lock);
        // Indexing a missing key would insert a grant with `revoked` false, so this also fails if
        // the grant was erased instead of marked.
        EXPECT_TRUE(access->state.grants["g1"].revoked) << status;
        EXPECT_TRUE(access->state.containers.empty()) << status;
        // A lost connection must not set `stopped`, which is final and would refuse everything
        // after the server came back.
        EXPECT_FALSE(access->state.stopped) << status;
        EXPECT_NE(engine.calls().find("rm -f zephlin-host-op-9-1"), std::string::npos) << status;
    }
    FakeHostServer server;
    auto access = std::make_shared<HostAccess>(test_config(server.base_url()), nullptr);
    server.queue_poll(503, "busy");
    EXPECT_EQ(poll_next_operation(*access, HostHttpClient{}).error(),
              "Host operation poll failed with HTTP 503 Service Unavailable");
    // 599 has no standard reason phrase, which exercises the fallback wording.
    server.queue_poll(599, "odd");
    EXPECT_EQ(poll_next_operation(*access, HostHttpClient{}).error(),
              "Host operation poll failed with HTTP 599 <unknown status code>");
    server.queue_poll(204, "");
    EXPECT_TRUE(poll_next_operation(*access, HostHttpClient{}).error().starts_with(
        "Host operation poll returned invalid JSON: "));
}

TEST(HostAccessBroker, KeepsPollingAfterAFailureAndEndsWhenDropped) {
    test::FakeEngine engine;
    FakeHostServer server;
    server.queue_poll(500, "");
    auto started = start_host_access(test_config(server.base_url()), std::make_shared<ScriptedApprover>());
    ASSERT_TRUE(started);
    ASSERT_TRUE(server.wait_for_polls(3));
    const auto polls = server.polls();
    started->reset();  // the last handle: the instance stops and its broker ends
    // The stop runs where the last reference goes, which may be the broker's turn in flight; a busy
    // machine only makes the broker slower, so a poll in flight is the most that may still arrive
    // after its 1 s pause.
    EXPECT_TRUE(eventually([&] {
        return engine.calls().find("ps -a --filter label=zephlin.host-access.instance=host-instance-") != std::string::npos;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LE(server.polls(), polls + 1);
}

TEST(HostAccessBroker, NeverSendsThroughAProxy) {
    test::FakeEngine engine;
    testing::FakeIntake proxy;
    const auto proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    testing::ScopedEnv http_proxy("http_proxy", proxy_url), upper("HTTP_PROXY", proxy_url), all("ALL_PROXY", proxy_url),
        no_proxy("NO_PROXY", std::nullopt), lower_no("no_proxy", std::nullopt);
    FakeHostServer server;
    server.queue_operations({R"({"operationId":"c","kind":"cancel","botId":"b","actorId":"a"})"});
    auto started = start_host_access(test_config(server.base_url()), std::make_shared<ScriptedApprover>());
    ASSERT_TRUE(started);
    ASSERT_TRUE(server.wait_for_results(1));
    // One result and two polls cover both request kinds, the POST and the GET, before the proxy's
    // count is read.
    ASSERT_TRUE(server.wait_for_polls(2));
    EXPECT_EQ(proxy.request_count(), 0u);
    ASSERT_TRUE(remove_host_containers(**started));
}

TEST(RemoveHostContainers, RemovesThenVerifiesByTheInstanceLabel) {
    test::FakeEngine engine;
    auto access = std::make_shared<HostAccess>(test_config("http://127.0.0.1:1"), nullptr);
    {
        std::lock_guard lock(access->state_lock);
        access->state.grants["g"] = HostGrant{.grant_id = "g"};
        access->state.containers["o"] = SandboxContainer{.name = "zephlin-host-o-1", .operation_id = "o"};
    }
    ASSERT_TRUE(remove_host_containers(*access));
    const auto calls = engine.calls();
    // Both commands are searched as one text joined by a newline, which proves the listing comes
    // directly after the removal and carries this instance's own id.
    EXPECT_NE(calls.find("rm -f zephlin-host-o-1\nps -a --filter label=zephlin.host-access.instance=" +
                         access->instance_id + " --format {{.Names}}"),
              std::string::npos)
        << calls;
    {
        std::lock_guard lock(access->state_lock);
        EXPECT_TRUE(access->state.stopped);
        EXPECT_TRUE(access->state.grants["g"].revoked);
        EXPECT_TRUE(access->state.containers.empty());
    }
    // Twice is harmless: nothing left to remove, the listing runs again.
    engine.list("zephlin-host-left-1\n");
    // No container is registered any more, yet the stop fails: the engine's listing decides, so a
    // container the tables do not know is still reported.
    EXPECT_EQ(remove_host_containers(*access).error(), "Host containers are still present: zephlin-host-left-1");
}

TEST(RemoveHostContainers, AFailedRemovalKeepsTheEntries) {
    test::FakeEngine engine;
    engine.fail_removals();
    auto access = std::make_shared<HostAccess>(test_config("http://127.0.0.1:1"), nullptr);
    {
        std::lock_guard lock(access->state_lock);
        access->state.containers["o"] = SandboxContainer{.name = "zephlin-host-o-1", .operation_id = "o"};
    }
    handle_poll_failure(*access, "Could not poll host operation: connection refused");
    {
        std::lock_guard lock(access->state_lock);
        // The entry stays after the failed clean-up, so that a later stop can try the same
        // container again.
        EXPECT_EQ(access->state.containers.size(), 1u);
        EXPECT_FALSE(access->state.stopped);
    }
    // The text is built in layers: the stop's own prefix, then "name: text" for each container,
    // whose text ends with what the engine said.
    EXPECT_EQ(remove_host_containers(*access).error(),
              "Could not remove host containers: zephlin-host-o-1: Could not remove host container: Error: container is "
              "busy");
    std::lock_guard lock(access->state_lock);
    // The instance counts as stopped even though the removal failed, so no new operation is
    // admitted while the container remains registered.
    EXPECT_TRUE(access->state.stopped);
    EXPECT_EQ(access->state.containers.size(), 1u);
    // The listing is not asked when a removal failed.
    EXPECT_EQ(engine.calls().find("ps -a"), std::string::npos);
}

}  // namespace
}  // namespace zephlin::host
