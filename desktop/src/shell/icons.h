#pragma once
// The program's own pictures, drawn in code so the build needs no image files: the tray image
// (64 by 64 raw RGBA, 16,384 bytes) and the tray menu's six icons (36 by 36 PNG, a light-theme and
// a dark-theme one for each of Show Window, Status and Quit).

#include <cstdint>
#include <span>
#include <vector>

namespace zephlin::shell {

enum class MenuIcon { show_window, status, quit };

inline constexpr std::uint32_t tray_image_size = 64;
inline constexpr std::uint32_t menu_icon_size = 36;

const std::vector<std::uint8_t>& tray_image_rgba();
// `dark`: the icon for a dark menu (a light glyph).
const std::vector<std::uint8_t>& menu_icon_png(MenuIcon icon, bool dark);

// A PNG file of straight (not premultiplied) RGBA pixels, width * height * 4 bytes.
std::vector<std::uint8_t> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                          std::span<const std::uint8_t> rgba);

}  // namespace zephlin::shell
