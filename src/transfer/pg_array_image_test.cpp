/*
 * Feeds hand-built images to the shared reader, first through two of its users and then directly.
 * The first test gives each malformed shape as a SYS.BIT image and as a sparse-vector image and
 * expects both to be refused, then expects a well-formed image of each kind to pass, so that the
 * refusals can't come from the fixtures alone. The second reads the header, the elements and the
 * end of one valid image in order.
 */
#include "transfer/pg_array_image.h"

#include <gtest/gtest.h>

#include <string>

#include "transfer/array_images_test.h"
#include "transfer/kingbase_values.h"
#include "transfer/opengauss_native.h"

namespace vorn::transfer {
namespace {

using fixture::arrayImage;
using fixture::words;

// The SYS.BIT and sparse-vector readers share the image reader: what it refuses, both refuse.
TEST(ArrayImageReader, ForgedImagesRefusedByBothReaders) {
  const std::string bit = words({0, 8}, "\xff");
  const std::string vector = words({3, 0, 0});
  constexpr uint32_t big = 0x7FFFFFFF;
  // Six dimensions make 12 + 48 bytes, and the 16 added below leave room for at most 4 elements,
  // so readHeader stops at the first size: 4 / 0x7FFFFFFF is 0, less than the starting count of 1.
  std::string sixHuge = arrayImage(0, 1, {{big, 1}, {big, 1}, {big, 1}, {big, 1}, {big, 1},
                                          {big, 1}}, {});
  sixHuge += std::string(16, '\0');  // a few dozen bytes in all
  // With one dimension the table ends at byte 20 and the element's length word at 24, so a cut at
  // 28 or 30 falls inside the element's bytes.
  struct C {
    std::string name;
    std::string bitImage;
    std::string sparseImage;
  } cases[] = {
      {"six dimensions of 2^31-1", sixHuge, sixHuge},
      {"truncated element", arrayImage(0, 1, {{1, 1}}, {bit}).substr(0, 28),
       arrayImage(0, 8307, {{1, 1}}, {vector}).substr(0, 30)},
      {"length -2", arrayImage(0, 1, {{1, 1}}, {}) + words({0xFFFFFFFE}),
       arrayImage(0, 8307, {{1, 1}}, {}) + words({0xFFFFFFFE})},
      {"trailing bytes", arrayImage(0, 1, {{1, 1}}, {bit}) + "x",
       arrayImage(0, 8307, {{1, 1}}, {vector}) + "x"},
      {"more elements than bytes", arrayImage(0, 1, {{3, 1}}, {bit}),
       arrayImage(0, 8307, {{3, 1}}, {vector})},
      {"dimension table cut short", arrayImage(0, 1, {{1, 1}, {1, 1}}, {bit}).substr(0, 20),
       arrayImage(0, 8307, {{1, 1}, {1, 1}}, {vector}).substr(0, 20)},
      {"seven dimensions", words({7, 0, 1}, std::string(56, '\1')),
       words({7, 0, 8307}, std::string(56, '\1'))},
      {"size above 2^31", arrayImage(0, 1, {{0x80000001, 1}}, {bit}),
       arrayImage(0, 8307, {{0x80000001, 1}}, {vector})},
      {"header only part", words({1, 0}), words({1, 0})},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bitImage = c.bitImage;
    EXPECT_FALSE(canonicalizeKingbaseBitArray(bitImage));
    EXPECT_FALSE(validSparseArrayBinary(c.sparseImage, 0));
  }
  // The same shapes with sound bytes pass.
  std::string bitImage = arrayImage(0, 1, {{1, 1}}, {bit});
  EXPECT_TRUE(canonicalizeKingbaseBitArray(bitImage));
  EXPECT_TRUE(validSparseArrayBinary(arrayImage(0, 8307, {{1, 1}}, {vector}), 0));
}

TEST(ArrayImageReader, WalksElements) {
  const std::string image = arrayImage(1, 23, {{2, 0}, {1, 5}}, {"ab", std::nullopt});
  arrayImageReader reader(image);
  ASSERT_TRUE(reader.readHeader());
  EXPECT_EQ(reader.dimensionCount(), 2u);
  EXPECT_EQ(reader.hasNullWord(), 1u);
  EXPECT_EQ(reader.elementType(), 23u);
  EXPECT_EQ(reader.lower(1), 5);
  EXPECT_EQ(reader.elementCount(), 2u);
  std::optional<std::string_view> element;
  ASSERT_TRUE(reader.nextElement(element));
  EXPECT_EQ(element, std::optional<std::string_view>("ab"));
  ASSERT_TRUE(reader.nextElement(element));
  EXPECT_FALSE(element.has_value());
  EXPECT_TRUE(reader.atEnd());
  // No bytes are left for another length word, so the call fails; the reader keeps no count of the
  // elements already read.
  EXPECT_FALSE(reader.nextElement(element));
}

}  // namespace
}  // namespace vorn::transfer
