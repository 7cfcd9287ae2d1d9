/*
 * Checks decoding, encoding, COPY text, timestamps, zones and type names against exact expected
 * results, error texts included. Decoding cases go through one helper that turns a raised failure
 * into plain data, so a single table can hold both successes and failures. Two small builders make
 * the expected times, with or without an offset. Encoding runs in the opposite direction against
 * two server versions, and timestamps are formatted and then parsed back, so both directions must
 * agree.
 */
#include "drovik/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "drovik/oid/types.h"

namespace drovik {
namespace {

using vorn::platform::sql::Bytes;
using vorn::platform::sql::Time;
using vorn::platform::sql::Value;

// A decoded value, or the text of the raised failure (and whether it was a protocol violation).
struct Decoded {
  // Set only when decode returned normally, so an empty optional means that it raised a failure.
  std::optional<Value> value;
  std::string error;
  bool protocol = false;
};

// Only a failure is caught here; an exception of another type leaves the helper and fails the
// calling test.
Decoded dec(std::string_view s, std::uint32_t oid, std::int16_t format = 0, const parameterStatus& ps = {}) {
  Decoded d;
  // The target already holds text, as a reused row would, so a decoder that returned without
  // writing to it would not match the expected value.
  Value v = Value("reused");
  try {
    decode(ps, s, oid, format, v);
    d.value = v;
  } catch (const failure& f) {
    d.error = f.err.message();
    d.protocol = f.kind == failKind::protocol;
  }
  return d;
}

// Leaves the offset and zone flag at their defaults. Years count through zero, so year 0 is 1 BC
// and 44 BC is written as -43.
Time ts(std::int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ns = 0) {
  Time t;
  t.Year = y, t.Month = mo, t.Day = d, t.Hour = h, t.Minute = mi, t.Second = s, t.Nanosecond = ns;
  return t;
}
// Attaches an offset in seconds without shifting the clock fields: 10:20 with 28800 is 10:20 at
// +08, not a converted time.
Time zoned(Time t, int offset) {
  t.Offset = offset;
  t.HasZone = true;
  return t;
}

TEST(Decode, ValuesAndFailuresByType) {
  // The length is given so that exactly 16 bytes are taken. Dropping the first one with substr(1)
  // makes the bad-length case below.
  const std::string uuid("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
  struct Case {
    std::string name;
    std::string text;
    std::uint32_t oid;
    std::int16_t format;
    std::optional<Value> want;  // absent: a failure with `error`
    std::string error;
  };
  // Inputs that contain a zero byte pass an explicit length, because a plain literal would end at
  // that byte. In the escape form, \101 is octal for 65, the letter A, while \812 fails since 8 is
  // no octal digit. The separator error prints byte codes: 45 is the hyphen and 47 the slash,
  // found at index 7 of 2024-01/15. The offset +05:53:28 is 5 * 3600 + 53 * 60 + 28 = 21208
  // seconds.
  const Case cases[] = {
      {"bool t", "t", 16, 0, Value(true), ""},
      {"bool 1", "1", 16, 0, Value(true), ""},
      {"bool f", "f", 16, 0, Value(false), ""},
      {"bool other", "yes", 16, 0, Value(false), ""},
      {"bytea hex", "\\x00ff", 17, 0, Value::FromBytes(std::string("\x00\xff", 2)), ""},
      {"bytea escape", "a\\101\\\\b", 17, 0, Value::FromBytes("aA\\b"), ""},
      {"bytea bad octal", "\\812", 17, 0, std::nullopt,
       "drovik: could not parse bytea value: strconv.ParseUint: parsing \"812\": invalid syntax"},
      {"bytea lone backslash", "ab\\", 17, 0, std::nullopt, "drovik: invalid bytea sequence [92]"},
      {"bytea bad hex", "\\x0g", 17, 0, std::nullopt, "drovik: encoding/hex: invalid byte: U+0067 'g'"},
      {"char", "x", 18, 0, Value("x"), ""},
      {"varchar", "abc", 1043, 0, Value("abc"), ""},
      {"int8", "-9223372036854775808", 20, 0, Value(std::numeric_limits<std::int64_t>::min()), ""},
      {"int4 bad", "12a", 23, 0, std::nullopt, "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {"blob", "414243", 88, 0, Value::FromBytes("ABC"), ""},
      {"blob odd", "41424", 88, 0, std::nullopt, "drovik: encoding/hex: odd length hex string"},
      {"float4 at 32 bits", "1.10000002", 700, 0, Value(1.1f), ""},
      {"float8", "0.1", 701, 0, Value(0.1), ""},
      {"float8 Infinity", "Infinity", 701, 0, Value(std::numeric_limits<double>::infinity()), ""},
      {"float8 -Infinity", "-Infinity", 701, 0, Value(-std::numeric_limits<double>::infinity()), ""},
      {"date", "2024-01-15", 1082, 0, Value(ts(2024, 1, 15)), ""},
      {"date BC", "0044-03-15 BC", 1082, 0, Value(ts(-43, 3, 15)), ""},
      {"date infinity", "infinity", 1082, 0, Value::FromBytes("infinity"), ""},
      {"timestamp -infinity", "-infinity", 1114, 0, Value::FromBytes("-infinity"), ""},
      {"timestamp", "2024-01-15 10:20:30.123456", 1114, 0, Value(ts(2024, 1, 15, 10, 20, 30, 123456000)), ""},
      {"timestamptz", "2024-01-15 10:20:30.5+08", 1184, 0, Value(zoned(ts(2024, 1, 15, 10, 20, 30, 500000000), 28800)),
       ""},
      {"timestamptz offset seconds", "1900-01-01 00:00:00+05:53:28", 1184, 0,
       Value(zoned(ts(1900, 1, 1), 5 * 3600 + 53 * 60 + 28)), ""},
      {"timestamp trailing text", "2024-01-15 10:20:30abc", 1114, 0, std::nullopt, "expected end of input, got abc"},
      {"timestamp wrong separator", "2024-01/15", 1114, 0, std::nullopt, "expected '45' at position 7; got '47'"},
      {"timestamp short month", "2024-1-15", 1114, 0, std::nullopt, "expected number; got '2024-1-15'"},
      {"timestamp truncated", "2024-01-15 10:2", 1114, 0, std::nullopt, "invalid timestamp"},
      {"time", "13:14:15.25", 1083, 0, Value(ts(0, 1, 1, 13, 14, 15, 250000000)), ""},
      {"time 24:00", "24:00:00", 1083, 0, Value(ts(0, 1, 1, 24)), ""},
      {"timetz 24:00", "24:00:00+02", 1266, 0, Value(zoned(ts(0, 1, 1, 24), 7200)), ""},
      {"timetz minutes", "10:00:00+05:30", 1266, 0, Value(zoned(ts(0, 1, 1, 10), 19800)), ""},
      {"timetz seconds", "10:00:00-05:30:15", 1266, 0, Value(zoned(ts(0, 1, 1, 10), -19815)), ""},
      {"time 24:00 with a fraction", "24:00:00.5", 1083, 0, std::nullopt,
       "drovik: decode: parsing time \"24:00:00.5\" as \"15:04:05\": hour out of range"},
      {"numeric stays bytes", "12.50", 1700, 0, Value::FromBytes("12.50"), ""},
      {"bytea binary", std::string("\x00\x01", 2), 17, 1, Value::FromBytes(std::string("\x00\x01", 2)), ""},
      {"int2 binary", "\xff\xff", 21, 1, Value(std::int64_t{-1}), ""},
      {"int4 binary", "\xff\xff\xff\xfe", 23, 1, Value(std::int64_t{-2}), ""},
      {"int8 binary", std::string("\x00\x00\x00\x01\x00\x00\x00\x00", 8), 20, 1, Value(std::int64_t{1} << 32), ""},
      {"uuid binary", uuid, 2950, 1, Value::FromBytes("12345678-9abc-def0-0123-456789abcdef"), ""},
      {"uuid 15 bytes", uuid.substr(1), 2950, 1, std::nullopt, "drovik: unable to decode uuid; bad length: 15"},
      {"text binary", "x", 25, 1, std::nullopt, "drovik: don't know how to decode binary parameter of type 25"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Decoded d = dec(tc.text, tc.oid, tc.format);
    if (tc.want) {
      // Stops this test before the optional is dereferenced, and prints the failure text that came
      // instead of a value.
      ASSERT_TRUE(d.value) << d.error;
      EXPECT_EQ(*d.value, *tc.want);
    } else {
      EXPECT_FALSE(d.value);
      EXPECT_EQ(d.error, tc.error);
      // A bad value in a well-formed column must not count as a protocol violation; the next test
      // covers the inputs that do.
      EXPECT_FALSE(d.protocol);
    }
  }
}

// NaN compares unequal even to itself, so these results are checked with isnan instead of standing
// in the table above.
TEST(Decode, NaNAndProtocolViolations) {
  Decoded nan = dec("NaN", 701);
  ASSERT_TRUE(nan.value);
  EXPECT_TRUE(std::isnan(nan.value->float64()));
  Decoded nan4 = dec("NaN", 700);
  ASSERT_TRUE(nan4.value);
  EXPECT_TRUE(std::isnan(nan4.value->float32()));
  // Format 2 is neither text nor binary. The other two inputs are one byte long, where a binary
  // int4 needs four bytes and an int8 needs eight.
  for (auto [s, oid, format] : {std::tuple{"1", 23u, 2}, std::tuple{"\x01", 23u, 1}, std::tuple{"\x01", 20u, 1}}) {
    Decoded d = dec(s, oid, static_cast<std::int16_t>(format));
    EXPECT_TRUE(d.protocol) << oid << " " << format;
  }
}

// The same text is decoded with no server zone, a named zone and UTC. All three must give clock
// time 10:20:30.5 with offset 28800, taken from the +08 in the text.
TEST(Decode, TimestampWithTheServerZoneKeepsItsOffset) {
  for (std::optional<std::string> loc : {std::optional<std::string>(), std::optional<std::string>("Asia/Shanghai"),
                                         std::optional<std::string>("UTC")}) {
    parameterStatus ps;
    ps.currentLocation = loc;
    Decoded d = dec("2024-01-15 10:20:30.5+08", 1184, 0, ps);
    ASSERT_TRUE(d.value);
    EXPECT_EQ(d.value->time(), zoned(ts(2024, 1, 15, 10, 20, 30, 500000000), 28800));
  }
}

TEST(Encode, ParametersByKind) {
  parameterStatus modern;
  modern.serverVersion = 90200;
  // Keeps the default server version, which has to lie below 90000 for the escape form of bytea
  // expected in the table.
  parameterStatus old;
  struct Case {
    std::string name;
    Value v;
    std::uint32_t oid;
    const parameterStatus* ps;
    std::string want;
  };
  // The bytes of the first row are a backslash, 0x5c, and a newline, 0x0a, hence \x5c0a. The
  // escape form doubles the backslash, writes the newline as \012 and 0x7f as \177, and leaves the
  // tilde, 0x7e, as it is. Doubles come out without an exponent, however small or large. The
  // offset 19815 is 5 * 3600 + 30 * 60 + 15, printed as +05:30:15.
  const Case cases[] = {
      {"bytea hex", Value::FromBytes("\\\n"), 17, &modern, "\\x5c0a"},
      {"bytea escape", Value::FromBytes(std::string("\\\n~\x7f", 4)), 17, &old, "\\\\\\012~\\177"},
      {"text as bytea", Value("A"), 17, &modern, "\\x41"},
      {"blob from text", Value("AB"), 88, &modern, "4142"},
      {"blob from bytes", Value::FromBytes("\xff"), 88, &modern, "ff"},
      {"text", Value("plain"), 25, &modern, "plain"},
      {"double small", Value(1e-7), 701, &modern, "0.0000001"},
      {"double large", Value(1e20), 701, &modern, "100000000000000000000"},
      {"double NaN", Value(std::nan("")), 701, &modern, "NaN"},
      {"double +Inf", Value(std::numeric_limits<double>::infinity()), 701, &modern, "+Inf"},
      {"double -Inf", Value(-std::numeric_limits<double>::infinity()), 701, &modern, "-Inf"},
      {"float", Value(1.1f), 700, &modern, "1.1"},
      {"int", Value(std::int64_t{-42}), 23, &modern, "-42"},
      {"uint64", Value(std::numeric_limits<std::uint64_t>::max()), 1700, &modern, "18446744073709551615"},
      {"bool", Value(true), 16, &modern, "true"},
      {"time", Value(zoned(ts(2024, 1, 15, 10, 20, 30, 500000000), 19815)), 1184, &modern,
       "2024-01-15 10:20:30.5+05:30:15"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(encode(*tc.ps, tc.v, tc.oid), tc.want);
  }
  try {
    (void)encode(modern, Value(), 25);
    // Reached only if encode returned for a null; without this line the test would pass although
    // nothing was raised.
    ADD_FAILURE() << "null encoded";
  } catch (const failure& f) {
    EXPECT_EQ(f.err.message(), "drovik: encode: unknown type for <nil>");
  }
}

// All calls append to one buffer, so the final comparison also shows that none of them clears or
// replaces what was there.
TEST(Encode, CopyText) {
  parameterStatus ps;
  ps.serverVersion = 90200;
  std::string buf;
  appendEscapedText(buf, "plain");
  appendEscapedText(buf, "|a\tb\\c\nd\re");
  appendEncodedText(ps, buf, Value());
  appendEncodedText(ps, buf, Value::FromBytes("AB"));
  appendEncodedText(ps, buf, Value(std::int64_t{7}));
  // Bytes AB are the bytea text \x4142 with its backslash doubled for COPY. The 7 that ends the
  // string is the integer appended last, not a hex digit.
  EXPECT_EQ(buf, "plain|a\\tb\\\\c\\nd\\re\\N\\\\x41427");
}

TEST(Timestamps, FormatAndParseBack) {
  struct Case {
    Time t;
    std::string text;
  };
  // Year 0 prints as 0001 BC and -43 as 0044 BC, since the printed year is 1 minus the stored one.
  // Trailing zeros of the fraction are dropped, so 120000000 ns prints as .12, while 1 ns needs
  // all nine digits. A five-digit year must survive the trip too.
  const Case cases[] = {
      {ts(2024, 1, 15, 10, 20, 30), "2024-01-15 10:20:30Z"},
      {zoned(ts(2024, 1, 15, 10, 20, 30, 120000000), -3600), "2024-01-15 10:20:30.12-01:00"},
      {ts(0, 1, 1), "0001-01-01 00:00:00Z BC"},
      {ts(-43, 3, 15), "0044-03-15 00:00:00Z BC"},
      {zoned(ts(12345, 6, 7, 8, 9, 10, 1), 19815), "12345-06-07 08:09:10.000000001+05:30:15"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(FormatTimestamp(tc.t), tc.text);
    auto back = ParseTimestamp(std::nullopt, tc.text);
    ASSERT_TRUE(back) << back.error().message();
    Time want = tc.t;
    want.HasZone = true;  // the text always carries a zone
    EXPECT_EQ(*back, want) << tc.text;
  }
}

// Compares addresses, not contents: a second request for an offset must return the same object,
// and the opposite sign a different one.
TEST(Locations, OneZonePerOffset) {
  const fixedZone& a = getLocation(3600);
  EXPECT_EQ(&a, &getLocation(3600));
  EXPECT_EQ(a.offset, 3600);
  EXPECT_NE(&a, &getLocation(-3600));
}

TEST(TypeNames, TableAndConversion) {
  // Pins the size of the name table, so adding or removing an entry there needs a change here.
  EXPECT_EQ(oid::TypeNameCount(), 208u);
  EXPECT_EQ(oid::TypeName(3969), "NVARCHAR2");
  EXPECT_EQ(oid::TypeName(88), "BLOB");
  EXPECT_EQ(oid::TypeName(99999), "");
  const std::uint32_t oids[] = {23, 99999, 25};
  // The unknown OID in the middle keeps its place as an empty name between two commas, so
  // positions still match the input.
  EXPECT_EQ(ConvertOidsToString(oids), "INT4,,TEXT");
}

}  // namespace
}  // namespace drovik
