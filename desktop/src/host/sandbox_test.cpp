/*
 * Pins down how host runs are turned into containers: the container's name, the exact argument
 * list of `create` for both engines, and a whole run against a fake engine. The first two tests
 * compare plain return values. The last one changes the granted folder between the grant and the
 * run, or during the run, then reads the engine's log, the registered containers and the folder
 * itself. Its cases share one temporary directory, so each round first puts the folder back in
 * place.
 */
#include "host/sandbox.h"

#include "host/host_paths.h"
#include "host/host_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace zephlin::host {
namespace {

TEST(SandboxContainerName, KeepsAsciiLettersAndDigitsOfTheFirst32Characters) {
    // The slash and the space each turn into their own "-", and the number follows unchanged.
    EXPECT_EQ(sandbox_container_name("a/b c", 77), "zephlin-host-a-b-c-77");
    // Of 40 letters 32 stay; the cut applies to the key alone, so the number at the end is never
    // lost.
    EXPECT_EQ(sandbox_container_name(std::string(40, 'k'), 5), "zephlin-host-" + std::string(32, 'k') + "-5");
    // One "-" per character, also for a character of several bytes.
    EXPECT_EQ(sandbox_container_name("é1", 5), "zephlin-host--1-5");
}

// The wanted list is put together in the order of the real one and compared as a whole, so a
// missing, added or moved argument fails the test.
TEST(SandboxCreateArguments, ByteForBytePerEngine) {
    auto config = test::test_config("http://127.0.0.1:1");
    config.sandbox_image = "localhost/computer:1";
    // Half a second over 30 s: the wanted `timeout` argument below is "30s", so the fraction is
    // dropped.
    config.operation_time_limit = std::chrono::milliseconds(30500);
    HostGrant grant{.grant_id = "g", .bot_id = "b", .actor_id = "a", .root = "/home/me/notes"};
    // Ends with a bare "--label" because its value holds the instance id, which is known only once
    // the `HostAccess` inside the loop exists.
    const std::vector<std::string> tail = {"--user", "1000:1000", "--workdir", "/workspace", "--cap-drop", "ALL",
                                           "--security-opt", "no-new-privileges=true", "--pids-limit", "128",
                                           "--memory", "512m", "--cpus", "1", "--label", "zephlin.host-access=true",
                                           "--label"};
    // What follows the image name goes to the entrypoint, `env -i`, which starts from an empty
    // environment, so PATH and HOME must be given here. `timeout` sends TERM after 30 s and KILL
    // one second later. The user's command stays one argument after `-lc`, spaces included.
    const std::vector<std::string> command = {"--entrypoint", "/usr/bin/env", "localhost/computer:1", "-i",
                                              "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/workspace", "timeout",
                                              "--signal=TERM", "--kill-after=1s", "30s", "sh", "-lc", "ls -la"};
    for (auto engine_kind : {engine::Engine::podman, engine::Engine::docker}) {
        config.runtime = {.engine = engine_kind};
        // Built after `config.runtime` is set, since the engine kind decides the tmpfs and mount
        // options.
        HostAccess access(config, nullptr);
        const bool podman = engine_kind == engine::Engine::podman;
        std::vector<std::string> expected = {"create", "--name", "n", "--pull", "never", "--network", "none",
                                             "--read-only", "--interactive", "--tmpfs"};
        if (podman) {
            // Under `--read-only` Podman mounts further writable tmpfs directories by default;
            // `--read-only-tmpfs=false` turns them off, leaving the two listed here.
            expected.insert(expected.end(), {"/tmp:rw,nosuid,nodev,noexec,size=64m,mode=1777", "--tmpfs",
                                             "/workspace:rw,nosuid,nodev,exec,size=128m,mode=1777",
                                             "--read-only-tmpfs=false"});
        } else {
            // Mode 700 works here because the owner, 1000:1000, is the user the container runs as;
            // the Podman list sets no owner and uses 1777 instead.
            expected.insert(expected.end(), {"/tmp:rw,nosuid,nodev,noexec,size=64m,uid=1000,gid=1000,mode=700",
                                             "--tmpfs",
                                             "/workspace:rw,nosuid,nodev,exec,size=128m,uid=1000,gid=1000,mode=700"});
        }
        for (bool writable : {false, true}) {
            // A copy, because both values of `writable` extend the same engine-specific beginning.
            auto want = expected;
            // A read-only Docker run gives
            // "type=bind,src=/home/me/notes,dst=/approved,readonly,bind-recursive=disabled". The
            // last option, spelled differently per engine, keeps file systems mounted below the
            // root out of the container.
            want.insert(want.end(), {"--mount", std::string("type=bind,src=/home/me/notes,dst=/approved") +
                                                    (writable ? "" : ",readonly") + "," +
                                                    (podman ? "bind-nonrecursive=true" : "bind-recursive=disabled")});
            want.insert(want.end(), tail.begin(), tail.end());
            want.push_back("zephlin.host-access.instance=" + access.instance_id);
            want.insert(want.end(), command.begin(), command.end());
            EXPECT_EQ(sandbox_create_arguments(access, "n", grant, writable, "ls -la"), want)
                << (podman ? "podman " : "docker ") << writable;
        }
    }
    // 200 ms would round down to 0, and a `timeout` of 0 means no limit at all, so one second is
    // the least that may come out.
    config.operation_time_limit = std::chrono::milliseconds(200);
    HostAccess quick(config, nullptr);
    auto arguments = sandbox_create_arguments(quick, "n", grant, false, "true");
    // The list ends with "1s", "sh", "-lc", "true", so the duration is the fourth from the end.
    EXPECT_EQ(arguments[arguments.size() - 4], "1s");
}

// The grant's folder at the moment of the run, on an engine that logs what it is asked: a folder
// replaced by a link is refused before `create`; one swapped for a link at the engine's `start`
// fails the container's first step, and its container is removed.
TEST(RunInSandbox, MountsOnlyTheFolderThatWasGranted) {
    testing::TempDir place;
    place.write("granted/file.txt", "x");
    place.write("secret/secret.txt", "TOP SECRET");
    // Resolved once, before a case touches the folder, so the grant keeps the same path text
    // whatever that path leads to later.
    const auto root = std::filesystem::canonical(place / "granted");
    struct Case {
        std::string name;
        std::function<void(const test::FakeEngine&)> arrange;
        std::optional<std::string> refusal;  // none: the run goes ahead
        bool created;
        // Compared only for refused runs; a run that goes ahead is checked for its `start -a`
        // directly.
        bool started = false;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](const test::FakeEngine&) {}, std::nullopt, true},
        {"replaced by a link",
         [&](const test::FakeEngine&) {
             // The rename comes first because the link needs the name to be free; the granted
             // folder lives on as "granted.old".
             std::filesystem::rename(place / "granted", place / "granted.old");
             std::filesystem::create_directory_symlink(place / "secret", place / "granted");
         },
         std::string(path_escaped_text), false},
        {"gone",
         [&](const test::FakeEngine&) { std::filesystem::rename(place / "granted", place / "granted.old"); },
         std::string(path_unavailable_text), false},
        {"swapped at the start",
         [&](const test::FakeEngine& engine) {
             // Shell text for the engine to run at its `start`, after the host has looked at the
             // path. The check file then lies in "granted.old", and the link's target has none to
             // read back.
             engine.at_start("mv '" + (place / "granted").string() + "' '" + (place / "granted.old").string() +
                             "' && ln -s '" + (place / "secret").string() + "' '" + (place / "granted").string() + "'\n");
         },
         std::string(path_escaped_text), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the case before. The link has to go first, as a directory cannot be renamed onto
        // it; `remove` deletes the link and leaves "secret" alone. After "gone" there is no link,
        // only the rename to reverse.
        if (std::filesystem::is_symlink(place / "granted")) std::filesystem::remove(place / "granted");
        if (std::filesystem::exists(place / "granted.old")) std::filesystem::rename(place / "granted.old", place / "granted");
        // Engine and `HostAccess` are new for each case, so a start script, a grant or a container
        // of one case does not reach the next.
        test::FakeEngine engine;
        HostAccess access(test::test_config("http://127.0.0.1:1"), nullptr);
        HostGrant grant{.grant_id = "g", .bot_id = "b", .actor_id = "a", .root = root};
        // A container whose grant is revoked is given up at registration, so the grant has to be
        // among the live ones for the run to get further.
        access.state.grants.emplace("g", grant);
        // Runs after the grant took its root and before the run, which is the gap the test is
        // about.
        c.arrange(engine);
        // The overload without a held folder, so the run opens the root itself and meets the link
        // or the missing folder there.
        auto ran = run_in_sandbox(access, "op-1", grant, true, "ls /approved", {});
        // The check file is gone from the folder that was granted, wherever it now is.
        const auto granted = std::filesystem::exists(place / "granted.old") ? place / "granted.old" : place / "granted";
        for (const auto& entry : std::filesystem::directory_iterator(granted))
            EXPECT_FALSE(entry.path().filename().string().starts_with(grant_check_prefix)) << entry.path();
        const auto calls = engine.calls();
        // The line feed and the space tie the match to a logged command that begins with "create",
        // not to the word inside an argument.
        EXPECT_EQ(calls.find("\ncreate ") != std::string::npos, c.created) << calls;
        // A container that could not be removed would stay registered, so zero also shows that the
        // cleanup worked.
        EXPECT_EQ(access.state.containers.size(), 0u);
        if (!c.refusal) {
            EXPECT_TRUE(ran) << ran.error().text;
            EXPECT_NE(calls.find("\nstart -a "), std::string::npos) << calls;
            continue;
        }
        // Must end the test here, since reading `error()` of a run that succeeded is undefined.
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().kind, HostFailureKind::Refused);
        EXPECT_EQ(ran.error().text, *c.refusal);
        EXPECT_EQ(calls.find("start") != std::string::npos, c.started) << calls;
        if (c.created) {
            // The name is made from the run key "op-1"; the number after the last "-" is left out
            // of the match.
            EXPECT_NE(calls.find("\nrm -f zephlin-host-op-1-"), std::string::npos) << calls;
        }
    }
}

}  // namespace
}  // namespace zephlin::host
