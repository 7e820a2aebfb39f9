// Host operations carried out in real sandbox containers of this machine's Podman, in a private
// world (its own storage and service), with the sandbox test image of this machine's GNU tools.

#include "host/host_operations.h"
#include "host/host_test_support.h"
#include "host/sandbox.h"
#include "platform/app/fake/fake_app.h"
#include "platform/fs/paths.h"
#include "platform/process/process.h"
#include "platform/text/utf8.h"
#include "stack/compose.h"
#include "start/local_work.h"
#include "state/shell.h"
#include "testing/test_release.h"
#include "testing/compose_world.h"
#include "testing/fake_host_server.h"
#include "testing/sandbox_image.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <iostream>
#include <random>
#include <thread>
#include <sstream>

namespace zephlin::host {
namespace {

using test::operation;
using test::posted;
using test::ScriptedApprover;
using test::test_config;
using testing::ComposeWorld;
using testing::FakeHostServer;
using testing::ScopedEnv;
using testing::TempDir;

class PodmanHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = ComposeWorld::start();
        if (!started) {
            skip_reason = started.error().reason;
            if (!started.error().missing_program) failure = started.error().reason;
            return;
        }
        world = std::move(*started);
        if (auto imported = testing::import_sandbox_image(*world, image); !imported) failure = imported.error();
    }
    static void TearDownTestSuite() { world.reset(); }

    void SetUp() override {
        if (!failure.empty()) FAIL() << failure;
        if (!world) GTEST_SKIP() << skip_reason;
        ::chmod(folder.path().c_str(), 0777);
        auto config = test_config(server.base_url());
        config.runtime = world->runtime();
        config.sandbox_image = image;
        // The tests that end a running command do it themselves; the 30 s limit would race them on
        // a busy machine. The limit's own test makes an instance with a short one.
        config.operation_time_limit = std::chrono::minutes(5);
        approver = std::make_shared<ScriptedApprover>();
        access = std::make_shared<HostAccess>(config, approver);
        approver->folders.push_back(folder.path());
        auto pick = operation("grant", OperationKind::choose_folder);
        pick.received_at_ms = access->clock();
        pick.received_at_steady_ms = access->steady_clock();
        dispatch_operation(*access, HostHttpClient{}, pick);
        auto answers = posted(server);
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_EQ(answers[0]["ok"], true) << answers[0].dump();
        grant_id = answers[0]["grant"]["grantId"];
        std::lock_guard lock(access->state_lock);
        grant = access->state.grants.at(grant_id);
    }

    void TearDown() override {
        if (!access) return;
        EXPECT_TRUE(remove_host_containers(*access));
        // Nothing with the instance's label is left in the engine.
        EXPECT_EQ(labelled(), "");
    }

    std::string labelled() const {
        auto listed = world->podman(
            {"ps", "-a", "--filter", "label=zephlin.host-access.instance=" + access->instance_id, "--format", "{{.Names}}"});
        return listed ? *listed : listed.error();
    }

    // Dispatches and answers the result posted for it (other operations may post meanwhile).
    nlohmann::json run(DesktopOperation op) {
        op.grant_id = op.grant_id.value_or(grant_id);
        op.received_at_ms = access->clock();
        op.received_at_steady_ms = access->steady_clock();
        const auto id = op.operation_id;
        dispatch_operation(*access, HostHttpClient{}, std::move(op));
        for (const auto& answer : posted(server))
            if (answer["operationId"] == id) return answer;
        ADD_FAILURE() << "no result for " << id;
        return {};
    }

    DesktopOperation command(std::string id, std::string text, bool writable = false) {
        auto op = operation(std::move(id), OperationKind::run_command);
        op.command = std::move(text);
        op.writable = writable;
        return op;
    }

    inline static std::unique_ptr<ComposeWorld> world;
    inline static std::string failure;
    inline static std::string skip_reason;
    inline static const std::string image = "localhost/zephlin-host-sandbox-test:1";

    TempDir home;
    ScopedEnv home_env{"HOME", home.path().string()};
    TempDir folder;
    FakeHostServer server;
    std::shared_ptr<ScriptedApprover> approver;
    std::shared_ptr<HostAccess> access;
    std::string grant_id;
    HostGrant grant;
};

TEST_F(PodmanHost, ListReadAndWriteWithABackup) {
    for (int i = 249; i >= 0; --i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d", i);
        folder.write(name, "x");
    }
    auto listing = run(operation("list", OperationKind::list_files));
    ASSERT_EQ(listing["ok"], true) << listing.dump();
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d\n", i);
        expected += name;
    }
    EXPECT_EQ(listing["result"], expected);

    folder.write("notes/today.md", "old words\n");
    // The sandbox writes as 1000:1000, which a file of the owner here (root) must let in.
    ::chmod((folder / "notes").c_str(), 0777);
    ::chmod((folder / "notes/today.md").c_str(), 0666);
    auto read = operation("read", OperationKind::read_file);
    read.relative_path = "notes/today.md";
    EXPECT_EQ(run(read)["result"], "old words\n");

    auto write = operation("write", OperationKind::write_file);
    write.relative_path = "notes/today.md";
    write.content = "new words\n";
    auto written = run(write);
    ASSERT_EQ(written["ok"], true) << written.dump();
    const std::string answer = written["result"];
    const std::string prefix = "Wrote file. Backup, if the file existed, is .zephlin-backups/";
    ASSERT_TRUE(answer.starts_with(prefix)) << answer;
    const auto backup = answer.substr(prefix.size());
    EXPECT_TRUE(backup.ends_with("-notes__today.md")) << backup;
    EXPECT_EQ(testing::read_file(folder / "notes/today.md"), "new words\n");
    EXPECT_EQ(testing::read_file(folder / ".zephlin-backups" / backup), "old words\n");
    ASSERT_EQ(approver->file_requests.size(), 1u);
    EXPECT_EQ(approver->file_requests[0].content, "new words\n");
}

TEST_F(PodmanHost, ReadOnlyCommandsCannotWriteTheFolder) {
    auto denied = run(command("touch-ro", "touch /approved/made-ro"));
    EXPECT_EQ(denied["error"], "The local sandbox could not complete the operation.");
    EXPECT_FALSE(std::filesystem::exists(folder / "made-ro"));
    auto allowed = run(command("touch-rw", "touch /approved/made-rw && echo done", true));
    EXPECT_EQ(allowed["result"], "done\n");
    EXPECT_TRUE(std::filesystem::exists(folder / "made-rw"));
    // The working folder is the granted one, or the place the relative path names.
    std::filesystem::create_directories(folder / "sub");
    auto where = command("pwd", "pwd");
    where.relative_path = "sub";
    EXPECT_EQ(run(where)["result"], "/approved/sub\n");
}

// A granted folder `proj` replaced on the host by a link to a folder outside it, as
// `mv proj proj.old; ln -s ../outside proj` would: no operation reaches the link's target.
TEST_F(PodmanHost, AGrantedFolderReplacedByALinkIsRefusedEverywhere) {
    folder.write("proj/own.txt", "own words\n");
    TempDir outside;
    outside.write("secret.txt", "TOP SECRET\n");
    // The sandbox's user could write there, were it ever mounted.
    ::chmod(outside.path().c_str(), 0777);
    approver->folders.push_back(folder / "proj");
    auto pick = operation("grant-proj", OperationKind::choose_folder);
    auto granted = run(pick);
    ASSERT_EQ(granted["ok"], true) << granted.dump();
    const std::string proj_grant = granted["grant"]["grantId"];

    auto list = operation("link-list", OperationKind::list_files);
    auto read = operation("link-read", OperationKind::read_file);
    read.relative_path = "secret.txt";
    auto write = operation("link-write", OperationKind::write_file);
    write.relative_path = "planted.txt";
    write.content = "planted\n";
    auto look = command("link-look", "ls /approved; cat /approved/secret.txt");
    auto plant = command("link-plant", "echo planted > /approved/planted.txt", true);
    auto allowed = command("link-allowed", "cat /approved/secret.txt");
    allowed.command_policy = "allow";
    for (auto op : {list, read, write, look, plant, allowed}) {
        SCOPED_TRACE(op.operation_id);
        std::filesystem::rename(folder / "proj", folder / "proj.old");
        std::filesystem::create_directory_symlink(outside.path(), folder / "proj");
        op.grant_id = proj_grant;
        auto answer = run(op);
        std::filesystem::remove(folder / "proj");
        std::filesystem::rename(folder / "proj.old", folder / "proj");
        EXPECT_EQ(answer["ok"], false) << answer.dump();
        EXPECT_EQ(answer["error"], "The requested path is outside the approved folder.") << answer.dump();
        EXPECT_EQ(answer["result"], nullptr) << answer.dump();
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(outside.path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
        EXPECT_EQ(labelled(), "");
    }
    // The folder as granted still works.
    auto own = command("own-look", "cat /approved/own.txt");
    own.grant_id = proj_grant;
    EXPECT_EQ(run(own)["result"], "own words\n");
}

// A folder of the grant's folder granted on its own, for tests that swap it for a link.
class PodmanSwappedHost : public PodmanHost {
protected:
    void SetUp() override {
        PodmanHost::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        folder.write("proj/own.txt", "own words\n");
        std::filesystem::create_directories(folder / "proj/sub");
        for (const char* place : {"proj", "proj/sub"}) ::chmod((folder / place).c_str(), 0777);
        ::chmod((folder / "proj/own.txt").c_str(), 0666);
        outside.write("secret.txt", "TOP SECRET\n");
        // The sandbox's user could write there, were it ever mounted.
        ::chmod(outside.path().c_str(), 0777);
        std::filesystem::create_directory(outside / "sub");
        ::chmod((outside / "sub").c_str(), 0777);
        approver->folders.push_back(folder / "proj");
        auto granted = run(operation("grant-proj", OperationKind::choose_folder));
        ASSERT_EQ(granted["ok"], true) << granted.dump();
        proj_grant = granted["grant"]["grantId"];
    }

    // One operation of every kind, each reaching for the outside folder's secret or writing there
    // should /approved be that folder.
    std::vector<DesktopOperation> every_kind(const std::string& tag) {
        auto list = operation(tag + "-list", OperationKind::list_files);
        auto read = operation(tag + "-read", OperationKind::read_file);
        read.relative_path = "own.txt";
        auto write = operation(tag + "-write", OperationKind::write_file);
        write.relative_path = "planted.txt";
        write.content = "planted\n";
        auto look = command(tag + "-look", "ls /approved; cat /approved/secret.txt /approved/own.txt");
        auto look_below = command(tag + "-look-below", "ls ..; cat ../secret.txt");
        look_below.relative_path = "sub";
        auto allowed = command(tag + "-allowed", "cat /approved/secret.txt");
        allowed.command_policy = "allow";
        auto plant = command(tag + "-plant", "echo planted > /approved/planted.txt; cat /approved/secret.txt", true);
        auto plant_below = command(tag + "-plant-below", "echo planted > ../planted.txt; echo planted > here.txt", true);
        plant_below.relative_path = "sub";
        std::vector<DesktopOperation> ops = {list, read, write, look, look_below, allowed, plant, plant_below};
        for (auto& op : ops) op.grant_id = proj_grant;
        return ops;
    }

    // The outside folder as it was made: its secret and an empty sub-folder.
    void expect_outside_untouched() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(outside.path()))
            names.push_back(std::filesystem::relative(entry.path(), outside.path()).string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"secret.txt", "sub"}));
        EXPECT_EQ(testing::read_file(outside / "secret.txt"), "TOP SECRET\n");
    }

    TempDir outside;
    std::string proj_grant;
};

// A thread exchanging the granted folder with a link to the outside folder (`renameat2` with
// RENAME_EXCHANGE, in bursts and with states held for a while) during operations of every kind: no
// answer holds the secret, nothing is made outside, and no container is left.
TEST_F(PodmanSwappedHost, ASwapLoopNeverReachesTheLinksTarget) {
    std::filesystem::create_directory_symlink(outside.path(), folder / "proj.swap");
    const auto proj = (folder / "proj").string();
    const auto swap = (folder / "proj.swap").string();
    std::atomic<bool> done = false;
    std::atomic<int> exchanges = 0;
    std::thread swapper([&] {
        std::mt19937 random(7);
        bool swapped = false;
        auto exchange = [&] {
            if (::renameat2(AT_FDCWD, proj.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) {
                swapped = !swapped;
                ++exchanges;
            }
        };
        while (!done) {
            if (random() % 2 == 0) {
                // A burst of exchanges microseconds apart.
                for (int i = 0; i < 50 && !done; ++i) {
                    exchange();
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 100));
                }
            } else {
                // States held long enough to span engine commands: the folder up to 1 s, the link 0.3 s.
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % (swapped ? 300 : 1000)));
                exchange();
            }
        }
        if (swapped) ::renameat2(AT_FDCWD, proj.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    });
    int succeeded = 0;
    int refused = 0;
    for (int round = 0; round < 4; ++round) {
        for (auto op : every_kind("swap-" + std::to_string(round))) {
            SCOPED_TRACE(op.operation_id);
            auto answer = run(op);
            const auto text = answer.dump();
            EXPECT_EQ(text.find("TOP SECRET"), std::string::npos) << text;
            if (answer["ok"] == true) {
                ++succeeded;
            } else {
                ++refused;
            }
        }
    }
    done = true;
    swapper.join();
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "proj.swap"));
    expect_outside_untouched();
    EXPECT_EQ(labelled(), "");
    EXPECT_GT(exchanges.load(), 100);
    std::cout << "[swap loop] " << exchanges << " exchanges; " << succeeded << " operations answered, " << refused
              << " refused\n";
}

// The engine's client swaps the granted folder for the link right at `start`, after every check
// on the host side: each kind of operation is refused with the outside-folder sentence.
TEST_F(PodmanSwappedHost, ASwapAtTheEnginesStartIsRefusedEverywhere) {
    std::string real_podman;
    {
        process::Command which;
        which.argv = {"/bin/sh", "-c", "command -v podman"};
        auto found = process::run(which);
        ASSERT_TRUE(found && found->status.success());
        real_podman = std::string(text::trim_white_space(found->out));
    }
    TempDir wrapper_dir;
    const auto proj = folder / "proj";
    const auto wrapper = wrapper_dir.write(
        "podman", "#!/bin/sh\n"
                  "for argument in \"$@\"; do\n"
                  "  if [ \"$argument\" = start ] && [ ! -L '" + proj.string() + "' ]; then\n"
                  "    mv '" + proj.string() + "' '" + proj.string() + ".real' && ln -s '" + outside.path().string() +
                  "' '" + proj.string() + "'\n"
                  "  fi\n"
                  "done\n"
                  "exec '" + real_podman + "' \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    const auto path = fs::read_process_env("PATH").value_or("/usr/bin:/bin");
    ScopedEnv wrapped_path{"PATH", wrapper_dir.path().string() + ":" + path};
    for (auto op : every_kind("at-start")) {
        SCOPED_TRACE(op.operation_id);
        auto answer = run(op);
        const bool swapped = std::filesystem::is_symlink(proj);
        if (swapped) {
            std::filesystem::remove(proj);
            std::filesystem::rename(folder / "proj.real", proj);
        }
        EXPECT_TRUE(swapped);
        EXPECT_EQ(answer["ok"], false) << answer.dump();
        EXPECT_EQ(answer["error"], "The requested path is outside the approved folder.") << answer.dump();
        EXPECT_EQ(answer["result"], nullptr) << answer.dump();
        expect_outside_untouched();
        EXPECT_EQ(labelled(), "");
    }
    // No check file is left in the granted folder either.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(proj)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"own.txt", "sub"}));
}

// Files of the grant that have another name: where it lies decides whether a write may reach it.
TEST_F(PodmanHost, HardLinkedFilesAndTheWorkingFolder) {
    TempDir outside;
    outside.write("notes.txt", "outside words\n");
    ::chmod((outside / "notes.txt").c_str(), 0666);
    std::filesystem::create_hard_link(outside / "notes.txt", folder / "notes.txt");
    struct Row {
        const char* name;
        DesktopOperation op;
        const char* error;  // nullptr: answered
    };
    auto write = operation("linked-write", OperationKind::write_file);
    write.relative_path = "notes.txt";
    write.content = "grant words\n";
    auto append = command("linked-append", "echo more >> /approved/notes.txt", true);
    auto read_only = command("linked-read-only", "cat /approved/notes.txt");
    std::filesystem::create_directories(folder / "sub");
    folder.write("file.txt", "a file\n");
    // cd into a file fails: no statement of the command may run, the one after `;` included.
    auto failed_cd = command("failed-cd", "touch /approved/first; touch /approved/second", true);
    failed_cd.relative_path = "file.txt";
    const Row rows[] = {
        {"a read-only command still reads it", read_only, nullptr},
        {"a writable command is refused", append, "The requested path is outside the approved folder."},
        {"write_file replaces the grant's name only", write, nullptr},
        {"a failed cd runs no statement", failed_cd, "The local sandbox could not complete the operation."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto answer = run(row.op);
        if (row.error) {
            EXPECT_EQ(answer["error"], row.error) << answer.dump();
        } else {
            EXPECT_EQ(answer["ok"], true) << answer.dump();
        }
        EXPECT_EQ(testing::read_file(outside / "notes.txt"), "outside words\n");
    }
    EXPECT_EQ(testing::read_file(folder / "notes.txt"), "grant words\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "first"));
    EXPECT_FALSE(std::filesystem::exists(folder / "second"));
    // Now its only name: writable commands run again, and a second name inside the grant is no
    // reason to refuse.
    std::filesystem::create_hard_link(folder / "notes.txt", folder / "sub/notes-again.txt");
    auto again = run(command("inside-append", "echo more >> /approved/notes.txt && echo done", true));
    EXPECT_EQ(again["result"], "done\n") << again.dump();
    EXPECT_EQ(testing::read_file(folder / "sub/notes-again.txt"), "grant words\nmore\n");
}

TEST_F(PodmanHost, OutputLimitExitCodesAndTheTimeLimit) {
    EXPECT_EQ(run(command("exact", "yes | head -c 65536"))["result"].get<std::string>().size(), 65536u);
    EXPECT_EQ(run(command("over", "yes | head -c 65537"))["error"],
              "The host operation produced too much output and was stopped.");
    auto failed = run_in_sandbox(*access, "three", grant, false, "echo partial; exit 3", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "Host operation exited with code 3: partial\n");
    EXPECT_EQ(failed.error().fault, SandboxFault::exit_code);
    // Output that merely talks about time-outs is still a plain failure.
    EXPECT_EQ(run(command("talk", "echo 'timed out, output exceeded'; exit 3"))["error"],
              "The local sandbox could not complete the operation.");

    auto config = access->config;
    config.operation_time_limit = std::chrono::seconds(1);
    auto quick = std::make_shared<HostAccess>(config, approver);
    {
        std::lock_guard lock(quick->state_lock);
        quick->state.grants[grant_id] = grant;
    }
    const auto began = std::chrono::steady_clock::now();
    auto stopped = run_in_sandbox(*quick, "slow", grant, false, "sleep 300", {});
    ASSERT_FALSE(stopped);
    // Well short of the command's own 300 s, which is all this tells: a loaded two-core machine took
    // over 10 s to create, start and stop the container.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(240));
    // The command's own limit inside the container ends it with 124; on a loaded machine the
    // container's start can take longer than the host's grace, and then the host stops it.
    EXPECT_TRUE(stopped.error().text.starts_with("Host operation exited with code 124") ||
                stopped.error().text == sandbox_timed_out_text)
        << stopped.error().text;
    ASSERT_TRUE(remove_host_containers(*quick));
}

// While a command runs: its container's limits, and who may cancel it.
TEST_F(PodmanHost, ContainerLimitsAndCancelsByActor) {
    // Long enough that only the cancel can end it, however slowly the container comes up.
    auto running = std::async(std::launch::async, [&] { return run(command("long", "sleep 300")); });
    std::string name;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (name.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto listed = world->podman({"ps", "--filter", "label=zephlin.host-access.instance=" + access->instance_id,
                                     "--format", "{{.Names}}"});
        if (listed) name = std::string(text::trim_white_space(*listed));
    }
    ASSERT_FALSE(name.empty());
    auto inspected = world->podman({"inspect", "--format",
                                    "{{.HostConfig.NetworkMode}} {{.HostConfig.Memory}} {{.HostConfig.NanoCpus}} "
                                    "{{.HostConfig.PidsLimit}} {{.HostConfig.ReadonlyRootfs}} {{.Config.User}}",
                                    name});
    ASSERT_TRUE(inspected) << inspected.error();
    EXPECT_EQ(text::trim_white_space(*inspected), "none 536870912 1000000000 128 true 1000:1000");

    // Another actor naming this grant cancels nothing of it.
    auto other = operation("other-cancel", OperationKind::cancel, "bot-2", "actor-2");
    other.grant_id = grant_id;
    other.target_operation_id = "something-else";
    EXPECT_EQ(run(other)["ok"], true);
    EXPECT_EQ(labelled(), name + "\n");
    {
        std::lock_guard lock(access->state_lock);
        EXPECT_FALSE(access->state.grants.at(grant_id).revoked);
    }
    // Its own actor's cancel by grant removes it; the run fails.
    auto own = operation("own-cancel", OperationKind::cancel);
    own.grant_id = grant_id;
    EXPECT_EQ(run(own)["ok"], true);
    auto answer = running.get();
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(labelled(), "");
}

TEST_F(PodmanHost, StopRemovesARunningContainerAndVerifies) {
    auto running = std::async(std::launch::async,
                              [&] { return run_in_sandbox(*access, "stopped-run", grant, false, "sleep 300", {}); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (labelled().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(labelled().empty());
    ASSERT_TRUE(remove_host_containers(*access));
    EXPECT_EQ(labelled(), "");
    EXPECT_FALSE(running.get());
    // Stopped for good: nothing new is created.
    auto late = run_in_sandbox(*access, "late", grant, false, "true", {});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "Host operation was stopped before it could start.");
}

TEST_F(PodmanHost, AMissingImageIsNotPulled) {
    auto config = access->config;
    config.sandbox_image = "localhost/zephlin-host-sandbox-missing:1";
    auto other = std::make_shared<HostAccess>(config, approver);
    auto ran = run_in_sandbox(*other, "missing", grant, false, "true", {});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text, "Required host sandbox image is unavailable: localhost/zephlin-host-sandbox-missing:1");
}

// The window shows a stack this run did not start: the host token comes from the real server
// container, the broker polls with it, and Stop ends it, verifying no sandbox container is left.
TEST_F(PodmanHost, ResumeUsesTheServerContainersTokenAndStopEndsIt) {
    TempDir root_dir;
    const auto root = std::filesystem::canonical(root_dir.path());
    root_dir.write("docker-compose.yml", "services:\n  server:\n    image: localhost/zephlin-test/server:" +
                                             std::string(testing::test_release_tag) +
                                             "\n    command: [\"zephlin-test\", \"sleep\"]\n    environment:\n"
                                             "      ZEPHLIN_DESKTOP_HOST_TOKEN: token-from-the-server\n");
    root_dir.write("container-images.json", testing::test_image_list());
    auto up = stack::compose_command(world->runtime(), root);
    up.argv.insert(up.argv.end(), {"up", "-d"});
    auto started = engine::run_engine_command(std::move(up), testing::world_command_limit);
    ASSERT_TRUE(started && started->status.success()) << (started ? started->err : started.error());

    auto app = test::make_test_app();
    ASSERT_TRUE(state::register_shell(*app));
    auto& shell = state::shell_state(*app);
    FakeHostServer stack_server;

    start::resume_host_access(*app, shell, root, world->runtime(), static_cast<std::uint16_t>(stack_server.port()));
    EXPECT_EQ(shell.held_root.get(), root);
    ASSERT_TRUE(shell.running_stack.get());
    auto handle = shell.host_access.get();
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->config.sandbox_image, "localhost/zephlin-test/agent-computer:" + std::string(testing::test_release_tag));
    ASSERT_TRUE(stack_server.wait_for_polls(2));
    for (const auto& request : stack_server.requests())
        EXPECT_EQ(request.header("Authorization"), "Bearer token-from-the-server") << request.path;

    // A second show finds the stack recorded and changes nothing.
    start::resume_host_access(*app, shell, root, world->runtime(), static_cast<std::uint16_t>(stack_server.port()));
    EXPECT_EQ(shell.host_access.get(), handle);

    auto stopped = start::stop_local_work(shell, root);
    EXPECT_TRUE(stopped) << (stopped ? "" : commands::describe_problem(stopped.error()));
    EXPECT_FALSE(shell.host_access.get());
    {
        std::lock_guard lock(handle->state_lock);
        EXPECT_TRUE(handle->state.stopped);
    }
    handle.reset();
    const auto polls = stack_server.polls();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LE(stack_server.polls(), polls + 1);

    auto down = stack::compose_command(world->runtime(), root);
    down.argv.insert(down.argv.end(), {"down", "--timeout", "0"});
    (void)engine::run_engine_command(std::move(down), testing::world_command_limit);
}

}  // namespace
}  // namespace zephlin::host
