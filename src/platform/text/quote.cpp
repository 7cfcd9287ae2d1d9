/*
 * Turns UTF-8 text or a single code point into a Go-style quoted literal. AppendQuote copies runs
 * of plain ASCII in bulk and passes other decoded runes to appendEscaped, which chooses the
 * escape. QuoteRune shares that escaper with a single quote as the delimiter.
 */
#include "platform/text/quote.h"

#include "platform/text/unicode.h"

namespace vorn::platform::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes a fixed width, high nibble first: 0x1F with two digits shifts by 4, then 0, and gives
// "1f".
void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// strconv's appendEscapedRune.
void appendEscaped(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

void AppendQuote(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // The common case: a run of printable ASCII other than the quote and the backslash.
    size_t end = i;
    while (end < s.size()) {
      const auto c = static_cast<unsigned char>(s[end]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++end;
    }
    if (end > i) {
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    unsigned char b = static_cast<unsigned char>(s[i]);
    DecodedRune d = DecodeRune(s, i);
    // The size tells a bad byte from a real U+FFFD, which takes three bytes and is printed as it
    // is.
    if (d.size == 1 && d.rune == RuneError) {
      out += "\\x";
      appendHex(out, b, 2);
    } else {
      appendEscaped(out, d.rune, '"');
    }
    i += static_cast<size_t>(d.size);
  }
  out += '"';
}

std::string QuoteRune(char32_t r) {
  // Replaced before escaping, so the result is a printable U+FFFD between quotes.
  if (r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) r = RuneError;
  std::string out = "'";
  appendEscaped(out, r, '\'');
  out += '\'';
  return out;
}

}  // namespace vorn::platform::text
