// Placeholder until the Unicode tables are written: ASCII rules only.
#include "platform/text/quote.h"

#include <fmt/format.h>

namespace vorn::platform::text {

bool IsPrint(char32_t r) { return r >= 0x20 && r < 0x7f; }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else
      out += fmt::format("\\x{:02x}", c);
  }
  return out + "\"";
}

std::string QuoteRune(char32_t r) { return fmt::format("'\\u{:04x}'", static_cast<unsigned>(r)); }

}  // namespace vorn::platform::text
