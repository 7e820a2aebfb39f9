#pragma once
// The operating system that logic differing by system is written for.
//
// It is a runtime value, not a build switch, so the Windows forms of paths, search paths and
// command lines are built and tested on Linux as well. `build_host_system()` is the system this
// binary was built for and the value every caller passes outside tests.

#include <string_view>

// GNU modes predefine `linux` as 1, which would turn the enumerator below into a literal.
#ifdef linux
#undef linux
#endif

namespace zephlin::fs {

enum class HostSystem { windows, linux, macos };

constexpr HostSystem build_host_system() {
#if defined(_WIN32)
    return HostSystem::windows;
#elif defined(__APPLE__)
    return HostSystem::macos;
#else
    return HostSystem::linux;
#endif
}

// "windows", "linux" or "macos": for diagnostics and test names.
constexpr std::string_view host_system_name(HostSystem system) {
    switch (system) {
        case HostSystem::windows: return "windows";
        case HostSystem::macos: return "macos";
        case HostSystem::linux: break;
    }
    return "linux";
}

}  // namespace zephlin::fs
