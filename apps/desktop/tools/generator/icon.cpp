// The window icon is drawn here rather than committed as an image, so it follows the mark's
// proportions: a dark rounded square bearing a two-by-two grid of light rounded tiles, the
// top-right tile purple.
#include <algorithm>
#include <array>
#include <cmath>

#include "generator.hpp"

namespace quorvel::gen {
namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb kDark{0x14, 0x14, 0x13};
constexpr Rgb kLight{0xFF, 0xFE, 0xF1};
constexpr Rgb kPurple{0x78, 0x15, 0xFF};

// Whether the point lies inside the rounded rectangle [x0, x1) x [y0, y1) with corner radius r.
bool inside_rounded(double x, double y, double x0, double y0, double x1, double y1, double r) {
  if (x < x0 || x >= x1 || y < y0 || y >= y1) return false;
  double cx = std::clamp(x, x0 + r, x1 - r);
  double cy = std::clamp(y, y0 + r, y1 - r);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

}  // namespace

std::vector<std::uint8_t> draw_icon() {
  constexpr int kSize = 32;
  constexpr int kSamples = 4;  // per axis, for smooth edges
  // The mark's grid: tiles 60 units with radius 15, 14 apart; scaled onto an 18-unit field
  // inset 7 px into the square.
  constexpr double kInset = 7.0;
  constexpr double kTile = 18.0 * 60.0 / 134.0;
  constexpr double kGap = 18.0 * 14.0 / 134.0;
  constexpr double kTileRadius = kTile * 15.0 / 60.0;
  constexpr double kSquareRadius = 7.0;

  std::vector<std::uint8_t> rgba(kSize * kSize * 4);
  for (int py = 0; py < kSize; ++py) {
    for (int px = 0; px < kSize; ++px) {
      double r = 0, g = 0, b = 0, a = 0;  // premultiplied sums
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          double x = px + (sx + 0.5) / kSamples;
          double y = py + (sy + 0.5) / kSamples;
          if (!inside_rounded(x, y, 0, 0, kSize, kSize, kSquareRadius)) continue;
          Rgb colour = kDark;
          for (int row = 0; row < 2; ++row) {
            for (int col = 0; col < 2; ++col) {
              double x0 = kInset + col * (kTile + kGap);
              double y0 = kInset + row * (kTile + kGap);
              if (inside_rounded(x, y, x0, y0, x0 + kTile, y0 + kTile, kTileRadius))
                colour = (row == 0 && col == 1) ? kPurple : kLight;
            }
          }
          r += colour.r;
          g += colour.g;
          b += colour.b;
          a += 1;
        }
      }
      std::uint8_t* out = &rgba[(py * kSize + px) * 4];
      if (a > 0) {
        out[0] = static_cast<std::uint8_t>(std::lround(r / a));
        out[1] = static_cast<std::uint8_t>(std::lround(g / a));
        out[2] = static_cast<std::uint8_t>(std::lround(b / a));
      }
      out[3] = static_cast<std::uint8_t>(std::lround(255.0 * a / (kSamples * kSamples)));
    }
  }
  return rgba;
}

}  // namespace quorvel::gen
