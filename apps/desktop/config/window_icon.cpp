// The default window icon, drawn once from its shape (the same drawing as icons/make-icons.mjs).
#include <cmath>

#include "config/app_context.hpp"

namespace quarrin::shell {
namespace {

bool inside_rounded_square(double u, double v) {
  constexpr double lo = 0.03, hi = 0.97, r = 0.22;
  if (u < lo || u > hi || v < lo || v > hi) return false;
  double cu = std::clamp(u, lo + r, hi - r);
  double cv = std::clamp(v, lo + r, hi - r);
  return std::hypot(u - cu, v - cv) <= r;
}

bool inside_mark(double u, double v) {
  if (u >= 0.27 && u <= 0.40 && v >= 0.28 && v <= 0.60) return true;  // left arm
  if (u >= 0.60 && u <= 0.73 && v >= 0.42 && v <= 0.60) return true;  // right arm, shorter
  if (v >= 0.60) {                                                     // the bowl
    double d = std::hypot(u - 0.5, v - 0.60);
    if (d >= 0.10 && d <= 0.23) return true;
  }
  return std::hypot(u - 0.665, v - 0.29) <= 0.075;  // the dot above the right arm
}

}  // namespace

WindowIcon default_window_icon() {
  WindowIcon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  for (int y = 0; y < icon.height; ++y) {
    for (int x = 0; x < icon.width; ++x) {
      double u = (x + 0.5) / icon.width, v = (y + 0.5) / icon.height;
      if (!inside_rounded_square(u, v)) continue;
      std::uint8_t* px = &icon.rgba[(y * icon.width + x) * 4];
      bool mark = inside_mark(u, v);
      px[0] = mark ? 0xB8 : 0x15;
      px[1] = mark ? 0xF3 : 0x17;
      px[2] = mark ? 0x6A : 0x1A;
      px[3] = 0xFF;
    }
  }
  return icon;
}

}  // namespace quarrin::shell
