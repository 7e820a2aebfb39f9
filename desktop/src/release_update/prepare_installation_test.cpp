/*
 * Drives the `prepare_installation` command from a page's call to its JSON answer, against a fake
 * docker client and a fake release host. `SetUp` points the installation code at the host, writes
 * the docker scenario and starts the app; a test then delivers a call and compares the answer, the
 * progress steps, the files under the root, docker's recorded arguments and the shell's state.
 * Marker files carry state from one docker run to the next, and in the stop test between docker
 * and the test. `TearDown` takes the host addresses back, because they are set outside the
 * fixture.
 */
#include "release_update/prepare_installation.h"

#include "commands/dispatcher.h"
#include "engine/command.h"
#include "engine/test_helpers.h"
#include "installation/distribution.h"
#include "installation/records.h"
#include "installation/release_download.h"
#include "platform/app/fake/fake_app.h"
#include "release_update/release_update_commands.h"
#include "state/busy_guard.h"
#include "state/shell.h"
#include "state/start_ticket.h"
#include "testing/command_table.h"
#include "testing/fake_release_host.h"
#include "testing/setup_steps.h"
#include "testing/setup_window_app.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zephlin::release_update {
namespace {

using Json = nlohmann::json;
using zephlin::testing::FakeReleaseHost;
using zephlin::testing::read_file;

// The version is written out again in `images`, in the compose answer of `docker()` and in the
// expected step texts, so a new tag means changing them together.
constexpr std::string_view tag = "v0.3.2";
// Goes into the release archive only. The stack's images come from the fake `compose` answer in
// `docker()`, which is why `w` is in no expected list.
constexpr std::string_view compose_text = "services:\n  server:\n    image: ${SERVER_IMAGE}\n  worker:\n    image: w\n";
// Order counts: the prepared record is compared with this list as it stands, and entry 0 is the
// pull a test can hold up through `first_pull`. The length gives the 4 in "0/4".
const std::vector<std::string> images = {
    "postgres:16",
    "registry.example/zephlin/agent-claude-sdk:v0.3.2",
    "registry.example/zephlin/agent-langgraph-agui:v0.3.2",
    "registry.example/zephlin/server:v0.3.2",
};
// The context `docker context show` names: every command after the endpoint is resolved carries it.
const std::vector<std::string> context = {"--context", "zephlin-test"};

// Puts the context in front, so {"pull", "postgres:16"} becomes {"--context", "zephlin-test",
// "pull", "postgres:16"}. The subcommand then sits at index 2, where `pulls()` looks for it.
std::vector<std::string> in_context(std::vector<std::string> args) {
    args.insert(args.begin(), context.begin(), context.end());
    return args;
}

using zephlin::testing::D;
using zephlin::testing::R;
using Step = zephlin::testing::SeenStep;

// A computer with an answering Docker (a fake client on PATH), the fake code host serving the
// release, and the setup window calling through the program's command table.
class PrepareInstallation : public ::testing::Test {
public:
    void SetUp() override {
        engine::set_probe_time_limit_for_testing(std::chrono::seconds(20));
        installation::set_code_host_url_for_testing(host.base_url());
        installation::set_code_host_api_url_for_testing(host.base_url());
        tools.install("docker");
        // Keeps the program's own settings inside the temporary folder; the first test reads the
        // last launched root back from there.
        tools.set("XDG_CONFIG_HOME", (tools.root() / "config").string());
        const std::string repository = installation::maker_release_repository();
        host.serve_latest_release(repository, tag);
        host.serve_release(repository, tag,
                           zephlin::testing::make_tar_gz({{"zephlin/docker-compose.yml", std::string(compose_text)}}),
                           zephlin::testing::complete_image_list_json(tag));
        docker();

        // Started last, with host, environment and docker scenario in place. If the assertion
        // fails, GoogleTest skips the test body but still runs `TearDown`.
        app = zephlin::testing::start_setup_window_app();
        ASSERT_TRUE(app);
    }
    void TearDown() override {
        installation::set_code_host_url_for_testing(std::nullopt);
        installation::set_code_host_api_url_for_testing(std::nullopt);
    }

    // Names the folder without making it, so a test starts from a root that does not exist yet.
    std::filesystem::path root() const { return tools.root() / "Zephlin"; }
    // An image name with slashes gives nested folders: the server image's marker is
    // markers/registry.example/zephlin/server:v0.3.2.
    std::filesystem::path marker(std::string_view name) const { return tools.root() / "markers" / name; }
    state::Shell& state() { return state::shell_state(*app); }

    // Docker answering on its default endpoint with Compose; an image is present once its pull ran
    // in this test. `first_pull` adds actions to the pull of the first image.
    void docker(Json first_pull = Json::object()) {
        // The first three rules have no context, since those commands run before it is known. The
        // empty `ps` and `volume ls` answers stand for a computer without containers or volumes.
        Json rules = Json::array({
            engine::testing::answer(engine::testing::version_args, "1.43\n"),
            engine::testing::answer({"compose", "version"}, "Docker Compose version v5.5.1\n"),
            engine::testing::answer({"context", "show"}, "zephlin-test\n"),
            engine::testing::answer(in_context({"ps", "--all", "--quiet", "--no-trunc", "--filter", "*"}), ""),
            engine::testing::answer(in_context({"volume", "ls", "--format", "{{.Name}}"}), ""),
            engine::testing::fail(in_context({"compose", "pull", "--help"}), "unknown flag", 125),
        });
        for (std::size_t i = 0; i < images.size(); ++i) {
            // Tied to the marker its pull leaves. Before the pull, inspecting `postgres:16` falls
            // through to the failing `*` rule below; once markers/postgres:16 exists, this rule
            // answers "[]".
            Json present = engine::testing::answer(in_context({"image", "inspect", images[i]}), "[]\n");
            present["when_exists"] = marker(images[i]).string();
            rules.push_back(present);
            Json pull = i == 0 ? first_pull : Json::object();
            // Merged over `first_pull`, so the answer's own keys win while extra ones such as
            // `wait_for` stay.
            pull.update(engine::testing::answer(in_context({"pull", images[i]}), "pulled\n"));
            // Extends a `touch` list from `first_pull` instead of replacing it: the stop test's
            // [pulling] becomes [pulling, postgres:16], and the image still counts as present
            // after its pull.
            Json touched = pull.value("touch", Json::array());
            touched.push_back(marker(images[i]).string());
            pull["touch"] = touched;
            rules.push_back(pull);
        }
        // Has to stand after the rules for single images, or an image already pulled would be
        // reported as missing.
        rules.push_back(engine::testing::fail(in_context({"image", "inspect", "*"}), "No such image", 1));
        // `compose ... config --images ...`: the stack's images, whatever the project flags are.
        rules.push_back({{"prefix", in_context({"compose"})},
                         {"stdout", "registry.example/zephlin/server:v0.3.2\npostgres:16\n"}});
        // Writes the whole scenario, so a later `docker(...)` call in a test replaces the one from
        // `SetUp`. A command that matches no rule fails with 125 and a text of its own.
        tools.scenario("docker", {{"rules", rules}, {"default", {{"exit", 125}, {"stderr", "fake docker: no scenario"}}}});
    }

    // The page calls the command and waits for its answer.
    std::uint64_t deliver(const Json& args) {
        // Returns the call's number without waiting, which lets the stop test act while the
        // command is still running.
        return app->deliver_call("main", app::embedded_origin, app::embedded_url("index.html"), "prepare_installation",
                                 args.dump());
    }
    app::fake::PageAnswer answer_of(std::uint64_t call) {
        const auto window = app->fake_window("main");
        // A command that never answers becomes a failed answer with a readable text after 60
        // seconds, not an empty optional being dereferenced.
        if (!window->wait_for_answer(call, std::chrono::seconds(60))) return {false, "no answer"};
        return *window->answer(call);
    }
    app::fake::PageAnswer call(const Json& args) { return answer_of(deliver(args)); }
    Json args(const Json& harness = nullptr) const {
        // The blanks and the tab make each call built here depend on the trimming of the root.
        // With a null `harness` the key is left out altogether.
        Json out = {{"root", "  " + root().string() + " \t"}};
        if (!harness.is_null()) out["harness"] = harness;
        return out;
    }

    // The events from the `from`-th on.
    std::vector<Step> steps(std::size_t from = 0) const { return zephlin::testing::setup_steps(*app, from); }
    std::vector<std::vector<std::string>> pulls() const {
        std::vector<std::vector<std::string>> out;
        // Counts only pulls that carry the context. `compose pull --help` has "compose" at index 2
        // and is passed over.
        for (auto& argv : tools.argv_of("docker"))
            if (argv.size() > 2 && argv[2] == "pull") out.push_back(argv);
        return out;
    }
    bool engine_ran() const { return !tools.calls().empty(); }
    void wait_until_exists(const std::filesystem::path& path) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A fatal assertion in a helper leaves only the helper; the calling test goes on after a
        // timeout, with the failure recorded.
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
    }

    // What the engine and release steps show on an answering Docker and a fresh root.
    std::vector<Step> engine_and_release_steps() const {
        return {
            R("engine", "Checking the software Zephlin needs."),
            D("engine", "docker is answering."),
            R("deployment", "Checking the Zephlin release."),
            R("deployment", "Downloading Zephlin v0.3.2."),
            D("deployment", "v0.3.2 in " + root().string()),
        };
    }
    static std::string failure(std::string_view said) {
        // Answers are compared as text, so the key order matters: `ordered_json` keeps `detail`
        // before `said`.
        return nlohmann::ordered_json{{"detail", nullptr}, {"said", said}}.dump();
    }

    // Members are destroyed in reverse order: the fixture lets go of the app first, while the
    // command table, the tools and the host still exist.
    FakeReleaseHost host;
    engine::testing::FakeTools tools;
    zephlin::testing::ScopedCommandTable table{commands()};
    std::shared_ptr<app::fake::FakeApp> app;
};

// Runs the command twice on one root. The first run must do all the work and leave its records;
// the second must recognise them and report the installation as already there.
TEST_F(PrepareInstallation, AFreshRootIsInstalledAndASecondRunPullsNothing) {
    const auto installed = call(args());
    ASSERT_TRUE(installed.ok) << installed.json_text;
    EXPECT_EQ(installed.json_text, "null");

    auto expected = engine_and_release_steps();
    for (const Step& step : std::vector<Step>{
             R("images", "Checking which local software to download."),
             R("images", "Downloading local software. 0/4"),
             R("images", "Downloading local software. 1/4"),
             R("images", "Downloading local software. 2/4"),
             R("images", "Downloading local software. 3/4"),
             R("images", "Downloading local software. 4/4"),
             D("images", "Local software is downloaded (4/4)."),
             R("installation", "Finishing installation."),
             D("installation", "Local software is installed. Continue to sign in."),
         })
        expected.push_back(step);
    // The whole list is compared, so an extra, missing or reordered step fails too. Four images
    // give five progress lines, from 0/4 to 4/4.
    EXPECT_EQ(steps(), expected);

    // The records: engine, project, prepared installation, last launched root; the shell's root.
    EXPECT_EQ(read_file(root() / ".zephlin-engine.json"), R"({"engine":"docker"})");
    EXPECT_EQ(read_file(root() / ".zephlin-project.json"), R"({"project":"zephlin-desktop"})");
    const auto prepared = Json::parse(read_file(root() / ".zephlin-prepared.json"));
    // Computed from the files now on disk, so this shows that the record matches the installed
    // release, not what the fingerprint's value is.
    EXPECT_EQ(prepared.at("fingerprint"), installation::fingerprint_deployment(root()).value());
    EXPECT_TRUE(prepared.at("harness").is_null());
    EXPECT_EQ(prepared.at("images"), Json(images));
    // The saved record is expected to hold the resolved path, while the shell's root is compared
    // with the path as given. The two differ where the temporary folder is reached through a link.
    const auto canonical = std::filesystem::canonical(root()).string();
    EXPECT_EQ(read_file(tools.root() / "config" / "ai.quorvantis.zephlin.desktop" / "last-launched-root.json"),
              Json(canonical).dump());
    EXPECT_EQ(state().selected_root.get(), root()) << "the root text is used trimmed";
    EXPECT_FALSE(state().starting.load()) << "the start ticket ended with the installation";
    EXPECT_EQ(pulls().size(), images.size());
    // Taking two arguments is within bounds because `pulls()` keeps only calls with more than two.
    for (const auto& pull : pulls()) EXPECT_EQ(std::vector<std::string>(pull.begin(), pull.begin() + 2), context);

    // Prepared already: the engine and release checks run again, nothing is pulled, no images step.
    const auto before = app->emitted_events().size();
    // Events, requests and pulls add up over the whole test, so the second run is judged by what
    // comes after these counts.
    const auto requests = host.requests().size();
    // The same request in its other form: no blanks around the root and an explicit null harness,
    // where the first call left the key out.
    const auto again = call(Json{{"root", root().string()}, {"harness", nullptr}});
    ASSERT_TRUE(again.ok) << again.json_text;
    EXPECT_EQ(again.json_text, "null");
    EXPECT_EQ(steps(before), (std::vector<Step>{
                          R("engine", "Checking the software Zephlin needs."),
                          D("engine", "docker is answering."),
                          R("deployment", "Checking the Zephlin release."),
                          D("deployment", "v0.3.2 in " + root().string()),
                          D("installation", "Local software is already installed."),
                      }));
    EXPECT_EQ(pulls().size(), images.size()) << "nothing pulled the second time";
    EXPECT_EQ(host.requests().size(), requests) << "a current release is not fetched again";
}

TEST_F(PrepareInstallation, RefusalsComeBeforeAnyEngineWorkAndTouchNothing) {
    const auto previous = root() / ".zephlin-previous";
    // `previous_folder` chooses the branch under test: with `.zephlin-previous` present the
    // command goes for the repair and its busy guard, without it the refusal comes before or
    // inside the local installation.
    struct Case {
        const char* name;
        std::function<void(PrepareInstallation&)> arrange;
        std::string said;
        bool previous_folder = false;
    };
    const Case cases[] = {
        {"a running stack",
         [](PrepareInstallation& t) { t.state().running_stack.set(state::HeldStack{t.root(), {}}); },
         "Stop Zephlin before changing its local installation."},
        {"a held root", [](PrepareInstallation& t) { t.state().held_root.set(t.root()); },
         "Stop Zephlin before changing its local installation."},
        {"an update running", [](PrepareInstallation& t) { t.state().updating.store(true); },
         "Zephlin is updating. Wait for it to finish before repairing."},
        {"an interrupted update while a start runs", [](PrepareInstallation& t) { t.state().starting.store(true); },
         "Wait for the current startup or installation to finish.", true},
        {"an interrupted update while another installation is held",
         [](PrepareInstallation& t) { t.state().held_root.set(t.root().parent_path()); },
         "Select this installation and stop the other installation before updating.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root());
        // Makes the root along with the folder; in the other cases the root does not exist at all.
        if (c.previous_folder) std::filesystem::create_directories(previous);
        c.arrange(*this);
        const auto before = app->emitted_events().size();
        const auto refused = call(args());
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.json_text, failure(c.said));
        EXPECT_EQ(app->emitted_events().size(), before) << "no step";
        EXPECT_FALSE(engine_ran()) << "no engine work";
        // Works both ways: an existing folder must survive the refusal, and a missing one must not
        // be created.
        EXPECT_EQ(std::filesystem::is_directory(previous), c.previous_folder) << "the previous version stays";
        EXPECT_FALSE(std::filesystem::exists(root() / ".zephlin-deployment"));
        EXPECT_FALSE(state().selected_root.get().has_value()) << "the root is not taken as the selected one";
        // In the case left out the test itself set the flag, so it is still true there.
        if (c.said != updating_before_repair_sentence) {
            EXPECT_FALSE(state().updating.load()) << "the busy guard is dropped again";
        }
        // Put the program back as it was for the next case.
        state().running_stack.set(std::nullopt);
        state().held_root.set(std::nullopt);
        state().updating.store(false);
        state().starting.store(false);
    }
    // The guard of the repair branch is free again: an update can take it.
    EXPECT_TRUE(state::acquire_busy_guard(app).has_value());
}

TEST_F(PrepareInstallation, AStopDuringThePullsIsNoticedBeforeThePreparedRecord) {
    // The pull of `postgres:16` leaves `pulling` and then waits for `go`. That pins the stop to a
    // moment when images are still being pulled and no prepared record can exist.
    docker({{"touch", {marker("pulling").string()}}, {"wait_for", marker("go").string()}});
    const auto pending = deliver(args());
    wait_until_exists(marker("pulling"));
    // What Stop does first: move the start generation on (it then waits for the lifecycle lock).
    state().start_generation.fetch_add(1);
    // Let go only after the generation has moved; the other way round the installation could
    // finish before the stop counts. The temporary stream closes at the end of the statement,
    // which leaves an empty file.
    std::ofstream(marker("go")) << "";
    const auto stopped = answer_of(pending);
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.json_text, failure(state::cancelled_by_stop_sentence));
    EXPECT_FALSE(std::filesystem::exists(root() / ".zephlin-prepared.json"));
    EXPECT_FALSE(state().starting.load());
    for (const auto& step : steps()) EXPECT_NE(step.detail, "Local software is installed. Continue to sign in.");
}

// The harness is looked at later than the shell's state in the refusals above, so this failure
// leaves the engine record and the release steps behind, but no pull and no prepared record.
TEST_F(PrepareInstallation, ARefusedHarnessFailsAfterTheEngineAndReleaseSteps) {
    const auto refused = call(args(Json{{"id", "no-such-bot"}}));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json_text, failure("There is no Bot called \"no-such-bot\" to install."));
    // Equal to the whole list, so no images step was begun either.
    EXPECT_EQ(steps(), engine_and_release_steps());
    EXPECT_TRUE(pulls().empty());
    EXPECT_FALSE(std::filesystem::exists(root() / ".zephlin-prepared.json"));
    EXPECT_EQ(read_file(root() / ".zephlin-engine.json"), R"({"engine":"docker"})") << "recorded before the harness check";
}

}  // namespace
}  // namespace zephlin::release_update
