/*
 * Checks how database values become JSON, both by the general rule of wireValue, which depends on
 * a type name and the kind of value, and by the column-specific conversions for timestamps, bits,
 * spatial values and vectors. Most tests walk a table of inputs and expected texts, turn each
 * result into one string with shown, and compare that string, so a success and a refusal are
 * tested alike. Expected texts keep their JSON quotation marks, because a number and its quoted
 * form are different results here. Vector inputs come from vectorHex, which lays out the bytes the
 * decoder has to read.
 */
#include "database/wire.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/json/writer.h"
#include "platform/text/encoding.h"

namespace vorn::database {
namespace {

namespace json = platform::json;
namespace sql = platform::sql;

// The JSON text of a result, or "error: " and the message: the kind of value (number or text)
// is part of the encoding, so cases compare the written form.
std::string shown(const platform::Result<json::Value>& r) {
  if (!r) return "error: " + r.error().message();
  auto text = json::Write(*r);
  // A value that converts but cannot be written gets its own prefix, so it never passes for a
  // refusal that a case expects as "error: ".
  return text ? *text : "unwritable: " + text.error().message();
}

// 2^53 = 9007199254740992 is where a double stops holding every integer exactly: 2^53 + 1 has no
// double of its own. The cases expect a JSON number up to magnitude 2^53 - 1 and a quoted decimal
// text from 2^53 on, for both signs and for unsigned values.
constexpr std::int64_t k53 = std::int64_t{1} << 53;

TEST(WireValue, Scalars) {
  const double inf = std::numeric_limits<double>::infinity();
  // The type name is part of the input because bytes alone do not settle the result: under BYTEA
  // they become base64, under DECIMAL they stay text, and under JSON a lone 0xc3 is refused. Byte
  // strings that contain NUL are built with an explicit length, since a plain literal would end at
  // the NUL. Worked example: bytes 00 ff split into the six-bit groups 0, 15 and 60, which base64
  // writes as "AP8=".
  const struct {
    std::string type;
    sql::Value value;
    std::string want;
  } cases[] = {
      {"INT8", sql::Value(), "null"},
      {"BOOL", sql::Value(true), "true"},
      {"INT8", sql::Value(k53 - 1), "9007199254740991"},
      {"INT8", sql::Value(k53), R"("9007199254740992")"},
      {"INT8", sql::Value(k53 + 1), R"("9007199254740993")"},
      {"INT8", sql::Value(-(k53 - 1)), "-9007199254740991"},
      {"INT8", sql::Value(-k53), R"("-9007199254740992")"},
      {"INT8", sql::Value(std::numeric_limits<std::int64_t>::min()), R"("-9223372036854775808")"},
      {"UNSIGNED BIGINT", sql::Value(std::uint64_t(k53 - 1)), "9007199254740991"},
      {"UNSIGNED BIGINT", sql::Value(std::uint64_t(k53)), R"("9007199254740992")"},
      {"UNSIGNED BIGINT", sql::Value(std::numeric_limits<std::uint64_t>::max()), R"("18446744073709551615")"},
      // Single precision is widened, not re-rounded to its own shortest text.
      {"FLOAT", sql::Value(0.1f), "0.10000000149011612"},
      {"FLOAT8", sql::Value(-0.0), "-0"},
      {"FLOAT8", sql::Value(1e21), "1e+21"},
      {"FLOAT8", sql::Value(std::nan("")), R"("NaN")"},
      {"FLOAT8", sql::Value(inf), R"("+Inf")"},
      {"FLOAT4", sql::Value(-std::numeric_limits<float>::infinity()), R"("-Inf")"},
      {"TEXT", sql::Value("中文 <a>"), R"("中文 \u003ca\u003e")"},
      // Invalid UTF-8 in a text value is refused rather than replaced when written.
      {"TEXT", sql::Value(std::string("ab\xff")), "error: 数据库返回了无效的 UTF-8 文本"},
      {"VARCHAR", sql::Value(std::string("\xed\xa0\x80")), "error: 数据库返回了无效的 UTF-8 文本"},
      {"BYTEA", sql::Value::FromBytes(std::string("\x00\xff", 2)), R"("AP8=")"},
      {"long raw", sql::Value::FromBytes("ab"), R"("YWI=")"},
      {"UNSIGNED VARBINARY", sql::Value::FromBytes("abcd"), R"("YWJjZA==")"},
      {"BLOB", sql::Value::FromBytes(""), R"("")"},
      // A bit string delivered as text stays text; raw bits become base64.
      {"BIT", sql::Value::FromBytes("0101"), R"("0101")"},
      {"BIT", sql::Value::FromBytes(std::string("\x00", 1)), R"("AA==")"},
      {"BIT", sql::Value::FromBytes("\xff"), R"("/w==")"},
      {"DECIMAL", sql::Value::FromBytes("-12.50"), R"("-12.50")"},
      {"JSON", sql::Value::FromBytes("\xc3"), "error: 数据库返回了没有可用文本编码的字节"},
  };
  // EXPECT lets the loop go on after a failure, so the type and value are added to the message to
  // tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(shown(wireValue(c.type, c.value)), c.want) << c.type << " " << c.value;
}

// A driver argument is a value kind without a JSON form. It is refused even under the type name
// TEXT, so the name cannot rescue an unsupported kind.
TEST(WireValue, UnsupportedKind) {
  struct Arg : sql::DriverArg {
    const void* Tag() const override { return this; }
    std::string_view TypeName() const override { return "Arg"; }
  };
  EXPECT_EQ(shown(wireValue("TEXT", sql::Value(sql::DriverArgPtr(std::make_shared<Arg>())))),
            "error: 数据库返回了未支持的值编码");
}

TEST(WireValue, Times) {
  // The same instant serves several type names, which decide whether the date, the time or both
  // are written. 250000000 ns is a quarter of a second and is expected as ".25", with the trailing
  // zeros dropped.
  const sql::Time stamp{.Year = 2024, .Month = 1, .Day = 2, .Hour = 3, .Minute = 4, .Second = 5,
                        .Nanosecond = 250000000};
  sql::Time zoned = stamp;
  zoned.HasZone = true;
  // Offsets are in seconds east of UTC: 5 * 3600 + 30 * 60 = 19800 is written "+05:30", and the
  // negative offset below "-01:00".
  zoned.Offset = 5 * 3600 + 30 * 60;
  sql::Time west = stamp;
  west.HasZone = true;
  west.Offset = -3600;
  // A zone with no offset set is expected as "Z", not as "+00:00".
  sql::Time utc = stamp;
  utc.HasZone = true;
  // Years outside four digits are kept whole, with a minus sign or a fifth digit. The unset time
  // of day reads as 00:00:00 under a timestamp type.
  const sql::Time bc{.Year = -4712, .Month = 1, .Day = 1};
  const sql::Time far{.Year = 12345, .Month = 12, .Day = 31};
  // Hour 24 must survive as "24:00:00" and not roll over to 00:00:00.
  const sql::Time midnight{.Year = 0, .Month = 1, .Day = 1, .Hour = 24};
  // A single nanosecond needs all nine fraction digits, so cutting the fraction to microseconds
  // would show here.
  const sql::Time nanos{.Year = 0, .Month = 1, .Day = 1, .Hour = 23, .Minute = 59, .Second = 59, .Nanosecond = 1};
  const struct {
    std::string type;
    sql::Time value;
    std::string want;
  } cases[] = {
      {"DATE", stamp, "2024-01-02"},
      {"DATE", bc, "-4712-01-01"},
      {"DATE", far, "12345-12-31"},
      {"TIME", stamp, "03:04:05.25"},
      {"TIME", midnight, "24:00:00"},
      {"TIME", nanos, "23:59:59.000000001"},
      {"TIMETZ", zoned, "03:04:05.25+05:30"},
      {"time with time zone", west, "03:04:05.25-01:00"},
      {"TIMETZ", utc, "03:04:05.25Z"},
      {"TIMESTAMP", stamp, "2024-01-02 03:04:05.25"},
      {"DATETIME", stamp, "2024-01-02 03:04:05.25"},
      {"TIMESTAMP WITHOUT TIME ZONE", bc, "-4712-01-01 00:00:00"},
      {"TIMESTAMPTZ", utc, "2024-01-02T03:04:05.25Z"},
      {"TIMESTAMPTZ", zoned, "2024-01-02T03:04:05.25+05:30"},
      // A time of day under some other type name reads with the zero date.
      {"", nanos, "0000-01-01T23:59:59.000000001Z"},
  };
  // Every time is expected as a JSON string, so the table holds bare texts and the quotation marks
  // are added here.
  for (const auto& c : cases) EXPECT_EQ(shown(wireValue(c.type, sql::Value(c.value))), '"' + c.want + '"') << c.type;
}

// A text that parses gains the "T" and "Z" and loses trailing fraction zeros. 29 February parses
// in 2024, a leap year, but not in 2023, and that text then comes back unchanged; invalid UTF-8 is
// still an error.
TEST(OceanConversions, Timestamp) {
  const struct {
    sql::Value value;
    std::string want;
  } cases[] = {
      {sql::Value("2024-01-02 03:04:05.123456"), R"("2024-01-02T03:04:05.123456Z")"},
      {sql::Value("2024-01-02 03:04:05.100000"), R"("2024-01-02T03:04:05.1Z")"},
      {sql::Value("2024-02-29 23:59:59"), R"("2024-02-29T23:59:59Z")"},
      // Texts that do not parse stay as the server wrote them.
      {sql::Value("0000-00-00 00:00:00"), R"("0000-00-00 00:00:00")"},
      {sql::Value("2023-02-29 00:00:00"), R"("2023-02-29 00:00:00")"},
      {sql::Value("2024-01-02 24:00:00"), R"("2024-01-02 24:00:00")"},
      {sql::Value("2024-01-02T03:04:05"), R"("2024-01-02T03:04:05")"},
      {sql::Value(), "null"},
      {sql::Value(std::string("2024\xff")), "error: 数据库返回了无效的 UTF-8 文本"},
      // A time value is formatted as RFC 3339 by the wire rule.
      {sql::Value(sql::Time{.Year = 2024, .Month = 5, .Day = 6, .HasZone = true}), R"("2024-05-06T00:00:00Z")"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(oceanTimestamp(c.value)), c.want) << c.value;
}

// Each value goes through both conversions because they part ways: integer 5 is the bits 101 for a
// bit column but no spatial value at all, while bytes suit both and only the bit form carries the
// "b64:" prefix. Zero still yields one digit, and a negative integer has no bit form.
TEST(OceanConversions, BitAndSpatial) {
  const struct {
    sql::Value value;
    std::string bit, spatial;
  } cases[] = {
      {sql::Value(), "null", "null"},
      {sql::Value(std::uint64_t{5}), R"("bit-value:101")", "error: 数据库返回了未支持的空间值编码"},
      {sql::Value(std::int64_t{0}), R"("bit-value:0")", "error: 数据库返回了未支持的空间值编码"},
      {sql::Value(std::numeric_limits<std::uint64_t>::max()), "\"bit-value:" + std::string(64, '1') + '"',
       "error: 数据库返回了未支持的空间值编码"},
      {sql::Value(std::int64_t{-1}), "error: 数据库返回了未支持的位串编码", "error: 数据库返回了未支持的空间值编码"},
      {sql::Value::FromBytes(std::string("\x00\x05", 2)), R"("b64:AAU=")", R"("AAU=")"},
      {sql::Value("0101"), "error: 数据库返回了未支持的位串编码", "error: 数据库返回了未支持的空间值编码"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(oceanBit(c.value)), c.bit) << c.value;
    EXPECT_EQ(shown(oceanSpatial(c.value)), c.spatial) << c.value;
  }
}

// The hex of a vector's binary send form.
std::string vectorHex(std::uint16_t dim, const std::vector<float>& coefficients, std::uint16_t reserved = 0) {
  // Layout, high byte first: two bytes of dimension, two reserved bytes, then four per
  // coefficient. One coefficient of -1.5 gives 00 01 00 00 bf c0 00 00. The dimension is written
  // as passed, not counted from the coefficients, so a case can announce 2 and supply 1.
  std::string b;
  b += static_cast<char>(dim >> 8);
  b += static_cast<char>(dim & 0xff);
  b += static_cast<char>(reserved >> 8);
  b += static_cast<char>(reserved & 0xff);
  for (float f : coefficients) {
    const auto u = std::bit_cast<std::uint32_t>(f);
    // The shift binds tighter than the mask, so each round takes one byte, from the sign and
    // exponent down to the lowest.
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>(u >> s & 0xff);
  }
  return platform::text::HexEncode(b);
}

TEST(OpenGaussVector, Wire) {
  std::string upper = vectorHex(1, {-1.5f});
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // 16000 is the largest dimension accepted; the case with 16001 is refused although its length
  // matches.
  const std::vector<float> big(16000, 1.0f);
  std::string ones = "\"[1";
  // Starts at 1 because the opening text already holds the first coefficient.
  for (int i = 1; i < 16000; ++i) ones += ",1";
  ones += "]\"";
  // The errors follow the stages of decoding: a value that is not text, then bad hex or fewer than
  // four header bytes, then a dimension, length or reserved field that does not fit, and last a
  // NaN or infinite coefficient.
  const struct {
    sql::Value value;
    std::string want;
  } cases[] = {
      {sql::Value(), "null"},
      {sql::Value(vectorHex(3, {1.0f, 2.5f, -0.0f})), R"("[1,2.5,-0]")"},
      {sql::Value(vectorHex(2, {0.1f, 3e38f})), R"("[0.10000000149011612,3.0000000054977558e+38]")"},
      {sql::Value(upper), R"("[-1.5]")"},
      {sql::Value(vectorHex(16000, big)), ones},
      {sql::Value(std::int64_t{1}), "error: 向量未返回十六进制编码"},
      {sql::Value("zz000000"), "error: 向量二进制数据无效"},
      {sql::Value("000100"), "error: 向量二进制数据无效"},
      {sql::Value(vectorHex(0, {})), "error: 向量维度或二进制长度无效"},
      {sql::Value(vectorHex(2, {1.0f})), "error: 向量维度或二进制长度无效"},
      {sql::Value(vectorHex(1, {1.0f}, 1)), "error: 向量维度或二进制长度无效"},
      {sql::Value(vectorHex(16001, std::vector<float>(16001, 1.0f))), "error: 向量维度或二进制长度无效"},
      {sql::Value(vectorHex(2, {1.0f, std::numeric_limits<float>::quiet_NaN()})), "error: 向量含非有限系数"},
      {sql::Value(vectorHex(1, {std::numeric_limits<float>::infinity()})), "error: 向量含非有限系数"},
  };
  for (const auto& c : cases) {
    // The label is cut to 40 characters because the expected text for 16000 coefficients is 32003
    // characters long.
    EXPECT_EQ(shown(openGaussVectorWire(c.value)), c.want) << c.want.substr(0, 40);
  }
}

}  // namespace
}  // namespace vorn::database
