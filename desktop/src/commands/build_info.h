#pragma once
// The build line that the status record and the About item carry:
// "Built YYYY-MM-DD HH:MM UTC from <commit>".
//
// The build time and the eight-character commit are build settings (ZEPHLIN_BUILD_YEAR, _MONTH,
// _DAY, _HOUR, _MINUTE and ZEPHLIN_BUILD_COMMIT); without them this build's values apply
// (2026-11-07 07:46, ba75ee2a).

#include <string>

namespace zephlin::commands {

std::string build_description();
// The short commit identifier that ends the build line.
std::string build_commit();

}  // namespace zephlin::commands
