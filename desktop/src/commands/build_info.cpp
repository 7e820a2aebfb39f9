/*
 * Formats the build date, time and commit from the shared build settings as one line of text.
 */
#include "commands/build_info.h"

#include "commands/build_settings.h"

#include <fmt/core.h>

namespace zephlin::commands {

std::string build_commit() { return build_settings().build_commit; }

std::string build_description() {
    const auto& built = build_settings();
    // Zero padding keeps each width fixed: minute 5 prints as 05.
    return fmt::format("Built {:04}-{:02}-{:02} {:02}:{:02} UTC from {}", built.build_year, built.build_month,
                       built.build_day, built.build_hour, built.build_minute, build_commit());
}

}  // namespace zephlin::commands
