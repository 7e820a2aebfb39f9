// One fuzz target over one input from standard input: `fuzz_driver <target>`. A broken property
// aborts, so the coverage-guided fuzzer keeps the input as a crash (scripts/fuzz_afl.sh).

#include "fuzz/fuzz_targets.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: fuzz_driver <target> < input\n", stderr);
        return 64;
    }
    const auto* target = zephlin::reliability::find_fuzz_target(argv[1]);
    if (!target) {
        std::fprintf(stderr, "unknown target %s\n", argv[1]);
        return 64;
    }
    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (auto fault = target->check(input)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], fault->c_str());
        std::abort();
    }
    return 0;
}
