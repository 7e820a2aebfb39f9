/*
 * Checks which upgrade is due, how versions are ordered and what the deployment step shows and
 * writes. The first group sends table cases through the real command table and compares the JSON
 * text that comes back. The second calls compare_release_versions directly. The DeploymentStep
 * fixture points the code host addresses at a fake host, runs run_download_deployment against a
 * temporary root, then reads the steps, the host's requests and the files.
 */
#include "installation/release_target.h"

#include "commands/dispatcher.h"
#include "installation/distribution.h"
#include "installation/installation_commands.h"
#include "installation/release_download.h"
#include "platform/app/fake/fake_app.h"
#include "testing/command_table.h"
#include "testing/fake_release_host.h"
#include "testing/setup_steps.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>

namespace zephlin::installation {
namespace {

using zephlin::testing::FakeReleaseHost;
using zephlin::testing::HostAnswer;
using zephlin::testing::read_file;
using zephlin::testing::TempDir;

// The two compose texts differ only in their second service. The tests expect this one to count as
// running its server in a container and the next one as running it on the host.
constexpr std::string_view target_compose_text = "services:\n  server:\n    image: s\n  worker:\n    image: w\n";
constexpr std::string_view host_compose_text = "services:\n  server:\n    image: s\n  app:\n    image: a\n";

// ordered_json keeps the keys in the order written here. The fresh root test compares this text
// with the marker on disk character by character, and a plain json object would sort the keys and
// put "layout" first.
std::string marker(std::string_view version, bool pinned = false) {
    nlohmann::ordered_json value = {{"version", std::string(version)}, {"layout", {"docker-compose.yml"}}, {"pinned", pinned}};
    return value.dump();
}

// A root laid out with a release: marker, image list and compose file.
void lay_out(const TempDir& dir, std::string_view marker_text, std::string_view compose = target_compose_text) {
    dir.write("root/.zephlin-deployment", marker_text);
    // The list names v0.3.1 whatever the marker says, because pending_upgrade only asks whether
    // this path is a regular file.
    dir.write("root/container-images.json", zephlin::testing::complete_image_list_json("v0.3.1"));
    dir.write("root/docker-compose.yml", compose);
}

// The program's own `upgrade_due` command, answered through the command table.
std::pair<bool, std::string> call_upgrade_due(const std::string& root) {
    // Shared with the answer callback, so the promise is still alive if the answer arrives after
    // this function has given up waiting.
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = promise->get_future();
    app::Call call;
    call.name = "upgrade_due";
    call.payload = nlohmann::json{{"root", root}};
    call.answer = app::AnswerChannel([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); },
                                     "upgrade_due");
    zephlin::testing::ScopedCommandTable table(commands());
    EXPECT_TRUE(commands::invoke_handler(call));
    // A command that never answers becomes a failed case instead of a test run that hangs.
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "no answer"};
    return answer.get();
}

TEST(UpgradeDue, AnswersFromTheInstalledAndTheTargetVersion) {
    // The expected texts below name v0.3.2, so a new program version stops the test here first,
    // with one clear failure instead of many confusing ones.
    ASSERT_EQ(target_release().tag, "v0.3.2");
    EXPECT_FALSE(target_release().pinned);
    // arrange fills an empty directory, and answer is the exact JSON text of the command, with
    // "null" when nothing is due.
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> arrange;
        std::string answer;
    };
    // The returned function owns its marker text, as it runs long after this call. The compose
    // view may stay a view because it points at the constants above.
    const auto laid = [](std::string text, std::string_view compose = target_compose_text) {
        return [text = std::move(text), compose](const TempDir& d) { lay_out(d, text, compose); };
    };
    const Case cases[] = {
        {"no marker", [](const TempDir& d) { d.write("root/docker-compose.yml", target_compose_text); }, "null"},
        {"an older release", laid(marker("v0.3.1")), R"({"from":"v0.3.1","to":"v0.3.2"})"},
        {"the target", laid(marker("v0.3.2")), "null"},
        {"the target, pinned", laid(marker("v0.3.2", true)), R"({"from":"v0.3.2","to":"v0.3.2"})"},
        {"a newer release", laid(marker("v0.4.0")), "null"},
        {"a newer patch by number, not by text", laid(marker("v0.3.10")), "null"},
        {"newer, written without the v", laid(marker("0.3.3")), "null"},
        {"older, written without the v", laid(marker("0.3.1")), R"({"from":"0.3.1","to":"v0.3.2"})"},
        {"a pre-release of the target", laid(marker("v0.3.2-rc.1")), R"({"from":"v0.3.2-rc.1","to":"v0.3.2"})"},
        {"the target with build metadata", laid(marker("v0.3.2+build.7")), "null"},
        {"not a version", laid(marker("latest")), R"({"from":"latest","to":"v0.3.2"})"},
        {"a leading zero", laid(marker("v0.03.9")), R"({"from":"v0.03.9","to":"v0.3.2"})"},
        {"two parts only", laid(marker("v1.0")), R"({"from":"v1.0","to":"v0.3.2"})"},
        {"a release that runs the server on the host", laid(marker("v0.3.1"), host_compose_text), "null"},
        {"no image list",
         [](const TempDir& d) {
             // Starts from a root where v0.3.1 would be due and takes one file away, so the
             // missing image list is the only reason for "null".
             lay_out(d, marker("v0.3.1"));
             std::filesystem::remove(d / "root" / "container-images.json");
         },
         "null"},
        {"a folder for the compose file",
         [](const TempDir& d) {
             lay_out(d, marker("v0.3.1"));
             std::filesystem::remove(d / "root" / "docker-compose.yml");
             // The path exists again but as a folder, which shows that existence alone is not
             // enough for pending_upgrade.
             std::filesystem::create_directories(d / "root" / "docker-compose.yml");
         },
         "null"},
        {"an unfinished update",
         [](const TempDir& d) {
             // The root's marker already names the target, so only the folder set aside can make
             // this due, and "from" has to come from the marker inside it.
             lay_out(d, marker("v0.3.2"));
             d.write("root/.zephlin-previous/.zephlin-deployment", marker("v0.2.9"));
         },
         R"({"from":"v0.2.9","to":"v0.3.2"})"},
        {"an unfinished update without a readable marker",
         [](const TempDir& d) { std::filesystem::create_directories(d / "root" / ".zephlin-previous"); },
         R"({"from":"","to":"v0.3.2"})"},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so that files such as the folder set aside do not leak
        // into the next one.
        TempDir dir;
        c.arrange(dir);
        // The command trims the root it is given.
        const auto [ok, text] = call_upgrade_due("  " + (dir / "root").string() + "\n");
        EXPECT_TRUE(ok) << c.name;
        EXPECT_EQ(text, c.answer) << c.name;
    }
}

// Walks a rising chain, then checks equality, very long numbers and texts that must not parse.
TEST(UpgradeDue, SemanticVersionPrecedence) {
    // Each one ranks below the next.
    const char* const chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
                                 "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",            "v1.0.0+1",    "1.0.0+2",
                                 "1.0.0+10",     "1.0.0+a",      "1.0.1",            "1.1.0",       "2.0.0"};
    // Each neighbouring pair is compared in both directions, 14 pairs for 15 versions. A text that
    // fails to parse gives none, which equals neither ordering, so the chain checks the parser as
    // well.
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        EXPECT_EQ(compare_release_versions(chain[i], chain[i + 1]), std::strong_ordering::less) << chain[i] << " < " << chain[i + 1];
        EXPECT_EQ(compare_release_versions(chain[i + 1], chain[i]), std::strong_ordering::greater) << chain[i + 1];
    }
    // The leading "v" has no weight in the order.
    EXPECT_EQ(compare_release_versions("v2.0.0", "2.0.0"), std::strong_ordering::equal);
    // These major numbers do not fit in 64 bits. Both have the same length and differ in the last
    // digit, so the text comparison decides and the larger minor and patch of the second do not
    // matter.
    EXPECT_EQ(compare_release_versions("99999999999999999999999.0.0", "99999999999999999999998.9.9"),
              std::strong_ordering::greater);
    // Each text breaks a different rule. "1.-1.0" is cut at its dash, which leaves "1." with an
    // empty minor part and no second dot. "vv1.0.0" loses one "v" and keeps the other, and spaces
    // are not trimmed at this level.
    for (const char* bad : {"", "v", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b", "1.0.0+",
                            "1.0.0-a_b", "vv1.0.0", "V1.0.0", " 1.0.0", "1.0.0 ", "1.-1.0"})
        EXPECT_FALSE(compare_release_versions(bad, "1.0.0")) << '"' << bad << '"';
}

// One progress event as the window sees it.
using Step = zephlin::testing::SeenStep;

// The members are public because the case tables pass the fixture to functions that set up the
// host.
class DeploymentStep : public ::testing::Test {
public:
    void SetUp() override {
        // Both addresses are overridden, so the release lookup and the downloads go to the fake
        // host rather than the network.
        set_code_host_url_for_testing(host.base_url());
        set_code_host_api_url_for_testing(host.base_url());
    }
    // The overrides live outside the fixture, so they are cleared before the host they point to is
    // destroyed with it.
    void TearDown() override {
        set_code_host_url_for_testing(std::nullopt);
        set_code_host_api_url_for_testing(std::nullopt);
    }

    std::filesystem::path root() const { return dir / "root"; }
    std::vector<Step> steps() const { return zephlin::testing::setup_steps(*app); }
    // Makes a tag both the answer to the lookup and a complete release with an archive and an
    // image list. The compose text decides which generation the release belongs to.
    void serve_release(std::string_view tag, std::string_view compose = target_compose_text) {
        host.serve_latest_release(repository, tag);
        host.serve_release(repository, tag,
                           zephlin::testing::make_tar_gz({{"zephlin/docker-compose.yml", std::string(compose)}}),
                           zephlin::testing::complete_image_list_json(tag));
    }

    FakeReleaseHost host;
    TempDir dir;
    // Records the steps sent to it. The failure test replaces it for each case, so steps() then
    // shows that case alone.
    std::shared_ptr<app::fake::FakeApp> app = app::fake::FakeApp::create();
    const std::string repository = maker_release_repository();
};

TEST_F(DeploymentStep, AFreshRootGetsTheReleaseTheLookupNames) {
    // The tag is deliberately not the build's v0.3.2: a fresh root takes the release the lookup
    // names, not the one target_release names.
    serve_release("v0.3.3");
    auto done = run_download_deployment(app, root());
    ASSERT_TRUE(done) << commands::describe_problem(done.error());
    // The first flag is true while the step is running and the second is its success. A finished
    // step is therefore false, true, and a failed one false, false.
    const std::vector<Step> expected = {
        {"deployment", true, true, "Checking the Zephlin release."},
        {"deployment", true, true, "Downloading Zephlin v0.3.3."},
        {"deployment", false, true, "v0.3.3 in " + root().string()},
    };
    EXPECT_EQ(steps(), expected);
    EXPECT_EQ(read_file(root() / ".zephlin-deployment"), marker("v0.3.3"));
    EXPECT_EQ(read_file(root() / "docker-compose.yml"), target_compose_text);
    // An assertion rather than an expectation, because the next line indexes the list.
    ASSERT_EQ(host.requests().size(), 3u);
    EXPECT_EQ(host.requests()[0].path, FakeReleaseHost::latest_release_path(repository));

    // Laid out: the next run asks nobody and downloads nothing.
    auto tag = ensure_latest_release(app, root());
    ASSERT_TRUE(tag) << tag.error();
    EXPECT_EQ(*tag, "v0.3.3");
    EXPECT_EQ(host.requests().size(), 3u);
    EXPECT_EQ(steps().size(), 3u) << "ensure_latest_release with a current release emits no step";
}

// The only step is already a finished one: pending_upgrade answers first, so neither the check nor
// a download begins, and the marker stays as it was.
TEST_F(DeploymentStep, AnUpgradeDueIsLeftToStart) {
    lay_out(dir, marker("v0.3.1"));
    ASSERT_TRUE(run_download_deployment(app, root()));
    const std::vector<Step> expected = {
        {"deployment", false, true, "v0.3.1 in " + root().string() + ". Start updates it to v0.3.2."},
    };
    EXPECT_EQ(steps(), expected);
    EXPECT_TRUE(host.requests().empty());
    EXPECT_EQ(read_file(root() / ".zephlin-deployment"), marker("v0.3.1"));
}

// v0.4.0 is newer than the target, so nothing is due and the release check runs. The host serves
// no release here, so the tag in the last step has to come from the root itself.
TEST_F(DeploymentStep, ANewerReleaseLaidOutStaysWithoutAsking) {
    lay_out(dir, marker("v0.4.0"));
    ASSERT_TRUE(run_download_deployment(app, root()));
    const std::vector<Step> expected = {
        {"deployment", true, true, "Checking the Zephlin release."},
        {"deployment", false, true, "v0.4.0 in " + root().string()},
    };
    EXPECT_EQ(steps(), expected);
    EXPECT_TRUE(host.requests().empty());
}

TEST_F(DeploymentStep, FailuresEndTheStepAndCarryTheirText) {
    const std::string download_sentence =
        "Zephlin could not download what it needs to run. Check the internet connection and try again.";
    struct Case {
        const char* name;
        std::function<void(DeploymentStep&)> arrange;
        std::string said;
        std::string detail;
    };
    const std::string latest_url = host.url(FakeReleaseHost::latest_release_path(repository));
    // The host is shared by the cases and is not reset between them. The case without a latest
    // release therefore has to stay first, before another one registers v0.3.3.
    const Case cases[] = {
        {"no latest release", [](DeploymentStep&) {}, download_sentence,
         "could not find the latest Zephlin release: " + latest_url + " answered 404 Not Found"},
        {"a release of the older generation",
         [](DeploymentStep& t) { t.serve_release("v0.3.3", host_compose_text); },
         "This Zephlin app needs a newer Zephlin release than the latest one. Try again once it is published.",
         "Zephlin v0.3.3 runs its server on the host; this app runs it in a container."},
        {"an archive without a compose file",
         [](DeploymentStep& t) {
             // Registers the release by hand instead of through serve_release, because that helper
             // always puts a compose file in the archive.
             t.host.serve_latest_release(t.repository, "v0.3.3");
             t.host.serve_release(t.repository, "v0.3.3", zephlin::testing::make_tar_gz({{"zephlin/README.md", "hi"}}),
                                  zephlin::testing::complete_image_list_json("v0.3.3"));
         },
         download_sentence, "the download has no docker-compose.yml"},
    };
    for (const auto& c : cases) {
        // The fixture's own root is not used here: files left by one case could change what the
        // next one finds.
        TempDir fresh;
        app = app::fake::FakeApp::create();
        c.arrange(*this);
        auto failed = run_download_deployment(app, fresh / "root");
        ASSERT_FALSE(failed) << c.name;
        // Compares the whole problem, sentence and detail, and the last step must then carry the
        // same detail.
        EXPECT_EQ(failed.error(), commands::make_problem_with_detail(c.said, c.detail)) << c.name;
        const auto shown = steps();
        // Stops the test before back() is called on an empty list.
        ASSERT_FALSE(shown.empty()) << c.name;
        EXPECT_EQ(shown.back(), (Step{"deployment", false, false, c.detail})) << c.name;
        // Has an effect only for the archive without a compose file; the other cases pass whether
        // or not a marker exists.
        EXPECT_FALSE(std::filesystem::exists(fresh / "root" / ".zephlin-deployment") &&
                     c.detail == "the download has no docker-compose.yml")
            << c.name << ": no marker without a compose file";
    }
}

}  // namespace
}  // namespace zephlin::installation
