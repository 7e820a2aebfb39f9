// Release updates on this machine's real Podman: an installation of the test release on v0.3.1,
// moved to v0.3.2 (both tags served by the fake code host), its database on a real PostgreSQL 15,
// through the program's command table and the shell's own stop operations.

#include "testing/podman_suite.h"

#include "installation/distribution.h"
#include "installation/previous_version.h"
#include "installation/release_download.h"
#include "intelligence/back_end_tool.h"
#include "release_update/release_update.h"
#include "shell/shell_test_support.h"
#include "shell/stop.h"
#include "state/shell.h"
#include "testing/fake_release_host.h"
#include "testing/postgres_image.h"
#include "testing/setup_steps.h"
#include "testing/temp_home.h"
#include "testing/test_release.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <type_traits>

namespace zephlin::shell {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using zephlin::testing::D;
using zephlin::testing::R;
using zephlin::testing::read_file;
using zephlin::testing::ScopedEnv;
using zephlin::testing::SeenStep;
using zephlin::testing::test_compose_file_on_postgres;

// The expected answers and sentences in the tests spell both tags out as literals, so a change to
// either constant has to be carried into those strings too.
constexpr std::string_view old_tag = "v0.3.1";
constexpr std::string_view new_tag = "v0.3.2";
// Base64 of 32 bytes, none of them zero.
constexpr std::string_view usable_key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

// Every file under the root but the previous-version folder and the files each start writes anew.
std::map<std::string, std::string> release_tree(const stdfs::path& root) {
    // Entries are matched by prefix on the path relative to the root, which drops the folder and
    // its contents together. Two of these maps compared with == therefore check file names and
    // contents at once.
    auto files = zephlin::testing::file_tree(root);
    std::erase_if(files, [](const auto& entry) { return entry.first.starts_with(installation::previous_version_folder_name); });
    return files;
}

// GoogleTest builds a new fixture object for each test, so the release host, temporary folder and
// app start fresh, while the static `world_` and `unavailable_` are shared by the whole suite.
class PodmanUpgrade : public zephlin::testing::PodmanSuite<> {
protected:
    // Runs once for the suite. The order matters: the PostgreSQL image is made inside the folder
    // of the world that `start_world` sets up. A missing PostgreSQL and a failed image build both
    // leave their reason in `unavailable_`, the first flagged true and the second false.
    static void SetUpTestSuite() {
        if (!zephlin::testing::host_has_postgres()) {
            unavailable_ = {true, "postgresql-15 is not installed on this machine"};
            return;
        }
        if (!start_world(zephlin::testing::test_image_references_of_both_tags(old_tag, new_tag))) return;
        auto made = zephlin::testing::make_postgres_image(*world_, world_->folder() / "postgres-image");
        if (!made) unavailable_ = {false, made.error()};
    }
    void SetUp() override {
        PodmanSuite::SetUp();
        // A skip or fatal failure raised in the base class only returns from that function, so it
        // has to be checked here before the setup goes on.
        if (IsSkipped() || HasFatalFailure()) return;
        installation::set_code_host_url_for_testing(host.base_url());
        installation::set_code_host_api_url_for_testing(host.base_url());
        const auto archive = zephlin::testing::make_tar_gz({{"zephlin/docker-compose.yml", test_compose_file_on_postgres()}});
        ASSERT_FALSE(test_compose_file_on_postgres().empty());
        const auto repository = installation::maker_release_repository();
        // The old tag is named latest so that a fresh `prepare_installation` lands on v0.3.1,
        // while v0.3.2 is served only under its own tag. The last test names v0.3.2 latest before
        // preparing and so finds nothing due.
        host.serve_latest_release(repository, old_tag);
        host.serve_release(repository, old_tag, archive, zephlin::testing::test_image_list(old_tag));
        host.serve_release(repository, new_tag, archive, zephlin::testing::test_image_list(new_tag));
        // The app is built last, when the code host overrides are set and both releases are being
        // served.
        fx.emplace();
    }
    // The step and host overrides outlive a test object, so they are cleared here. GoogleTest also
    // runs this after a failed assertion or a skip in `SetUp`, when `fx` may still be empty, and
    // nothing here touches `fx`.
    void TearDown() override {
        release_update::set_update_steps_for_testing(std::nullopt);
        installation::set_code_host_url_for_testing(std::nullopt);
        installation::set_code_host_api_url_for_testing(std::nullopt);
        intelligence::reset_local_eval_state_for_testing();
        PodmanSuite::TearDown();
    }

    // Sends a command as the main window's embedded page would and waits for its answer. The pair
    // holds the success flag and the JSON text, which for a refusal is an object with `said` and
    // `detail`. A timeout gives the text "no answer", which is not JSON, so parsing it throws and
    // fails the test.
    std::pair<bool, std::string> call(const std::string& name, const Json& args = Json::object()) {
        const auto id = fx->app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"), name, args.dump());
        if (!fx->window()->wait_for_answer(id, zephlin::testing::podman_answer_limit)) return {false, "no answer"};
        const auto answer = *fx->window()->answer(id);
        return {answer.ok, answer.json_text};
    }
    Json start_args(const stdfs::path& root) const {
        return {{"root", root.string()},
                {"apiUrl", "http://127.0.0.1:9/api"},
                {"gatewayWsUrl", "ws://127.0.0.1:9/ws"},
                {"model", {{"provider", "openai"}, {"login", "api-key"}, {"apiKey", "sk-k"}}}};
    }

    // The default root on v0.3.1, started, with one row in its database.
    stdfs::path started_old_root() {
        // Preparing comes first because it puts the installation in place. The settings are then
        // appended to `.env`, keeping what is already there, and the temporary stream closes at
        // the end of its statement, so the file is complete before `start_stack` runs.
        const auto root = fx->root();
        auto prepared = call("prepare_installation", {{"root", root.string()}});
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions can't be used in a
        // function that returns a value.
        EXPECT_TRUE(prepared.first) << prepared.second;
        // A stored key: the first start's check of an earlier installation's data is not what runs here.
        std::ofstream(root / ".env", std::ios::app) << "KEY_ENCRYPTION_KEY=" << usable_key
                                                    << "\nINTELLIGENCE_API_KEY=back-end-key\nSERVER_PORT=" << free_port()
                                                    << "\nAPP_PORT=" << free_port() << "\n";
        auto started = call("start_stack", start_args(root));
        EXPECT_TRUE(started.first) << started.second;
        // This row is the marker for the data: tests read it back after an update or a put-back
        // and expect the same text.
        sql("CREATE TABLE notes (text text); INSERT INTO notes VALUES ('before the update')");
        return root;
    }

    // One statement through psql in the (started if need be) database container.
    std::string sql(const std::string& statement) {
        // A failed statement records a test failure and returns an empty string, so a caller
        // comparing the output fails as well. psql ends each row with a newline, which is why the
        // one row is expected as "before the update\n".
        auto out = zephlin::testing::run_psql(*world_, statement);
        EXPECT_TRUE(out) << out.error();
        return out.value_or("");
    }
    // `from` is the number of events emitted before the command under test, so steps from the
    // earlier start are left out. Steps other than `release` are dropped and the order of emission
    // is kept.
    std::vector<SeenStep> release_steps(std::size_t from) const {
        std::vector<SeenStep> out;
        for (auto& step : zephlin::testing::setup_steps(*fx->app, from))
            if (step.step == "release") out.push_back(std::move(step));
        return out;
    }
    // The program's own steps, with `change` applied to a copy.
    void use_steps(const std::function<void(release_update::UpdateSteps&)>& change) {
        // The changed copy replaces the whole set, so a step that `change` leaves alone stays as
        // it was. A wrapper can capture the step it replaces and still call it.
        auto steps = release_update::release_update_steps();
        change(steps);
        release_update::set_update_steps_for_testing(steps);
    }

    zephlin::testing::FakeReleaseHost host;
    zephlin::testing::TempDir files;
    // Declared after `files` because it uses that folder's path. Members are destroyed in reverse
    // order, so the variable is restored before the folder is removed, and the app goes before the
    // host it talks to.
    ScopedEnv compose_log{"ZEPHLIN_COMPOSE_LOG", (files.path() / "compose.log").string()};
    // Optional so that the app isn't built with the fixture, before `SetUp` has pointed the
    // program at the fake host.
    std::optional<testing::ShellApp> fx;
};

TEST_F(PodmanUpgrade, PodmanUpdateMovesTheRunningStackToTheNewReleaseWithItsData) {
    const auto root = started_old_root();
    ASSERT_EQ(call("upgrade_due", {{"root", root.string()}}).second, R"({"from":"v0.3.1","to":"v0.3.2"})");
    bool backed_up_before_download = false;
    use_steps([&](release_update::UpdateSteps& steps) {
        // The real step is captured before the wrapper takes its place. The wrapper reads the
        // compose log at the moment the download begins: finding `pg_dump` there shows the backup
        // command had already been logged, which a look at the log after the update could not
        // show.
        steps.step_download = [&, real = steps.step_download](const release_update::UpdateContext& context) {
            backed_up_before_download = read_file(files.path() / "compose.log").find("pg_dump") != std::string::npos;
            return real(context);
        };
    });

    // Counted after the first start, so `release_steps(from)` sees only what the update emits.
    const auto from = fx->app->emitted_events().size();
    auto updated = call("upgrade_and_start", start_args(root));
    ASSERT_TRUE(updated.first) << updated.second;
    EXPECT_EQ(updated.second, R"({"from":"v0.3.1","to":"v0.3.2","moved":true,"notice":null})");
    // The whole sequence is compared, so an extra, missing or reordered step fails the test. The
    // database is backed up after the stop and before the download.
    EXPECT_EQ(release_steps(from),
              (std::vector<SeenStep>{R("release", release_update::update_notice("v0.3.1", "v0.3.2")),
                                     R("release", "Stopping Zephlin."), R("release", "Backing up Zephlin's database."),
                                     R("release", "Downloading Zephlin v0.3.2."), R("release", "Installing Zephlin v0.3.2."),
                                     R("release", "Starting Zephlin v0.3.2."), D("release", "Zephlin is on v0.3.2.")}));
    EXPECT_TRUE(backed_up_before_download);
    EXPECT_FALSE(stdfs::exists(installation::previous_folder(root)));
    EXPECT_EQ(world_->service_image("server"), "localhost/zephlin-test/server:v0.3.2");
    EXPECT_EQ(sql("SELECT text FROM notes"), "before the update\n");
    // A flag left set would make the next `upgrade_and_start` answer that an update is already
    // running.
    EXPECT_FALSE(fx->shell().updating.load());
}

// One failing step per test: each case starts and updates a real stack, and all six in one test
// passed ten minutes on a loaded machine.
class PodmanUpgradeStep : public PodmanUpgrade, public ::testing::WithParamInterface<std::size_t> {};

// The test parameter indexes both this list and `cases`, so the two must keep the same order; the
// `static_assert` there compares only their lengths. These names become part of test names, where
// GoogleTest accepts only letters, digits and underscores, hence `back_up` here and "back-up" in
// the trace.
constexpr std::array<std::string_view, 6> failing_steps = {"stop",     "back_up", "set_aside",
                                                           "download", "install", "new_start"};

TEST_P(PodmanUpgradeStep, PodmanAFailingStepLeavesTheOldReleaseRunningWithItsFilesAndData) {
    const auto root = started_old_root();
    // Taken while the old release is running, and compared with the tree after the failed update
    // to show that the files came back with the same contents.
    const auto before = release_tree(root);
    const commands::Problem injected = commands::make_problem_with_detail("Injected failure.", "for the test");
    // Fits the steps that take only the context. `step_back_up` also takes the dump's path, so its
    // case needs a lambda of its own.
    auto fail = [injected](const release_update::UpdateContext&) -> std::expected<void, commands::Problem> {
        return std::unexpected(injected);
    };
    struct Case {
        const char* name;
        // Run only for the selected case. The download case relies on this, since its change acts
        // on the shared fake host rather than on the steps.
        std::function<void(release_update::UpdateSteps&)> change;
        std::vector<std::string> steps;  // the `release` details after the update notice
    };
    const std::string s1 = "Zephlin couldn't update to v0.3.2, so it's still on v0.3.1, with your data as it was.";
    // Follows a failure once the update has got as far as the download. Failures before that
    // expect no database put-back, only the start of v0.3.1: a failed stop gives "Stopping
    // Zephlin." and then "Starting Zephlin v0.3.1."
    const std::vector<std::string> put_back = {"Stopping Zephlin.", "Putting Zephlin's database back.",
                                               "Starting Zephlin v0.3.1."};
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<std::string> to_download = {"Stopping Zephlin.", "Backing up Zephlin's database.",
                                                  "Downloading Zephlin v0.3.2."};
    const Case cases[] = {
        {"stop", [&](release_update::UpdateSteps& s) { s.step_stop = fail; },
         {"Stopping Zephlin.", "Starting Zephlin v0.3.1."}},
        {"back-up",
         [&](release_update::UpdateSteps& s) {
             s.step_back_up = [injected](const release_update::UpdateContext&, const stdfs::path&)
                 -> std::expected<void, commands::Problem> { return std::unexpected(injected); };
         },
         {"Stopping Zephlin.", "Backing up Zephlin's database.", "Starting Zephlin v0.3.1."}},
        {"set-aside",
         [&](release_update::UpdateSteps& s) {
             // The real backup succeeds first, then a directory with something in it takes the
             // name `moved.json.tmp` beside the dump. It can't be opened as a file for writing, so
             // the update fails after a good backup, and the expected steps go straight to
             // starting v0.3.1.
             s.step_back_up = [real = s.step_back_up](const release_update::UpdateContext& c, const stdfs::path& dump) {
                 auto done = real(c, dump);
                 stdfs::create_directories(dump.parent_path() / "moved.json.tmp" / "in-the-way");
                 return done;
             };
         },
         {"Stopping Zephlin.", "Backing up Zephlin's database.", "Starting Zephlin v0.3.1."}},
        {"download", [&](release_update::UpdateSteps&) {
             // The steps stay real here. The 404 on the new tag's archive makes the program's own
             // download fail.
             host.serve(zephlin::testing::FakeReleaseHost::archive_path(installation::maker_release_repository(), new_tag),
                        {{.status = 404, .body = "gone"}});
         },
         join(to_download, put_back)},
        {"install", [&](release_update::UpdateSteps& s) { s.step_install = fail; },
         join(join(to_download, {"Installing Zephlin v0.3.2."}), put_back)},
        {"new start",
         [&](release_update::UpdateSteps& s) {
             // The same step starts the new release and, after the failure, the old one, so only
             // its first call may fail. The flag sits behind a `shared_ptr` because copying a
             // `std::function` copies its captures, and every copy has to see the same flag.
             s.step_start = [real = s.step_start, fail, first = std::make_shared<bool>(true)](
                                const release_update::UpdateContext& c) {
                 // `std::exchange` returns the old value and stores false: the first call reads
                 // true and fails, and the second reads false and runs the real start.
                 if (std::exchange(*first, false)) return fail(c);
                 return real(c);
             };
         },
         join(join(to_download, {"Installing Zephlin v0.3.2.", "Starting Zephlin v0.3.2."}), put_back)},
    };
    static_assert(std::extent_v<decltype(cases)> == failing_steps.size());
    const auto& c = cases[GetParam()];
    SCOPED_TRACE(c.name);
    use_steps(c.change);
    const auto from = fx->app->emitted_events().size();
    auto answer = call("upgrade_and_start", start_args(root));
    // An update that fails but is put back still answers successfully, with `moved` false and the
    // reason in `notice`. Only the outcome's contents tell it from a completed update.
    ASSERT_TRUE(answer.first) << answer.second;
    const auto outcome = Json::parse(answer.second);
    EXPECT_EQ(outcome["from"], "v0.3.1");
    EXPECT_EQ(outcome["moved"], false);
    EXPECT_EQ(outcome["notice"]["said"], s1);
    std::vector<SeenStep> expected = {R("release", release_update::update_notice("v0.3.1", "v0.3.2"))};
    for (const auto& detail : c.steps) expected.push_back(R("release", detail));
    // The closing step carries the same sentence as the notice, marked as not successful.
    expected.push_back(D("release", s1, false));
    EXPECT_EQ(release_steps(from), expected);
    EXPECT_EQ(release_tree(root), before);
    EXPECT_FALSE(stdfs::exists(installation::previous_folder(root)));
    EXPECT_EQ(world_->service_image("server"), "localhost/zephlin-test/server:v0.3.1");
    EXPECT_EQ(sql("SELECT text FROM notes"), "before the update\n");
}

INSTANTIATE_TEST_SUITE_P(Steps, PodmanUpgradeStep, ::testing::Range<std::size_t>(0, failing_steps.size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             // Names each test after its failing step: parameter 2 gives
                             // `set_aside`.
                             return std::string(failing_steps[info.param]);
                         });

TEST_F(PodmanUpgrade, PodmanAFailedPutBackRefusesStartsUntilARetryPutsItBackAndUpdates) {
    const auto root = started_old_root();
    host.serve(zephlin::testing::FakeReleaseHost::archive_path(installation::maker_release_repository(), new_tag),
               {{.status = 404, .body = "gone"}});
    // The 404 makes the update fail and this step makes the way back fail too, which leaves the
    // installation between the two releases.
    use_steps([](release_update::UpdateSteps& s) {
        s.step_put_database_back = [](const release_update::UpdateContext&, const stdfs::path&)
            -> std::expected<void, commands::Problem> { return std::unexpected(commands::make_problem("No restore.")); };
    });
    auto failed = call("upgrade_and_start", start_args(root));
    // Unlike a failure that was put back, this one fails the command itself. Its `detail` keeps
    // the put-back's error after "putting back:".
    ASSERT_FALSE(failed.first);
    const auto problem = Json::parse(failed.second);
    EXPECT_EQ(problem["said"],
              "Zephlin couldn't update to v0.3.2 or put v0.3.1 back. Choose Retry to try putting it back again.");
    EXPECT_NE(problem["detail"].get<std::string>().find("\nputting back: No restore."), std::string::npos);
    // The previous version has to stay on disk, since the retry puts it back from there. It is
    // gone once the retry succeeds.
    EXPECT_TRUE(installation::has_previous_version(root));
    EXPECT_FALSE(fx->shell().updating.load());

    auto refused = call("start_stack", start_args(root));
    EXPECT_EQ(refused.second,
              R"({"detail":null,"said":"Zephlin's last update did not finish. Choose Retry to put the previous version back."})");

    // Both causes are removed before the retry: the real steps return, and serving the release
    // again replaces the 404 on its archive.
    release_update::set_update_steps_for_testing(std::nullopt);
    host.serve_release(installation::maker_release_repository(), new_tag,
                       zephlin::testing::make_tar_gz({{"zephlin/docker-compose.yml", test_compose_file_on_postgres()}}),
                       zephlin::testing::test_image_list(new_tag));
    const auto from = fx->app->emitted_events().size();
    auto retried = call("upgrade_and_start", start_args(root));
    ASSERT_TRUE(retried.first) << retried.second;
    // One command does both parts, first the put-back and then the update, so the answer still
    // reads from v0.3.1 to v0.3.2.
    EXPECT_EQ(retried.second, R"({"from":"v0.3.1","to":"v0.3.2","moved":true,"notice":null})");
    const auto steps = release_steps(from);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), R("release", "Putting back the version Zephlin was updating from."));
    EXPECT_EQ(steps.back(), D("release", "Zephlin is on v0.3.2."));
    EXPECT_FALSE(installation::has_previous_version(root));
    EXPECT_EQ(sql("SELECT text FROM notes"), "before the update\n");
}

TEST_F(PodmanUpgrade, PodmanAStopDuringTheNewStartAnswersTheStoppedSentence) {
    const auto root = started_old_root();
    use_steps([this](release_update::UpdateSteps& s) {
        // Runs the shell's own stop to its end inside the first start step, then goes on to the
        // real start, so the stop falls in the middle of the update at a fixed point instead of
        // depending on timing. Later starts go straight through.
        s.step_start = [this, real = s.step_start, first = std::make_shared<bool>(true)](const release_update::UpdateContext& c) {
            if (std::exchange(*first, false)) (void)stop_stack_blocking(*fx->app, c.root);
            return real(c);
        };
    });
    const auto from = fx->app->emitted_events().size();
    auto answer = call("upgrade_and_start", start_args(root));
    ASSERT_FALSE(answer.first);
    EXPECT_EQ(Json::parse(answer.second)["said"],
              "Zephlin stopped before it finished updating to v0.3.2, and v0.3.1 is back in place.");
    // A stopped update emits no closing `release` step, neither success nor failure; the failed
    // answer alone carries the sentence.
    for (const auto& step : release_steps(from)) EXPECT_TRUE(step.running) << step;
    EXPECT_FALSE(installation::has_previous_version(root));
}

TEST_F(PodmanUpgrade, PodmanPrepareInstallationPutsAHalfMovedUpdateBackAndStartsNothing) {
    const auto root = started_old_root();
    const auto before = release_tree(root);
    auto stopped = call("stop_stack", {{"root", root.string()}});
    ASSERT_TRUE(stopped.first) << stopped.second;
    // An update cut short: its list written, two entries moved, the new release's compose file in place.
    const auto folder = installation::previous_folder(root);
    // The list names five entries but only two are moved below, so the repair has to cope with
    // listed entries that are still in the root.
    stdfs::create_directories(folder);
    std::ofstream(folder / "moved.json")
        << R"(["docker-compose.yml","container-images.json",".zephlin-deployment",".zephlin-prepared.json",)"
           R"(".zephlin-launched.json"])";
    stdfs::rename(root / "docker-compose.yml", folder / "docker-compose.yml");
    stdfs::rename(root / "container-images.json", folder / "container-images.json");
    // The added comment line makes this file differ from the old one, so the tree comparison fails
    // if the repair leaves it in place.
    std::ofstream(root / "docker-compose.yml") << test_compose_file_on_postgres() << "# the new release's\n";

    auto repaired = call("prepare_installation", {{"root", root.string()}});
    ASSERT_TRUE(repaired.first) << repaired.second;
    EXPECT_FALSE(installation::has_previous_version(root));
    EXPECT_EQ(release_tree(root), before);
    EXPECT_TRUE(world_->service_container("server").empty()) << "nothing was started";
}

TEST_F(PodmanUpgrade, PodmanAnotherSelectedInstallationRefusesTheUpdate) {
    const auto root = started_old_root();
    auto stopped = call("stop_stack", {{"root", root.string()}});
    ASSERT_TRUE(stopped.first) << stopped.second;
    // Another folder is selected while the command names `root`. This stack is already stopped, so
    // its own running state is not what causes the refusal.
    fx->shell().selected_root.set(files.path());
    auto refused = call("upgrade_and_start", start_args(root));
    EXPECT_EQ(refused.second,
              R"({"detail":null,"said":"Select this installation and stop the other installation before updating."})");
    EXPECT_FALSE(fx->shell().updating.load());
}

TEST_F(PodmanUpgrade, PodmanWithNothingDueTheCommandIsTheStartAndAnUpdateRunningRefusesIt) {
    // Has to come before the preparation, which then installs v0.3.2 and leaves no update due.
    host.serve_latest_release(installation::maker_release_repository(), new_tag);
    const auto root = fx->root();
    auto prepared = call("prepare_installation", {{"root", root.string()}});
    ASSERT_TRUE(prepared.first) << prepared.second;
    std::ofstream(root / ".env", std::ios::app) << "KEY_ENCRYPTION_KEY=" << usable_key
                                                << "\nINTELLIGENCE_API_KEY=back-end-key\nSERVER_PORT=" << free_port()
                                                << "\nAPP_PORT=" << free_port() << "\n";

    // Set by hand to stand for an update in progress. The refusal must come before any setup step
    // is emitted, and the flag is cleared by hand afterwards so that the next call can go through.
    fx->shell().updating.store(true);
    const auto from = fx->app->emitted_events().size();
    auto refused = call("upgrade_and_start", start_args(root));
    EXPECT_EQ(refused.second,
              R"({"detail":null,"said":"Zephlin is already updating. Wait for it to finish before starting."})");
    EXPECT_TRUE(zephlin::testing::setup_steps(*fx->app, from).empty());
    fx->shell().updating.store(false);

    auto started = call("upgrade_and_start", start_args(root));
    ASSERT_TRUE(started.first) << started.second;
    // With nothing due, `from` and `to` are the same, `moved` is false and `notice` is null; a
    // failed update also has `moved` false but carries a notice.
    EXPECT_EQ(started.second, R"({"from":"v0.3.2","to":"v0.3.2","moved":false,"notice":null})");
    EXPECT_EQ(world_->service_image("server"), "localhost/zephlin-test/server:v0.3.2");
    EXPECT_FALSE(fx->shell().updating.load());
}

}  // namespace
}  // namespace zephlin::shell
