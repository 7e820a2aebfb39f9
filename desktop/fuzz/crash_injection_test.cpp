// Crash injection: for each record writer, the child program writes versions in a loop and is
// killed with SIGKILL at a seeded random instant, again and again on the same folder. After every
// kill the record is read with the program's strict reader: it must be absent only before the first
// write, and otherwise exactly the newest version written or the one before it. Temporary files the
// kills leave are counted; they must never make a later write or read fail (a failing write ends
// the child on its own, which fails the run). The deliberately non-atomic writer must be caught.
//
// ZEPHLIN_CRASH_KILLS sets the kills per writer, ZEPHLIN_CRASH_SEED the seed (printed either way).

#include "fuzz/crash_harness.h"
#include "testing/build_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace zephlin::reliability {
namespace {

// 500 keeps the whole label near a minute and a half even when its tests run one after another.
constexpr int default_kills = 500;

class CrashInjection : public ::testing::TestWithParam<std::string_view> {};

TEST_P(CrashInjection, RecordIsAlwaysWhole) {
    const auto* writer = find_crash_writer(GetParam());
    ASSERT_NE(writer, nullptr);
    const int kills = kills_setting("ZEPHLIN_CRASH_KILLS", default_kills);
    const auto seed = crash_seed();
    const auto outcome = run_crash_injection(*writer, kills, seed, testing::crash_writer_path());
    ASSERT_TRUE(outcome.broken.empty()) << writer->name << ": " << outcome.broken;
    std::printf("crash writer=%s kills=%d seed=%llu lost=%d partial=%d stale_temporaries: after %d kills, "
                "at most %d at once, %d at the end; %.1f s, %.0f kills/s\n",
                std::string(writer->name).c_str(), outcome.kills, static_cast<unsigned long long>(seed), outcome.lost,
                outcome.partial, outcome.kills_leaving_temporaries, outcome.most_temporaries,
                outcome.temporaries_at_end, outcome.seconds, outcome.kills / std::max(outcome.seconds, 1e-9));
    std::fflush(stdout);
    if (writer->expected_to_lose) {
        EXPECT_GT(outcome.lost + outcome.partial, 0) << "the harness did not catch a writer that deletes first";
    } else {
        EXPECT_EQ(outcome.lost, 0) << outcome.first_fault;
        EXPECT_EQ(outcome.partial, 0) << outcome.first_fault;
        // A write clears or reuses what its killed predecessors left, so they never pile up.
        EXPECT_LE(outcome.most_temporaries, writer->record_files + writer->kept_files);
    }
}

std::vector<std::string_view> writer_names() {
    std::vector<std::string_view> names;
    for (const auto& writer : crash_writers()) names.push_back(writer.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Writers, CrashInjection, ::testing::ValuesIn(writer_names()),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zephlin::reliability
