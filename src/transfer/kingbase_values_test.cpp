/*
 * Runs the type spellings and value conversions over tables of accepted and rejected inputs, with
 * many rows sitting just on or just past a limit. Declarations go through parseType or classify
 * first, so most cases also cover how those feed the code under test. Some values enter through
 * valueFor, which checks that a field's type leads to the right conversion, while others call the
 * conversion directly.
 */
#include "transfer/kingbase_values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/text/encoding.h"
#include "platform/text/unicode.h"
#include "transfer/array_images_test.h"

namespace vorn::transfer {
namespace {

namespace text = platform::text;
using namespace std::string_literals;
using fixture::arrayImage;

// Neighbouring rows show where a rule ends: SYS.TIMESTAMP takes precision 6 but not 7, seven
// dimensions are refused, and NUMERIC is spelled here just without parameters.
TEST(KingbaseCatalogTypeSQL, Spellings) {
  struct C {
    std::string declaration;
    std::optional<std::string> sql;  // nullopt: not handled; "": refused
  } cases[] = {
      {"varbinary(16)[]", R"(pg_catalog."varbinary"(16)[])"},
      {"pg_catalog.\"BINARY\"", R"(pg_catalog."binary")"},
      {"varbinary(16,2)", ""},
      {"varbinary(1234567890)", ""},
      {"sys.bit(8,2)", R"(sys."bit"(8,2))"},
      {"hash16(4)", ""},
      {"int1[][][][][][][]", ""},
      {"tinyblob[]", "sys.tinyblob[]"},
      {R"("NATURAL")", R"(sys."NATURAL")"},
      {"sys.timestamp(6)", "sys.timestamp(6)"},
      {"sys.timestamp(7)", ""},
      {"pg_catalog.time(3)", "pg_catalog.time(3)"},
      {"pg_catalog.time(7)", ""},
      {"sys.time", "sys.time"},
      {"time(3)", std::nullopt},
      {"time with time zone", "pg_catalog.timetz"},
      {"time without time zone[]", "pg_catalog.time[]"},
      {"timetz", "pg_catalog.timetz"},
      {"oid[]", ""},
      {"oid", std::nullopt},
      {"pg_catalog.oid[]", "pg_catalog.oid[]"},
      {"pg_catalog.oidvector", "pg_catalog.oidvector"},
      {"numeric", "pg_catalog.numeric"},
      {"numeric(10,2)", std::nullopt},
      {"sys.json[]", "sys.json[]"},
      {"pg_catalog.json", "pg_catalog.json"},
      {"json", std::nullopt},
      {"timestamp with time zone", std::nullopt},
      {"text", std::nullopt},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.declaration);
    const typeParts p = parseType(c.declaration);
    const engineTypeSQL got =
        kingbaseCatalogTypeSQL(p.name, p.parameters, p.suffix, p.lengthUnit, p.dimensions);
    // Handled and refused are told apart in two steps: a refusal must be handled and must also
    // have empty SQL, which the comparison below checks.
    EXPECT_EQ(got.handled, c.sql.has_value());
    if (c.sql) {
      EXPECT_EQ(got.sql, *c.sql);
    }
  }
}

TEST(KingbaseBinary, ValuesAndWires) {
  // These fields are declared before the table because its rows hold references to them.
  fieldType fixed3 = classify("binary(3)", "KingbaseES");
  fieldType varbinary = classify("varbinary", "KingbaseES");
  struct C {
    std::string name;
    const fieldType& field;
    std::string input;
    bool ok;
    // The defaults let rejected rows leave out a key and write value that are never compared.
    std::string key = {};
    std::string write = {};
  } cases[] = {
      {"hexadecimal", varbinary, "0xab01", true, "x:qwE=", "0xAB01"},
      {"base64 of the text", varbinary, text::Base64Encode("0xAB"), true, "x:qw==", "0xAB"},
      {"zero bytes", varbinary, "0x", true, "x:", "0x"},
      {"capital X", varbinary, "0XAB", false},
      {"odd digits", varbinary, "0xabc", false},
      {"fixed size met", fixed3, "0x010203", true, "x:AQID", "0x010203"},
      {"fixed size exceeded", fixed3, "0x01020304", false},
      {"fixed size short", fixed3, "0x0102", false},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    // Going through valueFor also checks that a BINARY or VARBINARY field is sent to
    // kingbaseBinaryValue. For 0xab01 the bytes AB 01 are "qwE=" in base64, and the written text
    // comes back in upper case.
    const valueResult r = valueFor(inputValue(c.input), c.field);
    EXPECT_EQ(r.ok, c.ok);
    if (!c.ok || !r.ok) continue;
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.write, writeValue(c.write));
  }

  const fieldType bytea = classify("bytea", "KingbaseES");
  const fieldType raw = classify("raw", "openGauss");
  const std::string rawWire = text::Base64Encode("0a0b");  // base64 of the hex text
  struct W {
    std::string name;
    const fieldType& source;
    const fieldType& target;
    std::string input;
    std::optional<std::string> output;
  } wires[] = {
      {"into BYTEA", varbinary, bytea, "0x0A0B", text::Base64Encode("\x0a\x0b")},
      {"from BYTEA", bytea, varbinary, text::Base64Encode("\x0a\x0b"), "0x0A0B"},
      {"from RAW", raw, varbinary, rawWire, "0x0A0B"},
      {"into RAW", varbinary, raw, "0x0A0B", rawWire},
      {"broken source", varbinary, bytea, "0xZZ", std::nullopt},
  };
  for (const W& w : wires) {
    SCOPED_TRACE(w.name);
    // The rows pair a VARBINARY field with a BYTEA or RAW field in both directions, so both the
    // decoding and the encoding branches run.
    const convertedValue c = convertKingbaseBinaryWire(platform::json::Value(w.input), w.source,
                                                       w.target);
    EXPECT_EQ(c.ok, w.output.has_value());
    if (w.output && c.ok) {
      EXPECT_EQ(c.value.asString(), *w.output);
    }
  }
  // A JSON number is rejected before any decoding is tried.
  EXPECT_FALSE(convertKingbaseBinaryWire(platform::json::Value(int64_t{1}), varbinary, bytea).ok);
}

// The same input 0x0001 gives nine digits without a declared width and one digit with width 4. The
// hexadecimal length limits are met from both sides: no digits at all, an odd count of three, and
// eighteen where sixteen is the most.
TEST(KingbaseCompatibilityBit, Digits) {
  struct C {
    std::string input;
    std::string parameters;
    std::optional<std::string> digits;
  } cases[] = {
      {"0x0001", "", "000000001"},
      {"0x01", "", "1"},
      {"0x00", "", "0"},
      {"0x0001", "4", "1"},
      {"0x0F", "3", std::nullopt},  // four digits in BIT(3)
      {"0x01", "65", std::nullopt},
      {"0xFFFFFFFFFFFFFFFF", "64", std::string(64, '1')},
      {"0x", "", std::nullopt},
      {"0x123", "", std::nullopt},
      {"0x112233445566778899", "", std::nullopt},
      {"0xZZ", "", std::nullopt},
      {"01", "", std::nullopt},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.input + "/" + c.parameters);
    // The parts are filled by hand so that widths such as 65 reach the function directly.
    typeParts parts;
    parts.name = "SYS.BIT";
    parts.parameters = c.parameters;
    const valueResult r = kingbaseCompatibilityBitValue(c.input, parts);
    EXPECT_EQ(r.ok, c.digits.has_value());
    if (!c.digits || !r.ok) continue;
    // The key follows the input text and not the digits, so both 0x0001 rows expect the same key
    // despite different write values.
    EXPECT_EQ(r.key, "kingbase:" + text::ToLower(c.input));
    EXPECT_EQ(r.write, writeValue(kingbaseBitLiteral{*c.digits}));
  }
}

// Covers both spellings of a name. A lone quote fails because opening and closing quote must be
// two characters, and "" fails because the name inside is empty. The 63 and 64 character rows mark
// the length limit.
TEST(KingbaseNamespace, Names) {
  struct C {
    std::string input;
    std::optional<std::string> name;
    std::string write = {};
  } cases[] = {
      {"public", "public", R"("public")"},
      {"_a$1", "_a$1", R"("_a$1")"},
      {"schéma", "schéma", "\"schéma\""},
      {R"("My ""S""")", R"(My "S")", R"("My ""S""")"},
      {R"("a"b")", std::nullopt},
      {R"(")", std::nullopt},
      {R"("")", std::nullopt},
      {"Public", std::nullopt},
      {"1a", std::nullopt},
      {"a b", std::nullopt},
      {"pg_temp", std::nullopt},
      {"pg_temp_3", std::nullopt},
      {R"("pg_toast_temp_1")", std::nullopt},
      {"pg_temporary", "pg_temporary", R"("pg_temporary")"},
      {std::string(63, 'a'), std::string(63, 'a'), "\"" + std::string(63, 'a') + "\""},
      {std::string(64, 'a'), std::nullopt},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.input);
    const valueResult r = kingbaseNamespaceValue(c.input);
    EXPECT_EQ(r.ok, c.name.has_value());
    if (!c.name || !r.ok) continue;
    // The key holds the unescaped name, while the write value has its inner quotes doubled again.
    EXPECT_EQ(r.key, "kingbase:namespace:" + *c.name);
    EXPECT_EQ(r.write, writeValue(c.write));
  }
}

// One SYS.BIT element: words A and B, then the bit bytes.
std::string bits(uint32_t a, uint32_t b, const std::string& bytes) {
  return fixture::words({a, b}, bytes);
}

TEST(KingbaseBitArray, Images) {
  // The smallest element that just fits: 0 + 8 bits against the one byte that follows the two
  // words.
  const std::string one = bits(0, 8, "\xff");
  struct C {
    std::string name;
    std::string image;
    bool ok;
  } cases[] = {
      {"plain", arrayImage(0, 1562, {{2, 1}}, {one, one}), true},
      {"flag 1 without NULL", arrayImage(1, 1562, {{1, 1}}, {one}), true},
      {"NULL with flag 1", arrayImage(1, 1562, {{2, 1}}, {one, std::nullopt}), true},
      {"NULL with flag 0", arrayImage(0, 1562, {{2, 1}}, {one, std::nullopt}), false},
      {"flag 2", arrayImage(2, 1562, {{1, 1}}, {one}), false},
      {"element type 0", arrayImage(0, 0, {{1, 1}}, {one}), false},
      {"no dimensions", arrayImage(0, 1562, {}, {}), true},
      {"size 0", arrayImage(0, 1562, {{0, 1}}, {}), false},
      {"upper bound at the limit", arrayImage(0, 1562, {{1, 0x7FFFFFFF}}, {one}), true},
      {"upper bound beyond it", arrayImage(0, 1562, {{2, 0x7FFFFFFF}}, {one, one}), false},
      {"element below 8 bytes", arrayImage(0, 1562, {{1, 1}}, {"\0\0\0\0"s}), false},
      {"more bits than 64", arrayImage(0, 1562, {{1, 1}}, {bits(0, 65, std::string(9, '\0'))}), false},
      {"bits beyond the bytes", arrayImage(0, 1562, {{1, 1}}, {bits(1, 8, "\xff")}), false},
      {"word A negative-looking", arrayImage(0, 1562, {{1, 1}}, {bits(0xFFFFFFF8, 8, "\xff")}),
       false},
  };
  // Most rejected rows isolate one check. 65 bits come with nine bytes, enough for 72, so just the
  // limit of 64 refuses them. Word A of 0xFFFFFFF8 plus 8 is 2 to the power 32, which would wrap
  // to 0 in 32-bit arithmetic and look valid.
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    // The function edits its argument in place, so it is given a copy and the table row stays as
    // written.
    std::string copy = c.image;
    EXPECT_EQ(canonicalizeKingbaseBitArray(copy), c.ok);
  }

  // The key and the bound image show the flag 0 when no element is NULL.
  const std::string flagged = arrayImage(1, 1562, {{1, 1}}, {one});
  // Sent through valueFor with a classified array type, so the choice of the bit array conversion
  // is checked as well.
  const valueResult r = valueFor(inputValue("kb-bit-array:" + text::HexEncode(flagged)),
                                 classify("sys.bit(8)[]", "KingbaseES"));
  ASSERT_TRUE(r.ok);
  const std::string canonical = arrayImage(0, 1562, {{1, 1}}, {one});
  EXPECT_EQ(r.key, "kb-bit-array:" + text::HexEncode(canonical));
  EXPECT_EQ(r.write, writeValue(kingbaseBitArrayArgument{canonical}));
  // A correct image without the prefix is refused, and so is the prefix followed by text that is
  // not hexadecimal.
  EXPECT_FALSE(kingbaseBitArrayValue(text::HexEncode(flagged)).ok);
  EXPECT_FALSE(kingbaseBitArrayValue("kb-bit-array:zz").ok);
}

}  // namespace
}  // namespace vorn::transfer
