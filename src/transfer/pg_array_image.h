#pragma once
// The PostgreSQL-family binary array image, as the row reader delivers KingbaseES SYS.BIT arrays
// and openGauss sparse-vector arrays: a header of three big-endian 32-bit words (dimension
// count, has-null flag, element type identifier), a size and a lower bound per dimension, then
// per element a 32-bit length (-1 for NULL) and that many bytes.
//
// The reader checks only what every user of the image needs: the header and the dimension
// table fit, every size is at least 1, the element count never outgrows what the remaining
// bytes could hold (a running product, so that six forged sizes cannot wrap it), and every
// element's length is -1 or fits. The rules of each element type (lower bounds, the null flag,
// the element bytes) stay with its caller.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::transfer {

class arrayImageReader {
 public:
  static constexpr uint32_t maxDimensions = 6;

  explicit arrayImageReader(std::string_view image) : image_(image) {}

  // Reads the header and the dimension table; false when the image is malformed there.
  bool readHeader();

  uint32_t dimensionCount() const { return dimensions_; }
  uint32_t hasNullWord() const { return hasNull_; }
  uint32_t elementType() const { return elementType_; }
  int32_t size(uint32_t dimension) const { return sizes_[dimension]; }
  int32_t lower(uint32_t dimension) const { return lowers_[dimension]; }
  // The product of the sizes; 0 without dimensions.
  uint64_t elementCount() const { return count_; }
  // The offset of the first element (the end of the dimension table).
  size_t elementsOffset() const { return elementsAt_; }

  // The next element: false when the image ends too early or the length is neither -1 nor a
  // length that fits; otherwise `element` is nullopt for NULL, else the element's bytes.
  bool nextElement(std::optional<std::string_view>& element);
  // Every byte has been read.
  bool atEnd() const { return at_ == image_.size(); }

 private:
  bool word(uint32_t& out);

  std::string_view image_;
  size_t at_ = 0;
  size_t elementsAt_ = 0;
  uint32_t dimensions_ = 0;
  uint32_t hasNull_ = 0;
  uint32_t elementType_ = 0;
  int32_t sizes_[maxDimensions] = {};
  int32_t lowers_[maxDimensions] = {};
  uint64_t count_ = 0;
};

// A big-endian 32-bit word at the offset; the caller has checked that four bytes are there.
inline uint32_t imageWord(std::string_view bytes, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace vorn::transfer
