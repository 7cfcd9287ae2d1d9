#pragma once
// Strict hex and standard padded base64.
#include <optional>
#include <string>
#include <string_view>

namespace vorn::platform::text {

// The value of one hex digit of either case; -1 for any other byte.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexEncode(std::string_view bytes);  // lower case
// Even length, hex digits of either case only; nullopt otherwise.
std::optional<std::string> HexDecode(std::string_view hex);

std::string Base64Encode(std::string_view bytes);  // standard alphabet, '=' padding
// As Go's base64.StdEncoding.DecodeString: standard alphabet, correct '=' padding, CR and LF
// ignored; nullopt otherwise.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace vorn::platform::text
