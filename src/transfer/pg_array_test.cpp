/*
 * Checks the key and the write value that array texts give, and which texts are refused.
 * Declarations go through classify with an engine name, because the same declaration can follow
 * different rules per engine; the texts then go through valueFor, pgArrayValueFor with a source
 * and a target, or the "char" array function. The expected strings show the split the tests rely
 * on: the key follows the source value, while the write value is in the form the target is given.
 */
#include "transfer/pg_array.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/encoding.h"
#include "transfer/array_images_test.h"
#include "transfer/pg_char.h"

namespace vorn::transfer {
namespace {

constexpr std::string_view KB = "KingbaseES";
constexpr std::string_view OG = "openGauss";

// The strings default to empty so that a refusal can stop after `ok`. `engine` comes last, so a
// case for another engine has to spell out both strings first, even when they go unchecked.
struct arrayCase {
  std::string name;
  std::string declaration;  // on KingbaseES unless `engine` says otherwise
  std::string text;
  bool ok;
  std::string key = {};
  std::string canonical = {};
  std::string_view engine = KB;
};

// The arrays as the value rules see them: declarations classified by the engine, values
// through valueFor.
TEST(PGArray, KeysAndCanonicalTexts) {
  const std::string sixLevels = "{{{{{{1}}}}}}";
  // Each bound is five characters, so six of them and the = take 31; the expected text below
  // reuses that prefix with substr(0, 31) and puts the quoted element after it.
  const std::string sixBounds = "[1:1][1:1][1:1][1:1][1:1][1:1]=" + sixLevels;
  // A key lists lower:length for each dimension: [0:2]={1,2,3} gives 0:3; and {{1,2},{3,4}} gives
  // 1:2;1:2; since an undeclared lower bound is 1. Bounds written out as [1:1] give the same key
  // as none but stay in the canonical text. Escapes in bytea elements are resolved twice: \\012 in
  // the array text becomes the element \012, which is the byte 0A, Base64 Cg==. Octal 400 is 256
  // and no byte. A bare null in either case is NULL, but \NULL is text.
  const std::vector<arrayCase> cases = {
      {"integers with NULL", "int4[]", "{1,2,NULL}", true, R"(array:1:3;{"n:1e0","n:2e0",NULL})",
       R"({"1","2",NULL})"},
      {"declared bounds", "int4[]", "[0:2]={1,2,3}", true,
       R"(array:0:3;{"n:1e0","n:2e0","n:3e0"})", R"([0:2]={"1","2","3"})"},
      {"empty", "int4[]", "{}", true, "array:1:0;{}", "{}"},
      {"two dimensions", "int4[][]", "{{1,2},{3,4}}", true,
       R"(array:1:2;1:2;{{"n:1e0","n:2e0"},{"n:3e0","n:4e0"}})",
       R"({{"1","2"},{"3","4"}})"},
      {"box arrays use ; in the text only", "box[]", "{(1,1),(0,0);(2,2),(1,1)}", true,
       R"~(array:1:2;{"raw:(1,1),(0,0)","raw:(2,2),(1,1)"})~",
       R"~({"(1,1),(0,0)";"(2,2),(1,1)"})~"},
      {"six levels", "int4[]", sixLevels, true,
       R"(array:1:1;1:1;1:1;1:1;1:1;1:1;{{{{{{"n:1e0"}}}}}})", R"({{{{{{"1"}}}}}})"},
      {"six bounds", "int4[]", sixBounds, true,
       R"(array:1:1;1:1;1:1;1:1;1:1;1:1;{{{{{{"n:1e0"}}}}}})", sixBounds.substr(0, 31) +
       R"({{{{{{"1"}}}}}})"},
      {"numbers keep their text, keys their value", "numeric[]", "{1.50,-0}", true,
       R"(array:1:2;{"n:15e-1","n:0"})", R"({"1.50","-0"})"},
      // quoting and NULL
      {"quoted, escaped and the text NULL", "text[]", R"({"a\"b","NULL",\NULL,null,"c\\d"})",
       true, R"(array:1:5;{"s:a\"b","s:NULL","s:NULL",NULL,"s:c\\d"})",
       R"({"a\"b","NULL","NULL",NULL,"c\\d"})"},
      {"keys escape what cannot be printed, nothing else", "text[]", "{\"a\tb\",it's}", true,
       R"(array:1:2;{"s:a\tb","s:it's"})", "{\"a\tb\",\"it's\"}"},
      {"empty quoted element", "text[]", R"({""})", true, R"(array:1:1;{"s:"})", R"({""})"},
      // refusals
      {"bounds shorter than the elements", "int4[]", "[0:1]={1,2,3}", false},
      {"more bounds than dimensions", "int4[]", "[1:2][1:2]={1,2}", false},
      {"seven levels", "int4[]", "{" + sixLevels + "}", false},
      {"seven bounds", "int4[]", "[1:1]" + sixBounds, false},
      {"upper bound below lower", "int4[]", "[2:1]={}", false},
      {"bound beyond 32 bits", "int4[]", "[0:2147483648]={1}", false},
      {"bounds without =", "int4[]", "[1:1]{1}", false},
      {"ragged", "int4[][]", "{{1,2},{3}}", false},
      {"empty nested array", "int4[][]", "{{}}", false},
      {"nested array beside a value", "int4[][]", "{{1},2}", false},
      {"empty unquoted element", "text[]", "{a,}", false},
      {"stray quote", "text[]", R"({a"b})", false},
      {"text after a quoted element", "text[]", R"({"a"b})", false},
      {"unterminated", "text[]", R"({"a)", false},
      {"backslash at the end", "text[]", "{a\\", false},
      {"trailing text", "int4[]", "{1}x", false},
      {"element the type refuses", "int4[]", "{1.5}", false},
      // element rules
      {"bytea in hexadecimal", "bytea[]", R"({"\\x0A0b"})", true, R"(array:1:1;{"x:Cgs="})",
       R"({"\\x0a0b"})"},
      {"bytea in escape form", "bytea[]", R"({"\\\\","\\012",a})", true,
       R"(array:1:3;{"x:XA==","x:Cg==","x:YQ=="})", R"({"\\x5c","\\x0a","\\x61"})"},
      {"bytea octal beyond a byte", "bytea[]", R"({"\\400"})", false},
      {"bytea lone backslash", "bytea[]", R"({"\\q"})", false},
      {"instants in UTC", "timestamptz[]", R"({"2024-01-01 08:00:00.500+08"})", true,
       R"(array:1:1;{"ts:2024-01-01T00:00:00.5Z"})", R"({"2024-01-01T00:00:00.5Z"})"},
      {"zoneless instant on KingbaseES", "timestamptz[]", R"({"2024-01-01 00:00:00"})", true,
       R"(array:1:1;{"ts:2024-01-01T00:00:00Z"})", R"({"2024-01-01T00:00:00Z"})"},
      {"zoneless instant on openGauss", "timestamptz[]", R"({"2024-01-01 00:00:00"})", false,
       "", "", OG},
      {"json elements as written", "json[]", R"({"{\"a\": 1}"})", true,
       R"(array:1:1;{"{\"a\": 1}"})", R"({"{\"a\": 1}"})"},
      {"the only associative array is empty", "pg_catalog.associative_array[]", "{}", true,
       "array:1:0;{}", "{}"},
      {"associative array with an element", "pg_catalog.associative_array[]", "{NULL}", false},
      {"gtsvector holds only NULL", "gtsvector[]", "{NULL,NULL}", true,
       "array:1:2;{NULL,NULL}", "{NULL,NULL}"},
      {"gtsvector element", "gtsvector[]", "{x}", false},
  };
  for (const arrayCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine can decide the outcome for one and the same text: a timestamptz without a zone is
    // taken as UTC for KingbaseES here but refused for openGauss.
    const valueResult r = valueFor(inputValue(c.text), classify(c.declaration, c.engine));
    EXPECT_EQ(r.ok, c.ok);
    // Only accepted values have a key and a text to compare; a wrong `ok` is already reported
    // above, and the other cases still run.
    if (!c.ok || !r.ok) continue;
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.write, writeValue(c.canonical));
  }
}

// Copying between two array types writes the target's element text but keys by the source.
TEST(PGArray, ConvertsBetweenElementTypes) {
  // The bytes 0A 0B keep the key x:Cgs= (their Base64) whichever type they come from, while the
  // written element takes the target's form: \x0a0b for bytea, 0A0B for raw, 0x0A0B for the
  // KingbaseES varbinary. The target also limits the value: the two bytes that fit varbinary(2)
  // are refused for varbinary(1).
  struct C {
    std::string name;
    std::string source;
    std::string_view sourceEngine;
    std::string target;
    std::string_view targetEngine;
    std::string text;
    bool ok;
    std::string key = {};
    std::string canonical = {};
  } cases[] = {
      {"RAW to BYTEA", "raw[]", OG, "bytea[]", KB, "{0A0B,NULL}", true,
       R"(array:1:2;{"x:Cgs=",NULL})", R"({"\\x0a0b",NULL})"},
      {"BYTEA to RAW", "bytea[]", KB, "raw[]", OG, R"({"\\x0a0b"})", true,
       R"(array:1:1;{"x:Cgs="})", R"({"0A0B"})"},
      {"BYTEA to a KingbaseES VARBINARY", "bytea[]", OG, "varbinary(2)[]", KB,
       R"({"\\x0a0b"})", true, R"(array:1:1;{"x:Cgs="})", R"({"0x0A0B"})"},
      {"too long for the target", "bytea[]", OG, "varbinary(1)[]", KB, R"({"\\x0a0b"})",
       false},
      {"LINE arrays carry only NULL", "line[]", OG, "line[]", KB, "{NULL}", true,
       "array:1:1;{NULL}", "{NULL}"},
      {"LINE element", "line[]", OG, "line[]", KB, "{\"{1,2,3}\"}", false},
      {"an OceanBase source is no array", "int[]", "OceanBase", "int4[]", KB, "{1}", false},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    const valueResult r = pgArrayValueFor(c.text, classify(c.source, c.sourceEngine),
                                          classify(c.target, c.targetEngine));
    EXPECT_EQ(r.ok, c.ok);
    if (!c.ok || !r.ok) continue;
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.write, writeValue(c.canonical));
  }
}

// A SYS.BIT array moves as its image: the write value is the key text, which is also the row form
// the target column reads.
TEST(PGArray, BitArraysMoveAsTheirImage) {
  const std::string image =
      fixture::arrayImage(1, 1562, {{1, 1}}, {fixture::words({0, 8}, "\xff")});
  const std::string text = "kb-bit-array:" + platform::text::HexEncode(image);
  const fieldType bits = classify("sys.bit(8)[]", KB);
  const valueResult r = pgArrayValueFor(text, bits, bits);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.write, writeValue(r.key));
  // Reading the key back in shows that a written value is valid input for the same column type.
  EXPECT_TRUE(valueFor(inputValue(r.key), bits).ok);
  // The image isn't converted to another element type, so an int4[] target is refused.
  EXPECT_FALSE(pgArrayValueFor(text, bits, classify("int4[]", KB)).ok);
}

// "char" arrays read either as characters or, from the row reader, as codes; both give one key.
TEST(PGArray, CharArraysKeyTheirCodes) {
  const fieldType column = classify(R"("char"[])", KB);
  const valueResult letters = pgCatalogCharArrayValue(R"({a,"\\"})", column);
  const valueResult codes = pgCatalogCharArrayValue("pg-char-array:{97,92}", column);
  ASSERT_TRUE(letters.ok);
  ASSERT_TRUE(codes.ok);
  EXPECT_EQ(letters.key, R"(array:1:2;{"n:97e0","n:92e0"})");
  EXPECT_EQ(codes.key, letters.key);
  // The write value holds codes even when characters were read, and its own argument type keeps it
  // distinct from a plain text write value.
  EXPECT_EQ(letters.write, writeValue(pgCharArrayArgument{R"({"97","92"})"}));
  // Two bytes do not fit one "char" element, and one bad element refuses the whole array.
  EXPECT_FALSE(pgCatalogCharArrayValue("{ab}", column).ok);
}

}  // namespace
}  // namespace vorn::transfer
