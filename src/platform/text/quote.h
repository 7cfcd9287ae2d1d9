#pragma once
// strconv.Quote and its neighbours.
#include <string>
#include <string_view>

namespace vorn::platform::text {

// strconv.Quote: double-quoted, Go escapes; invalid UTF-8 bytes as \xNN; non-printable runes
// as \uNNNN or \UNNNNNNNN; printable runes as they are.
std::string Quote(std::string_view s);
// Quote(s) appended to out.
void AppendQuote(std::string& out, std::string_view s);
// strconv.QuoteRune.
std::string QuoteRune(char32_t r);
// unicode.IsPrint.
bool IsPrint(char32_t r);

}  // namespace vorn::platform::text
