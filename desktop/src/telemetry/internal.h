#pragma once
// Small helpers shared by the telemetry sources; not part of the subsystem's interface.

#include <string_view>

#include "platform/text/utf8.h"

namespace zephlin::telemetry::internal {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
using text::is_valid_utf8;

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b);

// Names the calling thread, cut to what the system allows; failures are ignored.
void set_current_thread_name(std::string_view name);

}  // namespace zephlin::telemetry::internal
