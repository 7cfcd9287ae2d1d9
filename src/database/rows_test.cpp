/*
 * Follows a table page through its stages without a real server: the projection builders and
 * pageQuery are compared as exact SQL text, rowConverter gets hand-made driver values,
 * fillOceanSparse talks to a fake catalog, and RowPage is written to JSON and read back. Since
 * whole strings are compared, a changed blank, quote or error message fails a test. The helpers
 * build columns and run single rows through the converter; the tests share no state, so their
 * order does not matter.
 */
#include "database/rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/fake_catalog_test.h"
#include "platform/json/record.h"

namespace vorn::database {
namespace {

namespace json = platform::json;
namespace sql = platform::sql;

// `storage` counts just for the protected column types, where it decides whether an empty value
// may be told from a non-empty one; the other cases leave it empty.
domain::Column col(std::string name, std::string type, std::string storage = "") {
  return domain::Column{.Name = std::move(name), .Type = std::move(type), .PGProtectedStorage = std::move(storage)};
}

// Engine and type are tested as a pair, because a type can be special on one engine and plain on
// another: sparsevec is rewritten for openGauss and left bare for KingbaseES, sys.bit(8)[] the
// other way round. The padded upper-case VECTOR(3) shows that case and outer blanks do not matter,
// and the last case that a quote is doubled in both the expression and the alias.
TEST(PGNativeProjection, OneColumnPerRule) {
  const struct {
    std::string engine;
    domain::Column column;
    std::string want;  // the SELECT item; the bare quoted name means nothing special
  } cases[] = {
      {"KingbaseES", col("r", "pg_catalog.regclass"), R"(CAST(CAST("r" AS pg_catalog.oid) AS text) AS "r")"},
      {"KingbaseES", col("r", "pg_catalog.regtype[]"), R"(pg_catalog.encode(pg_catalog.array_send("r"), 'hex') AS "r")"},
      {"openGauss", col("a", "pg_catalog.aclitem"), R"(CAST("a" AS text) AS "a")"},
      {"openGauss", col("a", "pg_catalog.aclitem[]"),
       R"(CASE WHEN "a" IS NOT NULL THEN CAST(pg_catalog.json_build_array(pg_catalog.array_dims("a"), )"
       R"(pg_catalog.array_to_json("a")) AS text) END AS "a")"},
      // Without the schema prefix the type is no catalog reference.
      {"KingbaseES", col("r", "regclass"), R"("r")"},
      {"openGauss", col("s", "pg_catalog.sparsevec(30)"),
       R"(CASE WHEN "s" IS NOT NULL THEN pg_catalog.textcat('og-sparse:', )"
       R"(pg_catalog.encode(pg_catalog.sparsevec_send("s"), 'hex')) END AS "s")"},
      {"openGauss", col("s", "pg_catalog.sparsevec[]"),
       R"(CASE WHEN "s" IS NOT NULL THEN pg_catalog.textcat('og-sparse:', )"
       R"(pg_catalog.encode(pg_catalog.array_send("s"), 'hex')) END AS "s")"},
      {"KingbaseES", col("s", "pg_catalog.sparsevec"), R"("s")"},
      {"openGauss", col("v", " PG_CATALOG.VECTOR(3) "), R"(pg_catalog.encode(pg_catalog.vector_send("v"), 'hex') AS "v")"},
      {"openGauss", col("v", "pg_catalog.vector"), R"(pg_catalog.encode(pg_catalog.vector_send("v"), 'hex') AS "v")"},
      {"openGauss", col("v", "pg_catalog.vector(3)[]"), R"("v")"},
      {"KingbaseES", col("b", "sys.bit(8)[]"),
       R"(pg_catalog.textcat('kb-bit-array:', pg_catalog.encode(pg_catalog.array_send("b"), 'hex')) AS "b")"},
      {"KingbaseES", col("b", "sys.bit[]"),
       R"(pg_catalog.textcat('kb-bit-array:', pg_catalog.encode(pg_catalog.array_send("b"), 'hex')) AS "b")"},
      {"openGauss", col("b", "sys.bit(8)[]"), R"("b")"},
      {"KingbaseES", col("b", "sys.bit(8)"), R"("b")"},
      // Protected bytes are never read; only a bare column can answer "空密态值".
      {"openGauss", col("p", "pg_catalog.byteawithoutordercol", "bare"),
       R"(CASE WHEN "p" IS NULL THEN NULL WHEN pg_catalog.pg_column_size("p") = 1 THEN '空密态值' ELSE '非空密态值' END AS "p")"},
      {"openGauss", col("p", "pg_catalog.byteawithoutorderwithequalcol", "encrypted"),
       R"(CASE WHEN "p" IS NULL THEN NULL ELSE '非空密态值' END AS "p")"},
      {"KingbaseES", col("p", "pg_catalog.byteawithoutordercol", "unverified"),
       R"(CASE WHEN "p" IS NULL THEN NULL ELSE '非空密态值' END AS "p")"},
      {"KingbaseES", col("c", "\"char\""), R"(CAST("c" AS pg_catalog.int4) AS "c")"},
      {"KingbaseES", col("c", "pg_catalog.\"char\""), R"(CAST("c" AS pg_catalog.int4) AS "c")"},
      {"KingbaseES", col("c", "\"char\"[]"), R"(CAST("c" AS pg_catalog.int4[]) AS "c")"},
      {"KingbaseES", col("c", "character(1)"), R"("c")"},
      {"KingbaseES", col("we\"ird", "\"char\""), R"(CAST("we""ird" AS pg_catalog.int4) AS "we""ird")"},
  };
  for (const auto& c : cases) {
    // A plain column beside it shows the list is joined and kept in column order.
    const auto got = pgNativeProjection(c.engine, {col("id", "bigint"), c.column});
    // The name is wrapped without doubling inner quotes, so a case that expects a bare column
    // needs a name free of them. The one name with a quote expects a CAST and counts as special
    // either way.
    const bool special = c.want != "\"" + c.column.Name + "\"";
    // Without a special column the list collapses to "*", even though id stands beside it. For
    // character(1) the wanted item is the bare "c", so `special` is false and "*" is expected.
    EXPECT_EQ(got.list, special ? "\"id\", " + c.want : "*") << c.engine << " " << c.column.Type;
  }
}

// The SQL list does not say which delivered values still need work afterwards; these sets do. The
// sparsevec column s belongs in none of them, as its SELECT item already yields tagged text.
TEST(PGNativeProjection, ColumnSets) {
  const auto got = pgNativeProjection(
      "openGauss", {col("r", "pg_catalog.regrole[]"), col("a", "pg_catalog.aclitem"), col("v", "pg_catalog.vector(2)"),
                    col("c", "\"char\"[]"), col("s", "pg_catalog.sparsevec")});
  ASSERT_EQ(got.references.size(), 2u);
  // The kind is the element type without schema prefix and brackets; that the column was regrole[]
  // survives only in the array flag.
  EXPECT_EQ(got.references.at("r").kind, "regrole");
  EXPECT_TRUE(got.references.at("r").array);
  EXPECT_EQ(got.references.at("a").kind, "aclitem");
  EXPECT_FALSE(got.references.at("a").array);
  EXPECT_EQ(got.denseVectors, std::set<std::string>{"v"});
  EXPECT_EQ(got.charArrays, std::set<std::string>{"c"});
}

TEST(OceanRowProjection, Columns) {
  domain::Column text = col("t", "ARRAY(VARCHAR(10))");
  text.OceanCollectionText = true;
  domain::Column ints = col("i", "ARRAY(INT)");
  ints.OceanCollectionFloat = true;  // no text or float elements: read as printed
  // Same type as `vec` but without the flag: the flag, not the type name alone, makes the
  // projection cast the elements, so this one stays a bare name.
  domain::Column unflagged = col("u", "VECTOR(3)");
  domain::Column vec = col("v", "VECTOR(3)");
  vec.OceanCollectionFloat = true;

  auto got = oceanRowProjection({col("id", "bigint"), col("rb", "RoaringBitmap"), text, ints, unflagged, vec});
  EXPECT_EQ(got.list, "`id`, rb_to_string(`rb`) AS `rb`, ARRAY_MAP((v1) -> HEX(v1), `t`) AS `t`, `i`, `u`, "
                      "ARRAY_MAP((v1) -> CAST(v1 AS DOUBLE), `v`) AS `v`");
  // rb is rewritten in the list yet has no shape, so the two do not come in pairs. Only t and v
  // have one, whose elements arrive in the changed form (hex, double) that the converter must undo
  // or interpret.
  ASSERT_EQ(got.shapes.size(), 2u);
  EXPECT_EQ(got.shapes.at("t"), oceanCollectionShape("ARRAY(VARCHAR(10))"));
  EXPECT_EQ(got.shapes.at("v"), oceanCollectionShape("VECTOR(3)"));

  // A collection that is read as printed must not force a written-out list, even with a flag set.
  EXPECT_EQ(oceanRowProjection({col("id", "bigint"), ints}).list, "*");
}

TEST(PageQuery, OrderAndPlaceholders) {
  // The unique index comes first to show that it is passed over for the one marked Primary. The
  // key columns keep their index order, b before a, and the second name holds both quote
  // characters, so each engine is seen doubling only its own.
  domain::DbTable keyed{.Name = "t",
                        .Indexes = {{.Name = "u", .Columns = {"x"}, .Unique = true},
                                    {.Name = "pk", .Columns = {"b", "a`\""}, .Unique = true, .Primary = true}}};
  // A unique index does not stand in for a primary key; the statement then has no ORDER BY, and
  // the server promises no stable order between pages.
  domain::DbTable keyless{.Name = "t", .Indexes = {{.Name = "u", .Columns = {"x"}, .Unique = true}}};
  // A primary index without columns has to drop the whole clause, since ORDER BY with nothing
  // behind it is invalid SQL.
  domain::DbTable emptyKey{.Name = "t", .Indexes = {{.Name = "pk", .Primary = true}}};
  EXPECT_EQ(pageQuery("KingbaseES", "*", R"("s"."t")", keyed),
            R"(SELECT * FROM "s"."t" ORDER BY "b", "a`""" LIMIT $1 OFFSET $2)");
  // Unlike $1 and $2, the ? placeholders carry no number, so the values must be bound in this
  // order: limit, then offset.
  EXPECT_EQ(pageQuery("OceanBase", "`id`", "`d`.`t`", keyed),
            "SELECT `id` FROM `d`.`t` ORDER BY `b`, `a``\"` LIMIT ? OFFSET ?");
  EXPECT_EQ(pageQuery("openGauss", "*", R"("t")", keyless), R"(SELECT * FROM "t" LIMIT $1 OFFSET $2)");
  EXPECT_EQ(pageQuery("openGauss", "*", R"("t")", emptyKey), R"(SELECT * FROM "t" LIMIT $1 OFFSET $2)");
}

// Converts one row of delivered values with the given result columns.
struct convertCase {
  std::string engine;
  // Supplies the result column names as well as the driver type names, so `row` needs one value
  // per entry, in the same order.
  std::vector<sql::ColumnType> types;
  std::vector<sql::Value> row;
};

// Runs make and then row, and folds both outcomes into one string, so a case can expect JSON or
// "error: " plus the message. No sparse or key columns are passed, so the row index 0 and `reads`
// have no part in the result.
std::string convertOne(const convertCase& c, const oceanRowProjectionResult& ocean = {},
                       const pgNativeProjectionResult& pg = {}) {
  std::vector<std::string> names;
  for (const auto& t : c.types) names.push_back(t.Name);
  auto conv = rowConverter::make(c.engine, names, c.types, ocean, pg, {}, {});
  if (!conv) return "error: " + conv.error().message();
  std::vector<json::Value> out;
  std::vector<oceanSparseRead> reads;
  if (auto st = conv->row(c.row, 0, out, reads); !st) return "error: " + st.error().message();
  auto text = json::Write(json::Value(json::Value::Array(out.begin(), out.end())));
  return text ? *text : "unwritable";
}

// On OceanBase a TIMESTAMP gains T and Z while a DATETIME with the same text stays as it is. BIT
// bytes become base64 tagged b64:, but a BIT delivered as the integer 6 becomes its binary digits,
// 110; GEOMETRY bytes are base64 without a tag. In the collection the hex 6869 turns back into hi,
// and NULL stays unquoted.
TEST(RowConverter, EngineRules) {
  // Shared by all cases and looked up by column name, so these rules touch only columns called
  // arr, vec or chars.
  oceanRowProjectionResult ocean;
  ocean.shapes["arr"] = oceanCollectionShape("ARRAY(VARCHAR(10))");
  pgNativeProjectionResult pg;
  pg.denseVectors = {"vec"};
  pg.charArrays = {"chars"};
  const struct {
    convertCase c;
    std::string want;
  } cases[] = {
      // OceanBase: by the driver's type name, collections by column name.
      {{"OceanBase",
        {{"ts", "TIMESTAMP"}, {"dt", "DATETIME"}, {"b", "BIT"}, {"g", "GEOMETRY"}, {"arr", "JSON"}},
        {sql::Value("2024-01-02 03:04:05.5"), sql::Value("2024-01-02 03:04:05.5"), sql::Value::FromBytes("\x01"),
         sql::Value::FromBytes("\x01\x02"), sql::Value::FromBytes(R"(["6869",NULL])")}},
       R"(["2024-01-02T03:04:05.5Z","2024-01-02 03:04:05.5","b64:AQ==","AQI=","[\"hi\",NULL]"])"},
      {{"OceanBase", {{"b", "BIT"}}, {sql::Value(std::uint64_t{6})}}, R"(["bit-value:110"])"},
      // The same type names on another engine follow the wire rule alone.
      {{"KingbaseES", {{"b", "BIT"}, {"g", "GEOMETRY"}}, {sql::Value("0101"), sql::Value::FromBytes("ab")}},
       R"(["0101","ab"])"},
      {{"openGauss", {{"vec", "TEXT"}, {"chars", "_INT4"}, {"other", "_INT4"}},
        {sql::Value("000100003f800000"), sql::Value("{65,66}"), sql::Value("{1}")}},
       R"(["[1]","pg-char-array:{65,66}","{1}"])"},
      {{"openGauss", {{"vec", "TEXT"}, {"chars", "_INT4"}}, {sql::Value(), sql::Value()}}, "[null,null]"},
      // Failures name the column.
      {{"openGauss", {{"chars", "_INT4"}}, {sql::Value(std::int64_t{65})}},
       "error: 无法无损读取字段 chars: 数据库返回了未支持的原生字节数组编码"},
      {{"openGauss", {{"vec", "TEXT"}}, {sql::Value("00")}}, "error: 无法无损读取字段 vec: 向量二进制数据无效"},
      {{"OceanBase", {{"arr", "JSON"}}, {sql::Value::FromBytes(R"(["FF"])")}},
       "error: 无法无损读取字段 arr: 数据库返回了无效的集合元素"},
      {{"KingbaseES", {{"id", "INT8"}, {"t", "TEXT"}}, {sql::Value(std::int64_t{1}), sql::Value("a\xc0\xaf")}},
       "error: 无法无损读取字段 t: 数据库返回了无效的 UTF-8 文本"},
  };
  for (const auto& c : cases) EXPECT_EQ(convertOne(c.c, ocean, pg), c.want) << c.c.engine << " " << c.c.types[0].Name;
}

TEST(RowConverter, SparseReads) {
  const std::vector<std::string> names = {"v", "id", "k2"};
  const std::vector<sql::ColumnType> types = {{"v", "VARCHAR"}, {"id", "BIGINT"}, {"k2", "VARCHAR"}};
  // The result has k2 but no k, and this fails in make, before a row is converted.
  auto missing = rowConverter::make("OceanBase", names, types, {}, {}, {"v"}, {"id", "k"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "读取结果缺少主键列 k");

  // The key columns are given in the opposite order to the result columns. The recorded key must
  // follow this order, hence {"c", 3} for the third row.
  auto conv = rowConverter::make("OceanBase", names, types, {}, {}, {"v"}, {"k2", "id"});
  ASSERT_TRUE(conv) << conv.error().message();
  std::vector<oceanSparseRead> reads;
  std::vector<json::Value> out;
  // NULL and empty vectors are not re-read.
  ASSERT_TRUE(conv->row(std::vector<sql::Value>{sql::Value(), 1, "a"}, 0, out, reads));
  ASSERT_TRUE(conv->row(std::vector<sql::Value>{sql::Value("{}"), 2, "b"}, 1, out, reads));
  ASSERT_TRUE(conv->row(std::vector<sql::Value>{sql::Value("{3:0.5, 07:1}"), 3, "c"}, 2, out, reads));
  ASSERT_EQ(reads.size(), 1u);
  // The index passed to row is stored, not the position in `reads`: the only entry points at row
  // 2.
  EXPECT_EQ(reads[0].row, 2u);
  EXPECT_EQ(reads[0].column, "v");
  EXPECT_EQ(reads[0].key, (std::vector<sql::Value>{sql::Value("c"), sql::Value(3)}));
  // Just the indices are kept, with leading zeros dropped: {3:0.5, 07:1} leaves 3 and 7. The
  // coefficients are what the second read supplies.
  EXPECT_EQ(reads[0].indices, (std::vector<std::string>{"3", "7"}));

  // Index 1 occurs twice, which leaves open which coefficient counts, so the row fails instead of
  // keeping the last one.
  auto bad = conv->row(std::vector<sql::Value>{sql::Value("{1:1,1:2}"), 4, "d"}, 3, out, reads);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "无法无损读取字段 v: 稀疏向量坐标格式无效");
}

TEST(FillOceanSparse, PatchesOnlyTheRecordedRows) {
  // The stand-in server answers each branch with coefficients 0.5 more than the index.
  testing::FakeCatalog fake([](const std::string& query, const std::vector<sql::Value>&) {
    // Looks for "SELECT 0,", "SELECT 1," and so on until a number is absent, so the reply has one
    // row per branch of the query. The comma keeps 1 from matching 10. Branch 0 gets two
    // coefficients and later ones get one, which fits only the order of `reads` below.
    testing::FakeResult r;
    for (std::int64_t branch = 0; query.find("SELECT " + std::to_string(branch) + ",") != std::string::npos; ++branch)
      r.rows.push_back({sql::Value(branch), sql::Value(branch == 0 ? R"(["[3.5,7.5]"])" : R"(["[1.5]"])")});
    return r;
  });
  // The page starts with 3.4, 7.4 and 1.4, so the .5 values expected at the end can only come from
  // the second read. Row 1 has a null vector and no entry in `reads`, and must come out unchanged.
  RowPage page({"id", "v", "w"});
  page.add({json::Value(1), json::Value("{3:3.4,7:7.4}"), json::Value("x")});
  page.add({json::Value(2), json::Value(), json::Value("y")});
  page.add({json::Value(3), json::Value("{1:1.4}"), json::Value("z")});
  // `indices` and `entries` run in parallel, one empty entry per index, waiting for its
  // coefficient.
  std::vector<oceanSparseRead> reads = {
      {.row = 0, .column = "v", .key = {sql::Value(1)}, .indices = {"3", "7"}, .entries = {"", ""}},
      {.row = 2, .column = "v", .key = {sql::Value(3)}, .indices = {"1"}, .entries = {""}}};
  const domain::DbTable table{.Name = "t", .Columns = {{.Name = "id"}, {.Name = "v"}, {.Name = "w"}}};
  ASSERT_TRUE(fillOceanSparse(platform::Context::Background(), queryer(fake.db()), "`t`", table, {"id"}, reads, page));
  // Reads of different rows share one statement, a branch for each, instead of costing a round
  // trip per row.
  EXPECT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(json::Marshal(page).value_or(""),
            R"([{"id":1,"v":"{3:3.5,7:7.5}","w":"x"},{"id":2,"v":null,"w":"y"},{"id":3,"v":"{1:1.5}","w":"z"}])");
}

TEST(RowPage, WrittenAsSortedRowMaps) {
  // Byte order puts B (0x42) before a (0x61) and b, and é last, as its UTF-8 form starts with
  // 0xC3; a case-insensitive or locale sort would give another order.
  RowPage page({"b", "a", "é", "B"});
  page.add({json::Value(1), json::Value("x"), json::Value(), json::Value(true)});
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it travels as a string and must
  // still be one after reading back.
  page.add({json::Value("9007199254740993"), json::Value(""), json::Value("z"), json::Value(false)});
  auto text = json::Marshal(page);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([{"B":true,"a":"x","b":1,"é":null},{"B":false,"a":"","b":"9007199254740993","é":"z"}])");

  // The records' maps write the same text, and a page reads back from it.
  EXPECT_EQ(json::Marshal(page.toRows()).value_or(""), *text);
  auto back = json::Unmarshal<RowPage>(*text);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the written text does not depend on the order in which the page read back stores its
  // columns.
  EXPECT_EQ(json::Marshal(*back).value_or(""), *text);
  EXPECT_EQ(back->value(1, "b")->text(), "9007199254740993");
  EXPECT_FALSE(json::Unmarshal<RowPage>(R"([{"a":1},{"b":1}])"));
  // The second row has as many entries as the first but repeats a and lacks b, so comparing counts
  // alone would let it through.
  EXPECT_FALSE(json::Unmarshal<RowPage>(R"([{"a":1,"b":2},{"a":1,"a":2}])"));
  // Column names are written only as part of rows, so a page with columns but no rows becomes an
  // empty list.
  EXPECT_EQ(json::Marshal(RowPage({"a"})).value_or(""), "[]");

  // Taking the rows gives the same maps and leaves the page without rows.
  EXPECT_EQ(json::Marshal(back->takeRows()).value_or(""), *text);
  EXPECT_TRUE(back->empty());
}

}  // namespace
}  // namespace vorn::database
