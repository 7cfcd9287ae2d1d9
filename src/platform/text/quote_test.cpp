#include "platform/text/quote.h"

#include <gtest/gtest.h>

namespace vorn::platform::text {
namespace {

TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  // The NUL case gives its length, since building a std::string from a C string stops at the first
  // zero byte. Raw literals hold the expected backslashes as they are; ordinary ones hold the real
  // characters.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"\"\\'", R"("\"\\'")"},
      {"\xff", R"("\xff")"},
      {"a\xc0\xafz", R"("a\xc0\xafz")"},         // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},     // an encoded surrogate
      {"\xe6\x97", R"("\xe6\x97")"},             // truncated
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"日本", "\"日本\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},      // a real U+FFFD is printable
      {"\u00ad", R"("\u00ad")"},                 // soft hyphen, a format character
      {"\u00a0", R"("\u00a0")"},                 // no-break space is not printable
      {"\u0085", R"("\u0085")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u3000", R"("\u3000")"},
      {"\u0301", "\"\u0301\""},                  // combining marks are printed
      {"\U0001F600", "\"\U0001F600\""},
      {"\U000E0001", R"("\U000e0001")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},                 // private use
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
  // Text already in the buffer must survive, so the output starts non-empty.
  std::string out = "k:";
  AppendQuote(out, "a\"b");
  EXPECT_EQ(out, R"(k:"a\"b")");
}

TEST(QuoteTest, QuoteRune) {
  struct Case {
    char32_t in;
    std::string want;
  };
  // Here the single quote is escaped and the double quote is not, the reverse of Quote. The
  // surrogate 0xD800 and the too large 0x110000 both come out as U+FFFD.
  const Case cases[] = {
      {U'a', "'a'"},         {U'\'', R"('\'')"},          {U'"', "'\"'"},
      {U'\\', R"('\\')"},    {0, R"('\x00')"},            {U'\n', R"('\n')"},
      {0x263A, "'\u263a'"},  {0xD800, "'\ufffd'"},        {0x110000, "'\ufffd'"},
      {0x10FFFF, R"('\U0010ffff')"},                      {0x85, R"('\u0085')"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteRune(c.in), c.want) << c.want;
}

TEST(QuoteTest, IsPrintIsGraphicWithOnlyTheAsciiSpace) {
  for (char32_t r : {U' ', U'a', U'~', char32_t{0xA1}, char32_t{0x0301}, char32_t{0x4E2D},
                     char32_t{0xFFFD}, char32_t{0x1F600}})
    EXPECT_TRUE(IsPrint(r)) << std::hex << static_cast<unsigned>(r);
  // U+00A0 and U+3000 are spaces but not printable, since ASCII space is the only space that
  // counts; U+0378 is unassigned.
  for (char32_t r : {char32_t{0}, char32_t{0x7F}, char32_t{0x9F}, char32_t{0xA0}, char32_t{0xAD},
                     char32_t{0x0378}, char32_t{0x2028}, char32_t{0x3000}, char32_t{0xD800},
                     char32_t{0xE000}, char32_t{0x110000}})
    EXPECT_FALSE(IsPrint(r)) << std::hex << static_cast<unsigned>(r);
}

}  // namespace
}  // namespace vorn::platform::text
