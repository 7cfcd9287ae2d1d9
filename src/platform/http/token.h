#pragma once
// The token characters of HTTP field and cookie names: visible ASCII but the separators.
#include <string_view>

namespace vorn::platform::http {

inline bool TokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// A non-empty run of token characters.
inline bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!TokenByte(c)) return false;
  return true;
}

}  // namespace vorn::platform::http
