#pragma once

#include <string>

namespace zephlin::testing {

// The build line this build must carry, asked of the clone's git as the build's configure asked it:
// the commit HEAD names and that commit's time in UTC, or, outside a checkout, the code's own
// values ("Built 2026-11-07 07:46 UTC from ba75ee2a").
struct ExpectedBuild {
    std::string commit;
    std::string line;
};
ExpectedBuild expected_build();

}  // namespace zephlin::testing
