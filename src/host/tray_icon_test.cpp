#include "host/tray_icon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/fs/fs.h"

namespace vorn::host {
namespace {

uint32_t readLE(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

TEST(TrayIconFile, HoldsEveryImageWithItsTransparentCorners) {
  const std::string ico = trayIconFile(kTrayIconFileSizes);
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(readLE(ico, 0, 2), 0u);
  EXPECT_EQ(readLE(ico, 2, 2), 1u);
  ASSERT_EQ(readLE(ico, 4, 2), kTrayIconFileSizes.size());
  size_t end = 6 + 16 * kTrayIconFileSizes.size();
  for (size_t i = 0; i < kTrayIconFileSizes.size(); ++i) {
    const auto side = static_cast<uint32_t>(kTrayIconFileSizes[i]);
    const size_t entry = 6 + 16 * i;
    EXPECT_EQ(readLE(ico, entry, 1), side);
    EXPECT_EQ(readLE(ico, entry + 6, 2), 32u) << side;
    const uint32_t bytes = readLE(ico, entry + 8, 4), at = readLE(ico, entry + 12, 4);
    // The images follow one another without gaps, to the end of the file.
    ASSERT_EQ(at, end) << side;
    const uint32_t maskRow = (side + 31) / 32 * 4;
    ASSERT_EQ(bytes, 40 + side * side * 4 + maskRow * side) << side;
    end += bytes;
    ASSERT_LE(end, ico.size());
    EXPECT_EQ(readLE(ico, at + 4, 4), side);
    EXPECT_EQ(readLE(ico, at + 8, 4), side * 2);
    // Bottom-up rows: the first pixel stored is the bottom-left corner, outside the rounding.
    const size_t pixels = at + 40, mask = pixels + side * side * 4;
    EXPECT_EQ(readLE(ico, pixels, 4) >> 24, 0u) << side;
    EXPECT_EQ(readLE(ico, mask, 1) & 0x80, 0x80u) << side;
    // The middle of the left edge is the opaque blue of the square, not masked.
    const size_t middle = static_cast<size_t>(side / 2) * side;
    EXPECT_EQ(readLE(ico, pixels + middle * 4, 4), 0xff1f6febu) << side;
    EXPECT_EQ(readLE(ico, mask + static_cast<size_t>(side / 2) * maskRow, 1) & 0x80, 0u) << side;
  }
  EXPECT_EQ(end, ico.size());
}

// The Windows program's icon resource is this drawing; a change to the drawing needs the file
// written again (the test leaves the new one in the build folder).
TEST(TrayIconFile, TheProgramsIconResourceIsTheDrawnIcon) {
  const std::string drawn = trayIconFile(kTrayIconFileSizes);
  auto committed = platform::fs::ReadFile(VORN_PROGRAM_ICON);
  if (!committed || *committed != drawn) {
    (void)platform::fs::WriteFileAtomic("vorn.ico", drawn);
    FAIL() << VORN_PROGRAM_ICON << " is not the drawn icon; the drawn one is vorn.ico in the test's "
           << "working folder: copy it over";
  }
}

}  // namespace
}  // namespace vorn::host
