#pragma once
// The fuzz targets: one per parser, each a property check over one input. A check answers none
// when every property holds and a description of the broken one otherwise; it must not crash,
// whatever the bytes. The committed seed inputs of a target are in corpus/<name>/.
//
// fuzz_test.cpp runs every target over its corpus and seeded mutations in the normal test run;
// fuzz_driver_main.cpp runs one input from standard input for the coverage-guided fuzzer
// (scripts/fuzz_afl.sh).

#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::reliability {

struct FuzzTarget {
    std::string_view name;
    std::optional<std::string> (*check)(std::string_view input);
    // Writes and reads files for every input (hundreds of times slower than the pure parsers), so
    // the normal test run gives it a fifth of the mutations.
    bool touches_files = false;
};

std::span<const FuzzTarget> fuzz_targets();
const FuzzTarget* find_fuzz_target(std::string_view name);

// Where the targets that read files put them: ZEPHLIN_FUZZ_SCRATCH when set (a forking fuzzer
// gives every input a new process), else a folder of this process in the temporary folder.
const std::filesystem::path& scratch_folder();

// corpus/<name>/ in the source tree.
std::filesystem::path corpus_folder(std::string_view target);
// (file name, bytes) of every file of the folder, by name.
std::vector<std::pair<std::string, std::string>> load_corpus(const std::filesystem::path& folder);

// One to three random edits: bit flips, byte changes, insertions of bytes or of a token that
// matters to the parsers (quotes, brackets, separators, escapes, long runs), deletions, cuts, and
// splices of another input.
std::string mutate(std::string data, std::string_view other, std::mt19937_64& rng);

}  // namespace zephlin::reliability
