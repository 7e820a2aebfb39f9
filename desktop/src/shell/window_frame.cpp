/*
 * Turns an appearance into three frame colours and applies them to a window. Palette entries are
 * written as RRGGBB and pass through colorref once, in frame_colours, so set_window_frame_colours
 * must be given values that are already converted. The recorded paints are shared state, so
 * recording, copying and clearing them take the same mutex.
 */
#include "shell/window_frame.h"

#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#include <dwmapi.h>
#pragma comment(lib, "dwmapi.lib")
#endif

namespace zephlin::shell {
namespace {

// Swaps red and blue and drops the top byte: 0x0D0B13 becomes 0x130B0D.
constexpr std::uint32_t colorref(std::uint32_t rgb) {
    return ((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16);
}

std::mutex paints_mutex;
std::vector<FramePaint> paints;

}  // namespace

FrameColours frame_colours(Appearance appearance) {
    switch (appearance) {
        case Appearance::light: return {colorref(0xEDEDF5), colorref(0xEDEDF5), colorref(0x0D0B13)};
        case Appearance::dark: return {colorref(0x0D0B13), colorref(0x0D0B13), colorref(0xF7F7F9)};
        case Appearance::none: break;
    }
    // A value outside the enum ends here too and gets the system colours.
    return {};
}

void set_window_frame_colours(std::uintptr_t native_handle, const FrameColours& colours) {
#if defined(_WIN32)
    // DWMWA_CAPTION_COLOR, DWMWA_BORDER_COLOR, DWMWA_TEXT_COLOR (Windows 11); older systems refuse
    // them, which leaves their own frame.
    const auto hwnd = reinterpret_cast<HWND>(native_handle);
    const DWORD caption = colours.caption, border = colours.border, text = colours.text;
    (void)DwmSetWindowAttribute(hwnd, 35, &caption, sizeof caption);
    (void)DwmSetWindowAttribute(hwnd, 34, &border, sizeof border);
    (void)DwmSetWindowAttribute(hwnd, 36, &text, sizeof text);
#else
    std::lock_guard lock(paints_mutex);
    paints.push_back(FramePaint{native_handle, colours});
#endif
}

std::vector<FramePaint> frame_paints_for_testing() {
    std::lock_guard lock(paints_mutex);
    return paints;
}

void clear_frame_paints_for_testing() {
    std::lock_guard lock(paints_mutex);
    paints.clear();
}

}  // namespace zephlin::shell
