/*
 * Checks how single values become SQL for OceanBase, KingbaseES and openGauss, looking at the text
 * and the argument list together. standIns supplies the suppliers and a one-column field map; from
 * these and a PlanConfig a test builds a valueSQL, gives it an argument vector with
 * startStatement, calls value and compares both results with literals. The comparison forms are
 * checked through compareForms on ready-made sides, and preview literals through previewValue
 * without a renderer. A renderer refers to its config, fields and issues instead of owning them,
 * so the tests keep these in locals that outlive it.
 */
#include "transfer/value_sql.h"

#include <gtest/gtest.h>

#include "platform/json/value.h"
#include "platform/text/encoding.h"
#include "transfer/types.h"

namespace vorn::transfer {
namespace {

namespace sql = platform::sql;
namespace json = platform::json;

// The engine's suppliers, with stand-ins for the topics not yet part of it: each stand-in gives
// the write argument its topic would give, so the renderer sees every kind of write value.
struct standIns {
  // The three supplier sets are held by value, so replacing entries in the constructor changes
  // this object's copies and not the engine's own sets.
  valueSuppliers values = engineValueSuppliers();
  typeSuppliers types = engineTypeSuppliers();
  typeSQLSuppliers typeSQL = engineTypeSQLSuppliers();

  standIns() {
    // The first member gets a prefix that the write argument lacks. Binding that member in place
    // of the argument would therefore change the argument text a test compares.
    values.openGaussSparseValue = [](std::string_view t, const fieldType&) {
      return valueResult{"sparse:" + std::string(t), openGaussSparseArgument{std::string(t)},
                         true};
    };
    values.pgNativeTextValue = [](std::string_view t, std::string_view) {
      return valueResult{"native:" + std::string(t), std::string(t), true};
    };
    values.pgCatalogReferenceValue = [](std::string_view t, const fieldType&) {
      return valueResult{"ref:" + std::string(t), std::string(t), true};
    };
    // Arrays: SYS.BIT arrays and sparse-vector arrays are byte images, the rest their text.
    values.pgArrayValue = [](std::string_view t, const fieldType& f) {
      // This argument type makes the renderer bind bytes instead of text: for sys.bit(2)[] the two
      // characters \x01\x02 are expected back as a byte argument inside a cast to the array type.
      if (f.parts.name == "SYS.BIT")
        return valueResult{"a", kingbaseBitArrayArgument{std::string(t)}, true};
      if (f.parts.name == "PG_CATALOG.SPARSEVEC")
        return valueResult{"a", openGaussSparseArgument{std::string(t)}, true};
      return valueResult{"a", std::string(t), true};
    };
    // A dense vector is a VECTOR with a dimension (a length unit stands in for one here, so a
    // test can make a declaration that stops being one once written out).
    types.openGaussDenseVector = [](const typeParts& p) -> std::shared_ptr<const oceanCollectionType> {
      // Three conditions must hold: the name matches, there is no array dimension, and something
      // is declared about the length. So vector(3) is a dense vector, while a bare vector and the
      // array vector(3)[] give null.
      if (p.name != "PG_CATALOG.VECTOR" || p.dimensions != 0 ||
          (p.parameters.empty() && p.lengthUnit.empty()))
        return nullptr;
      return std::make_shared<oceanCollectionType>(
          oceanCollectionType{.name = "VECTOR", .size = -1});
    };
    types.openGaussSparseType = [](const typeParts& p) -> std::optional<uint32_t> {
      // A suffix makes the declaration unrecognised. The refusal test relies on this when it sets
      // the suffix of a sparse field to "X".
      if (p.name != "PG_CATALOG.SPARSEVEC" || !p.suffix.empty()) return std::nullopt;
      // Zero is still an engaged optional, so this answer means the type was recognised, unlike
      // the nullopt above.
      return 0u;
    };
    // The names are returned bare, yet the expected casts read pg_catalog.regrole and so on, so
    // the schema has to be added by the renderer's side. An empty string says the name is not one
    // of these catalog types.
    typeSQL.pgCatalogReferenceType = [](std::string_view name, std::string_view,
                                        std::string_view, std::string_view,
                                        int32_t) -> std::string {
      if (name == "PG_CATALOG.REGROLE") return "regrole";
      if (name == "PG_CATALOG.ACLITEM") return "aclitem";
      if (name == "PG_CATALOG.REGCLASS") return "regclass";
      return "";
    };
    // Three answers are possible: a type text with the flag set, an empty text with the flag set,
    // which refuses the type and surfaces as an error in the tests, and the default result, which
    // makes no claim on the type.
    typeSQL.kingbaseCatalogTypeSQL = [](std::string_view name, std::string_view parameters,
                                        std::string_view, std::string_view,
                                        int32_t dimensions) -> engineTypeSQL {
      std::string dims;
      for (int32_t i = 0; i < dimensions; ++i) dims += "[]";
      // This line has to stay ahead of the next one, which matches SYS.BIT whatever its
      // dimensions. sys.bit(2)[][] has two dimensions and stops here; sys.bit(2)[] has one and
      // goes on.
      if (name == "SYS.BIT" && dimensions > 1) return {"", true};  // refused
      // The raw literal ends with the parenthesis still open, to be closed after the parameters.
      // Parameters "2" and one dimension give sys."bit"(2)[].
      if (name == "SYS.BIT") return {R"(sys."bit"()" + std::string(parameters) + ")" + dims, true};
      // The lower case shows where a cast came from: KingbaseES json is expected as CAST($1 AS
      // json), whereas openGauss json[] is expected as JSON[].
      if (name == "JSON") return {"json" + dims, true};
      if (name == "PG_LSN") return {"pg_catalog.pg_lsn" + dims, true};
      if (name == "PG_CATALOG.VARRAY") return {"", true};  // refused
      return {};
    };
    typeSQL.openGaussNativeTypeSQL = [](std::string_view name, std::string_view,
                                        std::string_view, std::string_view,
                                        int32_t dimensions) -> engineTypeSQL {
      std::string dims;
      for (int32_t i = 0; i < dimensions; ++i) dims += "[]";
      if (name == "HLL") return {"pg_catalog.hll" + dims, true};
      if (name == "BYTEAWITHOUTORDERCOL") return {"pg_catalog.byteawithoutordercol" + dims, true};
      // The name is appended in the upper case it arrives in. The comparison cases for smgr,
      // anydata and unknown expect no cast to these texts around $1, so taking this form for them
      // would fail those cases.
      if (name == "SMGR" || name == "UNKNOWN" || name == "ANYDATA")
        return {"pg_catalog." + std::string(name) + dims, true};
      if (name == "DB4AI.SNAPSHOT_NAME") return {"", true};  // refused
      return {};
    };
  }

  // The result points into this object, which must therefore outlive any renderer built from it;
  // calling this on a temporary would leave the pointers dangling.
  valueSQLSuppliers all() const { return {&values, &types, &typeSQL}; }
  // The type goes through dataColumns as an ordinary declared column would, with the replaced type
  // suppliers. The map holds the single column "c", so the tests can use any other name as an
  // undefined column.
  fieldMap fields(std::string_view engine, std::string_view type) const {
    domain::Column c;
    c.Name = "c";
    c.Type = std::string(type);
    return dataColumns({c}, engine, "", types);
  }
};

PlanConfig configFor(std::string_view engine) {
  PlanConfig c;
  c.Kind = "data";
  c.TargetEngine = std::string(engine);
  c.TargetSchema = "s";
  return c;
}

std::string b64(std::string_view bytes) { return platform::text::Base64Encode(bytes); }

// Arguments compared by content; a binary parameter by its bytes.
std::string argText(const sql::Value& v) {
  if (v.kind() == sql::Value::Kind::DriverArg) {
    // The tag is compared first because the static_cast below is valid for a binaryParameter
    // alone. Other driver arguments share one fixed text, so two different ones would compare as
    // equal.
    if (v.driverArg()->Tag() != binaryParameter::tag()) return "driver arg";
    return "BinaryParameter " +
           platform::text::HexEncode(static_cast<const binaryParameter&>(*v.driverArg()).bytes());
  }
  return sql::DebugString(v);
}
// Comparing the resulting lists checks the number and order of the arguments along with their
// content.
std::vector<std::string> argTexts(const std::vector<sql::Value>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(argText(a));
  return out;
}

sql::Value binary(std::string bytes) {
  return sql::Value(sql::DriverArgPtr(std::make_shared<const binaryParameter>(std::move(bytes))));
}

// Builds a spatial input value: four bytes of SRID, lowest byte first, then the WKB, all in
// Base64. SRID 4326 is 0x10E6, so the image starts with E6 10 00 00.
std::string spatial(uint32_t srid, std::string_view wkb) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((srid >> (8 * i)) & 0xff);
  return b64(s + std::string(wkb));
}

TEST(ValueSQL, RendersEachWriteValueAsPlaceholderAndPreview) {
  // A WKB point is 21 bytes: one for byte order, four for the type and sixteen for two
  // coordinates. The length is passed because the text contains zero bytes, which would otherwise
  // end it early. The literal is split before the A's because a hex escape takes every hex digit
  // that follows it, and A is one.
  const std::string point("\x01\x01\x00\x00\x00" "AAAAAAAA" "BBBBBBBB", 21);
  // One row holds the bound form and the preview form of the same value. The argument is the
  // converted value, not the input: "1.50" in a DECIMAL(10,2) is bound as "1.5", and "a" in a
  // "char" column as its code 97, cast through int4. Some forms bind nothing even outside preview,
  // such as B'101' and rb_build_empty().
  const struct {
    std::string engine, type;
    json::Value value;
    std::string sql;
    std::vector<sql::Value> args;
    std::string preview;
    // Empty by default, because a preview writes its literals into the text. The native byte
    // images override it with a single NULL.
    std::vector<sql::Value> previewArgs{};
  } cases[] = {
      // Plain values bind as they are.
      {"OceanBase", "INT", json::Value::Number("42"), "?", {int64_t{42}}, "42"},
      {"OceanBase", "DECIMAL(10,2)", "1.50", "?", {"1.5"}, "'1.5'"},
      {"OceanBase", "DOUBLE", json::Value::Number("1000000"), "?", {1e6}, "1e+06"},
      {"KingbaseES", "double precision", json::Value::Number("100000"), "$1", {1e5}, "100000"},
      {"openGauss", "double precision", json::Value::Number("0.00001"), "$1", {0.00001}, "1e-05"},
      // A 32-bit column's value is the rounded number, shown as that number.
      {"openGauss", "real", json::Value::Number("0.1"), "$1", {double(0.1f)},
       "0.10000000149011612"},
      {"OceanBase", "YEAR", json::Value::Number("2024"), "?", {int64_t{2024}}, "2024"},
      {"OceanBase", "BIT(8)", "b64:BQ==", "?", {uint64_t{5}}, "5"},
      {"KingbaseES", "boolean", true, "$1", {true}, "TRUE"},
      {"KingbaseES", "integer", nullptr, "$1", {nullptr}, "NULL"},
      {"KingbaseES", "text", "O'Brien", "$1", {"O'Brien"}, "'O''Brien'"},
      {"openGauss", "text", "a\\b", "$1", {"a\\b"}, "E'a\\\\b'"},
      {"OceanBase", "VARCHAR(9)", "a\\b", "?", {"a\\b"}, "CONVERT(X'615c62' USING utf8mb4)"},
      {"OceanBase", "VARBINARY(9)", b64("AB"), "?", {sql::Value::FromBytes("AB")}, "X'4142'"},
      {"openGauss", "bytea", b64("AB"), "$1", {sql::Value::FromBytes("AB")},
       "decode('4142', 'hex')"},
      {"KingbaseES", "bytea", b64("AB"), "$1", {sql::Value::FromBytes("AB")},
       "decode('4142', 'hex')"},
      // The typed write arguments.
      {"OceanBase", "POINT", spatial(4326, point), "ST_GeomFromWKB(?, ?)",
       {sql::Value::FromBytes(point), int64_t{4326}},
       "ST_GeomFromWKB(X'" + platform::text::HexEncode(point) + "', 4326)"},
      {"OceanBase", "ROARINGBITMAP", "", "rb_build_empty()", {}, "rb_build_empty()"},
      {"OceanBase", "ROARINGBITMAP", "1,5", "rb_from_string(?)", {"1,5"},
       "rb_from_string('1,5')"},
      {"KingbaseES", "bit(3)", "101", "B'101'", {}, "B'101'"},
      {"KingbaseES", "blob", b64("AB"), "CAST($1 AS pg_catalog.bytea)",
       {sql::Value::FromBytes("AB")}, "CAST(decode('4142', 'hex') AS pg_catalog.bytea)"},
      {"KingbaseES", "\"char\"", "a", R"(CAST(CAST($1 AS pg_catalog.int4) AS pg_catalog."char"))",
       {int64_t{97}}, R"(CAST(CAST(97 AS pg_catalog.int4) AS pg_catalog."char"))"},
      // Native byte images keep a numbered slot in preview.
      {"KingbaseES", "sys.bit(2)[]", "\x01\x02", R"(CAST($1 AS sys."bit"(2)[]))",
       {sql::Value::FromBytes("\x01\x02")},
       R"(CAST($1 AS sys."bit"(2)[]) /* 金仓原生二进制参数 */)", {nullptr}},
      {"openGauss", "pg_catalog.sparsevec(5)", "\x07", "CAST($1 AS pg_catalog.sparsevec(5))",
       {binary("\x07")}, "CAST($1 AS pg_catalog.sparsevec(5)) /* openGauss 原生二进制参数 */",
       {nullptr}},
      // Rendered by the field type.
      {"openGauss", "unknown", "x", "pg_catalog.unknownin(CAST($1 AS pg_catalog.cstring))", {"x"},
       "pg_catalog.unknownin(CAST('x' AS pg_catalog.cstring))"},
      {"openGauss", "pg_catalog.vector(3)", "[1,2,3]", "CAST($1 AS pg_catalog.vector(3))",
       {"[1,2,3]"}, "CAST('[1,2,3]' AS pg_catalog.vector(3))"},
      {"openGauss", "pg_catalog.vector(3)[]", "{}", "CAST($1 AS pg_catalog.vector(3)[])", {"{}"},
       "CAST('{}' AS pg_catalog.vector(3)[])"},
      {"KingbaseES", "pg_catalog.byteawithoutordercol", "空密态值",
       "CAST($1 AS pg_catalog.byteawithoutordercol)", {"\\x"},
       "CAST(E'\\\\x' AS pg_catalog.byteawithoutordercol)"},
      {"KingbaseES", "pg_catalog.regrole[][]", "{}", "CAST($1 AS pg_catalog.regrole[][])", {"{}"},
       "CAST('{}' AS pg_catalog.regrole[][])"},
      {"openGauss", "aclitem", "a=r/b", "CAST($1 AS pg_catalog.aclitem)", {"a=r/b"},
       "CAST('a=r/b' AS pg_catalog.aclitem)"},
      {"openGauss", "regclass", "t", "CAST($1 AS pg_catalog.regclass)", {"t"},
       "CAST('t' AS pg_catalog.regclass)"},
  };
  const standIns s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + " " + c.type);
    const PlanConfig config = configFor(c.engine);
    const auto fields = s.fields(c.engine, c.type);
    const std::map<std::string, platform::Error> issues;

    valueSQL bound(config, false, fields, issues, s.all());
    std::vector<sql::Value> args;
    // The renderer appends to this vector from here on, so it must stay alive while values are
    // rendered.
    bound.startStatement(args);
    auto got = bound.value("c", inputValue(c.value));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.sql);
    EXPECT_EQ(argTexts(args), argTexts(c.args));

    // Preview mode is fixed when a renderer is made, so the second form needs a renderer of its
    // own over the same config and fields.
    valueSQL preview(config, true, fields, issues, s.all());
    std::vector<sql::Value> previewArgs;
    preview.startStatement(previewArgs);
    auto shown = preview.value("c", inputValue(c.value));
    ASSERT_TRUE(shown) << shown.error().message();
    EXPECT_EQ(*shown, c.preview);
    // For a native byte image the preview keeps $1 in its text, and the NULL argument occupies
    // that position so that later placeholders keep their numbers.
    EXPECT_EQ(argTexts(previewArgs), argTexts(c.previewArgs));
  }
}

TEST(ValueSQL, PlaceholdersCountTheArgumentsOfTheStatement) {
  const standIns s;
  const std::string point("\x01\x01\x00\x00\x00" "AAAAAAAA" "BBBBBBBB", 21);
  for (const std::string engine : {"OceanBase", "KingbaseES"}) {
    const PlanConfig config = configFor(engine);
    // The geometry type shows that numbering follows arguments and not values, since one such
    // value takes two of them.
    const auto fields = s.fields(engine, engine == "OceanBase" ? "GEOMETRY" : "integer");
    const std::map<std::string, platform::Error> issues;
    valueSQL r(config, false, fields, issues, s.all());
    std::vector<sql::Value> args;
    r.startStatement(args);
    if (engine == "OceanBase") {
      // A geometry binds two arguments; every placeholder is "?".
      EXPECT_EQ(*r.value("c", inputValue(spatial(0, point))), "ST_GeomFromWKB(?, ?)");
      // A direct bind involves no column and no cast. The geometry has already added its bytes and
      // its SRID, so this argument is the third.
      EXPECT_EQ(r.bind(int64_t{1}), "?");
      EXPECT_EQ(args.size(), 3u);
    } else {
      EXPECT_EQ(*r.value("c", inputValue(int64_t{1})), "$1");
      EXPECT_EQ(*r.value("c", inputValue(int64_t{2})), "$2");
      // A new statement numbers from 1 again.
      std::vector<sql::Value> next;
      r.startStatement(next);
      EXPECT_EQ(*r.value("c", inputValue(int64_t{3})), "$1");
      // startStatement clears the vector it is given and not the one used before, so the first
      // statement keeps its two arguments while the new one holds one.
      EXPECT_EQ(args.size(), 2u);
      EXPECT_EQ(next.size(), 1u);
    }
  }
}

TEST(ValueSQL, RefusesWhatCannotBeWrittenSafely) {
  const standIns s;
  // A dense-vector array whose declaration no longer reads as one when written out, and a
  // protected kind under a name outside the two protected types: neither may reach the SQL.
  fieldType vectorArray = s.fields("openGauss", "pg_catalog.vector(3)[]").at("c");
  // With the parameters gone, the length unit alone still meets the condition in
  // openGaussDenseVector, so the changed field can still be taken for a vector while its written
  // declaration has lost the dimension.
  vectorArray.parts.parameters.clear();
  vectorArray.parts.lengthUnit = "BYTE";
  fieldType notProtected = s.fields("KingbaseES", "pg_catalog.byteawithoutordercol").at("c");
  // Changed after dataColumns has built the field, so what else was decided from the real type
  // stays. The expected message is accordingly about the protected type and not about the value.
  notProtected.parts.name = "PG_CATALOG.BYTEA); DROP TABLE T; --";
  fieldType sparse = s.fields("openGauss", "pg_catalog.sparsevec(5)").at("c");
  // The value itself still converts to a sparse argument; it is the type lookup that now answers
  // nullopt, so there is no valid type to cast the image to.
  sparse.parts.suffix = "X";

  // The row with a column named by a single space does have an entry in the field map. Being in
  // the map is not enough: a name that is not valid gets the same answer as an unknown column. The
  // VARCHAR(2) row fails on length, with three characters for two.
  const struct {
    std::string engine;
    fieldMap fields;
    std::string column;
    json::Value value;
    std::string message;
  } cases[] = {
      {"KingbaseES", s.fields("KingbaseES", "integer"), "other", json::Value::Number("1"),
       "字段 other 未在目标表中定义"},
      {"KingbaseES", {{" ", s.fields("KingbaseES", "integer").at("c")}}, " ",
       json::Value::Number("1"), "字段   未在目标表中定义"},
      {"KingbaseES", s.fields("KingbaseES", "integer"), "c", "abc", "字段 c 的值不符合目标字段类型"},
      {"OceanBase", s.fields("OceanBase", "VARCHAR(2)"), "c", "abc",
       "字段 c 的值不符合目标字段类型"},
      {"KingbaseES", s.fields("KingbaseES", "sys.bit(2)[][]"), "c", "\x01",
       "字段 c 的金仓位串数组类型需要重新采集"},
      {"openGauss", {{"c", sparse}}, "c", "\x01", "字段 c 的 openGauss 稀疏向量类型无效"},
      {"openGauss", {{"c", vectorArray}}, "c", "{}", "字段 c 的 openGauss 向量数组类型无效"},
      {"KingbaseES", {{"c", notProtected}}, "c", "空密态值", "字段 c 的密态字段类型无效"},
  };
  const std::map<std::string, platform::Error> issues;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const PlanConfig config = configFor(c.engine);
    valueSQL r(config, false, c.fields, issues, s.all());
    std::vector<sql::Value> args;
    r.startStatement(args);
    auto got = r.value(c.column, inputValue(c.value));
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), c.message);
  }

  // A remembered column issue is the answer for every value of its column, unchanged.
  const PlanConfig config = configFor("KingbaseES");
  const auto fields = s.fields("KingbaseES", "integer");
  const std::map<std::string, platform::Error> remembered{{"c", platform::Error("目标字段 c 不行")}};
  // No startStatement is needed here: until it is called a renderer has a spare argument list of
  // its own, and this value is refused anyway.
  valueSQL r(config, false, fields, remembered, s.all());
  // The value 1 fits an integer column, so the error can come only from the remembered issue and
  // not from the conversion.
  auto got = r.value("c", inputValue(int64_t{1}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "目标字段 c 不行");
}

TEST(ValueSQL, ComparisonFormsWrapBothSides) {
  const standIns s;
  // The tail shared by the text comparisons. It closes the cast and the outer parenthesis that a
  // row opens, so "c" becomes (CAST("c" AS text) COLLATE "C"). The "C" collation compares the
  // texts byte by byte, so no locale rule can make different texts equal.
  const std::string textC = R"( AS text) COLLATE "C"))";
  // Where the value side has an inner cast, as with pg_lsn, the input is first read as the type
  // and then printed, so both sides have the server's own spelling. In the array rows, array_send
  // starts with a four-byte dimension count and a four-byte null flag, highest byte first; offset
  // 7 is thus the byte holding the flag's 0 or 1, and zeroing it on both sides keeps the flag out
  // of the equality.
  const struct {
    std::string engine, type;
    std::string column, value;  // the sides after the forms; empty value side: error
    std::string message{};
  } cases[] = {
      {"KingbaseES", "integer", R"("c")", "$1"},
      {"OceanBase", "JSON", "`c`", "?"},
      // 1a: array images with the has-null byte cleared.
      {"KingbaseES", "sys.bit(2)[]", R"(pg_catalog.set_byte(pg_catalog.array_send("c"), 7, 0))",
       "pg_catalog.set_byte(pg_catalog.array_send($1), 7, 0)"},
      {"openGauss", "pg_catalog.vector(3)[]",
       R"(pg_catalog.set_byte(pg_catalog.array_send("c"), 7, 0))",
       "pg_catalog.set_byte(pg_catalog.array_send($1), 7, 0)"},
      {"openGauss", "pg_catalog.sparsevec(5)[]",
       R"(pg_catalog.set_byte(pg_catalog.array_send("c"), 7, 0))",
       "pg_catalog.set_byte(pg_catalog.array_send($1), 7, 0)"},
      // 1b.
      {"openGauss", "pg_catalog.sparsevec(5)", R"(pg_catalog.sparsevec_send("c"))",
       "pg_catalog.sparsevec_send($1)"},
      // 1c: KingbaseES native types compare as their text; binary ones plainly.
      {"KingbaseES", "pg_lsn", R"((CAST("c")" + textC,
       "(CAST(CAST($1 AS pg_catalog.pg_lsn)" + textC},
      {"KingbaseES", "blob", R"("c")", "$1"},
      {"KingbaseES", "hash32", "", "", "字段 c 的金仓原生目录类型需要重新采集"},
      // 2 and 3.
      {"openGauss", "anydata", R"((CAST("c")" + textC, "(CAST($1" + textC},
      {"openGauss", "smgr", R"((CAST(pg_catalog.smgrout("c"))" + textC, "(CAST($1" + textC},
      // 4.
      {"openGauss", "hll", R"((CAST("c")" + textC, "(CAST(CAST($1 AS pg_catalog.hll)" + textC},
      {"KingbaseES", "byteawithoutordercol[]", R"((CAST("c")" + textC,
       "(CAST(CAST($1 AS pg_catalog.byteawithoutordercol[])" + textC},
      {"openGauss", "db4ai.snapshot_name", "", "", "字段 c 的原生目录类型需要重新采集"},
      {"KingbaseES", "pg_catalog.varray", "", "", "字段 c 的原生目录类型需要重新采集"},
      // 5.
      {"openGauss", "unknown", R"(pg_catalog.unknownsend("c"))", "pg_catalog.unknownsend($1)"},
      // 6: JSON compares as text on the PostgreSQL family only, the value first made JSON.
      {"KingbaseES", "json", R"(CAST("c" AS TEXT))", "CAST(CAST($1 AS json) AS TEXT)"},
      {"openGauss", "json[]", R"(CAST("c" AS TEXT))", "CAST(CAST($1 AS JSON[]) AS TEXT)"},
      {"KingbaseES", "sys.json", "", "", "字段 c 的 JSON 目录类型需要重新采集"},
      // Geometric, XML and interval types compare as printed text, the value read as the type
      // first; their arrays too. On OceanBase a POINT is spatial.
      {"KingbaseES", "point", R"((CAST("c")" + textC, "(CAST(CAST($1 AS POINT)" + textC},
      {"openGauss", "polygon", R"((CAST("c")" + textC, "(CAST(CAST($1 AS POLYGON)" + textC},
      {"KingbaseES", "xml", R"((CAST("c")" + textC, "(CAST(CAST($1 AS XML)" + textC},
      {"KingbaseES", "box[]", R"((CAST("c")" + textC, "(CAST(CAST($1 AS BOX[])" + textC},
      {"openGauss", "circle", R"((CAST("c")" + textC, "(CAST(CAST($1 AS CIRCLE)" + textC},
      {"KingbaseES", "path", R"((CAST("c")" + textC, "(CAST(CAST($1 AS PATH)" + textC},
      {"KingbaseES", "lseg", R"((CAST("c")" + textC, "(CAST(CAST($1 AS LSEG)" + textC},
      {"KingbaseES", "interval", R"((CAST("c")" + textC, "(CAST(CAST($1 AS INTERVAL)" + textC},
      {"openGauss", "interval day to second(3)", R"((CAST("c")" + textC,
       "(CAST(CAST($1 AS INTERVAL DAY TO SECOND(3))" + textC},
      {"KingbaseES", "inet", R"("c")", "$1"},
      // 7 and 8.
      {"OceanBase", "POINT", "HEX(`c`)", "HEX(?)"},
      {"OceanBase", "ROARINGBITMAP", "BINARY rb_to_string(`c`)", "BINARY rb_to_string(?)"},
  };
  const std::map<std::string, platform::Error> issues;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + " " + c.type);
    const PlanConfig config = configFor(c.engine);
    const auto fields = s.fields(c.engine, c.type);
    valueSQL r(config, false, fields, issues, s.all());
    // compareForms rewrites both strings in place. Starting from a quoted name and a bare
    // placeholder binds no value and leaves exactly the wrapping to compare.
    std::string column = c.engine == "OceanBase" ? "`c`" : R"("c")";
    std::string value = c.engine == "OceanBase" ? "?" : "$1";
    auto st = r.compareForms("c", fields.at("c"), column, value);
    // A refused type ends its row here; what the two strings hold after an error is not checked.
    if (!c.message.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(column, c.column);
    EXPECT_EQ(value, c.value);
  }
}

TEST(PreviewValue, LiteralsOfEveryArgumentKind) {
  // The numbers sit at the edges of the formats: the largest uint64 would come out as -1 if it
  // passed through a signed type, 1e6 already takes an exponent while 123456.5 and 0.0001 do not,
  // and 2.5f is exact in binary, so widening adds no digits. Empty bytes still give a decode call
  // and not NULL, and a binary parameter reads the same as plain bytes.
  const struct {
    sql::Value value;
    std::string engine, want;
  } cases[] = {
      {nullptr, "OceanBase", "NULL"},
      {false, "KingbaseES", "FALSE"},
      {int64_t{-7}, "openGauss", "-7"},
      {uint64_t{18446744073709551615u}, "OceanBase", "18446744073709551615"},
      {1e6, "openGauss", "1e+06"},
      {123456.5, "openGauss", "123456.5"},
      {1e21, "openGauss", "1e+21"},
      {0.0001, "openGauss", "0.0001"},
      {2.5f, "openGauss", "2.5"},
      {sql::Value::FromBytes("AB"), "OceanBase", "X'4142'"},
      {sql::Value::FromBytes("AB"), "openGauss", "decode('4142', 'hex')"},
      {sql::Value::FromBytes(""), "KingbaseES", "decode('', 'hex')"},
      {"it's", "OceanBase", "'it''s'"},
      {binary("AB"), "openGauss", "decode('4142', 'hex')"},
  };
  for (const auto& c : cases) EXPECT_EQ(previewValue(c.value, c.engine), c.want) << c.want;
}

}  // namespace
}  // namespace vorn::transfer
