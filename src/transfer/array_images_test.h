#pragma once
// Binary array images built by hand for the tests of their readers.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::transfer::fixture {

inline void appendWord(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xFF);
}

// The header words (dimension count, has-null flag, element type), the dimension table
// ({size, lower} each), then every element as its length and bytes, -1 for NULL.
inline std::string arrayImage(uint32_t flag, uint32_t elementType,
                              const std::vector<std::pair<uint32_t, uint32_t>>& dims,
                              const std::vector<std::optional<std::string>>& elements) {
  std::string out;
  appendWord(out, static_cast<uint32_t>(dims.size()));
  appendWord(out, flag);
  appendWord(out, elementType);
  for (const auto& [size, lower] : dims) {
    appendWord(out, size);
    appendWord(out, lower);
  }
  for (const auto& e : elements) {
    if (!e) {
      appendWord(out, 0xFFFFFFFF);
      continue;
    }
    appendWord(out, static_cast<uint32_t>(e->size()));
    out += *e;
  }
  return out;
}

// Words followed by raw bytes: one element's leading fields and its payload.
inline std::string words(std::initializer_list<uint32_t> values, const std::string& tail = {}) {
  std::string out;
  for (uint32_t v : values) appendWord(out, v);
  return out + tail;
}

}  // namespace vorn::transfer::fixture
