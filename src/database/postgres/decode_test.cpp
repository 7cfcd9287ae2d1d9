// The server's text output forms, read into values.
#include "database/postgres/decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "database/postgres/types.h"

namespace vorn::database::postgres {
namespace {

using platform::sql::Time;
using platform::sql::Value;

TEST(Decode, Numbers) {
  Value v;
  ASSERT_TRUE(DecodeText(Decoder::Int, "-9007199254740993", v));
  EXPECT_EQ(v, Value(std::int64_t{-9007199254740993}));
  EXPECT_FALSE(DecodeText(Decoder::Int, "12a", v));
  ASSERT_TRUE(DecodeText(Decoder::Float4, "0.1", v));
  EXPECT_EQ(v.kind(), Value::Kind::Float);
  EXPECT_EQ(v.float32(), 0.1f);
  struct Case {
    const char* text;
    double want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : {Case{"Infinity", inf}, Case{"-Infinity", -inf}, Case{"1e-310", 1e-310},
                        Case{"1.7976931348623157e+308", 1.7976931348623157e308}, Case{"-0", -0.0}}) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(DecodeText(Decoder::Float8, c.text, v));
    EXPECT_EQ(v.float64(), c.want);
    EXPECT_EQ(std::signbit(v.float64()), std::signbit(c.want));
  }
  ASSERT_TRUE(DecodeText(Decoder::Float8, "NaN", v));
  EXPECT_TRUE(std::isnan(v.float64()));
  ASSERT_TRUE(DecodeText(Decoder::Float4, "1e-45", v));  // the smallest subnormal float
  EXPECT_GT(v.float32(), 0.0f);
}

TEST(Decode, Bytea) {
  std::string out;
  ASSERT_TRUE(DecodeBytea("\\x00ff5C", out));
  EXPECT_EQ(out, std::string("\x00\xff\x5c", 3));
  ASSERT_TRUE(DecodeBytea("a\\\\b\\000\\377", out));
  EXPECT_EQ(out, std::string("a\\b\x00\xff", 5));
  EXPECT_FALSE(DecodeBytea("\\x0", out));
  EXPECT_FALSE(DecodeBytea("\\x0g", out));
  EXPECT_FALSE(DecodeBytea("\\12", out));
}

TEST(Decode, Times) {
  struct Case {
    Decoder d;
    const char* text;
    Time want;
  };
  const Case cases[] = {
      {Decoder::Date, "2024-02-29", {2024, 2, 29}},
      {Decoder::Date, "0044-03-15 BC", {-43, 3, 15}},
      {Decoder::Date, "12345-01-01", {12345, 1, 1}},
      {Decoder::Time, "24:00:00", {0, 1, 1, 24, 0, 0}},
      {Decoder::Time, "03:04:05.000001", {0, 1, 1, 3, 4, 5, 1000}},
      {Decoder::TimeTZ, "03:04:05.5-05:30", {0, 1, 1, 3, 4, 5, 500000000, -19800, true}},
      {Decoder::Timestamp, "2024-01-02 03:04:05.123456", {2024, 1, 2, 3, 4, 5, 123456000}},
      {Decoder::TimestampTZ, "2024-01-02 03:04:05+00", {2024, 1, 2, 3, 4, 5, 0, 0, true}},
      {Decoder::TimestampTZ, "1900-01-01 00:00:00+00:19:32", {1900, 1, 1, 0, 0, 0, 0, 1172, true}},
      {Decoder::TimestampTZ, "0001-01-01 00:00:00+00 BC", {0, 1, 1, 0, 0, 0, 0, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Time t;
    ASSERT_TRUE(ParseTime(c.d, c.text, t));
    EXPECT_EQ(t, c.want);
  }
  // What is not a time stays for the caller (as text).
  Time t;
  const std::pair<Decoder, const char*> bad[] = {
      {Decoder::Date, "infinity"},         {Decoder::TimestampTZ, "-infinity"},
      {Decoder::Timestamp, "2024-01-02 03:04"}, {Decoder::Date, "2024-13-01"},
      {Decoder::TimeTZ, "03:04:05+5x"},    {Decoder::TimestampTZ, "2024-01-02 03:04:05"},  // zone missing
      {Decoder::Date, "2024-01-02 AD"},
  };
  for (const auto& [d, text] : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseTime(d, text, t));
  }
}

TEST(Decode, TypeNames) {
  EXPECT_EQ(TypeNameOf(20), "INT8");
  EXPECT_EQ(TypeNameOf(1007), "_INT4");
  EXPECT_EQ(TypeNameOf(1184), "TIMESTAMPTZ");
  EXPECT_EQ(TypeNameOf(1700), "NUMERIC");
  EXPECT_EQ(TypeNameOf(16385), "");
}

}  // namespace
}  // namespace vorn::database::postgres
