// The release update cut short: for each cut kind, the child program (update_cutter_main.cpp) runs
// the update on a test root and is killed with SIGKILL at a seeded random instant of the part to
// cut (its length measured by uncut runs first; the window reaches a half past its end). After
// every kill a `moved.json` that is there must be the whole list; then the root is repaired and the
// full listing with digests of the root and its database must be the tree before the update or the
// new release's, never a mix (the new release with the old database would be the old database
// restored over a committed update). The repair is `restore_previous_version`, what
// `repair_interrupted_update` runs once the engine answers, and for a fifteenth of the kills the
// program's `repair_interrupted_update` itself over a fake Docker.
//
// ZEPHLIN_CUT_KILLS sets the kills per kind, ZEPHLIN_CRASH_SEED the seed (printed either way).

#include "engine/test_helpers.h"
#include "fuzz/crash_harness.h"
#include "fuzz/update_cuts.h"
#include "installation/previous_version.h"
#include "platform/app/fake/fake_app.h"
#include "platform/fs/fs.h"
#include "platform/json/reader.h"
#include "state/shell.h"
#include "testing/build_paths.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <unistd.h>

namespace zephlin::reliability {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 150 per kind keeps the cuts near twenty seconds; a child of the sanitizer tree starts several
// times slower, so there it is 24.
#ifdef __SANITIZE_ADDRESS__
constexpr int default_kills = 24;
#else
constexpr int default_kills = 150;
#endif

int kills_per_kind() { return kills_setting("ZEPHLIN_CUT_KILLS", default_kills); }

struct CutOutcome {
    int kills = 0;
    int cut_inside = 0;  // killed before the part's end
    int ended_old = 0;
    int ended_new = 0;
    int mixed = 0;
    int half_lists = 0;
    int old_database_over_update = 0;
    int repair_failures = 0;
    std::string first_fault;
    std::string broken;
    double part_us = 0;
    double seconds = 0;
};

void expect_every_cut_whole(const CutOutcome& outcome) {
    EXPECT_EQ(outcome.mixed, 0) << outcome.first_fault;
    EXPECT_EQ(outcome.half_lists, 0) << outcome.first_fault;
    EXPECT_EQ(outcome.repair_failures, 0) << outcome.first_fault;
}

class UpdateCuts : public ::testing::TestWithParam<std::string_view> {
public:
    void SetUp() override {
        folder = stdfs::temp_directory_path() / fmt::format("zephlin-cuts-{}-{}", GetParam(), ::getpid());
        stdfs::remove_all(folder);
        place = cut_place(folder / "place");
        ASSERT_TRUE(lay_out_old_release(place));
        old_tree = place_listing(place);
        // The new release's tree is what an update that is never cut leaves.
        auto updated = run_cut_kind(place, CutKind::update);
        ASSERT_EQ(updated.kind, release_update::ReleaseUpdateOutcome::Kind::updated);
        new_tree = place_listing(place);
        ASSERT_NE(new_tree, old_tree);
        ASSERT_NE(new_tree["(database)"], old_tree["(database)"]);
    }
    void TearDown() override {
        release_update::set_update_steps_for_testing(std::nullopt);
        stdfs::remove_all(folder);
    }

    // One run of the child: killed `delay` after it began the part, or (none) once it ended it,
    // then `part_us` is how long the part took.
    std::expected<std::string, std::string> run_child(std::string_view kind,
                                                      std::optional<std::chrono::microseconds> delay,
                                                      double* part_us = nullptr) {
        auto child = start_child(testing::update_cutter_path(), {std::string(kind), (folder / "place").string()},
                                 folder / "child.err");
        if (child.pid <= 0) return std::unexpected(std::string("the child did not start"));
        std::string said;
        bool ready = read_until_line(child.out, said, "r\n");
        if (ready && delay) std::this_thread::sleep_for(*delay);
        const auto began = Clock::now();
        if (ready && !delay) ready = read_until_line(child.out, said, "d\n");
        if (part_us) *part_us = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
        if (!kill_and_reap(child, said) || !ready)
            return std::unexpected("the child ended by itself: " + testing::read_file(folder / "child.err"));
        return said;
    }

    std::expected<void, std::string> repair() {
        if (through_the_program) {
            auto repaired = release_update::repair_interrupted_update(app, place.root);
            if (!repaired) return std::unexpected(release_update::problem_text(repaired.error()));
            return {};
        }
        auto restored = release_update::restore_previous_version(place.root, {.root = place.root},
                                                               file_update_steps(place, CutKind::update));
        if (!restored.result) return std::unexpected(release_update::problem_text(restored.result.error()));
        return {};
    }

    // A list that is there is the whole list of what the old release had.
    bool list_is_whole() const {
        const auto path = installation::previous_folder(place.root) / installation::moved_list_file_name;
        auto bytes = fs::read_file(path, 1 << 20);
        if (!bytes) return bytes.error().kind == fs::ReadErrorKind::not_found;
        auto listed = json::read_text_as<std::vector<std::string>>(*bytes);
        return listed && *listed == names_set_aside_from_old_release();
    }

    // At least `kills` cuts, and more (up to four times as many) until `least_inside` of them landed
    // inside the part: on a busy machine the kill comes late more often than the uncut runs foretell.
    CutOutcome run(const CutKindName& kind, int kills, std::uint64_t seed, int least_inside = 0) {
        CutOutcome outcome;
        // The part's length: the middle one of five uncut runs.
        std::vector<double> lengths;
        for (int i = 0; i < 5; ++i) {
            if (auto laid = lay_out_old_release(place); !laid) return {.broken = laid.error()};
            double part_us = 0;
            auto said = run_child(kind.name, std::nullopt, &part_us);
            if (!said) return {.broken = said.error()};
            lengths.push_back(part_us);
        }
        std::ranges::sort(lengths);
        outcome.part_us = lengths[2];
        std::mt19937_64 rng(seed);
        std::uniform_int_distribution<long> delay_us(0, static_cast<long>(outcome.part_us * 1.5));
        const auto started = Clock::now();
        for (int k = 0; k < kills || (outcome.cut_inside < least_inside && k < kills * 4); ++k) {
            if (auto laid = lay_out_old_release(place); !laid) {
                outcome.broken = laid.error();
                break;
            }
            auto said = run_child(kind.name, std::chrono::microseconds(delay_us(rng)));
            if (!said) {
                outcome.broken = fmt::format("kill {}: {}", k, said.error());
                break;
            }
            ++outcome.kills;
            if (said->find("\nd\n") == std::string::npos) ++outcome.cut_inside;
            auto fault = [&](std::string text) {
                if (outcome.first_fault.empty()) outcome.first_fault = fmt::format("kill {}: {}", k, text);
            };
            if (!list_is_whole()) {
                ++outcome.half_lists;
                fault("moved.json is not the whole list");
            }
            if (auto repaired = repair(); !repaired) {
                ++outcome.repair_failures;
                fault("the repair failed: " + repaired.error());
            }
            auto tree = place_listing(place);
            if (tree == old_tree) {
                ++outcome.ended_old;
            } else if (tree == new_tree && kind.may_end_updated) {
                ++outcome.ended_new;
            } else {
                ++outcome.mixed;
                auto files_only = tree;
                files_only["(database)"] = new_tree["(database)"];
                if (files_only == new_tree) ++outcome.old_database_over_update;
                fault(fmt::format("against the old tree:{}; against the new:{}", listing_difference(tree, old_tree),
                                  listing_difference(tree, new_tree)));
            }
        }
        outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        return outcome;
    }

    // The program's own repair, its engine prepared first (a fake Docker answering): slower by the
    // engine's checks, so it runs a few cuts of each kind.
    void repair_through_the_program() {
        through_the_program = true;
        tools.emplace();
        tools->install("docker");
        tools->set("XDG_CONFIG_HOME", (tools->root() / "config").string());
        const auto rules = nlohmann::json::array({
            engine::testing::answer(engine::testing::version_args, "1.43\n"),
            engine::testing::answer({"compose", "version"}, "Docker Compose version v5.5.1\n"),
            engine::testing::answer({"context", "show"}, "zephlin-test\n"),
        });
        tools->scenario("docker", {{"rules", rules}, {"default", {{"exit", 125}, {"stderr", "fake docker: no scenario"}}}});
        app::AppConfig config;
        config.info = {"ai.quorvantis.zephlin.desktop", "Zephlin", "0.3.2"};
        app = app::fake::FakeApp::create(config);
        state::register_shell(*app);
        release_update::set_update_steps_for_testing(file_update_steps(place, CutKind::update));
    }

    bool through_the_program = false;
    std::optional<engine::testing::FakeTools> tools;
    std::shared_ptr<app::fake::FakeApp> app;
    stdfs::path folder;
    CutPlace place;
    Listing old_tree;
    Listing new_tree;
};

TEST_P(UpdateCuts, EveryCutEndsInOneWholeTree) {
    const auto* kind = find_cut_kind(GetParam());
    ASSERT_NE(kind, nullptr);
    const int kills = kills_per_kind();
    const auto seed = crash_seed();
    const auto outcome = run(*kind, kills, seed, kills / 5 + 1);
    ASSERT_TRUE(outcome.broken.empty()) << kind->name << ": " << outcome.broken;
    std::printf("update cut=%s kills=%d seed=%llu inside the part=%d old tree=%d new tree=%d mixed trees=%d "
                "half lists=%d old database over the update=%d failed repairs=%d; part %.0f us, %.1f s\n",
                std::string(kind->name).c_str(), outcome.kills, static_cast<unsigned long long>(seed),
                outcome.cut_inside,
                outcome.ended_old, outcome.ended_new, outcome.mixed, outcome.half_lists,
                outcome.old_database_over_update, outcome.repair_failures, outcome.part_us, outcome.seconds);
    std::fflush(stdout);
    expect_every_cut_whole(outcome);
    // The window lands inside the part most of the time, or the cuts prove little.
    EXPECT_GT(outcome.cut_inside, kills / 5);
}

TEST_P(UpdateCuts, TheProgramsRepairEndsThemTheSameWay) {
    const auto* kind = find_cut_kind(GetParam());
    ASSERT_NE(kind, nullptr);
    repair_through_the_program();
    const int kills = std::max(1, kills_per_kind() / 15);
    const auto seed = crash_seed();
    const auto outcome = run(*kind, kills, seed);
    ASSERT_TRUE(outcome.broken.empty()) << kind->name << ": " << outcome.broken;
    std::printf("update cut=%s through repair_interrupted_update kills=%d seed=%llu old tree=%d new tree=%d "
                "mixed trees=%d failed repairs=%d; %.1f s\n",
                std::string(kind->name).c_str(), outcome.kills, static_cast<unsigned long long>(seed),
                outcome.ended_old, outcome.ended_new, outcome.mixed, outcome.repair_failures, outcome.seconds);
    std::fflush(stdout);
    expect_every_cut_whole(outcome);
}

std::vector<std::string_view> kind_names() {
    std::vector<std::string_view> names;
    for (const auto& kind : cut_kinds()) names.push_back(kind.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Kinds, UpdateCuts, ::testing::ValuesIn(kind_names()),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zephlin::reliability
