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

void putLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// One icon image: a BITMAPINFOHEADER of twice the height (colour and mask), the BGRA pixels
// bottom-up, then the 1-bit AND mask (rows padded to 4 bytes), set where a pixel is transparent.
std::string iconImage(int size) {
  const auto pixels = trayIconPixels(size);
  const auto side = static_cast<uint32_t>(size);
  const uint32_t maskRow = (side + 31) / 32 * 4;
  std::string out;
  putLE(out, 40, 4);
  putLE(out, side, 4);
  putLE(out, side * 2, 4);
  putLE(out, 1, 2);   // planes
  putLE(out, 32, 2);  // bits per pixel
  putLE(out, 0, 4);   // BI_RGB
  putLE(out, side * side * 4 + maskRow * side, 4);
  for (int i = 0; i < 4; ++i) putLE(out, 0, 4);
  for (int y = size - 1; y >= 0; --y)
    for (int x = 0; x < size; ++x) putLE(out, pixels[static_cast<size_t>(y) * side + static_cast<size_t>(x)], 4);
  for (int y = size - 1; y >= 0; --y) {
    std::string row(maskRow, '\0');
    for (int x = 0; x < size; ++x)
      if ((pixels[static_cast<size_t>(y) * side + static_cast<size_t>(x)] >> 24) == 0)
        row[static_cast<size_t>(x / 8)] = static_cast<char>(row[static_cast<size_t>(x / 8)] | (0x80 >> (x % 8)));
    out += row;
  }
  return out;
}

}  // namespace

std::string trayIconFile(const std::vector<int>& sizes) {
  std::vector<std::string> images;
  for (int size : sizes) images.push_back(iconImage(size));
  std::string out;
  putLE(out, 0, 2);  // reserved
  putLE(out, 1, 2);  // an icon
  putLE(out, static_cast<uint32_t>(sizes.size()), 2);
  auto offset = static_cast<uint32_t>(6 + 16 * sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    out.push_back(static_cast<char>(sizes[i] & 0xff));  // 256 is written as 0
    out.push_back(static_cast<char>(sizes[i] & 0xff));
    putLE(out, 0, 2);  // no palette, reserved
    putLE(out, 1, 2);
    putLE(out, 32, 2);
    putLE(out, static_cast<uint32_t>(images[i].size()), 4);
    putLE(out, offset, 4);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const auto& image : images) out += image;
  return out;
}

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
