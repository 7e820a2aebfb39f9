// The update cuts' child: `update_cutter <kind> <folder>` runs one cut kind on the place in the
// folder (update_cuts.h), answering "r" when the part to cut begins and "d" when it has ended, and
// waits to be killed once the update has returned. A failure ends it with code 2 and the failure
// on standard error.

#include "fuzz/update_cuts.h"

#include <cstdio>
#include <string_view>
#include <unistd.h>

namespace {

void say(std::string_view text) {
    while (!text.empty()) {
        const auto n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n <= 0) _exit(3);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

[[noreturn]] void wait_to_be_killed() {
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zephlin::reliability;
    if (argc != 3) {
        std::fputs("usage: update_cutter <kind> <folder>\n", stderr);
        return 64;
    }
    const auto* kind = find_cut_kind(argv[1]);
    if (!kind) {
        std::fprintf(stderr, "unknown cut kind %s\n", argv[1]);
        return 64;
    }
    const auto place = cut_place(argv[2]);
    const CutMarks marks{.begins = [] { say("r\n"); },
                         .ended =
                             [kind] {
                                 say("d\n");
                                 // What the update does after its repair ran inside it is no part of the cut.
                                 if (kind->kind == CutKind::repair) wait_to_be_killed();
                             }};
    const auto outcome = run_cut_kind(place, kind->kind, marks);
    const auto wanted = kind->may_end_updated ? zephlin::release_update::ReleaseUpdateOutcome::Kind::updated
                                              : zephlin::release_update::ReleaseUpdateOutcome::Kind::rolled_back;
    if (outcome.kind != wanted) {
        std::fprintf(stderr, "the update ended as kind %d: %s\n", static_cast<int>(outcome.kind),
                     outcome.update ? zephlin::release_update::problem_text(*outcome.update).c_str() : "");
        return 2;
    }
    wait_to_be_killed();
}
