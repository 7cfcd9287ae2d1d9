#include "host/tray_icon.h"

#include <algorithm>
#include <cmath>

namespace vorn::host {

namespace {

// Distance from p to the segment a–b, all in units of the icon's side.
double segmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

std::vector<uint32_t> trayIconPixels(int size) {
  // A blue rounded square with a white "V".
  constexpr uint32_t kBlue = 0xff1f6febu, kWhite = 0xffffffffu;
  constexpr double kRadius = 0.2, kStroke = 0.09;
  std::vector<uint32_t> pixels(static_cast<size_t>(size) * static_cast<size_t>(size), 0);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double px = (x + 0.5) / size, py = (y + 0.5) / size;
      // Outside the rounded corners stays transparent.
      double cx = std::clamp(px, kRadius, 1 - kRadius), cy = std::clamp(py, kRadius, 1 - kRadius);
      if (std::hypot(px - cx, py - cy) > kRadius) continue;
      bool stroke = segmentDistance(px, py, 0.27, 0.26, 0.5, 0.76) < kStroke ||
                    segmentDistance(px, py, 0.73, 0.26, 0.5, 0.76) < kStroke;
      pixels[static_cast<size_t>(y) * static_cast<size_t>(size) + static_cast<size_t>(x)] = stroke ? kWhite : kBlue;
    }
  }
  return pixels;
}

}  // namespace vorn::host
