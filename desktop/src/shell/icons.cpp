/*
 * Draws the tray image and the menu icons pixel by pixel and encodes the menu icons as PNG files.
 * Shapes are painted onto a Canvas, whose buffer is then either returned as raw RGBA or passed to
 * encode_png_rgba. The public getters draw on first use and afterwards hand out references to the
 * same stored bytes.
 */
#include "shell/icons.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace zephlin::shell {
namespace {

struct Colour {
    std::uint8_t r, g, b, a;
};

// A square of RGBA pixels, row by row from the top left, four bytes each. It starts as zeros,
// which is fully transparent, so whatever is not painted stays see-through.
class Canvas {
public:
    explicit Canvas(std::uint32_t size) : size_(size), pixels_(static_cast<std::size_t>(size) * size * 4, 0) {}

    // Pixels outside the square are dropped, so shapes may overhang. Paint replaces what was there
    // and does not blend, so later shapes cover earlier ones.
    void put(int x, int y, Colour c) {
        if (x < 0 || y < 0 || x >= static_cast<int>(size_) || y >= static_cast<int>(size_)) return;
        // On a 36-wide canvas, (5, 7) starts at byte (7 * 36 + 5) * 4 = 1028.
        auto* p = &pixels_[(static_cast<std::size_t>(y) * size_ + static_cast<std::size_t>(x)) * 4];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
        p[3] = c.a;
    }
    // The right and bottom edges are excluded: rect(5, 7, 31, 12) fills x 5 to 30 and y 7 to 11.
    void rect(int x0, int y0, int x1, int y1, Colour c) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) put(x, y, c);
    }
    // The border grows inward from the given edges, so the outer size stays the same for any
    // width.
    void outline(int x0, int y0, int x1, int y1, int width, Colour c) {
        rect(x0, y0, x1, y0 + width, c);
        rect(x0, y1 - width, x1, y1, c);
        rect(x0, y0, x0 + width, y1, c);
        rect(x1 - width, y0, x1, y1, c);
    }
    // A ring between two radii, skipping the part whose angle from straight up is below `gap`.
    void ring(double cx, double cy, double inner, double outer, double gap, Colour c) {
        for (int y = 0; y < static_cast<int>(size_); ++y) {
            for (int x = 0; x < static_cast<int>(size_); ++x) {
                // Distances are measured from the pixel's centre, hence the half.
                const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
                const double d = std::sqrt(dx * dx + dy * dy);
                if (d < inner || d > outer) continue;
                // y grows downward, so -dy points up and straight up gives angle 0. abs() makes
                // the gap symmetrical: 0.6 leaves 0.6 radians open on each side.
                const double from_top = std::abs(std::atan2(dx, -dy));
                if (from_top < gap) continue;
                put(x, y, c);
            }
        }
    }
    // The angle is never negative, so a gap of -1 skips nothing.
    void disc(double cx, double cy, double radius, Colour c) { ring(cx, cy, 0, radius, -1, c); }
    // A thick line from (x0,y0) to (x1,y1).
    void line(double x0, double y0, double x1, double y1, double half_width, Colour c) {
        // The two ends must differ, because len2 is a divisor below.
        const double vx = x1 - x0, vy = y1 - y0, len2 = vx * vx + vy * vy;
        for (int y = 0; y < static_cast<int>(size_); ++y) {
            for (int x = 0; x < static_cast<int>(size_); ++x) {
                const double px = x + 0.5 - x0, py = y + 0.5 - y0;
                // t is the nearest point along the line, 0 at the start and 1 at the end. Clamping
                // it gives the line round ends.
                const double t = std::clamp((px * vx + py * vy) / len2, 0.0, 1.0);
                const double dx = px - t * vx, dy = py - t * vy;
                if (dx * dx + dy * dy <= half_width * half_width) put(x, y, c);
            }
        }
    }

    // Moves the pixels out, so the canvas must not be drawn on afterwards.
    std::vector<std::uint8_t> take() { return std::move(pixels_); }

private:
    std::uint32_t size_;
    std::vector<std::uint8_t> pixels_;
};

// The table for the CRC-32 that PNG uses, in its reflected form: bits are taken lowest first.
std::array<std::uint32_t, 256> crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    static const auto table = crc_table();
    std::uint32_t c = 0xFFFFFFFFu;
    for (auto b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Highest byte first, as PNG wants: 36 becomes 00 00 00 24.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The length counts the data alone, while the checksum covers the type and the data. That is why
// `start` is taken after the length is written.
void chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const auto start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put_u32(out, crc32(std::span(out).subspan(start)));
}

std::vector<std::uint8_t> draw_menu_icon(MenuIcon icon, bool dark) {
    const Colour ink = dark ? Colour{0xF7, 0xF7, 0xF9, 0xFF} : Colour{0x0D, 0x0B, 0x13, 0xFF};
    Canvas canvas(menu_icon_size);
    switch (icon) {
        case MenuIcon::show_window:
            canvas.outline(5, 7, 31, 29, 2, ink);
            canvas.rect(5, 7, 31, 12, ink);
            break;
        case MenuIcon::status:
            canvas.rect(7, 19, 12, 29, ink);
            canvas.rect(15, 12, 20, 29, ink);
            canvas.rect(23, 6, 28, 29, ink);
            break;
        // The ring is open at the top, and the upright stroke stands in that opening.
        case MenuIcon::quit:
            canvas.ring(18, 19, 8.5, 11, 0.6, ink);
            canvas.line(18, 5, 18, 17, 1.3, ink);
            break;
    }
    auto rgba = canvas.take();
    return encode_png_rgba(menu_icon_size, menu_icon_size, rgba);
}

// A white Z on a coloured disc: two bars joined by a diagonal. The disc must come first, or it
// would cover the letter.
std::vector<std::uint8_t> draw_tray_image() {
    Canvas canvas(tray_image_size);
    canvas.disc(32, 32, 30, Colour{0x5B, 0x3D, 0xF5, 0xFF});
    const Colour white{0xFF, 0xFF, 0xFF, 0xFF};
    canvas.rect(18, 17, 46, 23, white);
    canvas.rect(18, 41, 46, 47, white);
    canvas.line(44, 21, 20, 43, 3.2, white);
    return canvas.take();
}

}  // namespace

std::vector<std::uint8_t> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                          std::span<const std::uint8_t> rgba) {
    // Filter byte 0 before every row, then the rows as stored deflate blocks: small icons do not
    // need compression, and it keeps the encoder a page long.
    std::vector<std::uint8_t> raw;
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    raw.reserve((row + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        const auto begin = rgba.begin() + static_cast<std::ptrdiff_t>(y * row);
        raw.insert(raw.end(), begin, begin + static_cast<std::ptrdiff_t>(row));
    }
    // The two-byte zlib header; read as one number it must divide by 31, and 0x7801 does.
    std::vector<std::uint8_t> zlib = {0x78, 0x01};
    std::size_t offset = 0;
    do {
        // A stored block's length has 16 bits, so longer data is split. A 36 by 36 icon has (144 +
        // 1) * 36 = 5220 bytes and fits in one block.
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - offset);
        const bool last = offset + n == raw.size();
        // The lowest bit marks the final block; the zero bits above it mean "stored".
        zlib.push_back(last ? 1 : 0);
        // Length, then its complement, both lowest byte first: 5220 is 0x1464, written 64 14 9B
        // EB.
        zlib.push_back(static_cast<std::uint8_t>(n & 0xFF));
        zlib.push_back(static_cast<std::uint8_t>(n >> 8));
        zlib.push_back(static_cast<std::uint8_t>(~n & 0xFF));
        zlib.push_back(static_cast<std::uint8_t>((~n >> 8) & 0xFF));
        zlib.insert(zlib.end(), raw.begin() + static_cast<std::ptrdiff_t>(offset),
                    raw.begin() + static_cast<std::ptrdiff_t>(offset + n));
        offset += n;
    } while (offset < raw.size());
    // Adler-32 over the unpacked rows, filter bytes included. Unlike the block lengths, it is
    // written highest byte first.
    std::uint32_t a = 1, b = 0;
    for (auto byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put_u32(zlib, (b << 16) | a);

    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> header;
    put_u32(header, width);
    put_u32(header, height);
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter set, no interlace
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", zlib);
    chunk(png, "IEND", {});
    return png;
}

const std::vector<std::uint8_t>& tray_image_rgba() {
    static const auto image = draw_tray_image();
    return image;
}

const std::vector<std::uint8_t>& menu_icon_png(MenuIcon icon, bool dark) {
    // Light-theme icons first, then dark, each group in the order of MenuIcon. The lookup below
    // relies on this: status in dark is 1 + 3 = 4.
    static const std::array<std::vector<std::uint8_t>, 6> icons = {
        draw_menu_icon(MenuIcon::show_window, false), draw_menu_icon(MenuIcon::status, false),
        draw_menu_icon(MenuIcon::quit, false),        draw_menu_icon(MenuIcon::show_window, true),
        draw_menu_icon(MenuIcon::status, true),       draw_menu_icon(MenuIcon::quit, true),
    };
    return icons[static_cast<std::size_t>(icon) + (dark ? 3 : 0)];
}

}  // namespace zephlin::shell
