/*
 * Runs stop_local_work against a real state::Shell with both of its steps replaced by recording
 * lambdas, and checks how their outcomes combine. A Steps object holds the failures to play back
 * and collects the calls; make() wraps it as the LocalWorkSteps argument. The tests then compare
 * the returned result, the recorded calls and what is left in the shell's slots.
 */
#include "start/local_work.h"

#include "host/host_access.h"
#include "state/shell.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace zephlin::start {
namespace {

using commands::make_problem;
using commands::make_problem_with_detail;

// Records which root the process stop was given and answers as told.
struct Steps {
    // An empty optional makes that step succeed.
    std::optional<std::string> removal_error;
    std::optional<commands::Problem> processes_problem;
    std::vector<std::filesystem::path> process_roots;
    int removals = 0;

    // The lambdas capture this, so the Steps object must stay alive and in place until
    // stop_local_work has returned.
    LocalWorkSteps make() {
        return {.remove_host_containers =
                    [this](host::HostAccess&) -> std::expected<void, std::string> {
                    ++removals;
                    if (removal_error) return std::unexpected(*removal_error);
                    return {};
                },
                .stop_host_processes = [this](const std::filesystem::path& root)
                    -> std::expected<std::size_t, commands::Problem> {
                    // Recorded before the outcome is chosen, so a failing call leaves its root
                    // here too.
                    process_roots.push_back(root);
                    if (processes_problem) return std::unexpected(*processes_problem);
                    // A nonzero count shows that the number is passed through: the tests would not
                    // notice a lost count if this were 0.
                    return 2;
                }};
    }
};

TEST(StopLocalWork, OutcomesOfTheTwoSteps) {
    const auto processes = make_problem_with_detail("Zephlin could not verify its recorded host processes.", "bad pid");
    struct Case {
        const char* name;
        std::optional<std::string> removal_error;
        std::optional<commands::Problem> processes_problem;
        // Empty means that the stop succeeds.
        std::optional<commands::Problem> expected;
    };
    const Case cases[] = {
        {"both succeed", {}, {}, {}},
        {"the broker fails", "container busy", {},
         make_problem_with_detail("Zephlin could not stop a folder operation.", "container busy")},
        {"the processes fail", {}, processes, processes},
        {"both fail", "container busy", processes,
         make_problem_with_detail("Zephlin could not finish stopping its work.",
                                  "container busy\nZephlin could not verify its recorded host processes.\nbad pid")},
    };
    for (const auto& c : cases) {
        state::Shell shell;
        // The test keeps its own reference, so the pointer comparison at the end of the case stays
        // valid after the shell drops the broker.
        auto handle = std::make_shared<host::HostAccess>();
        shell.host_access.set(handle);
        shell.held_root.set(std::filesystem::path("/held"));
        Steps steps{.removal_error = c.removal_error, .processes_problem = c.processes_problem};

        auto stopped = stop_local_work(shell, "/given", steps.make());

        // Holds for the broker failures as well: the process step runs exactly once, with the held
        // root rather than "/given".
        ASSERT_EQ(steps.process_roots, std::vector<std::filesystem::path>{"/held"}) << c.name;
        if (!c.expected) {
            ASSERT_TRUE(stopped) << c.name;
            EXPECT_EQ(*stopped, 2u) << c.name;
            EXPECT_EQ(shell.held_root.get(), std::nullopt) << c.name;
        } else {
            ASSERT_FALSE(stopped) << c.name;
            EXPECT_EQ(stopped.error(), *c.expected) << c.name;
            EXPECT_EQ(shell.held_root.get(), std::filesystem::path("/held")) << c.name;
        }
        // A failed removal keeps the broker for the next Stop; a removed one is dropped.
        EXPECT_EQ(shell.host_access.get() == handle, c.removal_error.has_value()) << c.name;
    }
}

TEST(StopLocalWork, WithoutHeldRootOrBrokerStopsTheGivenRoot) {
    state::Shell shell;
    Steps steps;
    auto stopped = stop_local_work(shell, "/given", steps.make());
    ASSERT_TRUE(stopped);
    // With no broker in the slot the removal is skipped, and that does not count as a failure.
    EXPECT_EQ(steps.removals, 0);
    EXPECT_EQ(steps.process_roots, std::vector<std::filesystem::path>{"/given"});
}

}  // namespace
}  // namespace zephlin::start
