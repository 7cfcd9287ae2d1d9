/*
 * Converts raw bytes to hex or base64 text and back. The encoders accept any bytes and size their
 * output beforehand, while the decoders give up with nullopt at the first violation and never
 * return a partial result. Base64Encode allocates the string and lets Base64EncodeTo fill it;
 * Base64Decode maps symbols through a reverse table built at compile time.
 */
#include "platform/text/encoding.h"

#include <array>
#include <cstdint>

namespace vorn::platform::text {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet, '=' included, map to -1. The index must be an unsigned char, since a
// plain char may be negative.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64[i])] = static_cast<std::int8_t>(i);
  return t;
}();

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0xF];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4f" gives hi 4 and lo 15, so 4 << 4 | 15 is 0x4f.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out(Base64EncodedSize(bytes.size()), '\0');
  Base64EncodeTo(bytes, out.data());
  return out;
}

void Base64EncodeTo(std::string_view bytes, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  // Writing the test as i + 3 <= n avoids n - 3, which would wrap for inputs shorter than three
  // bytes. `out` advances too, so the tail below writes right after the last full group.
  for (; i + 3 <= n; i += 3, out += 4) {
    std::uint32_t v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    // "foo" is 0x666f6f, which splits into 25, 38, 61 and 47, giving "Zm9v".
    out[0] = kBase64[v >> 18];
    out[1] = kBase64[(v >> 12) & 63];
    out[2] = kBase64[(v >> 6) & 63];
    out[3] = kBase64[v & 63];
  }
  // One leftover byte fills two symbols with four zero bits at the end: "f" becomes "Zg==". With
  // no remainder neither branch runs, so empty input writes nothing.
  if (n - i == 1) {
    std::uint32_t v = p[i] << 16;
    out[0] = kBase64[v >> 18];
    out[1] = kBase64[(v >> 12) & 63];
    out[2] = '=';
    out[3] = '=';
  } else if (n - i == 2) {
    std::uint32_t v = p[i] << 16 | p[i + 1] << 8;
    out[0] = kBase64[v >> 18];
    out[1] = kBase64[(v >> 12) & 63];
    out[2] = kBase64[(v >> 6) & 63];
    out[3] = '=';
  }
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quantum = 0;
  int have = 0;     // symbols in the current quantum
  int padding = 0;  // '=' seen; nothing but line breaks and '=' may follow the first
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding completes a quantum of two or three symbols.
      if (have + padding < 2 || have + padding >= 4) return std::nullopt;
      ++padding;
      continue;
    }
    // A symbol after padding is refused, so two padded texts joined together do not decode.
    if (padding > 0) return std::nullopt;
    int v = kBase64Values[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    quantum = quantum << 6 | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(quantum >> 16);
      out += static_cast<char>(quantum >> 8);
      out += static_cast<char>(quantum);
      quantum = 0;
      have = 0;
    }
  }
  if (padding > 0) {
    if (have + padding != 4) return std::nullopt;
    // Two symbols carry 12 bits, of which the low 4 are dropped; three carry 18, of which the low
    // 2 are dropped. The dropped bits are not checked.
    if (have == 2) {
      out += static_cast<char>(quantum >> 4);
    } else {
      out += static_cast<char>(quantum >> 10);
      out += static_cast<char>(quantum >> 2);
    }
  } else if (have != 0) {
    // A text that ends inside a quantum without padding is refused.
    return std::nullopt;
  }
  return out;
}

}  // namespace vorn::platform::text
