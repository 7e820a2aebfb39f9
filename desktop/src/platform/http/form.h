#pragma once
// application/x-www-form-urlencoded, for request bodies and query strings.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephlin::http {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Letters, digits and `*-._` stay, a space becomes "+", every other byte %XX (upper-case hex).
std::string form_encode(const FormFields& fields);
// The reverse: pairs split at "&" (empty ones skipped) and at the first "=", "+" as a space, %XX
// decoded where it is well formed and kept as written where not, then made valid UTF-8.
FormFields form_decode(std::string_view text);

}  // namespace zephlin::http
