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
// The same written to `out`, which must have room for Base64EncodedSize(bytes.size()) chars.
void Base64EncodeTo(std::string_view bytes, char* out);
constexpr std::size_t Base64EncodedSize(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
// As Go's base64.StdEncoding.DecodeString: standard alphabet, correct '=' padding, CR and LF
// ignored; nullopt otherwise.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace vorn::platform::text
