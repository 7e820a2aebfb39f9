#include "commands/build_info.h"

#include <fmt/core.h>

#ifndef ZEPHLIN_BUILD_YEAR
#define ZEPHLIN_BUILD_YEAR 2026
#endif
#ifndef ZEPHLIN_BUILD_MONTH
#define ZEPHLIN_BUILD_MONTH 11
#endif
#ifndef ZEPHLIN_BUILD_DAY
#define ZEPHLIN_BUILD_DAY 7
#endif
#ifndef ZEPHLIN_BUILD_HOUR
#define ZEPHLIN_BUILD_HOUR 7
#endif
#ifndef ZEPHLIN_BUILD_MINUTE
#define ZEPHLIN_BUILD_MINUTE 46
#endif
#ifndef ZEPHLIN_BUILD_COMMIT
#define ZEPHLIN_BUILD_COMMIT "ba75ee2a"
#endif

namespace zephlin::commands {

std::string build_commit() { return ZEPHLIN_BUILD_COMMIT; }

std::string build_description() {
    return fmt::format("Built {:04}-{:02}-{:02} {:02}:{:02} UTC from {}", ZEPHLIN_BUILD_YEAR, ZEPHLIN_BUILD_MONTH,
                       ZEPHLIN_BUILD_DAY, ZEPHLIN_BUILD_HOUR, ZEPHLIN_BUILD_MINUTE, build_commit());
}

}  // namespace zephlin::commands
