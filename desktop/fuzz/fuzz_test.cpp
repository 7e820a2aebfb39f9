// Every fuzz target over its committed corpus and seeded mutations of it. A broken property or a
// crash names the target and the input; the failing input is written to fuzz-failures/ in the
// build folder so it can join the corpus with its fix.
//
// ZEPHLIN_FUZZ_MUTATIONS sets the mutations per seed, ZEPHLIN_FUZZ_SEED the seed (printed).

#include "fuzz/fuzz_targets.h"
#include "testing/build_paths.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

namespace zephlin::reliability {
namespace {

// An empty variable counts as unset. Text that is no number reads as 0 and a negative number is
// raised to 0, so the test then checks the corpus files alone.
int mutations_per_seed() {
    if (const char* text = std::getenv("ZEPHLIN_FUZZ_MUTATIONS"); text && *text) return std::max(0, std::atoi(text));
    return 300;
}

// Each target's test starts its own generator from this value, so a printed seed replays one
// target without running the others, as long as the corpus and the mutation count are the same.
std::uint64_t fuzz_seed() {
    if (const char* text = std::getenv("ZEPHLIN_FUZZ_SEED"); text && *text) return std::strtoull(text, nullptr, 10);
    return std::random_device{}();
}

// The name ends in a hash of the bytes, so the same input found again overwrites its file instead
// of adding another.
void keep_failing_input(std::string_view target, const std::string& input) {
    const auto folder = testing::test_binary_dir() / "fuzz-failures";
    std::filesystem::create_directories(folder);
    const auto path = folder / fmt::format("{}-{:016x}", target, std::hash<std::string>{}(input));
    std::ofstream(path, std::ios::binary) << input;
    ADD_FAILURE() << "kept the input at " << path.string();
}

class Fuzz : public ::testing::TestWithParam<std::string_view> {};

TEST_P(Fuzz, CorpusAndMutationsKeepTheProperties) {
    const auto* target = find_fuzz_target(GetParam());
    ASSERT_NE(target, nullptr);
    const auto seeds = load_corpus(corpus_folder(target->name));
    ASSERT_GE(seeds.size(), 3u) << "the corpus of " << target->name << " is missing";
    const auto seed = fuzz_seed();
    std::mt19937_64 rng(seed);
    // Integer division: the default 300 becomes 60, and a setting below 5 leaves a file-touching
    // target with its seeds only.
    const int mutations = target->touches_files ? mutations_per_seed() / 5 : mutations_per_seed();
    std::uint64_t runs = 0;
    int faults = 0;
    const auto started = std::chrono::steady_clock::now();
    auto run = [&](const std::string& origin, const std::string& input) {
        ++runs;
        // The counter moves only on a fault and goes on past five, so the summary has the full
        // number while just the first five are reported and kept.
        if (auto fault = target->check(input); fault && faults++ < 5) {
            ADD_FAILURE() << target->name << " on " << origin << ": " << *fault;
            keep_failing_input(target->name, input);
        }
    };
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        const auto& [name, bytes] = seeds[i];
        run(name, bytes);
        // The splice partner is the next seed, the last one wrapping to the first. With three
        // seeds or more it is a different corpus file.
        const auto& other = seeds[(i + 1) % seeds.size()].second;
        for (int m = 0; m < mutations; ++m) run(fmt::format("{} mutation {}", name, m), mutate(bytes, other, rng));
    }
    std::filesystem::remove_all(scratch_folder());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("fuzz target=%s seeds=%zu runs=%llu seed=%llu faults=%d %.2f s %.0f runs/s\n",
                std::string(target->name).c_str(), seeds.size(), static_cast<unsigned long long>(runs),
                static_cast<unsigned long long>(seed), faults, seconds, runs / std::max(seconds, 1e-9));
}

std::vector<std::string_view> target_names() {
    std::vector<std::string_view> names;
    for (const auto& target : fuzz_targets()) names.push_back(target.name);
    return names;
}

// The target name becomes the test name's suffix, so it has to be unique and made of letters,
// digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Targets, Fuzz, ::testing::ValuesIn(target_names()),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zephlin::reliability
