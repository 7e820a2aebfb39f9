/*
 * Runs host operations from dispatch to posted result without a broker. A fixture builds one
 * HostAccess over temporary folders, a scripted owner and a local fake server, hands operations
 * straight to dispatch_operation and reads back the JSON that was posted. Time comes from two
 * fixture counters that stand still, so age and expiry are exact to the millisecond. An operation
 * needs an id not used before in its test, unless a replay refusal is what the test wants. The two
 * tests at the end check pure text functions from tables and need no fixture.
 */
#include "host/host_operations.h"

#include "host/host_test_support.h"
#include "testing/fake_host_server.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

namespace zephlin::host {
namespace {

using test::operation;
using test::posted;
using test::ScriptedApprover;
using test::test_config;
using testing::FakeHostServer;
using testing::ScopedEnv;
using testing::TempDir;

// One instance without a broker; operations are dispatched by hand on a clock the test sets.
class Dispatch : public ::testing::Test {
protected:
    // The installation root and the data folder are both named in the config and made on disk, so
    // a test can pick them and meet the refusal. The config is complete before HostAccess is built
    // from it.
    void SetUp() override {
        approver = std::make_shared<ScriptedApprover>();
        auto config = test_config(server.base_url());
        config.folders = {dir / "installs/zephlin"};
        config.data_folders = {dir / "home/.config/ai.example.test"};
        config.app_identifier = "ai.example.test";
        std::filesystem::create_directories(dir / "installs/zephlin");
        std::filesystem::create_directories(dir / "home/.config/ai.example.test");
        std::filesystem::create_directories(dir / "home/.ssh/keys");
        std::filesystem::create_directories(dir / "home/projects/notes");
        access = std::make_shared<HostAccess>(config, approver);
        // Both clocks are replaced before the first dispatch. They read the fixture's fields at
        // each call, so time stands still unless a test changes `now` or `steady`.
        access->clock = [this] { return now; };
        access->steady_clock = [this] { return steady; };
    }

    // Dispatches and answers the result it posted.
    // Unless the operation carries its steady stamp, both clocks read the same age.
    nlohmann::json run(DesktopOperation op, std::optional<std::uint64_t> received = std::nullopt) {
        op.received_at_ms = received.value_or(now);
        // Zero means the test gave no steady stamp. The wall age is then carried over: received at
        // 9,999,000 with now at 10,000,000 is 1,000 ms old, which gives 49,999,000 on the steady
        // clock. A test that wants the clocks to disagree sets the stamp itself.
        if (op.received_at_steady_ms == 0) op.received_at_steady_ms = steady - (now - op.received_at_ms);
        // Counted before the dispatch, since the result may already be there when
        // dispatch_operation returns.
        const auto before = server.results().size();
        dispatch_operation(*access, HostHttpClient{}, std::move(op));
        EXPECT_TRUE(server.wait_for_results(before + 1));
        // Operations run one after another here, so the newest result belongs to the one just
        // dispatched.
        return posted(server).back();
    }

    // A grant of the folder to bot-1 / actor-1, made through choose_folder.
    std::string grant(const std::filesystem::path& folder) {
        // The scripted owner must have the folder queued before the operation asks for one. The
        // counter gives each grant operation a new id, because a second "grant-1" would be refused
        // as a replay.
        approver->folders.push_back(folder);
        auto answer = run(operation("grant-" + std::to_string(++grants), OperationKind::choose_folder));
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        return answer["grant"]["grantId"];
    }

    // Without `relative` the operation carries no path at all, which differs from an empty one:
    // the read case in GrantChecks relies on this to get the missing path error.
    DesktopOperation on_grant(std::string id, OperationKind kind, const std::string& grant_id,
                              std::optional<std::string> relative = std::nullopt) {
        auto op = operation(std::move(id), kind);
        op.grant_id = grant_id;
        op.relative_path = std::move(relative);
        return op;
    }

    // Members are built in this order and destroyed in reverse. `dir` comes first because `home`
    // is made from it, and `server` comes before `access` so that it is still there when the
    // fixture lets go of HostAccess.
    TempDir dir;
    ScopedEnv home{"HOME", (dir / "home").string()};
    // Unset, so that a profile folder of the machine running the tests cannot take part.
    ScopedEnv profile{"USERPROFILE", std::nullopt};
    FakeHostServer server;
    std::shared_ptr<ScriptedApprover> approver;
    std::shared_ptr<HostAccess> access;
    // The two clocks start far apart, so code that compared a stamp of one with the other would
    // give a wildly wrong age and fail the tests.
    std::uint64_t now = 10'000'000;
    std::uint64_t steady = 50'000'000;
    int grants = 0;
};

// Pins both limits to the millisecond: an age of exactly 120,000 ms still passes, while an
// `expiresAt` equal to now has already expired. It also shows that age is judged on the steady
// clock when the system clock has been moved.
TEST_F(Dispatch, ExpiryCancelAndReplay) {
    const auto project = dir / "home/projects";
    constexpr std::int64_t hours3 = 3 * 3600 * 1000;
    struct Case {
        const char* name;
        std::uint64_t age;         // on the steady clock
        std::int64_t wall_age;     // on the system clock, which the user may have set since
        std::optional<std::uint64_t> expires_at;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"read 120,000 ms ago", 120000, 120000, {}, {}},
        {"read 120,001 ms ago", 120001, 120001, {}, "Host operation approval expired."},
        {"expiresAt equal to now", 0, 0, now, "Host operation approval expired."},
        {"expiresAt one ms ahead", 0, 0, now + 1, {}},
        // The system clock set back 3 h after the operation came: its age still counts.
        {"clock set back, 121 s on the steady clock", 121000, 121000 - hours3, {}, "Host operation approval expired."},
        {"clock set back, 1 s on the steady clock", 1000, 1000 - hours3, {}, {}},
        // Set forward 3 h: a fresh approval is not taken for an old one.
        {"clock set forward, 1 s on the steady clock", 1000, 1000 + hours3, {}, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Every case queues the same folder, so an entry left over from a refused case answers a
        // later one equally well.
        approver->folders.push_back(project);
        auto op = operation("expiry-" + std::to_string(++n), OperationKind::choose_folder);
        op.expires_at = c.expires_at;
        // Set here so that run keeps it and does not derive the steady age from the wall age,
        // which would make the clock cases meaningless.
        op.received_at_steady_ms = steady - c.age;
        // Signed arithmetic, as a wall age can be negative. Set back 3 h with 1 s of real age
        // gives 1,000 - 10,800,000 = -10,799,000, so the operation seems to have come at
        // 20,799,000, well after now.
        auto answer = run(op, static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - c.wall_age));
        if (c.error) {
            EXPECT_EQ(answer["error"], *c.error) << c.name;
        } else {
            EXPECT_EQ(answer["ok"], true) << c.name << answer.dump();
        }
    }
    approver->folders.clear();
    {
        // The state is shared with the dispatching code, so it is changed under its lock. The
        // block ends the lock before run dispatches, as an operation that needs the lock would
        // otherwise wait for this thread.
        std::lock_guard lock(access->state_lock);
        access->state.canceled.insert("canceled-1");
    }
    // This operation has no grant id either, so getting the canceled text shows that cancel is
    // checked ahead of the grant.
    EXPECT_EQ(run(operation("canceled-1", OperationKind::list_files))["error"], "Host operation was canceled.");
    // The first attempt failed (no grant id); the second is a replay all the same.
    EXPECT_EQ(run(operation("twice", OperationKind::list_files))["error"], "Host operation missing grant id.");
    // Same id and same content as the line above, yet another text: the replay check comes before
    // the grant check and counts failed attempts too.
    EXPECT_EQ(run(operation("twice", OperationKind::list_files))["error"], "Host operation replay was refused.");
}

// One valid grant is used with one thing wrong at a time, so each refusal can be tied to its own
// check. The texts are compared in full because they are what the Bot is shown.
TEST_F(Dispatch, GrantChecks) {
    const auto grant_id = grant(dir / "home/projects");
    struct Case {
        const char* name;
        DesktopOperation op;
        std::string error;
    };
    // The grant belongs to bot-1 and actor-1. Changing one of the two at a time shows that both
    // must match.
    auto other_bot = on_grant("g2", OperationKind::list_files, grant_id);
    other_bot.bot_id = "bot-2";
    auto other_actor = on_grant("g3", OperationKind::list_files, grant_id);
    other_actor.actor_id = "actor-2";
    // The ids g1 to g10 differ so that no case is answered by the replay refusal. The paths
    // "missing" and "notes" separate a place that does not exist from one that exists but is a
    // folder.
    const Case cases[] = {
        {"unknown", on_grant("g1", OperationKind::list_files, "host-grant-none"), "Host grant is unknown on this device."},
        {"other Bot", other_bot, "Host grant is bound to a different Bot or actor."},
        {"other actor", other_actor, "Host grant is bound to a different Bot or actor."},
        {"not a folder", on_grant("g4", OperationKind::list_files, grant_id, "missing"),
         "The requested path is unavailable."},
        {"read without a path", on_grant("g5", OperationKind::read_file, grant_id),
         "Host read missing a relative path."},
        {"read of a folder", on_grant("g6", OperationKind::read_file, grant_id, "notes"), "Host path is not a file."},
        {"write without content", on_grant("g7", OperationKind::write_file, grant_id, "a.txt"),
         "Host write missing content."},
        {"upward", on_grant("g8", OperationKind::read_file, grant_id, "../x"), "Host path cannot traverse upward."},
        {"absolute", on_grant("g9", OperationKind::read_file, grant_id, "/etc/passwd"), "Host path must be relative."},
        {"command missing", on_grant("g10", OperationKind::run_command, grant_id), "Host command missing command text."},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.op)["error"], c.error) << c.name;

    auto never = on_grant("g11", OperationKind::run_command, grant_id);
    never.command = "ls";
    // The command itself is acceptable, so the policy alone can cause this refusal.
    never.command_policy = "never";
    EXPECT_EQ(run(never)["error"], "Commands on this computer are set to never run.");
    auto blank = on_grant("g12", OperationKind::run_command, grant_id);
    // Not an empty string: a command of nothing but white space must count as empty too.
    blank.command = " \t";
    EXPECT_EQ(run(blank)["error"], "Host command was empty.");
    auto missing_folder = on_grant("g13", OperationKind::run_command, grant_id, "nowhere");
    missing_folder.command = "ls";
    EXPECT_EQ(run(missing_folder)["error"], "The requested path is unavailable.");
    // None of the refused commands reached the owner: a dialog must not open for something that
    // cannot run anyway.
    EXPECT_TRUE(approver->command_requests.empty());

    // stop for everyone revokes every grant.
    auto stop = operation("stop-1", OperationKind::stop, "bot-9", "*");
    EXPECT_EQ(run(stop)["ok"], true);
    // The stop came in under bot-9, yet the grant of bot-1 is gone as well. The text says revoked
    // and not unknown, so a revoked grant is still remembered.
    EXPECT_EQ(run(on_grant("g14", OperationKind::list_files, grant_id))["error"], "Host grant was revoked.");
    // A cancel without a target cancels itself, and succeeds with nothing to remove.
    auto cancel = operation("cancel-1", OperationKind::cancel);
    EXPECT_EQ(run(cancel)["ok"], true);
    // Taken after the last run of this test and held to its end, so no later dispatch can wait for
    // it.
    std::lock_guard lock(access->state_lock);
    EXPECT_TRUE(access->state.canceled.contains("cancel-1"));
}

// Covers both directions of the rule, a folder inside a protected one and a folder holding one,
// and also protected folders that do not exist yet. Two neighbouring folders must still be
// granted, so that the rule is not simply too wide.
TEST_F(Dispatch, FoldersThatCannotBeGranted) {
    std::filesystem::create_directories(dir / "home/projects/a,src=");
    std::filesystem::create_directories(dir / "home/.local/share/ai.example.test");
    // Per-user folders outside home whose own folders of the program are not made yet.
    std::filesystem::create_directories(dir / "xdg-config");
    // XDG_DATA_HOME points at `not-yet`, which is never made. Its parent `xdg-data` must be
    // refused because the data folder will lie in it, while the sibling `notes` stays grantable.
    std::filesystem::create_directories(dir / "xdg-data/notes");
    ScopedEnv config_home("XDG_CONFIG_HOME", (dir / "xdg-config").string());
    ScopedEnv data_home("XDG_DATA_HOME", (dir / "xdg-data/not-yet").string());
    struct Case {
        const char* name;
        std::filesystem::path folder;
        std::optional<std::string> error;
    };
    // The local data folder under home is in no `data_folders` entry, and XDG_DATA_HOME points
    // elsewhere in this test, yet it must be refused all the same.
    const Case cases[] = {
        {"home", dir / "home", "That folder cannot be granted to a Bot."},
        {"the folder holding home", dir.path(), "That folder cannot be granted to a Bot."},
        {"inside .ssh", dir / "home/.ssh/keys", "That folder cannot be granted to a Bot."},
        {"the folder holding the installation root", dir / "installs", "That folder cannot be granted to a Bot."},
        {"the installation root", dir / "installs/zephlin", "That folder cannot be granted to a Bot."},
        {"the roaming data folder", dir / "home/.config/ai.example.test", "That folder cannot be granted to a Bot."},
        {"the local data folder", dir / "home/.local/share/ai.example.test", "That folder cannot be granted to a Bot."},
        {"the config folder outside home, before its own folder is made", dir / "xdg-config",
         "That folder cannot be granted to a Bot."},
        {"a folder that will hold the data folder", dir / "xdg-data", "That folder cannot be granted to a Bot."},
        {"a folder beside the data folder still to be made", dir / "xdg-data/notes", {}},
        {"a name that would end the mount path", dir / "home/projects/a,src=", "That folder cannot be granted to a Bot."},
        {"the filesystem root", "/", "That folder cannot be granted to a Bot."},
        {"/etc", "/etc", "That folder cannot be granted to a Bot."},
        {"a project in home", dir / "home/projects/notes", {}},
    };
    for (const auto& c : cases) {
        approver->folders.push_back(c.folder);
        auto answer = run(operation(std::string("pick ") + c.name, OperationKind::choose_folder));
        if (c.error) {
            EXPECT_EQ(answer["error"], *c.error) << c.name;
        } else {
            EXPECT_EQ(answer["ok"], true) << c.name;
            // Both folders that pass are called "notes", so one expected name fits them. The
            // grants come back without write access.
            EXPECT_EQ(answer["grant"]["displayName"], "notes");
            EXPECT_EQ(answer["grant"]["writable"], false);
        }
    }
    // A home that does not exist turns the home rules off (USERPROFILE is not consulted).
    ScopedEnv gone("HOME", (dir / "no-such-home").string());
    ScopedEnv profile_home("USERPROFILE", (dir / "home").string());
    approver->folders.push_back(dir / "home/.ssh/keys");
    // The same folder was refused as "inside .ssh" above. It passes now because the credential
    // folders are worked out from the home folder, and HOME names one that does not exist.
    EXPECT_EQ(run(operation("pick without home", OperationKind::choose_folder))["ok"], true);
}

// A relative path can look harmless and still lead out through a link. Each kind of operation is
// tried with such a path, and nothing outside may be read, listed or changed.
TEST_F(Dispatch, LinksOutOfTheGrantAreRefused) {
    TempDir outside;
    outside.write("secret.txt", "s");
    std::filesystem::create_directories(outside / "folder");
    const auto root = dir / "home/projects";
    // Three links made inside the grant: one to a whole folder, one to a folder used as the parent
    // of a new file, and one to a file.
    std::filesystem::create_directory_symlink(outside.path(), root / "out");
    std::filesystem::create_directory_symlink(outside / "folder", root / "outdir");
    std::filesystem::create_symlink(outside / "secret.txt", root / "link.txt");
    const auto grant_id = grant(root);

    auto write = [&](std::string id, std::string relative) {
        auto op = on_grant(std::move(id), OperationKind::write_file, grant_id, std::move(relative));
        // Content is set so that the write gets past the missing content check and reaches the
        // path rules.
        op.content = "new";
        return op;
    };
    auto command = on_grant("run-out", OperationKind::run_command, grant_id, "out");
    command.command = "ls";
    struct Case {
        const char* name;
        DesktopOperation op;
        std::string error;
    };
    // The two writes fail in different ways. For "outdir/new.txt" the parent folder already lies
    // outside; for "link.txt" the parent is the grant's root and just the target is a link, hence
    // the other text.
    const Case cases[] = {
        {"list", on_grant("list-out", OperationKind::list_files, grant_id, "out"),
         "The requested path is outside the approved folder."},
        {"read", on_grant("read-out", OperationKind::read_file, grant_id, "link.txt"),
         "The requested path is outside the approved folder."},
        {"run", command, "The requested path is outside the approved folder."},
        {"write into a linked folder", write("write-dir", "outdir/new.txt"),
         "The requested path is outside the approved folder."},
        {"write onto a linked file", write("write-link", "link.txt"), "Host write target escaped through a link."},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.op)["error"], c.error) << c.name;
    // The path rules come before the approval, so the owner was never asked about any of these.
    EXPECT_TRUE(approver->file_requests.empty());
    EXPECT_TRUE(approver->command_requests.empty());
    // Checks the file itself besides the errors: an error posted after the write had gone through
    // would not be enough.
    EXPECT_EQ(testing::read_file(outside / "secret.txt"), "s");
}

// The function works on text and takes the system as an argument, so the Windows forms are tested
// on any machine. A drive or share counts as a root with or without its last backslash, and one
// more name below it ends that.
TEST(FilesystemRoot, PerSystem) {
    using fs::HostSystem;
    struct Case {
        HostSystem system;
        const char* path;
        bool root;
    };
    const Case cases[] = {
        {HostSystem::linux, "/", true},
        {HostSystem::linux, "/home", false},
        {HostSystem::macos, "/Users/me", false},
        {HostSystem::windows, "C:\\", true},
        {HostSystem::windows, "\\\\?\\C:\\", true},
        {HostSystem::windows, "\\\\?\\d:", true},
        {HostSystem::windows, "\\\\?\\C:\\Users", false},
        {HostSystem::windows, "\\\\?\\UNC\\server\\share\\", true},
        {HostSystem::windows, "\\\\?\\UNC\\server\\share\\docs", false},
        {HostSystem::windows, "\\\\server\\share", true},
        {HostSystem::windows, "\\\\server\\share\\docs", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_filesystem_root(c.system, c.path), c.root) << c.path;
}

// Different internal texts may share one posted text, as the refusals for an escaped path do,
// while others are passed on unchanged. For kinds such as Connection and File the internal text
// "x" or "disk" must not show up in the answer.
TEST(PostedErrorText, ByKindAndFault) {
    struct Case {
        HostFailure failure;
        std::string posted;
    };
    const Case cases[] = {
        {{HostFailureKind::NotConfigured, "x"}, "Local host access is not configured."},
        {{HostFailureKind::Sandbox, "x", SandboxFault::timed_out}, "The host operation timed out and was stopped."},
        {{HostFailureKind::Sandbox, "x", SandboxFault::output_limit},
         "The host operation produced too much output and was stopped."},
        // The command's own output may say anything; only the fault counts.
        {{HostFailureKind::Sandbox, "Host operation exited with code 1: timed out, output exceeded",
          SandboxFault::exit_code},
         "The local sandbox could not complete the operation."},
        {{HostFailureKind::Connection, "x"}, "The desktop lost its host access connection."},
        {{HostFailureKind::Refused, "Host write escaped the approved folder."},
         "The requested path is outside the approved folder."},
        {{HostFailureKind::Refused, "Host path is unavailable."}, "The requested path is unavailable."},
        {{HostFailureKind::Refused, "The filesystem root cannot be granted."}, "That folder cannot be granted to a Bot."},
        {{HostFailureKind::Refused, "Host write target escaped through a link."},
         "Host write target escaped through a link."},
        {{HostFailureKind::File, "disk"}, "The local file operation failed."},
    };
    for (const auto& c : cases) EXPECT_EQ(posted_error_text(c.failure), c.posted) << c.failure.text;
}

}  // namespace
}  // namespace zephlin::host
