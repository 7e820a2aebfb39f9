// The Bots' computers carried over on this machine's real Podman through the compose stand-in, with
// a copy image holding the host's dash and GNU tar (busybox tar cannot skip old files).

#include "stack/podman_world_test_fixture.h"

#include "stack/carry_over.h"
#include "testing/host_image.h"
#include "testing/test_release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace zephlin::stack {
namespace {

using ::testing::HasSubstr;

// Runs carry_over_bot_computers against real containers and volumes, and checks both the outcomes
// it returns and what the volumes hold afterwards. Each test brings up a project whose shared
// computer mounts two named volumes, fills per-person volumes by shell script, runs the carry-over
// and reads the results back through one-shot containers. Compose puts the project name before the
// volume names, so project "carry" yields carry_computer-workspace. A test therefore has to bring
// its project up before it seeds or reads those volumes.
constexpr const char* copy_image = "localhost/zephlin-test/carry-computer:1";

class PodmanCarryOver : public testing::PodmanWorldTest {
protected:
    static void SetUpTestSuite() {
        if (!start_world()) return;
        // The image is built inside the started world, so this has to follow start_world. A
        // failure is recorded in unavailable_, not asserted here.
        auto made = zephlin::testing::make_host_image(*world_, copy_image, {{"/usr/bin/dash", "/bin/sh"}, {"/usr/bin/tar", "/bin/tar"}});
        if (!made) unavailable_ = {false, made.error()};
    }

    // A root whose shared computer keeps its workspace and profiles on volumes, brought up.
    std::filesystem::path shared_computer_root(const std::string& project) {
        const auto root = root_with(project, zephlin::testing::test_compose_file());
        // The temporary stream closes at the end of this statement, so the override file is
        // complete on disk before compose reads it below.
        std::ofstream(root / "docker-compose.override.yml")
            << "services:\n  agent-computer:\n    volumes:\n      - computer-workspace:/workspace\n"
               "      - computer-profiles:/profiles\nvolumes:\n  computer-workspace:\n  computer-profiles:\n";
        auto up = world_->compose(root, {"up", "-d", "agent-computer"});
        // The conditional picks the error text that exists: stderr when the command ran, the error
        // when it could not be run.
        EXPECT_TRUE(up && up->status.success()) << (up ? up->err : up.error());
        return root;
    }
    std::string image() const { return test_image(); }
    // A person volume of namespace `zephlin`, filled by `script` (run with the volume at /v).
    void person_volume(const std::string& name, const std::string& script) {
        // The volume is created explicitly because a run that mounts a missing named volume would
        // create it without these labels.
        podman({"volume", "create", "--label", "zephlin.supervisor=true", "--label", "zephlin.namespace=zephlin", "--label",
                "zephlin.computer-kind=person", name});
        on_volume(name, script);
    }
    // Each call uses a throwaway container and returns its standard output, so the same helper
    // both seeds a volume and reads it back.
    std::string on_volume(const std::string& volume, const std::string& script) {
        return podman({"run", "--rm", "--volume", volume + ":/v", image(), "sh", "-c", script});
    }
};

TEST_F(PodmanCarryOver, PodmanCopiesOnceKeepsWhatIsThereAndSkipsWhatIsNotPlain) {
    const auto root = shared_computer_root("carry");
    const auto runtime = world_->runtime();
    // a.txt will also exist at the target with other content, while b.txt exists only here. The
    // folder with a space and the one with a leading dot are the names that must not be carried.
    person_volume("zephlin-workspace-person-p1",
                  "mkdir -p /v/computers/bot1 '/v/computers/bad name' /v/computers/.hidden && echo old > "
                  "/v/computers/bot1/a.txt && echo new > /v/computers/bot1/b.txt && echo x > '/v/computers/bad "
                  "name/x' && echo x > /v/computers/.hidden/x");
    // Profile volumes keep the Bot folders at the top level, without the computers folder that
    // workspace volumes have.
    person_volume("zephlin-profile-person-p1", "mkdir -p /v/bot1 /v/.dotted && echo cookie > /v/bot1/c && echo x > /v/.dotted/x");
    // p2 gets no workspace volume, which is why its workspace outcome below is nullopt and not
    // "copied".
    person_volume("zephlin-profile-person-p2", "mkdir -p /v/bot2 && echo theirs > /v/bot2/c");
    // Not a person id: ignored.
    person_volume("zephlin-workspace-person-.dot", "true");
    // What the shared volumes hold already: a workspace file, and p2's profile target.
    on_volume("carry_computer-workspace", "mkdir -p '/v/computers/p1~bot1' && echo mine > '/v/computers/p1~bot1/a.txt'");
    on_volume("carry_computer-profiles", "mkdir -p '/v/p2~bot2' && echo kept > '/v/p2~bot2/c'");
    // An old person computer that still runs is stopped first.
    podman({"run", "-d", "--name", "zephlin-computer-person-p1", "--label", "zephlin.supervisor=true", "--label",
            "zephlin.namespace=zephlin", "--label", "zephlin.computer-kind=person", image(), "zephlin-test", "sleep"});

    auto outcomes = carry_over_bot_computers(runtime, root, copy_image);
    ASSERT_TRUE(outcomes) << outcomes.error();
    // The fields are person, workspace and profile. "copied" means the copy ran, not that each
    // file was written: p1's a.txt and p2's c stay as they were.
    EXPECT_EQ(*outcomes, (std::vector<CarryOverOutcome>{{"p1", "copied", "copied"}, {"p2", std::nullopt, "copied"}}));
    EXPECT_EQ(podman({"inspect", "--format", "{{.State.Running}}", "zephlin-computer-person-p1"}), "false\n");

    // Bot bot1 of person p1 lands in p1~bot1. The output shows "mine" kept, "new" added, no other
    // Bot folder, and one marker named after the source volume.
    EXPECT_EQ(on_volume("carry_computer-workspace",
                        "cat '/v/computers/p1~bot1/a.txt' '/v/computers/p1~bot1/b.txt'; ls -A /v/computers; ls -A "
                        "/v/.zephlin-carried-over"),
              "mine\nnew\np1~bot1\nzephlin-workspace-person-p1\n");
    // p2 has a marker too, although its only file was already there, so "kept" was not replaced by
    // "theirs".
    EXPECT_EQ(on_volume("carry_computer-profiles", "cat '/v/p1~bot1/c' '/v/p2~bot2/c'; ls -A /v; ls -A /v/.zephlin-carried-over"),
              "cookie\nkept\n.zephlin-carried-over\np1~bot1\np2~bot2\nzephlin-profile-person-p1\nzephlin-profile-person-p2\n");

    auto again = carry_over_bot_computers(runtime, root, copy_image);
    ASSERT_TRUE(again) << again.error();
    // With the markers in place, a second run reports "done" for the same volumes, and p2's absent
    // workspace is still nullopt.
    EXPECT_EQ(*again, (std::vector<CarryOverOutcome>{{"p1", "done", "done"}, {"p2", std::nullopt, "done"}}));
}

TEST_F(PodmanCarryOver, PodmanTheSecondOfThreeFailingLeavesTheFirstDone) {
    const auto root = shared_computer_root("carryfail");
    const auto runtime = world_->runtime();
    for (const char* person : {"p1", "p2", "p3"})
        person_volume(std::string("zephlin-workspace-person-") + person, "mkdir -p /v/computers/bot && echo x > /v/computers/bot/f");
    // p2's target is a file, so its copy cannot unpack there.
    on_volume("carryfail_computer-workspace", "mkdir -p /v/computers && echo file > '/v/computers/p2~bot'");

    auto failed = carry_over_bot_computers(runtime, root, copy_image);
    ASSERT_FALSE(failed);
    // Only the start is compared, because the rest of the message comes from the failed copy.
    EXPECT_THAT(failed.error(), ::testing::StartsWith("copying p2's computer from before failed: "));
    // Volumes are handled in order and the run stops at the first failure: p1 has its marker, p2
    // earns none, and p3 is not reached.
    EXPECT_EQ(on_volume("carryfail_computer-workspace", "ls -A /v/.zephlin-carried-over"), "zephlin-workspace-person-p1\n");

    on_volume("carryfail_computer-workspace", "rm '/v/computers/p2~bot'");
    auto retried = carry_over_bot_computers(runtime, root, copy_image);
    ASSERT_TRUE(retried) << retried.error();
    // Removing the blocking file is enough to resume: p1 is not copied again, while p2 and p3 now
    // are. No person here has a profile volume, so the last field is nullopt.
    EXPECT_EQ(*retried, (std::vector<CarryOverOutcome>{
                            {"p1", "done", std::nullopt}, {"p2", "copied", std::nullopt}, {"p3", "copied", std::nullopt}}));
}

TEST_F(PodmanCarryOver, PodmanWithoutASharedComputerNothingIsStoppedOrCopied) {
    const auto root = shared_computer_root("carrynone");
    const auto runtime = world_->runtime();
    // Compose names the container project-service-number. Forcing with no grace time removes it
    // while it runs, and its named volumes stay.
    podman({"rm", "--force", "--time", "0", "carrynone-agent-computer-1"});
    // This gives the carry-over something to copy, so the error below comes from the missing
    // shared computer and not from an empty search.
    person_volume("zephlin-profile-person-p1", "mkdir -p /v/bot1");
    auto result = carry_over_bot_computers(runtime, root, copy_image);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the shared computer has not been created");

    // No deployment in the folder: nothing to carry over, no engine command.
    auto empty = carry_over_bot_computers(runtime, world_->folder() / "roots" / "nothing-here", copy_image);
    // This folder was never created, and the answer is success with an empty list, unlike the
    // error for a project whose shared computer is gone.
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace zephlin::stack
