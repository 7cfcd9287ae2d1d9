#pragma once
// The UTF-8 scanners of hot loops (Go's rules: no surrogates, no overlong forms, nothing above
// U+10FFFF; each byte of a bad sequence counts as one invalid byte). Inline, because the JSON
// writer and the row reader run them over every text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vorn::platform::text {

// Length of the valid sequence at s[i] (s[i] >= 0x80), 0 when invalid or truncated.
inline std::size_t UTF8SequenceLength(const unsigned char* s, std::size_t i, std::size_t n) {
  unsigned char c = s[i];
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Offset of the first invalid byte, or npos when the text is valid UTF-8.
inline std::size_t FirstInvalidUTF8(std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const std::size_t n = sv.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = UTF8SequenceLength(s, i, n);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

}  // namespace vorn::platform::text
