#include "transfer/value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/encoding.h"

namespace vorn::transfer {
namespace {

using namespace std::string_literals;

// A field type as the classifier makes it, with only what the value rules read.
fieldType field(FieldKind kind, std::string engine, std::string name, int32_t size = -1,
                int32_t scale = 0) {
  // A size left at -1 acts as no declared limit: numeric below accepts a number of 100001 digits.
  // Zero is different, since NUMERIC built with 0, 0 refuses even "1". Leave the size out, rather
  // than passing 0, for a type declared without one.
  fieldType f;
  f.kind = kind;
  f.engine = std::move(engine);
  f.parts.name = std::move(name);
  f.size = size;
  f.scale = scale;
  return f;
}
// Works on a copy, so one constant can be derived from another: int8u comes from int8s, which
// stays signed. Both flags are overwritten, so calling it with only fixed also resets isUnsigned
// to false.
fieldType withFlags(fieldType f, bool fixed, bool isUnsigned = false) {
  f.fixed = fixed;
  f.isUnsigned = isUnsigned;
  return f;
}
fieldType withUnit(fieldType f, std::string unit) {
  f.parts.lengthUnit = std::move(unit);
  return f;
}

const valueSuppliers noSuppliers{};
// The explicit length is needed: built from the bare literal, the view would end at the NUL and
// hold just "a", and the NUL rows would test ordinary text.
const std::string_view nulText("a\0b", 3);

// One table row. Rows that expect a refusal stop after ok, because key and write have defaults and
// are not compared for them.
struct valueCase {
  std::string name;
  fieldType type;
  inputValue input;
  bool ok;
  std::string key = {};
  writeValue write = {};
};

// Runs a table: the fit always, the key and write value only for accepted values.
void runCases(const std::vector<valueCase>& cases) {
  // EXPECT checks do not end the loop, so one run reports every failing row, and the trace names
  // the row each failure belongs to.
  for (const valueCase& c : cases) {
    SCOPED_TRACE(c.name);
    valueResult r = valueFor(c.input, c.type);
    EXPECT_EQ(r.ok, c.ok);
    // A refused row proves nothing about the key here. UUID and date refusals still carry a key
    // and a write value, so they have their own test with its own loop.
    if (!c.ok) continue;
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.write, c.write);
  }
}

const fieldType numeric = field(FieldKind::Decimal, "KingbaseES", "NUMERIC");
const fieldType numeric52 = field(FieldKind::Decimal, "KingbaseES", "NUMERIC", 5, 2);
const fieldType int8s = field(FieldKind::Integer, "OceanBase", "TINYINT", 8);
const fieldType int8u = withFlags(int8s, false, true);
const fieldType int64s = field(FieldKind::Integer, "OceanBase", "BIGINT", 64);
const fieldType int64u = withFlags(int64s, false, true);
// The size is in bits and is 128 here, although the name ends in 16. The rows below expect 2^127 -
// 1 to fit and 2^127 to be refused.
const fieldType int128 = field(FieldKind::Integer, "KingbaseES", "INT16", 128);

// A number key is the digits without leading or trailing zeros, then a power of ten, so equal
// values share a key however they are spelled. "1.50" is 150 times 10^-2, which becomes 15e-1, and
// "1500" becomes 15e2. Zero is the special form n:0 with neither sign nor exponent. Decimal fields
// write plain text without an exponent. Integer fields write int64_t, except where the value
// cannot fit one, as with the largest unsigned 64-bit number, which is written as text.
TEST(ValueNumbers, KeysAndWriteValues) {
  // The input text itself is limited: 10240 bytes pass and 10241 do not, although the number would
  // be valid either way.
  std::string longest(10240, '1');
  std::string tooLong(10241, '1');
  // Short input can expand a great deal. This text has 10007 bytes, but its plain form is 10000
  // ones and 100000 zeros, 110000 digits, and is still accepted.
  std::string atPlainLimit = std::string(10000, '1') + "e100000";
  // Expands to 110010 digits and is refused. The text is 10017 bytes, below the input limit, and
  // the exponent 100000 is allowed by itself, so it is the length of the plain form that decides.
  std::string beyondPlainLimit = std::string(10010, '1') + "e100000";
  // Integer fields judge the value and not the spelling: "1.0" and "1.5e1" are whole and fit,
  // "1.5" is not. Signed ranges are lopsided, so 8 bits take -128 but not 128, while unsigned 8
  // bits take 0 to 255 and refuse -1. Null is accepted by a number field, with the key "null" and
  // an empty write value. Blanks, hex, NaN and booleans are refused.
  runCases({
      {"1.50", numeric, "1.50", true, "n:15e-1", "1.5"s},
      {"1.5", numeric, "1.5", true, "n:15e-1", "1.5"s},
      {"15e-1", numeric, "15e-1", true, "n:15e-1", "1.5"s},
      {"JSON number", numeric, platform::json::Value::Number("1.5e0"), true, "n:15e-1", "1.5"s},
      {"double", numeric, 1.5, true, "n:15e-1", "1.5"s},
      {"0.000", numeric, "0.000", true, "n:0", "0"s},
      {"-0", numeric, "-0", true, "n:0", "0"s},
      {"zero integer", int64s, "-0.0e5", true, "n:0", int64_t{0}},
      {"1500 decimal", numeric, "1500", true, "n:15e2", "1500"s},
      {"1500 integer", int64s, "1500", true, "n:15e2", int64_t{1500}},
      {"plus sign", numeric, "+7", true, "n:7e0", "7"s},
      {"point only fraction", numeric, ".5", true, "n:5e-1", "0.5"s},
      {"trailing point", numeric, "5.", true, "n:5e0", "5"s},
      {"small fraction", numeric, "-0.0012", true, "n:-12e-4", "-0.0012"s},
      {"leading zeros", numeric, "007.50", true, "n:75e-1", "7.5"s},
      {"capital exponent", numeric, "2E+3", true, "n:2e3", "2000"s},
      {"integer from exponent", int64s, "1.5e1", true, "n:15e0", int64_t{15}},
      {"exponent at limit", numeric, "1e100000", true, "n:1e100000",
       "1" + std::string(100000, '0')},
      {"exponent beyond limit", numeric, "1e100001", false},
      {"negative exponent beyond limit", numeric, "1e-100001", false},
      {"10240 bytes", numeric, std::string_view(longest), true,
       "n:" + longest + "e0", longest},
      {"10241 bytes", numeric, std::string_view(tooLong), false},
      {"plain text of 120000 digits", numeric, std::string_view(atPlainLimit), true,
       "n:" + std::string(10000, '1') + "e100000",
       std::string(10000, '1') + std::string(100000, '0')},
      {"plain text beyond 120000 digits", numeric, std::string_view(beyondPlainLimit), false},
      {"hex", numeric, "0x10", false},
      {"blank", numeric, " 1", false},
      {"two signs", numeric, "+-1", false},
      {"no digits", numeric, ".", false},
      {"exponent without digits", numeric, "1e", false},
      {"NaN text", numeric, "NaN", false},
      {"boolean", numeric, true, false},
      {"null", numeric, nullptr, true, "null", std::monostate{}},
      {"int8 -128", int8s, int64_t{-128}, true, "n:-128e0", int64_t{-128}},
      {"int8 127", int8s, "127", true, "n:127e0", int64_t{127}},
      {"int8 -129", int8s, "-129", false},
      {"int8 128", int8s, "128", false},
      {"uint8 0", int8u, "0", true, "n:0", int64_t{0}},
      {"uint8 255", int8u, "255", true, "n:255e0", int64_t{255}},
      {"uint8 256", int8u, "256", false},
      {"uint8 -1", int8u, "-1", false},
      {"1.0 is 1", int8s, "1.0", true, "n:1e0", int64_t{1}},
      {"1.5 is no integer", int8s, "1.5", false},
      {"uint64 max", int64u, "18446744073709551615", true, "n:18446744073709551615e0",
       "18446744073709551615"s},
      {"uint64 max from uint", int64u, uint64_t{18446744073709551615ULL}, true,
       "n:18446744073709551615e0", "18446744073709551615"s},
      {"uint64 over", int64u, "18446744073709551616", false},
      {"int64 min", int64s, "-9223372036854775808", true, "n:-9223372036854775808e0",
       int64_t{INT64_MIN}},
      {"int64 max", int64s, "9223372036854775807", true, "n:9223372036854775807e0",
       int64_t{INT64_MAX}},
      {"int64 over", int64s, "9223372036854775808", false},
      {"21 integer digits", int64u, "1e20", false},
      {"int128 max", int128, "170141183460469231731687303715884105727", true,
       "n:170141183460469231731687303715884105727e0",
       "170141183460469231731687303715884105727"s},
      {"int128 min", int128, "-1.70141183460469231731687303715884105728e38", true,
       "n:-170141183460469231731687303715884105728e0",
       "-170141183460469231731687303715884105728"s},
      {"int128 over", int128, "170141183460469231731687303715884105728", false},
      {"numeric(5,2) 123.45", numeric52, "123.45", true, "n:12345e-2", "123.45"s},
      {"numeric(5,2) -999.99", numeric52, "-999.99", true, "n:-99999e-2", "-999.99"s},
      {"numeric(5,2) four integer digits", numeric52, "1234.5", false},
      {"numeric(5,2) no rounding", numeric52, "1.234", false},
      {"numeric(5,2) trailing zeros do not count", numeric52, "1.2300000", true, "n:123e-2",
       "1.23"s},
      {"numeric(0,0) refuses", field(FieldKind::Decimal, "OceanBase", "NUMERIC", 0, 0), "1",
       false},
  });
}

TEST(ValueNumbers, PartsAndLimits) {
  // The fraction has four digits, so the exponent starts at 5 - 4 = 1. Dropping the two trailing
  // zeros of 12300 raises it to 3, giving 123 times 10^3, the same 123000 as 1.23 times 10^5.
  decimalNumber d = decimalParts(inputValue("-001.2300e5"));
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.digits, "123");
  EXPECT_EQ(d.exponent, 3);
  EXPECT_TRUE(d.negative);
  // Zero has no digits left after stripping, and its sign is dropped too. Without that, "-0" and
  // "0" would get different keys.
  decimalNumber zero = decimalParts(inputValue("-0.0"));
  EXPECT_TRUE(zero.ok);
  EXPECT_EQ(zero.digits, "");
  EXPECT_FALSE(zero.negative);
  // Null is no number at this level, yet valueFor accepts it for a numeric field, so null has to
  // be settled before the digits are parsed.
  EXPECT_FALSE(decimalParts(inputValue(nullptr)).ok);

  // The limit is a power of two and lies just outside the positive range. For signed types it is
  // 2^(bits-1), and the negative side may reach it: 128 for 8 bits permits -128 to 127. For
  // unsigned types it is 2^bits, 256 here. The 64-bit unsigned limit, 2^64, no longer fits a
  // 64-bit integer, so the results are compared as text.
  EXPECT_EQ(integerMagnitudeLimit(int8s).str(), "128");
  EXPECT_EQ(integerMagnitudeLimit(int8u).str(), "256");
  EXPECT_EQ(integerMagnitudeLimit(field(FieldKind::Integer, "OceanBase", "MEDIUMINT", 24)).str(),
            "8388608");
  EXPECT_EQ(integerMagnitudeLimit(int64u).str(), "18446744073709551616");
  EXPECT_EQ(integerMagnitudeLimit(int128).str(), "170141183460469231731687303715884105728");

  // numericValue answers the key text without its prefix.
  valueResult n = numericValue(inputValue("1.50"), numeric);
  EXPECT_TRUE(n.ok);
  EXPECT_EQ(n.key, "15e-1");
}

TEST(ValueScalarText, EveryInputType) {
  EXPECT_EQ(scalarText(inputValue("x")), "x");
  // A JSON number keeps its spelling. 1E400 is beyond the range of a double, so a detour through
  // one would lose the value.
  EXPECT_EQ(scalarText(inputValue::number("1E400")), "1E400");
  EXPECT_EQ(scalarText(inputValue(int64_t{-42})), "-42");
  EXPECT_EQ(scalarText(inputValue(uint64_t{18446744073709551615ULL})), "18446744073709551615");
  // Doubles use the shortest digits that read back as the same value, with an exponent of at least
  // two digits for very large or small ones.
  EXPECT_EQ(scalarText(inputValue(1e21)), "1e+21");
  // Widened to double first, this would print as 0.10000000149011612, so the input has to remember
  // that it held a float.
  EXPECT_EQ(scalarText(inputValue(0.1f)), "0.1");  // shortest at 32 bits
  EXPECT_EQ(scalarText(inputValue(0.00001)), "1e-05");
  // Booleans, null and arrays have no scalar text. This agrees with the number and float tables,
  // which refuse true and false rather than reading them as 1 and 0.
  EXPECT_EQ(scalarText(inputValue(true)), std::nullopt);
  EXPECT_EQ(scalarText(inputValue(nullptr)), std::nullopt);
  EXPECT_EQ(scalarText(inputValue(platform::json::Value::MakeArray())), std::nullopt);
}

TEST(ValueFloats, KeysAndWidths) {
  // The size selects the width in which text is read, and the width can change both the key and
  // the range.
  fieldType real = field(FieldKind::Float, "KingbaseES", "REAL", 32);
  fieldType dbl = field(FieldKind::Float, "KingbaseES", "DOUBLE PRECISION", 64);
  // The value is rounded to the field's width first, then the key is its shortest text at that
  // width. 16777217 is 2^24 + 1, one more bit than a 32-bit float can hold, so it becomes 16777216
  // there and stays exact at 64 bits. Overflow is refused, but underflow is accepted as zero, and
  // negative zero shares the key f:0. Keys change to exponent form between 100000 and 1000000, and
  // between 0.0001 and 0.00001. Hex input needs its p exponent: 0x1.8p1 is 1.5 times 2, which is
  // 3.
  runCases({
      {"0.1 at 32 bits", real, "0.1", true, "f:0.1", static_cast<double>(0.1f)},
      {"0.1 at 64 bits", dbl, "0.1", true, "f:0.1", 0.1},
      {"2^24+1 rounds at 32 bits", real, "16777217", true, "f:1.6777216e+07", 16777216.0},
      {"2^24+1 exact at 64 bits", dbl, "16777217", true, "f:1.6777217e+07", 16777217.0},
      {"float32 max", real, "3.4028235e38", true, "f:3.4028235e+38",
       static_cast<double>(3.4028235e38f)},
      {"1e39 overflows 32 bits", real, "1e39", false},
      {"1e39 at 64 bits", dbl, "1e39", true, "f:1e+39", 1e39},
      {"1e309 overflows 64 bits", dbl, "1e309", false},
      {"underflow reads as zero", dbl, "1e-400", true, "f:0", 0.0},
      {"underflow at 32 bits", real, "1e-46", true, "f:0", 0.0},
      {"subnormal", dbl, "5e-324", true, "f:5e-324", 5e-324},
      {"NaN", dbl, "NaN", false},
      {"Infinity", dbl, "Infinity", false},
      {"+Inf", dbl, "+Inf", false},
      {"negative zero", dbl, "-0.0", true, "f:0", 0.0},
      {"1000000", dbl, "1000000", true, "f:1e+06", 1e6},
      {"100000", dbl, "100000", true, "f:100000", 1e5},
      {"1234567", dbl, "1234567", true, "f:1.234567e+06", 1234567.0},
      {"0.0001", dbl, "0.0001", true, "f:0.0001", 0.0001},
      {"0.00001", dbl, "0.00001", true, "f:1e-05", 0.00001},
      {"2.5", dbl, "+2.5", true, "f:2.5", 2.5},
      {"hex", dbl, "0x1.8p1", true, "f:3", 3.0},
      {"hex needs p exponent", dbl, "0x18", false},
      {"underscores between digits", dbl, "1_000.5", true, "f:1000.5", 1000.5},
      {"doubled underscore", dbl, "1__0", false},
      {"trailing underscore", dbl, "10_", false},
      {"leading blank", dbl, " 1", false},
      {"JSON number", dbl, platform::json::Value::Number("-1.25"), true, "f:-1.25", -1.25},
      {"double input", dbl, 2.5, true, "f:2.5", 2.5},
      {"float32 input read at 64 bits", dbl, 0.1f, true, "f:0.1", 0.1},
      {"unsigned refuses negative", withFlags(dbl, false, true), "-1", false},
      {"boolean", dbl, false, false},
  });
}

TEST(ValueScalars, BooleanYearAndMarkers) {
  fieldType boolean = field(FieldKind::Boolean, "KingbaseES", "BOOLEAN");
  fieldType year = field(FieldKind::Year, "OceanBase", "YEAR");
  // This kind accepts one marker text, uses it as the key without a prefix, and writes the two
  // characters \x. The whole text must match: the refused row merely ends with the marker.
  fieldType protectedEmpty =
      field(FieldKind::PGProtectedEmpty, "openGauss", "BYTEAWITHOUTORDERCOL");
  fieldType native = field(FieldKind::KingbaseNative, "KingbaseES", "PG_LSN");
  fieldType enumField = field(FieldKind::PGEnum, "KingbaseES", "MOOD");
  // Labels are compared exactly, including case, so "Sad" is refused although "sad" is a label.
  enumField.pgType = std::make_shared<domain::PGTypeDependency>(
      domain::PGTypeDependency{.Name = "mood", .Kind = "enum", .Labels = {"happy", "sad"}});
  // Years are 0 or 1901 to 2155, so 1900 and 2156 fall just outside. Unlike integer fields, a year
  // does not take a whole number with a fraction: "2000.0" is refused. It is written as int32_t
  // where integer fields use int64_t.
  runCases({
      {"TRUE", boolean, "TRUE", true, "b:true", true},
      {"f", boolean, "f", true, "b:false", false},
      {"1", boolean, "1", true, "b:true", true},
      {"number 0", boolean, int64_t{0}, true, "b:false", false},
      {"bool", boolean, true, true, "b:true", true},
      {"yes", boolean, "yes", false},
      {"year 0", year, "0", true, "y:0", int32_t{0}},
      {"year 1901", year, int64_t{1901}, true, "y:1901", int32_t{1901}},
      {"year 2155", year, "2155", true, "y:2155", int32_t{2155}},
      {"year 1900", year, "1900", false},
      {"year 2156", year, "2156", false},
      {"year with fraction", year, "2000.0", false},
      {"protected marker", protectedEmpty, "空密态值", true, "空密态值", "\\x"s},
      {"protected other", protectedEmpty, "非空密态值", false},
      {"kingbase native text", native, "16/B374D848", true, "kingbase:16/B374D848",
       "16/B374D848"s},
      {"kingbase native number", native, int64_t{5}, true, "kingbase:5", "5"s},
      {"kingbase native NUL", native, nulText, false},
      {"enum label", enumField, "sad", true, "enum:sad", "sad"s},
      {"enum other", enumField, "Sad", false},
  });
}

TEST(ValueText, LengthsAndFixedBlanks) {
  // For fixed-length text, trailing blanks are dropped from the key but kept in the write value.
  // "ab" and "ab " therefore compare as equal, while a varying field keeps the blank in its key.
  fieldType char3 = withFlags(field(FieldKind::Text, "KingbaseES", "CHAR", 3), true);
  fieldType varchar2 = field(FieldKind::Text, "KingbaseES", "VARCHAR", 2);
  fieldType varchar3 = field(FieldKind::Text, "openGauss", "VARCHAR", 3);
  // Only the unit differs from varchar3. The two Chinese characters take six bytes in UTF-8, so
  // they fit a length of 3 counted in characters but not one counted in bytes.
  fieldType varchar3b = withUnit(varchar3, "BYTE");
  fieldType text = field(FieldKind::Text, "KingbaseES", "TEXT");
  // UTF-8 is checked strictly: a sequence cut short and an encoded surrogate are refused, just
  // like a byte that can never occur in UTF-8. A number input is refused too, not turned into
  // text.
  runCases({
      {"char(3) ab", char3, "ab", true, "s:ab", "ab"s},
      {"char(3) ab blank", char3, "ab ", true, "s:ab", "ab "s},
      {"char(3) only blanks", char3, "   ", true, "s:", "   "s},
      {"varchar(2) abc", varchar2, "abc", false},
      {"varchar(3) two characters of six bytes", varchar3, "中文", true, "s:中文", "中文"s},
      {"varchar(3 byte) the same", varchar3b, "中文", false},
      {"varchar keeps trailing blank in key", varchar3, "a ", true, "s:a ", "a "s},
      {"invalid UTF-8", text, "a\xff", false},
      {"truncated sequence", text, "\xe4\xb8", false},
      {"surrogate encoded", text, "\xed\xa0\x80", false},
      {"NUL", text, nulText, false},
      {"number is no text", text, int64_t{5}, false},
  });
}

TEST(ValueText, EveryStringKindRefusesNULAndInvalidUTF8) {
  // These kinds parse their text in very different ways, so each one is checked on its own. A kind
  // added to the value rules that reads strings belongs in this list.
  std::vector<fieldType> kinds = {
      field(FieldKind::Bit, "KingbaseES", "BIT VARYING"),
      field(FieldKind::Text, "KingbaseES", "TEXT"),
      field(FieldKind::Time, "KingbaseES", "TIME", 6),
      field(FieldKind::TimestampZone, "KingbaseES", "TIMESTAMP", 6),
      field(FieldKind::UUID, "KingbaseES", "UUID"),
      field(FieldKind::Date, "KingbaseES", "DATE"),
      field(FieldKind::JSON, "KingbaseES", "JSONB"),
      field(FieldKind::Binary, "KingbaseES", "BYTEA"),
      field(FieldKind::NativeText, "KingbaseES", "INET"),
      field(FieldKind::Spatial, "OceanBase", "GEOMETRY"),
  };
  for (const fieldType& f : kinds) {
    SCOPED_TRACE(std::string(kindName(f.kind)));
    EXPECT_FALSE(valueFor(inputValue(nulText), f).ok);
    // The two bytes are an overlong encoding of a slash, which UTF-8 forbids. The quotes around
    // them make the text a well-formed string for the JSON kind, so the bytes are at fault and not
    // the syntax.
    EXPECT_FALSE(valueFor(inputValue("\"\xc0\xaf\""), f).ok);
  }
}

TEST(ValueBinary, Base64AndSizes) {
  // Sizes count decoded bytes, not base64 characters. A fixed field needs exactly four bytes, so
  // three are refused, while the varying field takes up to four and refuses five.
  fieldType binary4 = withFlags(field(FieldKind::Binary, "OceanBase", "BINARY", 4), true);
  fieldType varbinary4 = field(FieldKind::Binary, "OceanBase", "VARBINARY", 4);
  fieldType blob = field(FieldKind::Binary, "KingbaseES", "BLOB");
  // This flag changes what is written: a kingbaseBlobArgument in place of a plain byteString. The
  // key has the same x: form either way.
  blob.kingbaseNative = true;
  // The key is base64 encoded anew from the bytes, so loose spellings agree. "QR==" holds the bits
  // 010000 010001: the first eight are the byte A, the last four are ignored, and encoding A again
  // gives "QQ==". RAW on openGauss is unwrapped twice: "MGE=" is the text 0a, which is hex for one
  // byte with the key "Cg==", and it is written as upper-case hex. "AA==" is refused there because
  // its content is not hex digits.
  runCases({
      {"binary(4) three bytes", binary4, "AQID", false},
      {"binary(4) four bytes", binary4, "AQIDBA==", true, "x:AQIDBA==",
       byteString{"\x01\x02\x03\x04"}},
      {"varbinary(4) three bytes", varbinary4, "AQID", true, "x:AQID", byteString{"\x01\x02\x03"}},
      {"varbinary(4) five bytes", varbinary4, "AQIDBAU=", false},
      {"key re-encodes loose padding bits", varbinary4, "QR==", true, "x:QQ==", byteString{"A"}},
      {"bad base64", varbinary4, "A*==", false},
      {"native blob", blob, "AA==", true, "x:AA==", kingbaseBlobArgument{"\0"s}},
      {"KingbaseES BINARY reads 0x text", field(FieldKind::Binary, "KingbaseES", "BINARY"), "0x01",
       true, "x:AQ==", "0x01"s},
      {"openGauss RAW reads base64 of hex", field(FieldKind::Binary, "openGauss", "RAW"), "MGE=",
       true, "x:Cg==", "0A"s},
      {"openGauss RAW of plain base64", field(FieldKind::Binary, "openGauss", "RAW"), "AA==",
       false},
  });
}

TEST(ValueUUIDAndDate, KeyEvenWhenRefused) {
  fieldType uuid = field(FieldKind::UUID, "KingbaseES", "UUID");
  fieldType date = field(FieldKind::Date, "KingbaseES", "DATE");
  // A separate row type, because here the key is expected for refused inputs as well, which
  // runCases would skip.
  struct C {
    fieldType type;
    std::string input;
    bool ok;
    std::string key;
  } cases[] = {
      {uuid, "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", true, "u:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {uuid, "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A1", false, "u:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1"},
      {uuid, "g0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", false, "u:g0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {date, "2024-02-29", true, "d:2024-02-29"},
      {date, "2023-02-29", false, "d:2023-02-29"},
      {date, "0000-01-01", false, "d:0000-01-01"},
      {date, "2024-1-01", false, "d:2024-1-01"},
      {date, "10000-01-01", false, "d:10000-01-01"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.input);
    valueResult r = valueFor(inputValue(c.input), c.type);
    EXPECT_EQ(r.ok, c.ok);
    // Key and write value are compared for each row, accepted or not. A refused UUID is still
    // lower-cased in its key, while the write value keeps the input exactly.
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.write, writeValue(c.input));
  }
}

TEST(ValueJSON, CanonicalAndExactKeys) {
  fieldType json = field(FieldKind::JSON, "OceanBase", "JSON");
  // The engine and type name decide how JSON is compared. This type and the KingbaseES one below
  // use the text itself as the key, with the prefix jtext:, while OceanBase JSON gets a canonical
  // form under j:.
  fieldType ogJSON = field(FieldKind::JSON, "openGauss", "JSON");
  fieldType kbJSON = field(FieldKind::JSON, "KingbaseES", "PG_CATALOG.JSON");
  runCases({
      {"sorted, compact", json, " { \"b\" : [1, 2.50, {\"z\":null,\"a\":true}], \"a\" : \"x\" } ",
       true, "j:{\"a\":\"x\",\"b\":[1,2.50,{\"a\":true,\"z\":null}]}",
       " { \"b\" : [1, 2.50, {\"z\":null,\"a\":true}], \"a\" : \"x\" } "s},
      {"numbers as written", json, "[1E400,-0,0.10]", true, "j:[1E400,-0,0.10]",
       "[1E400,-0,0.10]"s},
      {"last duplicate survives after unescaping", json, "{\"a\":1,\"\\u0061\":2}", true,
       "j:{\"a\":2}", "{\"a\":1,\"\\u0061\":2}"s},
      {"escapes", json, "\"<&>\\u2028\\u0001\\/\\t\"", true,
       "j:\"\\u003c\\u0026\\u003e\\u2028\\u0001/\\t\"", "\"<&>\\u2028\\u0001\\/\\t\""s},
      {"lone surrogate becomes U+FFFD", json, "\"\\ud800x\"", true, "j:\"\xef\xbf\xbdx\"",
       "\"\\ud800x\""s},
      {"second value", json, "{} {}", false},
      {"trailing comma", json, "[1,]", false},
      {"leading zero", json, "01", false},
      {"raw control character", json, "\"a\tb\"", false},
      {"empty", json, "", false},
      {"openGauss JSON keeps the text", ogJSON, "{\"b\":1, \"a\":2}", true,
       "jtext:{\"b\":1, \"a\":2}", "{\"b\":1, \"a\":2}"s},
      {"KingbaseES PG_CATALOG.JSON keeps the text", kbJSON, "[1]", true, "jtext:[1]", "[1]"s},
      {"exact text must still be one value", ogJSON, "[1] 2", false},
  });
  // Documents that differ only in member order and white space: one key, or two exact ones.
  EXPECT_EQ(valueFor(inputValue("{\"a\":1,\"b\":2}"), json).key,
            valueFor(inputValue("{ \"b\":2, \"a\":1 }"), json).key);
  EXPECT_NE(valueFor(inputValue("{\"a\":1,\"b\":2}"), ogJSON).key,
            valueFor(inputValue("{ \"b\":2, \"a\":1 }"), ogJSON).key);
}

TEST(ValueTimes, TimeOfDay) {
  fieldType kbTime = field(FieldKind::Time, "KingbaseES", "TIME", 6);
  fieldType ogTime = field(FieldKind::Time, "openGauss", "TIME", 6);
  fieldType obTime = field(FieldKind::Time, "OceanBase", "TIME", 6);
  fieldType time0 = field(FieldKind::Time, "KingbaseES", "TIME", 0);
  // The name widens the range: as SYS.TIME, a KingbaseES field takes 100:00:00, whereas its plain
  // TIME refuses 24:00:00.
  fieldType sysTime = field(FieldKind::Time, "KingbaseES", "SYS.TIME", 0);
  // OceanBase accepts times from -838:59:59 to 838:59:59, and half a second more is already too
  // much. Plain TIME on the other two engines must stay below 24:00:00 and, on KingbaseES, takes
  // no sign. The key pads the hour to two digits and drops trailing zeros of the fraction, while
  // the write value keeps the input. Precision is judged after those zeros are gone, so time(0)
  // takes ".000" but not ".5".
  runCases({
      {"plain", kbTime, "10:20:30", true, "t:10:20:30", "10:20:30"s},
      {"fraction without trailing zeros", kbTime, "10:20:30.500", true, "t:10:20:30.5",
       "10:20:30.500"s},
      {"one-digit hour", kbTime, "1:02:03", true, "t:01:02:03", "1:02:03"s},
      {"24:00:00 on KingbaseES", kbTime, "24:00:00", false},
      {"24:00:00 on openGauss", ogTime, "24:00:00", false},
      {"24:00:00 on OceanBase", obTime, "24:00:00", true, "t:24:00:00", "24:00:00"s},
      {"838:59:59 on OceanBase", obTime, "838:59:59", true, "t:838:59:59", "838:59:59"s},
      {"negative on OceanBase", obTime, "-838:59:59", true, "t:-838:59:59", "-838:59:59"s},
      {"838:59:59.5", obTime, "838:59:59.5", false},
      {"839:00:00", obTime, "839:00:00", false},
      {"sign off OceanBase", kbTime, "-01:00:00", false},
      {"SYS.TIME is wide", sysTime, "100:00:00", true, "t:100:00:00", "100:00:00"s},
      {"time(0) refuses a fraction", time0, "10:00:00.5", false},
      {"time(0) zero fraction", time0, "10:00:00.000", true, "t:10:00:00", "10:00:00.000"s},
      {"minutes 60", kbTime, "10:60:00", false},
      {"ten fraction digits", kbTime, "10:00:00.1234567890", false},
      {"empty fraction", kbTime, "10:00:00.", false},
      {"four-digit hour", obTime, "0838:00:00", false},
  });
}

TEST(ValueTimes, TimeWithZone) {
  fieldType tz = field(FieldKind::TimeZone, "KingbaseES", "TIME", 6);
  fieldType tz0 = field(FieldKind::TimeZone, "KingbaseES", "TIME", 0);
  // The key spells the offset out as hours, minutes and seconds, or as Z when it is zero. The time
  // is not moved to UTC, so 10:00:00+08 and 02:00:00Z would get different keys although they name
  // the same moment. The write value loses a leading 0000-01-01 date and a blank before the zone,
  // but otherwise keeps the input's spelling.
  runCases({
      {"±hh:mm:ss", tz, "10:00:00+08:00:30", true, "tz:10:00:00+08:00:30", "10:00:00+08:00:30"s},
      {"±hh:mm", tz, "10:00:00-05:30", true, "tz:10:00:00-05:30:00", "10:00:00-05:30"s},
      {"±hhmm", tz, "10:00:00+0800", true, "tz:10:00:00+08:00:00", "10:00:00+0800"s},
      {"±hh", tz, "10:00:00+08", true, "tz:10:00:00+08:00:00", "10:00:00+08"s},
      {"Z", tz, "10:00:00Z", true, "tz:10:00:00Z", "10:00:00Z"s},
      {"zero offset is Z", tz, "10:00:00.250-00", true, "tz:10:00:00.25Z", "10:00:00.250-00"s},
      {"carried on 0000-01-01", tz, "0000-01-01T10:00:00+08:00", true, "tz:10:00:00+08:00:00",
       "10:00:00+08:00"s},
      {"blank before the zone", tz, "10:00:00 +08:00", true, "tz:10:00:00+08:00:00",
       "10:00:00+08:00"s},
      {"no zone", tz, "10:00:00", false},
      {"precision 0", tz0, "10:00:00.5+08", false},
      {"hour 24", tz, "24:00:00+00", false},
      {"bad zone", tz, "10:00:00+8", false},
  });
}

TEST(ValueTimes, Timestamps) {
  fieldType ts = field(FieldKind::Timestamp, "KingbaseES", "TIMESTAMP", 6);
  fieldType ts3 = field(FieldKind::Timestamp, "openGauss", "TIMESTAMP", 3);
  fieldType kbTz = field(FieldKind::TimestampZone, "KingbaseES", "TIMESTAMP", 6);
  fieldType obTz = field(FieldKind::TimestampZone, "OceanBase", "TIMESTAMP", 6);
  // Under this name a zone may be just an hour or be absent, in which case the time is taken as
  // UTC. The write value is then the UTC form and not the input's own offset.
  fieldType sysTs = field(FieldKind::TimestampZone, "KingbaseES", "SYS.TIMESTAMP", 6);
  // Without a zone, the key joins date and time with T and the write value uses a blank. With a
  // zone, the key is the instant in UTC. KingbaseES writes the original offset, but OceanBase
  // writes the shifted UTC time without a zone, so the shifted year must be valid there:
  // 0001-01-01 00:30 at +01:00 becomes 23:30 on the last day of year 0 and is refused. KingbaseES
  // accepts that input because what it writes still says year 1.
  runCases({
      {"blank layout", ts, "2024-01-01 10:00:00", true, "ts:2024-01-01T10:00:00",
       "2024-01-01 10:00:00"s},
      {"T layout written with a blank", ts, "2024-01-01T10:00:00.123000", true,
       "ts:2024-01-01T10:00:00.123", "2024-01-01 10:00:00.123000"s},
      {"zone on a plain timestamp", ts, "2024-01-01 10:00:00+08", false},
      {"year 0", ts, "0000-06-01 10:00:00", false},
      {"no leap day", ts, "2023-02-29 10:00:00", false},
      {"leap day", ts, "2024-02-29 23:59:59", true, "ts:2024-02-29T23:59:59",
       "2024-02-29 23:59:59"s},
      {"precision 3", ts3, "2024-01-01 10:00:00.1234", false},
      {"precision 3 trailing zeros", ts3, "2024-01-01 10:00:00.1230", true,
       "ts:2024-01-01T10:00:00.123", "2024-01-01 10:00:00.1230"s},
      {"to UTC", kbTz, "2024-01-01T08:00:00+08:00", true, "ts:2024-01-01T00:00:00Z",
       "2024-01-01T08:00:00+08:00"s},
      {"OceanBase writes UTC", obTz, "2024-01-01T08:00:00+08:00", true, "ts:2024-01-01T00:00:00Z",
       "2024-01-01 00:00:00"s},
      {"OceanBase fraction", obTz, "2024-01-01T00:00:00.120000Z", true,
       "ts:2024-01-01T00:00:00.12Z", "2024-01-01 00:00:00.12"s},
      {"year 0 after the shift", kbTz, "0001-01-01 00:30:00+01:00", true,
       "ts:0000-12-31T23:30:00Z", "0001-01-01T00:30:00+01:00"s},
      {"year 10000 after the shift", kbTz, "9999-12-31 23:30:00-01:00", true,
       "ts:10000-01-01T00:30:00Z", "9999-12-31T23:30:00-01:00"s},
      {"OceanBase refuses year 0", obTz, "0001-01-01 00:30:00+01:00", false},
      {"OceanBase refuses year 10000", obTz, "9999-12-31 23:30:00-01:00", false},
      {"compact zone refused", kbTz, "2024-01-01 08:00:00+0800", false},
      {"zone needed", kbTz, "2024-01-01 08:00:00", false},
      {"SYS.TIMESTAMP with hour zone", sysTs, "2024-01-01 08:00:00+08", true,
       "ts:2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"s},
      {"SYS.TIMESTAMP zoneless", sysTs, "2024-01-01 08:00:00.5", true,
       "ts:2024-01-01T08:00:00.5Z", "2024-01-01T08:00:00.5Z"s},
  });
}

TEST(ValueTimes, PGInstants) {
  struct C {
    std::string text;
    bool zoneless;
    // An empty optional means that the text must be refused. The flag above permits text without a
    // zone, which is then read as UTC.
    std::optional<std::string> utc;
  } cases[] = {
      {"2024-01-01 08:00:00Z", false, "2024-01-01T08:00:00Z"},
      {"2024-01-01 08:00:00+05:30:15", false, "2024-01-01T02:29:45Z"},
      {"2024-01-01 08:00:00+05:30", false, "2024-01-01T02:30:00Z"},
      {"2024-01-01 08:00:00-0530", false, "2024-01-01T13:30:00Z"},
      {"2024-01-01T08:00:00.123456789-01", false, "2024-01-01T09:00:00.123456789Z"},
      {"2024-01-01 08:00:00", false, std::nullopt},
      {"2024-01-01 08:00:00", true, "2024-01-01T08:00:00Z"},
      {"2024-01-01 08:00:00.1234567891Z", false, std::nullopt},
      {"2024-13-01 08:00:00Z", false, std::nullopt},
      {"2024-01-01 08:00:00+5", false, std::nullopt},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<platform::time::Time> t = parsePGInstant(c.text, c.zoneless);
    // This has to be ASSERT: if parsing succeeded where a refusal was expected, the comparison
    // below would dereference an empty optional. A mismatch therefore ends the whole test,
    // including the rows after it.
    ASSERT_EQ(t.has_value(), c.utc.has_value());
    if (t) {
      EXPECT_EQ(platform::time::FormatRFC3339Nano(*t), *c.utc);
    }
  }
}

TEST(ValueBits, FormsAndEngines) {
  fieldType obBit8 = withFlags(field(FieldKind::Bit, "OceanBase", "BIT", 8), true);
  fieldType kbBit4 = withFlags(field(FieldKind::Bit, "KingbaseES", "BIT", 4), true);
  // The name decides the form of the write value: plain BIT gives a kingbaseBitLiteral, this
  // quoted catalog name gives ordinary text. The key looks the same for both.
  fieldType kbPgBit4 = withFlags(field(FieldKind::Bit, "KingbaseES", "PG_CATALOG.\"BIT\"", 4), true);
  fieldType kbVarbit = field(FieldKind::Bit, "KingbaseES", "BIT VARYING", 8);
  fieldType ogBit = withFlags(field(FieldKind::Bit, "openGauss", "PG_CATALOG.\"BIT\"", 3), true);
  std::string b64of5 = "b64:" + platform::text::Base64Encode("\x05");
  std::string ones64 = "b64:" + platform::text::Base64Encode(std::string(8, '\xff'));
  // OceanBase reads b64: and bit-value: forms and pads them on the left to the field's width, so
  // bit-value:101 becomes 00000101. The bit: form must already have full width, and bare digits
  // are refused. It writes a uint64_t, so 64 ones still fit and nine bytes do not. KingbaseES also
  // reads hex: 0X5 fills a fixed width of four as 0101, while a varying field drops leading zeros,
  // so 0x1f is 11111 and 0x1ff needs nine bits where eight are permitted.
  runCases({
      {"OceanBase b64 byte 5", obBit8, std::string_view(b64of5), true, "bit:00000101",
       uint64_t{5}},
      {"OceanBase bit-value padded", obBit8, "bit-value:101", true, "bit:00000101", uint64_t{5}},
      {"OceanBase bare digits", obBit8, "00000101", false},
      {"OceanBase key form is not padded", obBit8, "bit:101", false},
      {"OceanBase nine bytes", field(FieldKind::Bit, "OceanBase", "BIT", 64),
       "b64:AQIDBAUGBwgJ", false},
      {"OceanBase 64 ones", field(FieldKind::Bit, "OceanBase", "BIT", 64),
       std::string_view(ones64), true, "bit:" + std::string(64, '1'), uint64_t{UINT64_MAX}},
      {"KingbaseES BIT literal", kbBit4, "0101", true, "bit:0101", kingbaseBitLiteral{"0101"}},
      {"KingbaseES hex padded", kbBit4, "0X5", true, "bit:0101", kingbaseBitLiteral{"0101"}},
      {"KingbaseES PG_CATALOG.\"BIT\" stays text", kbPgBit4, "1111", true, "bit:1111", "1111"s},
      {"KingbaseES fixed length", kbBit4, "011", false},
      {"KingbaseES varying", kbVarbit, "0x1f", true, "bit:11111", "11111"s},
      {"KingbaseES varying too long", kbVarbit, "0x1ff", false},
      {"KingbaseES bad hex", kbVarbit, "0xg", false},
      {"openGauss digits", ogBit, "101", true, "bit:101", "101"s},
      {"openGauss hex is no bit string", ogBit, "0x5", false},
      {"not binary digits", ogBit, "102", false},
      {"empty varying bit string", field(FieldKind::Bit, "KingbaseES", "BIT VARYING"), "", true,
       "bit:", ""s},
  });
}

// Builds the bytes of a spatial value: a four-byte srid, one byte for the byte order, a four-byte
// type, then filler in place of coordinates. The default of 16 bytes has room for one point of two
// doubles.
std::string spatial(uint32_t srid, unsigned char order, uint32_t type, size_t coordinates = 16) {
  std::string b;
  // The srid is written lowest byte first whatever the order argument says, since that argument
  // governs only what follows it.
  for (int i = 0; i < 4; ++i) b += static_cast<char>((srid >> (8 * i)) & 0xff);
  b += static_cast<char>(order);
  for (int i = 0; i < 4; ++i) {
    // With order 1 the shifts run 0, 8, 16, 24, so the lowest byte comes first. With another value
    // they run 24, 16, 8, 0. The invalid order 2 takes that second path, which does not matter
    // because its row expects a refusal.
    int shift = order == 1 ? 8 * i : 8 * (3 - i);
    b += static_cast<char>((type >> shift) & 0xff);
  }
  b.append(coordinates, '\x01');
  return b;
}

TEST(ValueSpatial, TypesAndOrder) {
  fieldType geometry = field(FieldKind::Spatial, "OceanBase", "GEOMETRY");
  fieldType lineString = field(FieldKind::Spatial, "OceanBase", "LINESTRING");
  fieldType point = field(FieldKind::Spatial, "OceanBase", "POINT");
  std::string pointLE = spatial(4326, 1, 1);
  std::string pointBE = spatial(4326, 0, 1);
  std::string b64LE = platform::text::Base64Encode(pointLE);
  std::string b64BE = platform::text::Base64Encode(pointBE);
  std::string withFlags = platform::text::Base64Encode(spatial(0, 1, 1001));
  std::string badOrder = platform::text::Base64Encode(spatial(0, 2, 1));
  // With no coordinates the value has 4 + 1 + 4 = 9 bytes. Cutting it to eight leaves the type
  // incomplete, so a reader that skipped the length check would run past the end.
  std::string tooShort = platform::text::Base64Encode(spatial(0, 1, 1, 0).substr(0, 8));
  // The write value separates the srid from the rest, which is why the expected bytes start at
  // offset 4. The key covers all the bytes, so the same point under another srid, or in the other
  // byte order, has a different key. The column type matters too: GEOMETRY takes a point,
  // LINESTRING does not.
  runCases({
      {"geometry accepts a point", geometry, std::string_view(b64LE), true, "geometry:" + b64LE,
       oceanSpatialArgument{pointLE.substr(4), 4326}},
      {"point, big-endian", point, std::string_view(b64BE), true, "geometry:" + b64BE,
       oceanSpatialArgument{pointBE.substr(4), 4326}},
      {"linestring refuses a point", lineString, std::string_view(b64LE), false},
      {"dimension flags", geometry, std::string_view(withFlags), false},
      {"byte order", geometry, std::string_view(badOrder), false},
      {"eight bytes", geometry, std::string_view(tooShort), false},
      {"no base64", geometry, "POINT(1 2)", false},
  });
}

TEST(ValueNativeText, RangesAndNames) {
  fieldType numrange = field(FieldKind::NativeText, "KingbaseES", "NUMRANGE");
  fieldType ogTstz = field(FieldKind::NativeText, "openGauss", "TSTZRANGE");
  fieldType kbTstz = field(FieldKind::NativeText, "KingbaseES", "TSTZRANGE");
  fieldType kbPoint = field(FieldKind::NativeText, "KingbaseES", "POINT");
  fieldType inet = field(FieldKind::NativeText, "openGauss", "INET");
  fieldType interval = field(FieldKind::NativeText, "KingbaseES", "INTERVAL DAY TO SECOND");
  fieldType obInterval = field(FieldKind::NativeText, "OceanBase", "INTERVAL");
  fieldType hll = field(FieldKind::NativeText, "openGauss", "HLL");
  // A point may arrive as text or as base64 of that text, and both lead to the same key. The
  // second string decodes properly but lacks the parentheses, so decoding alone is not enough.
  std::string pointB64 = platform::text::Base64Encode("(1,2)");
  std::string notPoint = platform::text::Base64Encode("1,2");
  // Range endpoints are parsed and written again, so [1.50,2) becomes [1.5,2) and 1e1 becomes 10.
  // An endpoint may be quoted and escaped: \x32 is the character 2. Timestamp endpoints move to
  // UTC, and one without a zone is accepted on KingbaseES but refused on openGauss. Intervals are
  // spelled out in full on KingbaseES, whereas OceanBase keeps the text as it came. The write
  // value equals the key without its prefix in each accepted row.
  runCases({
      {"numrange", numrange, "[1.50,2)", true, "range:[1.5,2)", "[1.5,2)"s},
      {"empty", numrange, "empty", true, "range:empty", "empty"s},
      {"unbounded", numrange, "(,)", true, "range:(,)", "(,)"s},
      {"infinities and NaN", numrange, "[-INFINITY,nan]", true, "range:[-infinity,NaN]",
       "[-infinity,NaN]"s},
      {"quoted endpoint", numrange, "[\"1.0\",\"\\x32\")", true, "range:[1,2)", "[1,2)"s},
      {"zero", numrange, "[-0.00,1e1)", true, "range:[0,10)", "[0,10)"s},
      {"no comma", numrange, "[1.5]", false},
      {"too short", numrange, "[]", false},
      {"not a number", numrange, "[abc,1)", false},
      {"unfinished quote", numrange, "[\"1,2)", false},
      {"bad escape", numrange, "[\"\\q\",2)", false},
      {"tstzrange to UTC", ogTstz,
       "[\"2024-01-01 08:00:00+08\",\"2024-02-01 00:00:00.5+00\")", true,
       "range:[\"2024-01-01T00:00:00Z\",\"2024-02-01T00:00:00.5Z\")",
       "[\"2024-01-01T00:00:00Z\",\"2024-02-01T00:00:00.5Z\")"s},
      {"zoneless on openGauss", ogTstz, "[\"2024-01-01 08:00:00\",)", false},
      {"zoneless on KingbaseES", kbTstz, "[\"2024-01-01 08:00:00\",)", true,
       "range:[\"2024-01-01T08:00:00Z\",)", "[\"2024-01-01T08:00:00Z\",)"s},
      {"point as text", kbPoint, "(1,2)", true, "raw:(1,2)", "(1,2)"s},
      {"point as base64", kbPoint, std::string_view(pointB64), true, "raw:(1,2)", "(1,2)"s},
      {"point base64 of other text", kbPoint, std::string_view(notPoint), false},
      {"other names raw", inet, "10.0.0.1/32", true, "raw:10.0.0.1/32", "10.0.0.1/32"s},
      {"interval", interval, "3 days", true, "interval:+0 mons +3 days +00:00:00.000000",
       "+0 mons +3 days +00:00:00.000000"s},
      {"interval text on OceanBase is raw", obInterval, "3 days", true, "raw:3 days",
       "3 days"s},
      {"openGauss native names by their own rules", hll, "\\x484c4c", false},
  });
}

// Kinds whose rules belong to engine topics not in this build are refused, never guessed.
TEST(ValueSuppliers, AbsentSuppliersRefuse) {
  auto collection = std::make_shared<oceanCollectionType>(oceanCollectionType{.name = "ARRAY"});
  fieldType ob = field(FieldKind::OceanCollection, "OceanBase", "ARRAY");
  ob.oceanCollection = collection;
  // Set so that the check for inexact floats, which the next test covers, is not what refuses this
  // case.
  ob.oceanExactFloat = true;
  fieldType choice = field(FieldKind::OceanChoice, "OceanBase", "ENUM");
  choice.oceanChoices = std::make_shared<domain::OceanChoiceType>();
  std::vector<std::pair<fieldType, std::string>> cases = {
      {field(FieldKind::Array, "KingbaseES", "INTEGER"), "{1}"},
      {field(FieldKind::PGCharArray, "KingbaseES", "PG_CATALOG.\"CHAR\""),
       "pg-char-array:{97}"},
      {field(FieldKind::KingbaseNative, "KingbaseES", "SYS.BIT"), "0x1"},
      {field(FieldKind::KingbaseNative, "KingbaseES", "REGNAMESPACE"), "public"},
      {field(FieldKind::KingbaseNative, "KingbaseES", "NAME"), "n"},
      {ob, "[1]"},
      {choice, "a"},
      {field(FieldKind::OceanBitmap, "OceanBase", "ROARINGBITMAP"), "1,2"},
      {field(FieldKind::PGSparseVector, "openGauss", "PG_CATALOG.SPARSEVEC"), "og-sparse:00"},
      {field(FieldKind::PGCatalogReference, "KingbaseES", "PG_CATALOG.REGCLASS"), "16384"},
      {field(FieldKind::Unsupported, "KingbaseES", "WHATEVER"), "x"},
      {field(FieldKind::None, "KingbaseES", "GEOMETRY"), "x"},
  };
  for (const auto& [f, text] : cases) {
    SCOPED_TRACE(f.parts.name);
    valueResult r = valueFor(inputValue(text), f, noSuppliers);
    EXPECT_FALSE(r.ok);
    // These refusals carry no key and no write value, unlike those for UUIDs and dates.
    EXPECT_EQ(r.key, "");
    EXPECT_EQ(r.write, writeValue());
  }
}

TEST(ValueSuppliers, PresentSuppliersDecide) {
  valueSuppliers s;
  // The key combines the text and the type's name, so the check below shows that both arguments
  // reached the supplier unchanged.
  s.pgArrayValue = [](std::string_view text, const fieldType& f) {
    return valueResult{"array:" + std::string(text) + f.parts.name, std::string(text), true};
  };
  s.needsExactFloat = [](const oceanCollectionType& node) { return node.name == "VECTOR"; };
  // The write value only reports the escapes flag, "e" for set and "-" for clear, so the test can
  // see that oceanTextEscapes was passed on.
  s.oceanCollectionValue = [](std::string_view text, const oceanCollectionType&, bool escapes) {
    return valueResult{"ob:" + std::string(text), std::string(escapes ? "e" : "-"), true};
  };
  // Fills in a key and a write value but reports failure, to show that valueFor discards them.
  s.pgCatalogReferenceValue = [](std::string_view, const fieldType&) {
    return valueResult{"stale", std::string("stale"), false};
  };
  valueResult a = valueFor(inputValue("{1}"), field(FieldKind::Array, "KingbaseES", "INTEGER"), s);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.key, "array:{1}INTEGER");

  fieldType vector = field(FieldKind::OceanCollection, "OceanBase", "VECTOR");
  vector.oceanCollection =
      std::make_shared<oceanCollectionType>(oceanCollectionType{.name = "VECTOR"});
  vector.oceanTextEscapes = true;
  // A collection with floats that were not read exactly cannot be compared.
  EXPECT_FALSE(valueFor(inputValue("[1]"), vector, s).ok);
  vector.oceanExactFloat = true;
  valueResult v = valueFor(inputValue("[1]"), vector, s);
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.write, writeValue("e"s));

  // A supplier's refusal is bare, whatever it left in its result.
  valueResult ref = valueFor(inputValue("1"),
                             field(FieldKind::PGCatalogReference, "KingbaseES", "REGCLASS"), s);
  EXPECT_FALSE(ref.ok);
  EXPECT_EQ(ref.key, "");
}

// valueInto reuses one result; a refusal must not leave the previous value's answer behind.
TEST(ValueInto, ReusedResultCarriesNothingOver) {
  fieldType text = field(FieldKind::Text, "KingbaseES", "VARCHAR", 3);
  // This one object is used for all the calls below, and their order matters: each call must
  // overwrite what the one before it left.
  valueResult r;
  EXPECT_TRUE(valueInto(inputValue("abc"), text, r));
  EXPECT_EQ(r.key, "s:abc");
  EXPECT_FALSE(valueInto(inputValue("abcd"), text, r));
  EXPECT_EQ(r.key, "");
  // "abcd" is one character over the limit. The empty key and write value show that nothing of
  // "abc" remains.
  EXPECT_EQ(r.write, writeValue());
  EXPECT_TRUE(valueInto(inputValue(nullptr), text, r));
  EXPECT_EQ(r.key, "null");
  // An accepted null has the same empty write value as a refusal, so callers must look at the
  // returned flag or the key to tell the two apart.
  EXPECT_EQ(r.write, writeValue());
  EXPECT_TRUE(valueInto(inputValue("x"), text, r));
  EXPECT_EQ(r.write, writeValue("x"s));
}

}  // namespace
}  // namespace vorn::transfer

namespace vorn::transfer {
namespace {

// The value rules read the field types as the classifier makes them from declarations.
TEST(ValueClassified, Declarations) {
  // The key is compared only for accepted inputs, and the write value not at all, since this table
  // is about how a declaration selects the rules.
  struct C {
    std::string declaration;
    std::string engine;
    std::string input;
    bool ok;
    std::string key;
  } cases[] = {
      {"numeric(5,2)", "KingbaseES", "123.450", true, "n:12345e-2"},
      {"numeric(10)", "openGauss", "1.5", false, ""},
      {"tinyint(4) unsigned", "OceanBase", "255", true, "n:255e0"},
      {"int16", "KingbaseES", "-170141183460469231731687303715884105728", true,
       "n:-170141183460469231731687303715884105728e0"},
      {"float", "OceanBase", "0.1", true, "f:0.1"},
      {"real", "KingbaseES", "16777217", true, "f:1.6777216e+07"},
      {"bit", "openGauss", "1", true, "bit:1"},
      {"bit(8)", "OceanBase", "bit-value:1", true, "bit:00000001"},
      {"char(3)", "KingbaseES", "ab ", true, "s:ab"},
      {"varchar(3 byte)", "openGauss", "中", true, "s:中"},
      {"varchar(2 byte)", "openGauss", "中", false, ""},
      {"time", "OceanBase", "838:59:59", true, "t:838:59:59"},
      {"time(0)", "KingbaseES", "10:00:00.5", false, ""},
      {"timestamp", "OceanBase", "2024-01-01T08:00:00+08:00", true, "ts:2024-01-01T00:00:00Z"},
      {"timestamptz", "openGauss", "2024-01-01 08:00:00+08:00", true,
       "ts:2024-01-01T00:00:00Z"},
      {"datetime", "OceanBase", "2024-01-01 08:00:00", true, "ts:2024-01-01T08:00:00"},
      {"year", "OceanBase", "1901", true, "y:1901"},
      {"json", "openGauss", "{\"b\":1,\"a\":2}", true, "jtext:{\"b\":1,\"a\":2}"},
      {"jsonb", "openGauss", "{\"b\":1,\"a\":2}", true, "j:{\"a\":2,\"b\":1}"},
      {"interval day to second(3)", "KingbaseES", "1 day", true,
       "interval:+0 mons +1 days +00:00:00.000000"},
      {"numrange", "openGauss", "[1.50,2)", true, "range:[1.5,2)"},
      {"uuid", "KingbaseES", "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", true,
       "u:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"geometry", "KingbaseES", "AAAA", false, ""},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.declaration + " on " + c.engine);
    // The type is built from the declaration here, not by the field helper, so a failure may lie
    // in classify as well as in the value rules.
    valueResult r = valueFor(inputValue(c.input), classify(c.declaration, c.engine));
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.key, c.key);
    }
  }
}

}  // namespace
}  // namespace vorn::transfer
