/*
 * Pins down the decoding, classification, trimming and case rules with tables of inputs and
 * expected results. The decoding cases cover the accepted lengths and the ways a sequence can be
 * malformed; the later tests build on that, mixing bad bytes and multi-byte spaces into whole
 * strings. Failure messages print the code point or input, so a failing table row can be found.
 */
#include "platform/text/unicode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::platform::text {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(UTF8Test, DecodeRuneAsGo) {
  struct Case {
    std::string in;
    char32_t rune;
    int size;
  };
  // Malformed rows expect size 1 even when more bytes follow, while the encoded U+FFFD expects 3.
  // Size is therefore what separates an error from a real replacement character.
  const Case cases[] = {
      {"", RuneError, 0},
      {"a", U'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe6\x97\xa5", 0x65E5, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\x80", RuneError, 1},              // a lone continuation byte
      {"\xc0\x80", RuneError, 1},          // overlong NUL
      {"\xc1\xbf", RuneError, 1},
      {"\xe0\x80\xaf", RuneError, 1},      // overlong 3-byte
      {"\xf0\x80\x80\xaf", RuneError, 1},  // overlong 4-byte
      {"\xed\xa0\x80", RuneError, 1},      // surrogate U+D800
      {"\xed\xbf\xbf", RuneError, 1},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", RuneError, 1},  // U+110000
      {"\xf5\x80\x80\x80", RuneError, 1},
      {"\xe6\x97", RuneError, 1},          // truncated
      {"\xe6\x97x", RuneError, 1},
      {"\xff", RuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
  // The position is a byte offset into the whole text, and one equal to the length gives size 0.
  EXPECT_EQ(DecodeRune("a\xc3\xa9", 1).rune, 0xE9u);
  EXPECT_EQ(DecodeRune("ab", 2).size, 0);
}

TEST(UTF8Test, ValidateCountAndAppend) {
  struct Case {
    std::string in;
    bool valid;
    size_t count;
  };
  // The encoded surrogate counts three: 0xED refuses 0xA0 as its second byte, then the two
  // remaining continuation bytes fail one by one.
  const Case cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"日本語", true, 3},
      {"a\xffz", false, 3},
      {"\xe6\x97", false, 2},            // each invalid byte counts as one rune
      {"\xed\xa0\x80", false, 3},
      {"\xc0\xaf", false, 2},
      {"\xf0\x9f\x98\x80!", true, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(RuneCount(c.in), c.count) << testing::PrintToString(c.in);
  }
  std::string out;
  // The last two values cannot be encoded, hence the two U+FFFD at the end of the expected text.
  for (char32_t r : {char32_t{'a'}, char32_t{0xE9}, char32_t{0x65E5}, char32_t{0x1F600},
                     char32_t{0xD800}, char32_t{0x110000}})
    AppendRune(out, r);
  EXPECT_EQ(out, "a\u00e9\u65e5\U0001F600\ufffd\ufffd");
}

TEST(UnicodeTest, WhiteSpace) {
  for (char32_t r : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', char32_t{0x85}, char32_t{0xA0},
                     char32_t{0x1680}, char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028},
                     char32_t{0x2029}, char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}})
    EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<unsigned>(r);
  // U+200B and U+FEFF are invisible but lack the White_Space property, and 0x1C is a control
  // character outside the range from tab to carriage return.
  for (char32_t r : {U'a', char32_t{0}, char32_t{0x1C}, char32_t{0x180E}, char32_t{0x200B},
                     char32_t{0xFEFF}, RuneError})
    EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<unsigned>(r);

  EXPECT_EQ(TrimSpace("\u00a0\u3000 a b \u0085\t"), "a b");
  // Trimming from the right meets the truncated pair E6 97 and must stop there, keeping both
  // bytes.
  EXPECT_EQ(TrimSpace(" \xff a\xe6\x97 "), "\xff a\xe6\x97");
  EXPECT_EQ(TrimSpace("\u200bx\u200b"), "\u200bx\u200b");
  EXPECT_EQ(TrimSpace("\u3000\u3000"), "");
  // The double U+3000 must not yield an empty field, nor the spaces at either end.
  EXPECT_THAT(Fields(" a\u00a0b\u3000\u3000c\u0085d\u2028"), ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(Fields("\u200bx \xff"), ElementsAre("\u200bx", "\xff"));
  EXPECT_THAT(Fields(" \t\u00a0"), IsEmpty());
  EXPECT_THAT(Fields(""), IsEmpty());
}

TEST(UnicodeTest, Classes) {
  EXPECT_TRUE(IsLetter(U'Z'));
  EXPECT_TRUE(IsLetter(0xAA));    // ª is Lo
  EXPECT_TRUE(IsLetter(0x4E2D));  // 中
  EXPECT_FALSE(IsLetter(U'1'));
  // A combining mark is not a letter, although it is printable.
  EXPECT_FALSE(IsLetter(0x0301));
  EXPECT_TRUE(IsDigit(U'7'));
  EXPECT_TRUE(IsDigit(0x0663));   // Arabic-Indic three
  EXPECT_FALSE(IsDigit(0xB2));    // superscript two is No, not Nd
  EXPECT_FALSE(IsDigit(0x2167));  // Roman numeral eight is Nl
}

TEST(UnicodeTest, SimpleCaseMapping) {
  struct Case {
    char32_t in, upper, lower;
  };
  // Mappings need not reverse: long s goes up to S, but S goes down to plain s. A rune without a
  // partner maps to itself.
  const Case cases[] = {
      {U'a', U'A', U'a'},
      {0xDF, 0xDF, 0xDF},          // ß has no single upper-case letter
      {0x1E9E, 0x1E9E, 0xDF},      // ẞ
      {0x1C5, 0x1C4, 0x1C6},       // ǅ, a title-case letter
      {0x17F, U'S', 0x17F},        // long s
      {0x131, U'I', 0x131},        // dotless i
      {0x130, 0x130, U'i'},        // İ
      {0x212A, 0x212A, U'k'},      // Kelvin sign
      {0x3C2, 0x3A3, 0x3C2},       // final sigma
      {0x1F80, 0x1F88, 0x1F80},    // iota subscript
      {0x10428, 0x10400, 0x10428},  // Deseret
      {0x4E2D, 0x4E2D, 0x4E2D},
      {0x10FFFF, 0x10FFFF, 0x10FFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUpperRune(c.in), c.upper) << std::hex << static_cast<unsigned>(c.in);
    EXPECT_EQ(ToLowerRune(c.in), c.lower) << std::hex << static_cast<unsigned>(c.in);
  }
  EXPECT_EQ(ToUpper("héllo wörld ß ǆ"), "HÉLLO WÖRLD ß Ǆ");
  // Mapping looks at one rune at a time, so the last sigma of the word becomes σ and not the final
  // form ς.
  EXPECT_EQ(ToLower("ÀÉ İ K ΣΑΣ"), "àé i k σασ");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \x
  // escape.
  EXPECT_EQ(ToUpper("a\xff" "b"), "A\ufffdB");  // as Go's strings.Map
  EXPECT_EQ(ASCIIUpper("abc_é"), "ABC_é");
  EXPECT_EQ(ASCIILower("ABC_É"), "abc_É");
}

TEST(UnicodeTest, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Comparison goes rune by rune, so ß cannot match the two letters "ss". '[' and '{' differ by
  // 0x20 just as letter cases do, which catches a comparison that merely ignores that bit.
  const Case cases[] = {
      {"Go", "GO", true},
      {"σ", "Σ", true},
      {"ς", "Σ", true},
      {"\u212a", "k", true},
      {"\u212a", "K", true},
      {"ǅ", "ǆ", true},
      {"ÉCOLE", "école", true},
      {"ß", "ss", false},
      {"ß", "ẞ", true},
      {"ı", "I", false},
      {"İ", "i", false},
      {"abc", "abcd", false},
      {"a[", "A{", false},
      {"\xff", "\xfe", true},  // both decode to U+FFFD, as in Go
  };
  for (const auto& c : cases) {
    // Each pair is tried both ways, since the result must not depend on the order of the
    // arguments.
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace vorn::platform::text
