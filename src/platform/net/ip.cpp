/*
 * Turns address text into 16 bytes and answers questions about them. ParseIP looks for the first
 * '.' or ':' to choose between the two readers. IPv4 results go behind the ::ffff prefix, so both
 * families share one form; To4 undoes that, and IsLoopback relies on To4 to tell the families
 * apart.
 */
#include "platform/net/ip.h"

#include <cstring>

#include "platform/text/encoding.h"

namespace vorn::platform::net {

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Stopping at three digits keeps the value at 999 or less, so it cannot overflow. A fourth digit
// is then refused as a missing '.' or as leftover text.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) value = value * 10 + (s[i++] - '0');
    std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
    out[field] = static_cast<std::uint8_t>(value);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<IP> parseIPv6(std::string_view s) {
  IP ip{};
  int ellipsis = -1;  // byte position of "::"
  std::size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return ip;
  }
  int n = 0;  // bytes written
  while (n < 16) {
    // Reads up to five digits so that a fifth is seen and refused: "12345::" fails here.
    std::size_t start = i;
    unsigned group = 0;
    while (i < s.size() && text::HexDigit(s[i]) >= 0 && i - start < 5) group = group * 16 + text::HexDigit(s[i++]);
    if (i == start || i - start > 4) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      // An embedded IPv4 address fills the last four bytes.
      if (ellipsis < 0 && n != 12) return std::nullopt;
      if (n + 4 > 16) return std::nullopt;
      // The digits already read as hex are dropped and read again as decimal from the start of the
      // group.
      auto v4 = parseIPv4(s.substr(start));
      if (!v4) return std::nullopt;
      std::memcpy(ip.data() + n, v4->data(), 4);
      n += 4;
      i = s.size();
      break;
    }
    ip[n] = static_cast<std::uint8_t>(group >> 8);
    ip[n + 1] = static_cast<std::uint8_t>(group);
    n += 2;
    if (i == s.size()) break;
    if (s[i] != ':' || i + 1 == s.size()) return std::nullopt;
    ++i;
    if (s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    }
  }
  if (i != s.size()) return std::nullopt;
  if (n < 16) {
    if (ellipsis < 0) return std::nullopt;
    int move = 16 - n;
    // Moves the bytes after "::" to the end, last byte first because the ranges may overlap. In
    // "fe80::1", n is 4 and the ellipsis 2, so bytes 2 and 3 move by 12 to 14 and 15, and 2 to 13
    // become zero.
    for (int j = n - 1; j >= ellipsis; --j) ip[j + move] = ip[j];
    for (int j = ellipsis; j < ellipsis + move; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      auto v4 = parseIPv4(text);
      if (!v4) return std::nullopt;
      IP ip{};
      std::memcpy(ip.data(), kMappedPrefix, 12);
      std::memcpy(ip.data() + 12, v4->data(), 4);
      return ip;
    }
    if (c == ':') return parseIPv6(text);
  }
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 4>> To4(const IP& ip) {
  if (std::memcmp(ip.data(), kMappedPrefix, 12) != 0) return std::nullopt;
  return std::array<std::uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
}

bool IsLoopback(const IP& ip) {
  if (auto v4 = To4(ip)) return (*v4)[0] == 127;
  return ip == IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
}

}  // namespace vorn::platform::net
