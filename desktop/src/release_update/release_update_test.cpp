/*
 * Drives the update, its put-back and the checks around it against a small installation in a
 * temporary folder. Most tests build a `FakeSteps` table, hand it to `run_release_update` or
 * `restore_previous_version`, then compare three things: the outcome, the exact order of logged
 * steps, and the file tree before and after. Setting files aside and putting them back is the real
 * code working on real files, while the stack, the download and the database are faked. The
 * remaining tests call the program's own step table, the command's answer and the root check
 * directly, using the state kept on the fake app.
 */
#include "release_update/release_update.h"

#include "commands/records.h"
#include "installation/previous_version.h"
#include "installation/release_download.h"
#include "platform/app/fake/fake_app.h"
#include "platform/json/writer.h"
#include "release_update/set_aside.h"
#include "release_update/upgrade_and_start.h"
#include "state/shell.h"
#include "testing/fake_release_host.h"
#include "testing/setup_steps.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zephlin::release_update {
namespace {

namespace stdfs = std::filesystem;
using commands::Problem;
using Kind = ReleaseUpdateOutcome::Kind;
using zephlin::testing::file_tree;
using zephlin::testing::read_file;


// Registers the shell on the app, because `settle_update` and the root check work from the state
// that `state::shell_state` finds there.
std::shared_ptr<app::fake::FakeApp> make_app() {
    app::AppConfig config;
    config.info = {"ai.quorvantis.zephlin.desktop", "Zephlin", "0.3.2"};
    auto app = app::fake::FakeApp::create(config);
    state::register_shell(*app);
    return app;
}

// A table of steps that logs each call and fails the ones named in `failing` (a name listed twice
// fails both times, once only the first time); the download lays out a new release's files, the
// back-up writes the dump, the restore puts the "database" file back from it.
struct FakeSteps {
    // Step names and "announce N" entries in call order; tests compare the whole list, so an extra
    // or missing call fails them too.
    std::vector<std::string> log;
    std::multiset<std::string> failing;
    // The answer of the saved-data step when it does not fail; false makes the update skip the
    // back-up and its announcement.
    bool saved_data = true;
    // Called at the start of each start step, before it is logged, so a test can change files
    // between the set-aside and the commit.
    std::function<void()> during_start;

    // Logs before it looks for a failure, so a failing step still appears in the log. The problem
    // says "<name> failed" with the detail "<name> cause", which lets a test tell which step's
    // problem reached the outcome.
    std::expected<void, Problem> run(const std::string& name) {
        log.push_back(name);
        if (auto it = failing.find(name); it != failing.end()) {
            // Erasing by iterator takes out one entry, where erasing by name would take out all
            // equal ones. With {"start"}, the new release's start fails and uses the entry up, so
            // the old release's restart succeeds and the outcome is `rolled_back`.
            failing.erase(it);
            return std::unexpected(commands::make_problem_with_detail(name + " failed", name + " cause"));
        }
        return {};
    }

    // The steps hold `this`, so the `FakeSteps` must outlive the table; `root` is copied into
    // those that write files.
    UpdateSteps table(const stdfs::path& root) {
        UpdateSteps steps;
        steps.step_announce = [this](const UpdateContext&, UpdateStep step) {
            log.push_back("announce " + std::to_string(static_cast<int>(step)));
        };
        steps.step_stop = [this](const UpdateContext&) { return run("stop"); };
        steps.step_saved_database = [this](const UpdateContext&) -> std::expected<bool, Problem> {
            if (auto checked = run("saved"); !checked) return std::unexpected(checked.error());
            return saved_data;
        };
        steps.step_back_up = [this, root](const UpdateContext&, const stdfs::path& dump) {
            auto done = run("back up");
            // The dump is a plain copy of the "database" file, written only on success, so a later
            // restore can bring back exactly the old rows.
            if (done) std::ofstream(dump, std::ios::binary) << read_file(root / "database");
            return done;
        };
        steps.step_download = [this, root](const UpdateContext&) {
            auto done = run("download");
            // Written even when the step is set to fail, as a download cut short would leave
            // things: the put-back then has new files to clear and changed rows to restore.
            std::ofstream(root / "docker-compose.yml", std::ios::binary) << "new compose\n";
            stdfs::create_directories(root / "extension");
            std::ofstream(root / "database", std::ios::binary) << "new rows";
            return done;
        };
        steps.step_install = [this, root](const UpdateContext&) {
            // Also written before the result is known, so a failed install leaves a new record
            // where the old one was set aside.
            std::ofstream(root / ".zephlin-prepared.json", std::ios::binary) << "new prepared";
            return run("install");
        };
        steps.step_start = [this](const UpdateContext&) {
            if (during_start) during_start();
            return run("start");
        };
        steps.step_put_database_back = [this, root](const UpdateContext&, const stdfs::path& dump) {
            auto done = run("restore");
            // A failed restore leaves "new rows" in place, which the put-back case below has to
            // repair by hand.
            if (done) std::ofstream(root / "database", std::ios::binary) << read_file(dump);
            return done;
        };
        return steps;
    }
};

class ReleaseUpdate : public ::testing::Test {
public:
    // Lays out the old release with distinct "old ..." contents, so a file left over from the new
    // one shows up in a tree comparison. The version v0.3.1 in the deployment record is what the
    // start announcement names later.
    void SetUp() override {
        app = make_app();
        dir.write("root/docker-compose.yml", "old compose\n");
        dir.write("root/container-images.json", "{}");
        dir.write("root/.zephlin-deployment", R"({"version":"v0.3.1","layout":["docker-compose.yml"],"pinned":false})");
        dir.write("root/.zephlin-prepared.json", "old prepared");
        dir.write("root/shared/a", "old shared");
        dir.write("root/database", "old rows");
        dir.write("root/.env", "APP_PORT=3010\n");
    }
    stdfs::path root() const { return dir / "root"; }
    // Sets no start values, which is why the program's own start step can be called in a test
    // without starting a stack.
    UpdateContext context() const { return {.app = app, .root = root()}; }

    zephlin::testing::TempDir dir;
    std::shared_ptr<app::fake::FakeApp> app;
};

// All cases run one after another in the same root, so each also depends on the one before having
// restored it fully.
TEST_F(ReleaseUpdate, EachFailingStepEndsWithTheOldReleaseAndItsDataInPlace) {
    // The digits are step codes: 0 stop, 1 back up, 2 download, 3 install, 4 start, 5 put the
    // database back. The saved-data check has no announcement of its own.
    const std::vector<std::string> update_start = {"announce 0", "stop", "saved", "announce 1", "back up"};
    const std::vector<std::string> moved = {"announce 2", "download"};
    // Stops a second time, since the new release may already be running when its start fails.
    // Putting the files back leaves no log entry, because it is not one of the table's steps.
    const std::vector<std::string> put_back = {"announce 0", "stop", "announce 5", "restore"};
    const std::vector<std::string> restart = {"announce 4", "start"};
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    struct Case {
        const char* name;
        std::multiset<std::string> failing;
        Kind kind;
        std::vector<std::string> log;
        std::string update_said;
        // True when the put-back itself fails: the folder must then survive, as it still holds
        // what a later repair needs.
        bool folder_stays = false;
    };
    // The first three cases fail before the set-aside, so their logs go straight to the restart
    // without a second stop or a restore. A failed download gives announce 0, stop, saved,
    // announce 1, back up, announce 2, download, then announce 0, stop, announce 5, restore, and
    // last announce 4, start. When the restore fails too, the log ends there: the old release is
    // not started on a database that was not put back.
    const Case cases[] = {
        {"stop", {"stop"}, Kind::rolled_back, join({{"announce 0", "stop"}, restart}), "stop failed"},
        {"saved data check", {"saved"}, Kind::rolled_back, join({{"announce 0", "stop", "saved"}, restart}), "saved failed"},
        {"back-up", {"back up"}, Kind::rolled_back, join({update_start, restart}), "back up failed"},
        {"download", {"download"}, Kind::rolled_back, join({update_start, moved, put_back, restart}), "download failed"},
        {"install", {"install"}, Kind::rolled_back,
         join({update_start, moved, {"announce 3", "install"}, put_back, restart}), "install failed"},
        {"new start", {"start"}, Kind::rolled_back,
         join({update_start, moved, {"announce 3", "install", "announce 4", "start"}, put_back, restart}), "start failed"},
        {"restart after the download", {"download", "start"}, Kind::rolled_back_not_started,
         join({update_start, moved, put_back, restart}), "download failed"},
        {"put-back", {"download", "restore"}, Kind::not_rolled_back, join({update_start, moved, put_back}),
         "download failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = file_tree(root());
        // The set is copied into the fake because `run` erases from it while the case stays const.
        FakeSteps fake{.failing = c.failing};
        const auto outcome = run_release_update(root(), context(), fake.table(root()));
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(fake.log, c.log);
        ASSERT_TRUE(outcome.update);
        EXPECT_EQ(outcome.update->said, c.update_said);
        EXPECT_EQ(installation::has_previous_version(root()), c.folder_stays);
        if (c.folder_stays) {
            EXPECT_EQ(outcome.second->said, "restore failed");
            // The files were already back when the restore failed, so this second run finds the
            // listed entries gone from the folder and skips them. It shows that repeating a
            // put-back does no harm; the folder and the rows are then set right by hand for the
            // comparison below.
            ASSERT_TRUE(put_previous_files_back(root()));
            stdfs::remove_all(installation::previous_folder(root()));
            std::ofstream(root() / "database", std::ios::binary) << "old rows";
        }
        EXPECT_EQ(file_tree(root()), before);
    }
}

// Fails the set-aside at its first write, before an entry is renamed. The log therefore has no
// second stop and no restore, just the old release's restart.
TEST_F(ReleaseUpdate, ASetAsideThatCannotWriteItsListMovesNothing) {
    const auto before = file_tree(root());
    FakeSteps fake;
    auto steps = fake.table(root());
    // A folder in the way of the list's temporary file.
    steps.step_back_up = [&](const UpdateContext&, const stdfs::path& dump) {
        // This replaces the logging back-up, which is why "back up" is absent from the expected
        // log although "announce 1" is there.
        std::ofstream(dump) << "dump";
        dir.write("root/.zephlin-previous/moved.json.tmp/blocker", "x");
        return std::expected<void, Problem>{};
    };
    const auto outcome = run_release_update(root(), context(), steps);
    EXPECT_EQ(outcome.kind, Kind::rolled_back);
    EXPECT_EQ(outcome.update->said, set_aside_failed_sentence);
    // Only the path prefix is compared, since the rest is the system's error text.
    EXPECT_TRUE(outcome.update->detail->starts_with((installation::previous_folder(root()) / "moved.json").string() + ": "))
        << *outcome.update->detail;
    EXPECT_EQ(fake.log, (std::vector<std::string>{"announce 0", "stop", "saved", "announce 1", "announce 4", "start"}));
    EXPECT_FALSE(installation::has_previous_version(root()));
    EXPECT_EQ(file_tree(root()), before);
}

// The folder is still needed to set the old files aside, so its absence at the end shows the
// commit removed it rather than that it was never made.
TEST_F(ReleaseUpdate, AnUpdateWithoutSavedDataCommitsAndLeavesNoFolder) {
    FakeSteps fake{.saved_data = false};
    const auto outcome = run_release_update(root(), context(), fake.table(root()));
    EXPECT_EQ(outcome.kind, Kind::updated);
    EXPECT_EQ(fake.log, (std::vector<std::string>{"announce 0", "stop", "saved", "announce 2", "download", "announce 3",
                                                  "install", "announce 4", "start"}));
    EXPECT_FALSE(stdfs::exists(installation::previous_folder(root())));
    EXPECT_EQ(read_file(root() / "docker-compose.yml"), "new compose\n");
}

TEST_F(ReleaseUpdate, AnUpdateWhoseListCannotBeRemovedIsNotReportedAsUpdated) {
    FakeSteps fake;
    // Runs inside the start step, when the entries are already set aside and the commit is next. A
    // folder named `moved.json` makes `finish_previous_version` refuse with the is-a-directory
    // error, so the outcome is not `updated` even though the new release started.
    fake.during_start = [&] {
        stdfs::remove(installation::previous_folder(root()) / "moved.json");
        dir.write("root/.zephlin-previous/moved.json/in-the-way", "x");
    };
    const auto outcome = run_release_update(root(), context(), fake.table(root()));
    EXPECT_EQ(outcome.kind, Kind::not_rolled_back);
    EXPECT_EQ(outcome.update->said, update_not_committed_sentence);
    EXPECT_TRUE(installation::has_previous_version(root()));
}

// Without `moved.json`, `put_previous_files_back` answers false, so neither the stale dump nor the
// stale compose file may reach the root; the folder is just cleared away.
TEST_F(ReleaseUpdate, AFolderWithoutItsListIsOnlyRemovedAtTheNextPutBack) {
    dir.write("root/.zephlin-previous/database.dump", "stale rows");
    dir.write("root/.zephlin-previous/docker-compose.yml", "stale compose\n");
    // Leaves out what lies under `.zephlin-previous`, because the put-back is expected to remove
    // that and keep the rest. `erase` returns the next iterator, so the loop advances itself only
    // when it keeps an entry.
    const auto before = [&] {
        auto files = file_tree(root());
        for (auto it = files.begin(); it != files.end();)
            it = it->first.starts_with(".zephlin-previous") ? files.erase(it) : std::next(it);
        return files;
    }();
    FakeSteps fake;
    const auto restored = restore_previous_version(root(), context(), fake.table(root()));
    EXPECT_TRUE(restored.existed);
    EXPECT_TRUE(restored.result);
    EXPECT_EQ(fake.log, (std::vector<std::string>{"announce 0", "stop"})) << "no restore";
    EXPECT_FALSE(stdfs::exists(installation::previous_folder(root())));
    EXPECT_EQ(file_tree(root()), before);
}

TEST_F(ReleaseUpdate, TheAnswerTableOfTheCommand) {
    // One problem has a detail and the other has none, so the answers cover both forms: "Download
    // failed." with "404" on a second line, and "Start failed." alone.
    const Problem p = commands::make_problem_with_detail("Download failed.", "404");
    const Problem r = commands::make_problem("Start failed.");
    struct Case {
        const char* name;
        ReleaseUpdateOutcome outcome;
        bool stopped;
        std::string answer;
        std::vector<zephlin::testing::SeenStep> steps;
    };
    const std::string s1 = "Zephlin couldn't update to v0.3.2, so it's still on v0.3.1, with your data as it was.";
    const std::string s2 = "Zephlin couldn't update to v0.3.2 and went back to v0.3.1. Start failed.";
    const std::string s3 = "Zephlin couldn't update to v0.3.2 or put v0.3.1 back. Choose Retry to try putting it back again.";
    using zephlin::testing::D;
    // A finished roll-back is still a successful answer, with `moved` false and a notice; the last
    // three cases answer with a `Problem`. Stop pressed changes the sentence for the not-started
    // case, leaves out the restart's problem and records no setup step. In the raw strings,
    // backslash and n stay two characters, matching the JSON escape of a line feed.
    const Case cases[] = {
        {"updated", {.kind = Kind::updated}, false, R"({"from":"v0.3.1","to":"v0.3.2","moved":true,"notice":null})",
         {D("release", "Zephlin is on v0.3.2.")}},
        {"rolled back", {.kind = Kind::rolled_back, .update = p}, false,
         R"({"from":"v0.3.1","to":"v0.3.2","moved":false,"notice":{"said":")" + s1 + R"(","detail":"Download failed.\n404"}})",
         {D("release", s1, false)}},
        {"not started, Stop pressed", {.kind = Kind::rolled_back_not_started, .update = p, .second = r}, true,
         R"({"said":"Zephlin stopped before it finished updating to v0.3.2, and v0.3.1 is back in place.","detail":"Download failed.\n404"})",
         {}},
        {"not started", {.kind = Kind::rolled_back_not_started, .update = p, .second = r}, false,
         R"({"said":")" + s2 + R"(","detail":"Start failed.\nupdate: Download failed.\n404"})", {D("release", s2, false)}},
        {"not rolled back", {.kind = Kind::not_rolled_back, .update = p, .second = r}, false,
         R"({"said":")" + s3 + R"(","detail":"Download failed.\n404\nputting back: Start failed."})",
         {D("release", s3, false)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new app for each case keeps the recorded setup steps and the stop flag from carrying
        // over.
        auto fresh = make_app();
        state::shell_state(*fresh).stopped_during_update.store(c.stopped);
        auto answer = settle_update(*fresh, UpdateRan{.from = "v0.3.1", .to = "v0.3.2", .outcome = c.outcome});
        std::string text;
        json::JsonWriter writer(text);
        if (answer) commands::write_json(writer, *answer);
        else commands::write_json(writer, answer.error());
        EXPECT_EQ(text, c.answer);
        EXPECT_EQ(zephlin::testing::setup_steps(*fresh), c.steps);
    }
}

TEST_F(ReleaseUpdate, TheProgramsStepsThatNeedNoEngine) {
    const auto& steps = release_update_steps();
    struct Announced {
        int code;
        std::string text;
    };
    // Code 4 names the version in the root's deployment record, so the text loses its version once
    // that record is removed below. Code 9 belongs to no step listed here and gets the same text
    // as 0.
    const Announced texts[] = {{0, "Stopping Zephlin."},
                               {1, "Backing up Zephlin's database."},
                               {2, "Downloading Zephlin v0.3.2."},
                               {3, "Installing Zephlin v0.3.2."},
                               {4, "Starting Zephlin v0.3.1."},
                               {5, "Putting Zephlin's database back."},
                               {9, "Stopping Zephlin."}};
    for (const auto& t : texts) EXPECT_EQ(update_step_text(root(), t.code), t.text) << t.code;
    stdfs::remove(root() / ".zephlin-deployment");
    EXPECT_EQ(update_step_text(root(), 4), "Starting Zephlin.");

    // Without start values (the repair) the start step starts nothing.
    EXPECT_TRUE(steps.step_start(context()));

    // A release that cannot be downloaded: the `deployment` step ends not ok first.
    zephlin::testing::FakeReleaseHost host;
    installation::set_code_host_url_for_testing(host.base_url());
    // Counts the events so far, so that only setup steps emitted by the download are compared.
    const auto from = app->emitted_events().size();
    auto downloaded = steps.step_download(context());
    // Reset before the assertions: a failed ASSERT returns from the test at once and would
    // otherwise leave the override set for later tests.
    installation::set_code_host_url_for_testing(std::nullopt);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().said, download_new_version_sentence);
    const auto seen = zephlin::testing::setup_steps(*app, from);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], zephlin::testing::D("deployment", *downloaded.error().detail, false));
}

TEST_F(ReleaseUpdate, CheckUpdateInstallationRefusesAnotherRootInAnySlot) {
    auto& shell = state::shell_state(*app);
    // Creates the other root on disk, so the refusals below come from its being a different folder
    // and not from a missing path.
    dir.write("other/x", "");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> said;
    };
    const Case cases[] = {
        {"nothing set", [] {}, std::nullopt},
        {"this root everywhere, spelled with a dot",
         [&] {
             // The trailing dot makes the path text differ while naming the same folder, so
             // comparing the spelling alone would wrongly refuse it.
             shell.held_root.set(root() / ".");
             shell.selected_root.set(root());
             shell.running_stack.set(state::HeldStack{.root = root()});
         },
         std::nullopt},
        {"another held", [&] { shell.held_root.set(dir / "other"); }, std::string(select_this_installation_sentence)},
        {"another selected", [&] { shell.selected_root.set(dir / "other"); },
         std::string(select_this_installation_sentence)},
        {"another running", [&] { shell.running_stack.set(state::HeldStack{.root = dir / "other"}); },
         std::string(select_this_installation_sentence)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one shell, so each slot is emptied first; otherwise the "other" held by
        // one case would also decide the next.
        shell.held_root.set(std::nullopt);
        shell.selected_root.set(std::nullopt);
        shell.running_stack.set(std::nullopt);
        c.arrange();
        auto checked = check_update_installation(shell, root());
        EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error().said), c.said);
    }
    // The last case left another root in the running slot, yet the answer expected is the system's
    // not-found text, so a missing root is reported ahead of a mismatch.
    auto missing = check_update_installation(shell, dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().said, std::make_error_code(std::errc::no_such_file_or_directory).message());
}

}  // namespace
}  // namespace zephlin::release_update
