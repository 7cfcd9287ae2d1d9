/*
 * Reads a binary array image front to back through one advancing offset shared by the header, the
 * dimension table and the elements. readHeader starts again at offset 0 and has to succeed before
 * nextElement is called, since it leaves the offset on the first element. Elements come back as
 * views into the image, so the image must outlive them.
 */
#include "transfer/pg_array_image.h"

namespace vorn::transfer {

bool arrayImageReader::word(uint32_t& out) {
  if (image_.size() - at_ < 4) return false;
  out = imageWord(image_, at_);
  at_ += 4;
  return true;
}

bool arrayImageReader::readHeader() {
  at_ = 0;
  if (!word(dimensions_) || !word(hasNull_) || !word(elementType_)) return false;
  if (dimensions_ > maxDimensions) return false;
  if ((image_.size() - at_) / 8 < dimensions_) return false;
  const size_t afterTable = image_.size() - at_ - 8 * size_t{dimensions_};
  // Every element takes at least its four length bytes.
  const uint64_t most = afterTable / 4;
  count_ = dimensions_ == 0 ? 0 : 1;
  // With 20 bytes after the table at most 5 elements fit: sizes 2 and 3 pass the first check (1
  // against 5 / 2 = 2) and fail the second (2 against 5 / 3 = 1).
  for (uint32_t d = 0; d < dimensions_; ++d) {
    uint32_t size = 0;
    uint32_t lower = 0;
    word(size);
    word(lower);
    sizes_[d] = static_cast<int32_t>(size);
    lowers_[d] = static_cast<int32_t>(lower);
    // A size word from 0x80000000 up is negative after the cast; refusing 0 as well keeps the
    // division below defined.
    if (sizes_[d] < 1) return false;
    // Divided rather than multiplied first, so that no product of forged sizes can wrap.
    if (count_ > most / size) return false;
    count_ *= size;
  }
  elementsAt_ = at_;
  return true;
}

bool arrayImageReader::nextElement(std::optional<std::string_view>& element) {
  uint32_t word = 0;
  if (!this->word(word)) return false;
  const int32_t length = static_cast<int32_t>(word);
  if (length == -1) {
    element.reset();
    return true;
  }
  if (length < 0 || image_.size() - at_ < static_cast<size_t>(length)) return false;
  element = image_.substr(at_, static_cast<size_t>(length));
  at_ += static_cast<size_t>(length);
  return true;
}

}  // namespace vorn::transfer
