#pragma once
// UTF-8 and Unicode helpers with the semantics of Go's unicode, unicode/utf8 and strings
// packages, so that white space, letter case and code-point counts match the system's rules.
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform::text {

inline constexpr char32_t RuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // RuneError for an invalid or truncated sequence
  int size;       // bytes consumed: 1 for an invalid byte, 0 only at the end of the text
};

// utf8.DecodeRuneInString of s[pos:].
DecodedRune DecodeRune(std::string_view s, size_t pos = 0);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
size_t RuneCount(std::string_view s);  // invalid bytes count one each, as in Go

bool IsSpace(char32_t r);  // unicode.IsSpace
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
char32_t ToUpperRune(char32_t r);  // unicode.ToUpper
char32_t ToLowerRune(char32_t r);  // unicode.ToLower

std::string_view TrimSpace(std::string_view s);          // strings.TrimSpace
std::vector<std::string_view> Fields(std::string_view s);  // strings.Fields
std::string ToUpper(std::string_view s);                 // strings.ToUpper
std::string ToLower(std::string_view s);                 // strings.ToLower
bool EqualFold(std::string_view a, std::string_view b);  // strings.EqualFold
// ASCII-only variants for the hot paths that only ever see ASCII names.
std::string ASCIIUpper(std::string_view s);
std::string ASCIILower(std::string_view s);

}  // namespace vorn::platform::text
