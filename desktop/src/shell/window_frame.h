#pragma once
// The Windows desktop window manager's frame colours of a window: caption, border and caption text,
// set in that order. Values are COLORREF (red in the lowest byte, blue in the third); the default
// value (all 32 bits set) gives the system colours back.
//
// On Windows the colours go to the window manager (failures ignored). Other builds have no such
// frame: the calls are recorded instead, so the rules that choose them are tested everywhere.

#include "shell/appearance.h"

#include <cstdint>
#include <vector>

namespace zephlin::shell {

inline constexpr std::uint32_t system_frame_colour = 0xFFFFFFFFu;

struct FrameColours {
    std::uint32_t caption = system_frame_colour;
    std::uint32_t border = system_frame_colour;
    std::uint32_t text = system_frame_colour;

    bool operator==(const FrameColours&) const = default;
};

// light: #EDEDF5 caption and border, #0D0B13 text; dark: #0D0B13 and #F7F7F9; none: system.
FrameColours frame_colours(Appearance appearance);

void set_window_frame_colours(std::uintptr_t native_handle, const FrameColours& colours);

struct FramePaint {
    std::uintptr_t native_handle = 0;
    FrameColours colours;
};
// Non-Windows builds: every call of set_window_frame_colours so far, oldest first.
std::vector<FramePaint> frame_paints_for_testing();
void clear_frame_paints_for_testing();

}  // namespace zephlin::shell
