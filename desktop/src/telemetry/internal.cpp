/*
 * Compares text without regard to ASCII letter case and gives the calling thread a name where the
 * platform has a call for it.
 */
#include "telemetry/internal.h"

#include <string>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace zephlin::telemetry::internal {

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds A to Z alone, so other bytes must match exactly and the locale plays no part.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

void set_current_thread_name(std::string_view name) {
#if defined(__linux__)
    // Linux keeps 15 bytes and a terminator; a longer name is refused, so cut it.
    const std::string cut(name.substr(0, 15));
    // A string_view need not end in a null byte, so the call gets the terminated copy.
    pthread_setname_np(pthread_self(), cut.c_str());
#elif defined(__APPLE__)
    const std::string cut(name.substr(0, 63));
    pthread_setname_np(cut.c_str());
#else
    (void)name;
#endif
}

}  // namespace zephlin::telemetry::internal
