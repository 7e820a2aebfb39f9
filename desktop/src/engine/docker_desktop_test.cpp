#include "engine/docker_desktop.h"

#include <gtest/gtest.h>

#include "engine/test_helpers.h"

namespace zephlin::engine {
namespace {

using Json = nlohmann::json;
using testing::answer;

class DockerDesktop : public ::testing::Test {
protected:
    // Docker answers once the stand-in has run, which took over a second under both trees' suites:
    // the wait ends on the answer, and only the case where Docker never answers waits out 1 s.
    void SetUp() override {
        set_docker_desktop_timing_for_testing({std::chrono::seconds(120), std::chrono::milliseconds(50)});
        tools.install("docker");
        // All three variables the search reads point below the fixture's root, so a Docker Desktop
        // installed on the computer running the tests cannot change the results.
        tools.set("LOCALAPPDATA", local().string());
        tools.set("ProgramFiles", (tools.root() / "Program Files").string());
        tools.set("ProgramData", (tools.root() / "ProgramData").string());
    }
    // The empty braces build the default timing, 180 s and 2 s, so neither the 120 s nor the 1 s
    // used here reaches a later test.
    void TearDown() override { set_docker_desktop_timing_for_testing({}); }

    std::filesystem::path local() const { return tools.root() / "Local"; }
    std::filesystem::path per_user_desktop() const { return local() / "Programs/DockerDesktop/Docker Desktop.exe"; }
    std::filesystem::path started_marker() const { return tools.root() / "desktop-started"; }
    // Docker answers once Docker Desktop has been opened (the stand-in leaves a marker).
    void docker_answers_after_opening() {
        // Opening Docker Desktop creates the marker, and the `docker` rule depends on that marker;
        // until then `docker` exits with 1. The first probe therefore fails, and a later one can
        // succeed only if the launch really happened.
        tools.scenario("docker-desktop", {{"default", {{"touch", {started_marker().string()}}}}});
        Json rule = answer(testing::version_args, "1.43\n");
        rule["when_exists"] = started_marker().string();
        tools.scenario("docker", {{"rules", {rule}}, {"default", {{"exit", 1}}}});
    }
    std::vector<std::string> sink_texts;
    ProgressSink sink = [this](std::string_view text) { sink_texts.emplace_back(text); };
    testing::FakeTools tools;
};

TEST_F(DockerDesktop, AnAnsweringDockerNeedsNothingOpened) {
    tools.install_at("docker-desktop", per_user_desktop());
    tools.scenario("docker", {{"rules", {answer(testing::version_args, "1.43\n")}}});
    // Comparing the result directly with a text is true only when it holds a value, so this line
    // checks success and wording together.
    EXPECT_EQ(start_docker_desktop(sink), "Docker Desktop is running.");
    EXPECT_TRUE(sink_texts.empty());
    EXPECT_TRUE(tools.argv_of("docker-desktop").empty());
}

TEST_F(DockerDesktop, OpensDockerDesktopAndWaitsUntilDockerAnswers) {
    tools.install_at("docker-desktop", per_user_desktop());
    docker_answers_after_opening();
    EXPECT_EQ(start_docker_desktop(sink), "Docker Desktop is running.");
    EXPECT_EQ(sink_texts, (std::vector<std::string>{"Starting Docker Desktop."}));
    // The outer list has one entry and that entry is empty: one launch, without arguments.
    EXPECT_EQ(tools.argv_of("docker-desktop"), (std::vector<std::vector<std::string>>{{}}));
}

// Walks through the failures in the order `start_docker_desktop` can meet them: nothing found,
// found but not opened, opened but no answer. Docker exits with 1 throughout, so the opening probe
// never ends a call early.
TEST_F(DockerDesktop, FailuresSayWhatToDo) {
    tools.scenario("docker", {{"default", {{"exit", 1}}}});
    auto missing = start_docker_desktop(sink);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), commands::make_problem("Zephlin cannot find Docker Desktop. Install it, then try again."));

    // A folder where the program should be counts as found, and then cannot be opened.
    std::filesystem::create_directories(per_user_desktop());
    auto unopenable = start_docker_desktop(sink);
    ASSERT_FALSE(unopenable.has_value());
    EXPECT_EQ(unopenable.error().said, "Zephlin could not open Docker Desktop. Open it yourself, then try again.");
    EXPECT_TRUE(unopenable.error().detail.value_or("").starts_with("opening " + per_user_desktop().string() + ": "))
        << unopenable.error().detail.value_or("");
    std::filesystem::remove(per_user_desktop());

    // Opened, but Docker never answers (Docker Desktop waits on a screen of its own).
    tools.install_at("docker-desktop", per_user_desktop());
    tools.scenario("docker-desktop", {{"default", Json::object()}});
    // Replaces the 120 s from `SetUp`, since this wait runs to its end. The "1s" in the expected
    // detail comes from this value.
    set_docker_desktop_timing_for_testing({std::chrono::seconds(1), std::chrono::milliseconds(50)});
    auto silent = start_docker_desktop(sink);
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error(), commands::make_problem_with_detail(
                                  "Docker Desktop didn't start. Open it and finish anything it shows, then try again.",
                                  "Docker did not answer within 1s of opening Docker Desktop"));
}

TEST_F(DockerDesktop, TheSurveyLooksForDockerDesktopItsDataAndPodman) {
    tools.scenario("docker", {{"rules", {answer(testing::version_args, "1.43\n")}}});
    // The values follow the field order: Docker answers, desktop installed, desktop has data,
    // Podman installed. Here Docker answers although no Docker Desktop is found, so the first two
    // are independent.
    EXPECT_EQ(survey_engines(std::nullopt), (EngineSurvey{true, false, false, false}));

    // Installed for all users, with LOCALAPPDATA unset: only the ProgramData disk can count.
    tools.set("LOCALAPPDATA", std::nullopt);
    tools.install_at("docker-desktop", tools.root() / "Program Files/Docker/Docker/Docker Desktop.exe");
    std::filesystem::create_directories(local() / "Docker/wsl/data");
    // This disk lies in a place the search would normally check, but without LOCALAPPDATA no path
    // leads to it, so the data flag must stay false.
    std::ofstream(local() / "Docker/wsl/data/ext4.vhdx") << "disk";
    EXPECT_EQ(survey_engines(std::nullopt), (EngineSurvey{true, true, false, false}));
    std::filesystem::create_directories(tools.root() / "ProgramData/DockerDesktop/vm-data");
    std::ofstream(tools.root() / "ProgramData/DockerDesktop/vm-data/DockerDesktop.vhdx") << "disk";
    EXPECT_EQ(survey_engines(std::nullopt), (EngineSurvey{true, true, true, false}));

    // A saved Podman engine looks at nothing of Docker's.
    tools.install("podman");
    // The surveys above have already run `docker`, so the number of calls is compared before and
    // after instead of being expected to be zero.
    const auto before = tools.argv_of("docker").size();
    EXPECT_EQ(survey_engines(Engine::podman), (EngineSurvey{false, false, false, true}));
    EXPECT_EQ(tools.argv_of("docker").size(), before);
}

TEST_F(DockerDesktop, StartingOnlyWhenInstalledIsQuietWithoutIt) {
    tools.scenario("docker", {{"default", {{"exit", 1}}}});
    EXPECT_TRUE(start_docker_desktop_if_installed(sink).has_value());
    // No text at all shows that the call returned before `start_docker_desktop` could announce a
    // launch.
    EXPECT_TRUE(sink_texts.empty());
    tools.install_at("docker-desktop", per_user_desktop());
    docker_answers_after_opening();
    EXPECT_TRUE(start_docker_desktop_if_installed(sink).has_value());
    EXPECT_EQ(sink_texts, (std::vector<std::string>{"Starting Docker Desktop."}));
}

}  // namespace
}  // namespace zephlin::engine
