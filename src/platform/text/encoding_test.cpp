/*
 * Pins the hex and base64 conversions to fixed texts in both directions and lists malformed inputs
 * that must give nullopt.
 */
#include "platform/text/encoding.h"

#include <gtest/gtest.h>

namespace vorn::platform::text {
namespace {

TEST(HexTest, EncodeAndStrictDecode) {
  // The explicit length is needed because the first byte is NUL, which would end a plain C string
  // at once.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexDecode("0001AbfF"), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(HexDecode(""), "");
  for (const char* bad : {"0", "abc", "0g", " 00", "00 ", "0x00", "-1"})
    EXPECT_EQ(HexDecode(bad), std::nullopt) << bad;
}

TEST(Base64Test, StandardPaddedRoundTrip) {
  struct Case {
    std::string raw, text;
  };
  // RFC 4648 section 10
  const Case cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
                        {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  // The raw lengths cover each remainder modulo three, and the last case reaches '+' and '/', the
  // two symbols that are neither letters nor digits.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.text);
    EXPECT_EQ(Base64Decode(c.text), c.raw) << c.text;
  }
}

TEST(Base64Test, DecodeIsStrictButSkipsLineBreaks) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n"), "foobar");
  // A line break may even stand between two padding characters.
  EXPECT_EQ(Base64Decode("Zg=\n="), "f");
  EXPECT_EQ(Base64Decode("Zh=="), "f");  // non-zero padding bits are accepted, as in Go
  // The list covers missing and surplus padding, data after padding, blanks and tabs, and the '-'
  // and '_' of the URL alphabet.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zm9", "Zg==Zg==", "Zm9v=",
                          "Zm 9v", "Zm9v\t", "Zm-_", "Zg==A"})
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace vorn::platform::text
