#pragma once
// Unicode lower case for comparing paths without regard to case (the host path rules' own helper).

#include <string>
#include <string_view>

namespace zephlin::host {

// The text lower-cased code point by code point with Unicode's lower-case mappings (U+0130 becomes
// "i" and U+0307, its full mapping; every other mapping is one code point; no context rules such as
// the final sigma). Byte sequences that are not UTF-8 become U+FFFD first.
std::string unicode_lower(std::string_view text);

}  // namespace zephlin::host
