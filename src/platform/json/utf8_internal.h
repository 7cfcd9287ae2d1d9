#pragma once
// UTF-8 repair shared by the reader and the writer (Go's rules: no surrogates, no overlong
// forms, nothing above U+10FFFF; each byte of a bad sequence counts as one invalid byte).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/text/utf8.h"

namespace vorn::platform::json::detail {

// The text with each invalid byte from `from` on replaced by U+FFFD.
inline std::string replaceInvalidUTF8(std::string_view sv, std::size_t from) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const std::size_t n = sv.size();
  std::string out;
  out.reserve(n + 8);
  out.append(sv.substr(0, from));
  std::size_t i = from;
  while (i < n) {
    if (s[i] < 0x80) {
      out.push_back(static_cast<char>(s[i++]));
      continue;
    }
    std::size_t len = text::UTF8SequenceLength(s, i, n);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(sv.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace vorn::platform::json::detail
