/*
 * Pins how collection declarations are read and how their values are reduced to one canonical
 * text. A declaration goes through parseOceanCollection into a tree, and the value tests hand such
 * a tree with a raw text to oceanCollectionValue, which answers with a flag, a comparison key and
 * a write value. The helper nodeOf holds the trees in a static list, and runValues checks tables
 * of rows against both outputs. Number tokens are also compared with independent references, a
 * regular expression and the C library's conversions. Bitmap texts need no declaration.
 */
#include "transfer/ocean_collection.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/text/float.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace vorn::transfer {
namespace {

using namespace std::string_literals;

std::optional<std::string> declared(std::string_view text) {
  auto node = parseOceanCollection(text);
  if (!node) return std::nullopt;
  return declaration(*node);
}

TEST(ParseOceanCollection, AcceptsAndRefuses) {
  // Six levels of ARRAY are the deepest nesting accepted; the next constant wraps them once more
  // to reach the first refused depth.
  const std::string sixArrays = "ARRAY(ARRAY(ARRAY(ARRAY(ARRAY(ARRAY(INT))))))";
  const std::string sevenArrays = "ARRAY(" + sixArrays + ")";
  struct row {
    std::string declaration;
    std::optional<std::string> want;  // the canonical declaration, or no type
  };
  // Names go to upper case, spaces around the parts vanish and INTEGER turns into INT. Several
  // refusals sit one step past an accepted limit, such as VECTOR(16001). A bare INT is refused
  // because the outermost type has to be a collection.
  const row rows[] = {
      {"map(int, varchar(5))", "MAP(INT,VARCHAR(5))"},
      {"MAP(INT, ARRAY(VARCHAR(10)))", "MAP(INT,ARRAY(VARCHAR(10)))"},
      {" map ( bigint unsigned ,  double ) ", "MAP(BIGINT UNSIGNED,DOUBLE)"},
      {"map(varchar(3),int)", "MAP(VARCHAR(3),INT)"},
      {"array(integer unsigned)", "ARRAY(INT UNSIGNED)"},
      {"array(float)", "ARRAY(FLOAT)"},
      {"vector(3)", "VECTOR(3)"},
      {"VECTOR(16000)", "VECTOR(16000)"},
      {"sparsevector", "SPARSEVECTOR"},
      {sixArrays, sixArrays},
      {"ARRAY(VARCHAR(65535))", "ARRAY(VARCHAR(65535))"},
      // refused
      {sevenArrays, std::nullopt},
      {"MAP(ARRAY(INT),INT)", std::nullopt},
      {"MAP(INT,MAP(INT,INT))", std::nullopt},
      {"MAP(INT,VECTOR(3))", std::nullopt},
      {"MAP(INT)", std::nullopt},
      {"ARRAY(MAP(INT,INT))", std::nullopt},
      {"ARRAY(VECTOR(3))", std::nullopt},
      {"ARRAY(SPARSEVECTOR)", std::nullopt},
      {"VECTOR(0)", std::nullopt},
      {"VECTOR(16001)", std::nullopt},
      {"VECTOR(03)", std::nullopt},
      {"VECTOR(+3)", std::nullopt},
      {"VECTOR", std::nullopt},
      {"SPARSEVECTOR(3)", std::nullopt},
      {"ARRAY(VARCHAR(0))", std::nullopt},
      {"ARRAY(VARCHAR(65536))", std::nullopt},
      {"ARRAY(VARCHAR)", std::nullopt},
      {"VARCHAR(10)", std::nullopt},
      {"INT", std::nullopt},
      {"ARRAY(INT SIGNED)", std::nullopt},
      {"ARRAY(INT UNSIGNED ZEROFILL)", std::nullopt},
      {"ARRAY(DECIMAL(10,2))", std::nullopt},
      {"ARRAY(INT)X", std::nullopt},
      {"ARRAY(INT", std::nullopt},
      {"ARRAY()", std::nullopt},
  };
  for (const row& r : rows) EXPECT_EQ(declared(r.declaration), r.want) << r.declaration;
}

// A MAP node has its key type in key and its value type in element, while an ARRAY uses element
// for its item type, so the VARCHAR here is two element steps below the root.
TEST(ParseOceanCollection, TreeAndExactFloats) {
  auto map = parseOceanCollection("MAP(INT UNSIGNED, ARRAY(VARCHAR(10)))");
  ASSERT_TRUE(map);
  ASSERT_TRUE(map->key && map->element && map->element->element);
  EXPECT_EQ(map->key->name, "INT");
  EXPECT_TRUE(map->key->isUnsigned);
  EXPECT_EQ(map->element->element->size, 10);

  struct row {
    const char* declaration;
    bool exact;
  };
  // A FLOAT at any depth needs exact floats, as a map key as well as an item, and so do both
  // vector types. DOUBLE does not.
  const row rows[] = {
      {"ARRAY(INT)", false},      {"ARRAY(DOUBLE)", false},  {"MAP(VARCHAR(3),DOUBLE)", false},
      {"VECTOR(3)", true},        {"SPARSEVECTOR", true},    {"ARRAY(ARRAY(FLOAT))", true},
      {"MAP(FLOAT,INT)", true},   {"MAP(INT,ARRAY(FLOAT UNSIGNED))", true},
  };
  for (const row& r : rows) {
    auto node = parseOceanCollection(r.declaration);
    ASSERT_TRUE(node) << r.declaration;
    EXPECT_EQ(needsExactFloat(*node), r.exact) << r.declaration;
  }
}

TEST(OpenGaussDenseVector, OnlyThePlainScalarType) {
  auto sized = openGaussDenseVector({"PG_CATALOG.VECTOR", "3", "", "", 0});
  ASSERT_TRUE(sized);
  EXPECT_EQ(declaration(*sized), "VECTOR(3)");
  auto any = openGaussDenseVector({"PG_CATALOG.VECTOR", "", "", "", 0});
  ASSERT_TRUE(any);
  EXPECT_EQ(any->size, -1);
  // Each row changes one field of the accepted PG_CATALOG.VECTOR with parameter 3, so a row that
  // gets through points at the one check that failed to stop it.
  const typeParts refused[] = {
      {"PG_CATALOG.VECTOR", "16001", "", "", 0}, {"PG_CATALOG.VECTOR", "3", "", "", 1},
      {"PG_CATALOG.VECTOR", "3", "", "CHAR", 0}, {"PG_CATALOG.VECTOR", "3", "X", "", 0},
      {"VECTOR", "3", "", "", 0},                {"PG_CATALOG.VECTOR", "3,1", "", "", 0},
  };
  for (const typeParts& p : refused)
    EXPECT_FALSE(openGaussDenseVector(p)) << p.name << "(" << p.parameters << ")";
}

// The scanner stands for the pattern without a regular expression per token; both must agree.
TEST(DecimalFloatToken, AgreesWithThePattern) {
  // Both alternatives of the mantissa demand a digit: digits with an optional point and fraction,
  // or a point followed by digits. That is why 5. and .5 match while a lone point does not.
  const RE2 pattern(R"((?i)^([+-]?)(?:(\d+)(?:\.(\d*))?|\.(\d+))(?:e([+-]?\d+))?$)");
  // No expected result is stored, since the pattern decides. The list includes spellings that
  // strtod reads but the grammar refuses, such as inf and 0x1p3, and a non-ASCII digit, which \d
  // in RE2 does not match.
  const char* tokens[] = {"1",     "-1",   "+1",   "1.",    "5.",   ".5",    "-.5",   "1.5",
                          "1e5",   "1E5",  "1e+5", "1e-05", "1.e3", ".5e-3", "00.10", "",
                          "-",     "+",    ".",    "-.",    "1e",   "1e+",   "e5",    ".e5",
                          "inf",   "-Inf", "nan",  "NaN",   "0x1p3", "0x10", "1_0",   "1..2",
                          "1.2.3", "1e5.5", " 1",  "1 ",    "1e5e5", "++1",  "١",     "1f"};
  for (const char* t : tokens)
    EXPECT_EQ(decimalFloatToken(t), RE2::FullMatch(t, pattern)) << "token \"" << t << "\"";
}

const oceanCollectionType& nodeOf(const char* declaration) {
  // The trees of the value tests, parsed once and kept.
  static std::vector<std::shared_ptr<const oceanCollectionType>> kept;
  // Each call parses anew and appends. The vector may move its shared pointers as it grows, but
  // the trees they own stay where they are, so a reference returned earlier remains valid.
  kept.push_back(parseOceanCollection(declaration));
  if (!kept.back()) throw std::runtime_error(std::string("no collection: ") + declaration);
  return *kept.back();
}

struct valueRow {
  const char* declaration;
  std::string text;
  std::optional<std::string> canonical;  // nullopt: refused
  bool escapes = true;
};

void runValues(const std::vector<valueRow>& rows) {
  for (const valueRow& r : rows) {
    SCOPED_TRACE(std::string(r.declaration) + " " + r.text + (r.escapes ? "" : " (no escapes)"));
    const valueResult got = oceanCollectionValue(r.text, nodeOf(r.declaration), r.escapes);
    // This has to be an ASSERT: a value accepted against expectation would otherwise reach the
    // dereference of an empty canonical below. A mismatch leaves the function, so the remaining
    // rows of the table do not run.
    ASSERT_EQ(got.ok, r.canonical.has_value());
    if (!got.ok) continue;
    EXPECT_EQ(got.key, "ob:" + *r.canonical);
    EXPECT_EQ(got.write, writeValue(*r.canonical));
  }
}

TEST(OceanCollectionValue, ArraysAndVectors) {
  std::string dense16000 = "[1";
  for (int i = 1; i < 16000; ++i) dense16000 += ",1";
  dense16000 += "]";
  std::string dense16001 = dense16000;
  dense16001.insert(1, "1,");
  // Negative zero is written as 0. NULL has to be in upper case and may be an item of an array but
  // not of a vector. An empty array is refused as the outer level of an array of arrays, yet
  // accepted as an inner item and as an array of INT.
  runValues({
      {"VECTOR(3)", "[1, 2.50, -0]", "[1,2.5,0]"},
      {"VECTOR(3)", " [ 1 ,2,3 ]  ", "[1,2,3]"},
      {"VECTOR(3)", "[1,2]", std::nullopt},
      {"VECTOR(3)", "[1,2,3,4]", std::nullopt},
      {"VECTOR(3)", "[1,2,NULL]", std::nullopt},
      {"VECTOR(3)", "[]", std::nullopt},
      {"VECTOR(3)", "NULL", std::nullopt},  // NULL is the column's, not inside the value
      {"VECTOR(3)", "[1,2,3] x", std::nullopt},
      {"VECTOR(3)", "[1,2,3", std::nullopt},
      {"ARRAY(INT)", "[1,NULL,3]", "[1,NULL,3]"},
      {"ARRAY(INT)", "[]", "[]"},
      {"ARRAY(INT)", "[1,,2]", std::nullopt},
      {"ARRAY(INT)", "[null]", std::nullopt},
      {"ARRAY(ARRAY(INT))", "[[1],[],NULL]", "[[1],[],NULL]"},
      {"ARRAY(ARRAY(INT))", "[]", std::nullopt},  // an empty array of arrays
      {"ARRAY(ARRAY(INT))", "[1]", std::nullopt},
  });
  // Without a declared size a dense vector counts its elements by the commas.
  auto dense = openGaussDenseVector({"PG_CATALOG.VECTOR", "", "", "", 0});
  EXPECT_EQ(oceanCollectionValue("[0.5,1,2]", *dense, false).key, "ob:[0.5,1,2]");
  // The limit of 16000 elements holds without a declared size as well, and zero elements are
  // refused too.
  EXPECT_TRUE(oceanCollectionValue(dense16000, *dense, false).ok);
  EXPECT_FALSE(oceanCollectionValue(dense16001, *dense, false).ok);
  EXPECT_FALSE(oceanCollectionValue("[]", *dense, false).ok);
}

TEST(OceanCollectionValue, Numbers) {
  // Integers lose a plus sign and leading zeros, so 007 gives 7. Unsigned integers refuse a sign
  // outright, even in -0, whereas an unsigned DOUBLE judges the value: -0 is accepted as 0 and -1
  // refused. As a 32-bit FLOAT, 16777217 rounds to 16777216. The largest FLOAT has its own
  // spelling, 3.4028234e38, which reads back at 32 bits as the same value.
  runValues({
      // integers within their widths
      {"ARRAY(TINYINT)", "[-128,127,+5,007,-0]", "[-128,127,5,7,0]"},
      {"ARRAY(TINYINT)", "[128]", std::nullopt},
      {"ARRAY(TINYINT)", "[-129]", std::nullopt},
      {"ARRAY(TINYINT UNSIGNED)", "[255,0]", "[255,0]"},
      {"ARRAY(TINYINT UNSIGNED)", "[256]", std::nullopt},
      {"ARRAY(TINYINT UNSIGNED)", "[-0]", std::nullopt},
      {"ARRAY(TINYINT UNSIGNED)", "[+1]", std::nullopt},
      {"ARRAY(SMALLINT)", "[-32768,32767]", "[-32768,32767]"},
      {"ARRAY(INT)", "[2147483648]", std::nullopt},
      {"ARRAY(BIGINT)", "[-9223372036854775808,9223372036854775807]",
       "[-9223372036854775808,9223372036854775807]"},
      {"ARRAY(BIGINT)", "[9223372036854775808]", std::nullopt},
      {"ARRAY(BIGINT UNSIGNED)", "[18446744073709551615]", "[18446744073709551615]"},
      {"ARRAY(BIGINT UNSIGNED)", "[18446744073709551616]", std::nullopt},
      {"ARRAY(INT)", "[1.0]", std::nullopt},
      {"ARRAY(INT)", "[1e3]", std::nullopt},
      {"ARRAY(INT)", "[]]", std::nullopt},
      // floats: shortest text, exponent from 1e+06 and below 1e-04
      {"ARRAY(DOUBLE)", "[100000,1000000,0.0001,0.00001,2.50,1e300]",
       "[100000,1e+06,0.0001,1e-05,2.5,1e+300]"},
      {"ARRAY(DOUBLE)", "[-0,-0.0e5,.5,5.,+1.5E1]", "[0,0,0.5,5,15]"},
      {"ARRAY(DOUBLE)", "[1e-400]", "[0]"},  // underflow reads as 0
      {"ARRAY(DOUBLE)", "[1e400]", std::nullopt},
      {"ARRAY(DOUBLE)", "[inf]", std::nullopt},
      {"ARRAY(DOUBLE)", "[NaN]", std::nullopt},
      {"ARRAY(DOUBLE)", "[0x1p3]", std::nullopt},
      {"ARRAY(DOUBLE)", "[1_0]", std::nullopt},
      {"ARRAY(DOUBLE UNSIGNED)", "[-1]", std::nullopt},
      {"ARRAY(DOUBLE UNSIGNED)", "[-0]", "[0]"},
      // a FLOAT is its 32-bit value written as a 64-bit one
      {"ARRAY(FLOAT)", "[0.1,16777217]", "[0.10000000149011612,1.6777216e+07]"},
      {"ARRAY(FLOAT)", "[3.4028234663852886e38,-3.4028235e38]", "[3.4028234e38,-3.4028234e38]"},
      {"ARRAY(FLOAT)", "[3.5e38]", std::nullopt},
      {"ARRAY(FLOAT)", "[1e-50]", "[0]"},
  });
}

// Tokens already in their canonical form are kept as they are, without converting them; every
// token, kept or converted, must give what the general reader and the shared formatter give.
TEST(OceanCollectionValue, NumbersAgreeWithTheGeneralReaderAndFormatter) {
  // A fixed seed makes each run produce the same tokens. The unsigned multiplication wraps by
  // design, and the shift drops the low bits, which repeat with short periods in such a generator.
  uint64_t seed = 42;
  auto next = [&](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  std::vector<std::string> tokens = {"0.1", "0.0001", "0.00001", "999999", "1000000", "123456.5",
                                     "-0.5", "0", "-0", "0.10000000149011612", "16777216",
                                     "16777217", "0.3", "0.25", "1.5", "100000.000000001", "+1",
                                     "+0.5", "-12.5", "123456789012345", "1234567.5"};
  for (int i = 0; i < 4000; ++i) {
    std::string t = next(4) == 0 ? "-" : next(8) == 0 ? "+" : "";
    const uint64_t whole = next(8);
    // The integer part is 0 for one draw in eight, has up to six digits for another and up to
    // three for the others. With an exponent of at most 9 the value stays below 1e15, inside the
    // FLOAT range, so number has to accept each token.
    t += whole == 0 ? "0" : std::to_string(next(1000000) / (whole == 1 ? 1 : 1000));
    if (next(3) != 0) {
      t += '.';
      for (uint64_t n = 1 + next(18); n > 0; --n) t += static_cast<char>('0' + next(10));
    }
    if (next(5) == 0) t += "e" + std::to_string(static_cast<int>(next(20)) - 10);
    tokens.push_back(t);
  }
  for (const char* type : {"DOUBLE", "FLOAT"}) {
    const bool single = std::string(type) == "FLOAT";
    for (const std::string& t : tokens) {
      std::string got;
      ASSERT_TRUE(oceanCollectionParser::number(oceanCollectionType{.name = type}, t, got)) << t;
      // Go's strconv.ParseFloat: rounded once to the width.
      double want = single ? static_cast<double>(std::strtof(t.c_str(), nullptr))
                           : std::strtod(t.c_str(), nullptr);
      // Negative zero compares equal to 0, so the assignment drops its sign and the formatter
      // prints 0, as the canonical text has it.
      if (want == 0) want = 0;
      EXPECT_EQ(got, platform::text::FormatFloat(want, 'g', -1, 64)) << type << " " << t;
    }
  }
}

TEST(OceanCollectionValue, MapsAndSparseVectors) {
  // Duplicates are judged after the keys are made canonical, so 0 and -0 collide as DOUBLE keys. A
  // NULL value is accepted in a MAP but refused in a SPARSEVECTOR, and sparse indices have to fit
  // 32 unsigned bits, which makes 4294967296 the first one too large.
  runValues({
      // entries in ascending byte order: "10:..." before "2:..."
      {"MAP(INT,VARCHAR(5))", R"({2:"b", 10:"a"})", R"({10:"a",2:"b"})"},
      {"MAP(INT,VARCHAR(5))", "{}", "{}"},
      {"MAP(INT,VARCHAR(5))", R"({1:NULL})", R"({1:NULL})"},
      {"MAP(INT,VARCHAR(5))", R"({1:"a",1:"b"})", std::nullopt},
      {"MAP(INT,VARCHAR(5))", R"({01:"a",1:"b"})", std::nullopt},  // one key by its canonical text
      {"MAP(INT,VARCHAR(5))", R"({NULL:"a"})", std::nullopt},
      {"MAP(INT,VARCHAR(5))", R"({1 "a"})", std::nullopt},
      {"MAP(INT,VARCHAR(5))", R"({1:"a",})", std::nullopt},
      {"MAP(VARCHAR(3),ARRAY(INT))", R"({"b":[2],"a":[],"ab":NULL})", R"({"a":[],"ab":NULL,"b":[2]})"},
      {"MAP(DOUBLE,INT)", "{0:1,-0:2}", std::nullopt},
      {"SPARSEVECTOR", "{3:1.5, 1:2}", "{1:2,3:1.5}"},
      {"SPARSEVECTOR", "{1:NULL}", std::nullopt},
      {"SPARSEVECTOR", "{-1:1}", std::nullopt},
      {"SPARSEVECTOR", "{4294967296:1}", std::nullopt},
      {"SPARSEVECTOR", "{}", "{}"},
  });
}

TEST(OceanCollectionValue, Strings) {
  runValues({
      // escapes allowed: decoded and written again in the one canonical escaping
      {"ARRAY(VARCHAR(10))", R"(["a\"b", "\u0041\/", "tab\there", "\u00e9"])",
       R"(["a\"b","A/","tab\there","é"])"},
      {"ARRAY(VARCHAR(10))", R"(["\b\f\u001F\u2028"])", R"(["\u0008\u000c\u001f\u2028"])"},
      {"ARRAY(VARCHAR(10))", "[\"<>&\xe2\x80\xa9\"]", R"(["<>&\u2029"])"},
      {"ARRAY(VARCHAR(10))", R"(["\u003c"])", R"(["<"])"},
      {"ARRAY(VARCHAR(2))", R"(["\ud83d\ude00中"])", "[\"\xf0\x9f\x98\x80中\"]"},
      {"ARRAY(VARCHAR(2))", R"(["中文字"])", std::nullopt},  // three characters
      {"ARRAY(VARCHAR(10))", R"(["\ud83d"])", std::nullopt},  // half a surrogate pair
      {"ARRAY(VARCHAR(10))", R"(["\ude00"])", std::nullopt},
      {"ARRAY(VARCHAR(10))", R"(["\u0000"])", std::nullopt},
      {"ARRAY(VARCHAR(10))", R"(["\x"])", std::nullopt},
      {"ARRAY(VARCHAR(10))", R"(["\u12"])", std::nullopt},
      {"ARRAY(VARCHAR(10))", "[\"a\nb\"]", std::nullopt},  // a raw control character
      {"ARRAY(VARCHAR(10))", R"(["abc)", std::nullopt},
      {"ARRAY(VARCHAR(10))", R"([abc])", std::nullopt},
      {"ARRAY(VARCHAR(10))", R"([""])", R"([""])"},
      // without escapes any backslash refuses the value
      {"ARRAY(VARCHAR(10))", R"(["a\"b"])", std::nullopt, false},
      {"ARRAY(VARCHAR(10))", R"(["a<b"])", R"(["a<b"])", false},
      {"MAP(VARCHAR(5),INT)", R"({"k\\":1})", std::nullopt, false},
      {"MAP(VARCHAR(5),INT)", R"({"k\\":1})", R"({"k\\":1})", true},
  });
  EXPECT_FALSE(oceanCollectionValue("[\"\xff\"]", nodeOf("ARRAY(VARCHAR(10))"), true).ok);
}

// The canonical text of a canonical text is itself, so keys never depend on how often a value
// went round.
TEST(OceanCollectionValue, CanonicalTextIsStable) {
  // This loop does not read the third column; the first pass supplies the text that the second has
  // to reproduce. The map row comes out with its keys in the order -3, 10, 2, because the minus
  // sign sorts before the digits as a byte.
  const valueRow rows[] = {
      {"MAP(INT,ARRAY(VARCHAR(10)))", R"({10:["a\"", "\u2028<"], 2:NULL, -3:[]})", ""},
      {"VECTOR(4)", "[1e6, 0.1, -0, 3.4028235e38]", ""},
      {"SPARSEVECTOR", "{7:0.25,100:-1e-7,2:1}", ""},
      {"ARRAY(ARRAY(DOUBLE))", "[[1.50],[],[NULL,1e21]]", ""},
  };
  for (const valueRow& r : rows) {
    const auto& node = nodeOf(r.declaration);
    const valueResult once = oceanCollectionValue(r.text, node, true);
    ASSERT_TRUE(once.ok) << r.text;
    const std::string canonical = std::get<std::string>(once.write);
    const valueResult twice = oceanCollectionValue(canonical, node, true);
    ASSERT_TRUE(twice.ok) << canonical;
    EXPECT_EQ(twice.key, once.key);
  }
}

// Unlike a collection, a bitmap text is not normalised: it is either canonical already or refused.
// Members are strictly ascending unsigned 64-bit decimals joined by single commas, so 1,1 fails as
// a duplicate and 01 by its spelling. The empty text is accepted.
TEST(OceanBitmapValue, CanonicalAscendingMembers) {
  struct row {
    std::string text;
    bool ok;
  };
  const row rows[] = {
      {"1,2,3", true},  {"", true},       {"0", true},     {"18446744073709551615", true},
      {"1,1", false},   {"2,1", false},   {"01", false},   {"-1", false},
      {"1, 2", false},  {"1,", false},    {",1", false},   {"18446744073709551616", false},
      {"+1", false},    {"1,,2", false},  {" 1", false},
  };
  for (const row& r : rows) {
    const valueResult got = oceanBitmapValue(r.text);
    EXPECT_EQ(got.ok, r.ok) << r.text;
    if (!got.ok) continue;
    EXPECT_EQ(got.key, "ob-bitmap:" + r.text);
    EXPECT_EQ(got.write, writeValue(oceanBitmapArgument{r.text}));
  }
}

}  // namespace
}  // namespace vorn::transfer
