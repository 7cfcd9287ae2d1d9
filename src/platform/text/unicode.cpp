/*
 * Decodes, encodes, classifies and case-maps Unicode text held as UTF-8. DecodeRune is the base:
 * the loops for trimming, splitting, mapping, counting and comparing advance by the size it
 * returns, and a bad byte costs them one step. Class and case questions are answered by arithmetic
 * for ASCII and, for most of them, by binary search in included range tables beyond it. None of it
 * keeps mutable shared state.
 */
#include "platform/text/unicode.h"

#include "platform/text/utf8.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "platform/text/quote.h"

namespace vorn::platform::text {

namespace {

// Both ends are inclusive. The binary searches need tables sorted by lo, with ranges that do not
// overlap.
struct RuneRange {
  char32_t lo, hi;
};

// Code points lo, lo+stride, ..., hi map to themselves plus delta.
struct CaseRange {
  char32_t lo, hi;
  std::int32_t delta;
  // Must not be zero, as mapRune divides by it. With lo 0x100, stride 2 and delta 1, 0x102 maps to
  // 0x103 while 0x103 stays as it is.
  std::uint8_t stride;
};

#include "platform/text/unicode_tables.inc"

constexpr char32_t kMaxRune = 0x10FFFF;

bool inRanges(std::span<const RuneRange> table, char32_t r) {
  // Finds the first range that starts after r, so only the range before it can hold r. When that
  // is the first entry, there is no earlier range to look at.
  auto it = std::upper_bound(table.begin(), table.end(), r,
                             [](char32_t v, const RuneRange& x) { return v < x.lo; });
  return it != table.begin() && r <= std::prev(it)->hi;
}

char32_t mapRune(std::span<const CaseRange> table, char32_t r) {
  auto it = std::upper_bound(table.begin(), table.end(), r,
                             [](char32_t v, const CaseRange& x) { return v < x.lo; });
  if (it == table.begin()) return r;
  const CaseRange& c = *std::prev(it);
  if (r > c.hi || (r - c.lo) % c.stride != 0) return r;
  // The sum is done in signed 64 bits because delta can be negative.
  return static_cast<char32_t>(static_cast<std::int64_t>(r) + c.delta);
}

// The valid second-byte range for each kind of leading byte (Go's utf8 accept ranges).
struct Lead {
  std::uint8_t size;  // 0: not a leading byte
  std::uint8_t lo, hi;
};

// The bounds apply to the second byte only; later bytes need just the continuation check. Leads
// from 0xF5 up fall through to the last return.
constexpr Lead leadOf(unsigned char b) {
  if (b < 0xC2) return {0, 0, 0};  // continuation bytes and overlong 2-byte leads
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};  // no overlong 3-byte forms
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};  // no overlong 4-byte forms
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// utf8.DecodeLastRuneInString of s[:end].
DecodedRune decodeLastRune(std::string_view s, size_t end) {
  if (end == 0) return {RuneError, 0};
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<char32_t>(s[start]), 1};
  // A sequence has at most four bytes, so with end 10 the scan goes back no further than index 6.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && isContinuation(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune d = DecodeRune(s.substr(0, end), start);
  // The sequence found must end exactly at end. In "a\x80" the scan reaches 'a', which covers one
  // byte of two, so the last byte is reported as invalid on its own.
  if (start + static_cast<size_t>(d.size) != end) return {RuneError, 1};
  return d;
}

// The ASCII path casts the mapped value to one char, so map must keep ASCII within ASCII. The
// reserved size is only a first guess: an invalid byte grows to the three bytes of U+FFFD.
template <class Map>
std::string mapString(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(map(b));
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    // As Go's strings.Map, an invalid byte comes out as U+FFFD.
    AppendRune(out, map(d.rune));
    i += static_cast<size_t>(d.size);
  }
  return out;
}

char32_t simpleFold(char32_t r) { return mapRune(kFoldRanges, r); }

}  // namespace

// Invalid input has size 1, so a caller's loop moves on and tries again at the next byte; size 0
// would stall it and is returned only at or past the end.
DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {RuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t n = s.size() - pos;
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  Lead lead = leadOf(b0);
  // The length check comes before any read of the following bytes.
  if (lead.size == 0 || n < lead.size) return {RuneError, 1};
  if (p[1] < lead.lo || p[1] > lead.hi) return {RuneError, 1};
  // For C3 A9 this is 0x03 << 6 | 0x29, which is 0xE9.
  if (lead.size == 2) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  if (!isContinuation(p[2])) return {RuneError, 1};
  if (lead.size == 3)
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  if (!isContinuation(p[3])) return {RuneError, 1};
  return {static_cast<char32_t>((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                                (p[3] & 0x3F)),
          4};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
    return;
  }
  // Must precede the choice of length, so that the replacement is written in its own three bytes.
  if (r > kMaxRune || (r >= 0xD800 && r < 0xE000)) r = RuneError;
  if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) { return FirstInvalidUTF8(s) == std::string_view::npos; }

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // DecodeRune returns at least 1 while i is inside the text, so the loop ends.
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80)
      ++i;
    else
      i += static_cast<size_t>(DecodeRune(s, i).size);
  }
  return n;
}

bool IsSpace(char32_t r) {
  if (r <= 0xFF) return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  // The White_Space property outside Latin-1.
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return inRanges(kPrintRanges, r);
}

bool IsLetter(char32_t r) {
  // Setting bit 0x20 turns upper case into lower. The neighbours stay outside: '@' becomes 0x60,
  // just below 'a', and '[' becomes 0x7B, just above 'z'.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return inRanges(kLetterRanges, r);
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return inRanges(kDigitRanges, r);
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 0x20 : r;
  return mapRune(kUpperRanges, r);
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 0x20 : r;
  return mapRune(kLowerRanges, r);
}

// The result is a view into s and lives no longer than its text. Invalid bytes decode to U+FFFD,
// which is not a space, so they stop the trimming.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s, start);
    if (!IsSpace(d.rune)) break;
    start += static_cast<size_t>(d.size);
  }
  size_t end = s.size();
  while (end > start) {
    DecodedRune d = decodeLastRune(s, end);
    if (!IsSpace(d.rune)) break;
    end -= static_cast<size_t>(d.size);
  }
  return s.substr(start, end - start);
}

// Returns views into s. A run of spaces closes a field once, so no empty fields appear.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t fieldStart = 0;
  bool inField = false;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    bool space = IsSpace(d.rune);
    if (space && inField) {
      out.push_back(s.substr(fieldStart, i - fieldStart));
      inField = false;
    } else if (!space && !inField) {
      fieldStart = i;
      inField = true;
    }
    i += static_cast<size_t>(d.size);
  }
  // A field that reaches the end of the text has no space after it to close it.
  if (inField) out.push_back(s.substr(fieldStart));
  return out;
}

std::string ToUpper(std::string_view s) { return mapString(s, ToUpperRune); }
std::string ToLower(std::string_view s) { return mapString(s, ToLowerRune); }

bool EqualFold(std::string_view a, std::string_view b) {
  // Two positions are needed because equal letters can differ in length: the Kelvin sign takes
  // three bytes and 'k' one.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune x = DecodeRune(a, i);
    DecodedRune y = DecodeRune(b, j);
    i += static_cast<size_t>(x.size);
    j += static_cast<size_t>(y.size);
    if (x.rune == y.rune) continue;
    // The shortcut needs both runes to be ASCII; a mixed pair such as the Kelvin sign and 'k' must
    // go through the fold table.
    if (x.rune < 0x80 && y.rune < 0x80) {
      if (ToLowerRune(x.rune) != ToLowerRune(y.rune)) return false;
      continue;
    }
    if (simpleFold(x.rune) != simpleFold(y.rune)) return false;
  }
  return i == a.size() && j == b.size();
}

// Bytes from 0x80 up never match the range, so multi-byte sequences pass through unchanged and the
// length stays the same.
std::string ASCIIUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  return out;
}

std::string ASCIILower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  return out;
}

}  // namespace vorn::platform::text
