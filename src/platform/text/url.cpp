#include "platform/text/url.h"

#include "platform/text/encoding.h"
#include "platform/text/format.h"

namespace vorn::platform::text {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The decoded text, or the offset of the first bad escape.
std::string unescape(std::string_view s, bool plusAsSpace, std::size_t& bad) {
  bad = std::string_view::npos;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        bad = i;
        return out;
      }
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (plusAsSpace && c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> unescapeURL(std::string_view s, bool query) {
  std::size_t bad;
  std::string out = unescape(s, query, bad);
  if (bad != std::string_view::npos) return Fail(Sprintf("invalid URL escape %q", s.substr(bad, 3)));
  return out;
}

}  // namespace

std::string PercentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) || (c < 0x80 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (spaceAsPlus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return PercentEncode(s, {}, true); }
std::string PathEscape(std::string_view s) { return PercentEncode(s, "$&+:=@"); }

std::optional<std::string> PercentDecode(std::string_view s) {
  std::size_t bad;
  std::string out = unescape(s, false, bad);
  if (bad != std::string_view::npos) return std::nullopt;
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) { return unescapeURL(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return unescapeURL(s, false); }

}  // namespace vorn::platform::text
