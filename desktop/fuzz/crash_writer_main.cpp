// The crash harness's child: writes one record kind in a loop through the program's own writer,
// `crash_writer <writer> <folder> <first sequence number>`. It answers "r" on standard output when
// it is about to write, then each sequence number once its write has returned, and runs until it
// is killed. A failed write ends it with code 2 and the failure on standard error.

#include "fuzz/crash_writers.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

void say(const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n <= 0) _exit(3);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: crash_writer <writer> <folder> <first sequence number>\n", stderr);
        return 64;
    }
    const auto* writer = zephlin::reliability::find_crash_writer(argv[1]);
    if (!writer) {
        std::fprintf(stderr, "unknown writer %s\n", argv[1]);
        return 64;
    }
    const std::filesystem::path dir = argv[2];
    std::uint64_t seq = std::stoull(argv[3]);
    say("r\n");
    for (;; ++seq) {
        if (auto written = writer->write(dir, seq); !written) {
            std::fprintf(stderr, "write %llu failed: %s\n", static_cast<unsigned long long>(seq), written.error().c_str());
            return 2;
        }
        say(fmt::format("{}\n", seq));
    }
}
