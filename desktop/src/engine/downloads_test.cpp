/*
 * Drives the engine downloads end to end against a fake HTTP server and fake command-line tools.
 * The fixture points the process-wide download settings at that server, with digests worked out
 * from its own small byte strings, so a test breaks a download by changing the served bytes, the
 * address or a digest. Results are then read from three places: the returned text or problem, the
 * files in the engine folder, and the request and call logs, which show what was not fetched or
 * not run. The settings, the msiexec runner and the after-copy hook outlive a single test, so they
 * are put back after each one.
 */
#include "engine/downloads.h"

#include <gtest/gtest.h>

#include "engine/engine_settings.h"
#include "engine/test_helpers.h"
#include "testing/fake_download_server.h"

namespace zephlin::engine {
namespace {

using Json = nlohmann::json;
using testing::answer;

const std::string compose_path = "/docker/compose/releases/download/v5.5.1/docker-compose-windows-x86_64.exe";
const std::string podman_path = "/podman-container-tools/podman/releases/download/v6.1.1/podman-installer-windows-amd64.msi";

// The served files belong to x86-64 and the two ARM64 digests stay empty, so a test that fetched
// an ARM64 file through these settings would be refused before any request.
class Downloads : public ::testing::Test {
protected:
    void SetUp() override {
        server.serve(compose_path, compose_bytes);
        server.serve(podman_path, installer_bytes);
        // The server must already exist here, because its address becomes the base address.
        // Hashing the same strings that are served keeps digest and content in step when either
        // string is edited.
        set_engine_downloads_for_testing(
            EngineDownloads{server.base_url(), sha256_hex(compose_bytes), "", sha256_hex(installer_bytes), ""});
        folder = tools.engine_folder();
    }
    // Runs after a failed ASSERT too, so a test that stops halfway does not leave its runner or
    // hook to the next one. The null pointers make empty functions, which stand for the normal
    // behaviour.
    void TearDown() override {
        set_engine_downloads_for_testing(std::nullopt);
        set_msiexec_runner_for_testing(nullptr);
        set_after_compose_copy_for_testing(nullptr);
    }

    const std::string compose_bytes = "#!/bin/sh\necho 'Docker Compose version v5.5.1'\n";
    // The length is given because of the zero byte inside: 3 + 1 + 9 = 13 characters. Built
    // without it, the string would end after "MSI", and a loss of bytes behind a zero would go
    // unnoticed.
    const std::string installer_bytes = std::string("MSI\0installer", 13);
    zephlin::testing::FakeDownloadServer server;
    testing::FakeTools tools;
    std::filesystem::path folder;
};

// The one-letter digests show which field was picked: b is Compose for ARM64, c and d are Podman
// for x86-64 and ARM64. The base address ends in a slash here, and the expected addresses have a
// single one at the join. The two projects name the same processor differently, aarch64 for
// Compose and arm64 for Podman, so the names cannot be built from one shared suffix.
TEST_F(Downloads, TheAddressesFollowTheArchitecture) {
    const EngineDownloads settings{"https://code.example/", "a", "b", "c", "d"};
    const auto compose_arm = compose_download(Architecture::arm64, settings);
    EXPECT_EQ(compose_arm.url, "https://code.example/docker/compose/releases/download/v5.5.1/docker-compose-windows-aarch64.exe");
    EXPECT_EQ(compose_arm.sha256, "b");
    EXPECT_EQ(compose_download(Architecture::x86_64, settings).file_name, "docker-compose-windows-x86_64.exe");
    const auto podman_arm = podman_installer_download(Architecture::arm64, settings);
    EXPECT_EQ(podman_arm.url,
              "https://code.example/podman-container-tools/podman/releases/download/v6.1.1/podman-installer-windows-arm64.msi");
    EXPECT_EQ(podman_arm.sha256, "d");
    EXPECT_EQ(podman_installer_download(Architecture::x86_64, settings).sha256, "c");
}

// The request count tells reuse from a new download, which the returned value alone would not: it
// stays at 1 over two fetches and reaches 2 only after the kept file was cut short.
TEST_F(Downloads, AVerifiedFileIsKeptAndReusedWithoutTheNetwork) {
    const auto spec = compose_download(Architecture::x86_64);
    auto first = fetch_verified_download(spec, folder);
    ASSERT_TRUE(first.has_value()) << commands::describe_problem(first.error());
    EXPECT_EQ(first->path, folder / "docker-compose-windows-x86_64.exe");
    EXPECT_EQ(zephlin::testing::read_file(first->path), compose_bytes);
    ASSERT_TRUE(fetch_verified_download(spec, folder).has_value());
    EXPECT_EQ(server.requests_for(compose_path), 1u);

    // A truncated earlier download is fetched again and replaced.
    std::ofstream(first->path, std::ios::trunc) << "#!/bin/sh\nec";
    ASSERT_TRUE(fetch_verified_download(spec, folder).has_value());
    EXPECT_EQ(server.requests_for(compose_path), 2u);
    EXPECT_EQ(zephlin::testing::read_file(first->path), compose_bytes);
}

// Starts with a kept file that fails its digest, so a download is forced, and the download fails
// its digest as well. The old file must still be there afterwards, which shows that the new bytes
// are checked before anything is written over it.
TEST_F(Downloads, BytesThatDoNotMatchAreNeitherKeptNorRun) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "podman-installer-windows-amd64.msi") << "older, damaged";
    server.serve(podman_path, "MSI altered on the way");
    // The fake is installed so that a wrong run would succeed and be logged; without it the empty
    // call list at the end would prove nothing.
    tools.install("msiexec");
    const auto installed = install_podman(folder);
    ASSERT_FALSE(installed.has_value());
    const auto url = server.base_url() + podman_path;
    EXPECT_EQ(installed.error(),
              commands::make_problem_with_detail(
                  "What Zephlin downloaded is not what it was expecting, so it has not been run. Try again.",
                  "podman-installer-windows-amd64.msi from " + url + ": expected sha256 " + sha256_hex(installer_bytes) +
                      ", got " + sha256_hex("MSI altered on the way")));
    EXPECT_EQ(zephlin::testing::read_file(folder / "podman-installer-windows-amd64.msi"), "older, damaged");
    EXPECT_TRUE(tools.argv_of("msiexec").empty());
}

// Goes through three points of failure in the order a fetch meets them: the digest setting and the
// request share one sequence, then comes saving. The fixture's settings are replaced step by step,
// so each case builds on the one before.
TEST_F(Downloads, DownloadFailuresAndMissingDigestsAreProblems) {
    server.serve(compose_path, "");
    EngineDownloads moved = engine_downloads();
    moved.base_url = server.base_url() + "/nowhere";
    set_engine_downloads_for_testing(moved);
    const auto failed = fetch_verified_download(compose_download(Architecture::x86_64), folder);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().said,
              "Zephlin could not download the software it needs to run. Check the internet connection and try again.");
    // The address appears twice because the detail joins the address asked for with the transfer
    // error, which names it again.
    EXPECT_EQ(failed.error().detail, server.base_url() + "/nowhere" + compose_path + ": " + server.base_url() +
                                         "/nowhere" + compose_path + " answered 404 Not Found");

    // A build made without the digests fetches nothing it could not check.
    moved.compose_x86_64_sha256 = "";
    set_engine_downloads_for_testing(moved);
    // Taken after the failed download above, so the comparison covers just the next fetch and does
    // not depend on how many requests came earlier.
    const auto before = server.request_count();
    const auto unchecked = fetch_verified_download(compose_download(Architecture::x86_64), folder);
    ASSERT_FALSE(unchecked.has_value());
    EXPECT_EQ(unchecked.error().detail, "docker-compose-windows-x86_64.exe: this build has no SHA-256 digest for it");
    EXPECT_EQ(server.request_count(), before);

    // The engine folder cannot be made where a file stands.
    std::filesystem::create_directories(folder.parent_path());
    // A file can be created at this path only while no folder is there, so this case relies on the
    // two failed fetches above not having made the engine folder.
    std::ofstream(folder) << "a file";
    set_engine_downloads_for_testing(EngineDownloads{server.base_url(), sha256_hex(compose_bytes), "", "", ""});
    server.serve(compose_path, compose_bytes);
    const auto unsaved = fetch_verified_download(compose_download(Architecture::x86_64), folder);
    ASSERT_FALSE(unsaved.has_value());
    EXPECT_EQ(unsaved.error().said,
              "Zephlin could not save the software it downloaded. Check there is free disk space and try again.");
    // The detail names the engine folder, not the file that was to be saved in it, since making
    // the folder is the step that fails.
    EXPECT_TRUE(unsaved.error().detail.value_or("").starts_with(folder.string() + ": ")) << *unsaved.error().detail;
}

// One engine folder is carried through all the cases, so the order matters: the later ones find
// the installer file kept by the first download, and the total stays at one request.
TEST_F(Downloads, ComposeAsksTheChosenEngineAndOtherwiseLandsVerifiedInBin) {
    tools.install("docker");
    tools.scenario("docker", {{"rules", {answer({"compose", "version"}, "Docker Compose version v2\n")}}});
    EXPECT_EQ(ensure_compose(folder, ContainerRuntime{.engine = Engine::docker}), "Compose is already here.");
    EXPECT_EQ(server.request_count(), 0u);

    // Every docker call now exits with 1, so the engine's own Compose no longer answers and the
    // download path is taken.
    tools.scenario("docker", {{"default", {{"exit", 1}}}});
    EXPECT_EQ(ensure_compose(folder, ContainerRuntime{.engine = Engine::docker}), "Compose 5.5.1 installed.");
    const auto copy = engine_bin_dir(folder) / "docker-compose";
    EXPECT_EQ(zephlin::testing::read_file(copy), compose_bytes);
    // The kept download needs no execute permission to be copied, but the copy in the bin folder
    // is run as a program, so its mode is checked as well as its bytes.
    const auto mode = std::filesystem::status(copy).permissions();
    EXPECT_NE(mode & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
    EXPECT_EQ(zephlin::testing::read_file(folder / "docker-compose-windows-x86_64.exe"), compose_bytes);

    // A later run copies again from the kept file without the network.
    std::filesystem::remove(copy);
    EXPECT_EQ(ensure_compose(folder, ContainerRuntime{.engine = Engine::docker}), "Compose 5.5.1 installed.");
    EXPECT_EQ(zephlin::testing::read_file(copy), compose_bytes);
    EXPECT_EQ(server.requests_for(compose_path), 1u);

    // Another program changing the copy right after it was written: the copy is refused and removed.
    set_after_compose_copy_for_testing([](const std::filesystem::path& written) { std::ofstream(written) << "swapped"; });
    const auto swapped = ensure_compose(folder, ContainerRuntime{.engine = Engine::docker});
    // Cleared at once, before the assertions, so that the blocked copy below fails because of the
    // folder and not because of this hook.
    set_after_compose_copy_for_testing(nullptr);
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error(), commands::make_problem_with_detail(
                                   "What Zephlin downloaded is not what it was expecting, so it has not been run. Try again.",
                                   copy.string() + ": expected sha256 " + sha256_hex(compose_bytes) + " after copying, got " +
                                       sha256_hex("swapped")));
    EXPECT_FALSE(std::filesystem::exists(copy));

    // No copy can land where a folder stands in its way; the problem names the destination.
    std::filesystem::remove(copy);
    // The entry inside makes the folder non-empty, so neither a plain remove nor a rename over it
    // can clear the way for the copy.
    std::filesystem::create_directories(copy / "x");
    const auto blocked = ensure_compose(folder, ContainerRuntime{.engine = Engine::docker});
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().detail.value_or("").starts_with(copy.string() + ": ")) << *blocked.error().detail;
}

// Each case lists the exit codes to play and the actions they must lead to. For codes 1603, 0,
// 1603 the runs are install, remove, install, and the last 1603 is reported without a further
// attempt. A failing removal ends the sequence at once, and other codes lead to no removal at all.
TEST_F(Downloads, ThePodmanInstallerRunsSilentlyFromAPrivateCopyAndRetriesOnce1603) {
    tools.install("msiexec");
    const auto log = (folder / "podman-install.log").string();
    struct Case {
        const char* name;
        std::vector<int> codes;  // exit codes of the runs, in order
        std::vector<std::string> actions;
        // Empty means that the installation must succeed; action_and_code is filled exactly when
        // this is.
        std::optional<std::string> said;
        std::optional<std::string> action_and_code;  // in the detail
    };
    const Case cases[] = {
        {"installed", {0}, {"/i"}, std::nullopt, std::nullopt},
        {"1603, removed, installed", {1603, 0, 0}, {"/i", "/x", "/i"}, std::nullopt, std::nullopt},
        {"1603 and the removal fails", {1603, 1605}, {"/i", "/x"}, "Installing the software Zephlin needs did not finish. Try again.",
         "/x 1605"},
        {"1603, removed, fails again", {1603, 0, 1603}, {"/i", "/x", "/i"},
         "Installing the software Zephlin needs did not finish. Try again.", "/i 1603"},
        {"policy", {1625}, {"/i"},
         "Windows policy blocks installing Podman, the container engine Zephlin needs. Ask an administrator to allow the "
         "installation or install Podman for your account, then try again.",
         "/i 1625"},
        {"restart required is no success", {3010}, {"/i"}, "Installing the software Zephlin needs did not finish. Try again.",
         "/i 3010"},
    };
    for (const auto& c : cases) {
        // The call log grows over runs, so it is deleted to leave only this case's calls for the
        // count below.
        std::filesystem::remove(tools.scenarios() / "calls.jsonl");
        tools.scenario("msiexec", {{"default", Json::object()}});
        // The real msiexec command runs (and the fake logs it); its Windows exit code, which a POSIX
        // child cannot give, comes from the case.
        std::size_t run = 0;
        // The runner stands between the real command and its result. A POSIX child exiting with
        // 1603 would be seen as 67, the remainder after 256, and the retry would never start. It
        // holds references to the case and the counter, so it is removed right after the call,
        // while both still exist.
        set_msiexec_runner_for_testing([&](std::string_view action, const std::filesystem::path& installer,
                                           const std::filesystem::path& log_path) -> MsiOutcome {
            EXPECT_TRUE(std::holds_alternative<MsiSucceeded>(run_msiexec(action, installer, log_path)));
            // The installer has to be read during the run, because its private folder is gone once
            // install_podman returns.
            EXPECT_EQ(zephlin::testing::read_file(installer), installer_bytes) << "the verified bytes are what runs";
            // One run more than the case lists makes at() throw, so an unexpected extra attempt
            // cannot pass unnoticed.
            const int code = c.codes.at(run++);
            if (code == 0) return MsiSucceeded{};
            return MsiExited{code};
        });
        const auto installed = install_podman(folder);
        set_msiexec_runner_for_testing(nullptr);
        EXPECT_EQ(installed.has_value(), !c.said) << c.name << (installed ? "" : ": " + commands::describe_problem(installed.error()));
        if (c.said) {
            EXPECT_EQ(installed.error().said, *c.said) << c.name;
            const auto detail = installed.error().detail.value_or("");
            // Splits by position: "/x 1605" gives the action "/x" from the first two characters
            // and the code "1605" from the fourth on.
            const auto action = c.action_and_code->substr(0, 2);
            const auto code = c.action_and_code->substr(3);
            // Only the start and the end of the detail are compared, as the installer's path
            // between them lies in a freshly named folder.
            EXPECT_TRUE(detail.starts_with("msiexec " + action + " ")) << detail;
            EXPECT_TRUE(detail.ends_with(" stopped with exit code " + code + "; its log is at " + log)) << detail;
        }
        const auto runs = tools.argv_of("msiexec");
        // Must stop the test on a mismatch, since the loop below uses the same index for both
        // lists.
        ASSERT_EQ(runs.size(), c.actions.size()) << c.name;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            ASSERT_EQ(runs[i].size(), 6u);
            EXPECT_EQ(runs[i][0], c.actions[i]);
            const std::filesystem::path installer = runs[i][1];
            EXPECT_TRUE(installer.parent_path().filename().string().starts_with(".zephlin-run-")) << installer;
            // The private folder sits directly inside the engine folder, while the log lies beside
            // it and so outlives its removal.
            EXPECT_EQ(installer.parent_path().parent_path(), folder);
            EXPECT_FALSE(std::filesystem::exists(installer.parent_path())) << "the private copy is gone afterwards";
            EXPECT_EQ(std::vector<std::string>(runs[i].begin() + 2, runs[i].end()),
                      (std::vector<std::string>{"/qn", "/norestart", "/l*v", log}));
        }
    }
    EXPECT_EQ(server.requests_for(podman_path), 1u) << "the kept installer serves every later run";

    // With the runner already cleared, the real command is tried and finds no program to start.
    // The log is then called intended, as nothing has written it.
    std::filesystem::remove(tools.bin() / "msiexec");
    const auto unstartable = install_podman(folder);
    ASSERT_FALSE(unstartable.has_value());
    EXPECT_EQ(unstartable.error().said, "Zephlin could not start the installer for the software it needs. Try again.");
    EXPECT_TRUE(unstartable.error().detail.value_or("").ends_with("; intended log path is " + log));
}

// Needs no fixture: the problem is built from its arguments alone and the paths need not exist.
// The case of -1 fixes that exit codes are printed as signed numbers.
TEST(InstallerFailure, EachOutcomeHasItsSentenceAndNamesTheCommandAndLog) {
    const std::filesystem::path installer = "/e/podman.msi";
    const std::filesystem::path log = "/e/podman-install.log";
    EXPECT_EQ(installer_failure_problem("/i", installer, log, MsiCouldNotStart{"No such file or directory (os error 2)"}),
              commands::make_problem_with_detail(
                  "Zephlin could not start the installer for the software it needs. Try again.",
                  "msiexec /i /e/podman.msi could not start: No such file or directory (os error 2); intended log path "
                  "is /e/podman-install.log"));
    EXPECT_EQ(installer_failure_problem("/x", installer, log, MsiExited{1625}).detail,
              "msiexec /x /e/podman.msi stopped with exit code 1625; its log is at /e/podman-install.log");
    EXPECT_EQ(installer_failure_problem("/i", installer, log, MsiExited{-1}).detail,
              "msiexec /i /e/podman.msi stopped with exit code -1; its log is at /e/podman-install.log");
}

}  // namespace
}  // namespace zephlin::engine
