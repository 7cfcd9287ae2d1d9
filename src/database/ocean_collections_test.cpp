/*
 * Checks collection and sparse-vector reading against hand-written server texts, with a fake
 * catalog standing in for the database. The shape tests follow one column from its declared type
 * to the SELECT expression and then to the decoded text. The sparse tests start from recorded
 * reads, inspect the SQL and bound keys that the fake receives, and compare the text written into
 * the page's rows. Error messages are compared word for word, so rewording one in the
 * implementation means changing the expectation here too.
 */
#include "database/ocean_collections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "database/fake_catalog_test.h"

namespace vorn::database {
namespace {

namespace json = platform::json;
namespace sql = platform::sql;
using testing::FakeCatalog;
using testing::FakeResult;

// Wraps from the inside out: nest(2, "FLOAT") gives ARRAY(ARRAY(FLOAT)), and zero levels return
// the element unchanged.
std::string nest(int levels, const std::string& element) {
  std::string s = element;
  for (int i = 0; i < levels; ++i) s = "ARRAY(" + s + ")";
  return s;
}

// Fields left out of an expected shape keep their defaults, false and -1, and the defaulted
// equality compares them all. So {} demands that nothing is converted, which holds for ARRAY(INT)
// as much as for a plain VARCHAR. Six ARRAY levels still count and seven give no shape. A MAP with
// one type argument is not even marked as a mapping.
TEST(OceanCollectionShape, ClassifiesDeclaredTypes) {
  const struct {
    std::string type;
    oceanWireShape want;
  } cases[] = {
      {"ARRAY(INT)", {}},
      {"SPARSEVECTOR", {}},
      {"VARCHAR(10)", {}},
      {"array(float)", {.floatValue = 1}},
      {" VECTOR(3) ", {.floatValue = 1}},
      {"ARRAY(VARCHAR(10))", {.value = 1}},
      {"ARRAY(VARCHAR(0))", {}},
      {"ARRAY(ARRAY(VARCHAR(10)))", {.value = 2}},
      {"ARRAY(FLOAT UNSIGNED)", {.floatValue = 1}},
      {nest(6, "FLOAT"), {.floatValue = 6}},
      {nest(7, "FLOAT"), {}},
      {"MAP(VARCHAR(10), FLOAT)", {.mapping = true, .key = 0, .floatValue = 0}},
      {"MAP(INT, ARRAY(VARCHAR(4)))", {.mapping = true, .value = 1}},
      {"MAP(VARCHAR(8),ARRAY(ARRAY(FLOAT)))", {.mapping = true, .key = 0, .floatValue = 2}},
      // The key type's own comma does not end it.
      {"MAP(DECIMAL(10,2), VARCHAR(5))", {.mapping = true, .value = 0}},
      {"MAP(DECIMAL(10,2), ARRAY(FLOAT))", {.mapping = true, .floatValue = 1}},
      {"MAP(VARCHAR(10))", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(oceanCollectionShape(c.type), c.want) << c.type;
}

// Lambda variables are numbered by the depth still to go, so the outer one of two levels is v2 and
// the element is v1, and nested names never collide. A map is split into a keys array and a values
// array. The CASE keeps a NULL map NULL, because JSON_ARRAY would otherwise build an array around
// the NULLs.
TEST(OceanCollectionShape, Projection) {
  const struct {
    std::string type, want;
  } cases[] = {
      {"ARRAY(INT)", "`c`"},
      {"VECTOR(3)", "ARRAY_MAP((v1) -> CAST(v1 AS DOUBLE), `c`)"},
      {"ARRAY(ARRAY(VARCHAR(10)))", "ARRAY_MAP((v2) -> ARRAY_MAP((v1) -> HEX(v1), v2), `c`)"},
      {"MAP(VARCHAR(10), FLOAT)",
       "CASE WHEN `c` IS NULL THEN NULL ELSE JSON_ARRAY(ARRAY_MAP((v1) -> HEX(v1), MAP_KEYS(`c`)), "
       "ARRAY_MAP((v1) -> CAST(v1 AS DOUBLE), MAP_VALUES(`c`))) END"},
      {"MAP(INT, INT)", "CASE WHEN `c` IS NULL THEN NULL ELSE JSON_ARRAY(MAP_KEYS(`c`), MAP_VALUES(`c`)) END"},
  };
  for (const auto& c : cases) EXPECT_EQ(oceanCollectionShape(c.type).projection("`c`"), c.want) << c.type;
}

// Text elements arrive as quoted hex: "41" is A and "E4B8AD" is one three-byte character. "FF" is
// good hex but not UTF-8, and "6" has half a byte, so both fail. A bare 41 is refused as text and
// a quoted "1" as a float. A map arrives as a JSON array of two strings, each holding an array
// text, hence the doubly escaped quotes; a real array in the second place is an error.
TEST(OceanCollectionShape, Decode) {
  const struct {
    std::string type;
    json::Value delivered;
    std::string want;  // the decoded text, or "error: " and the message
  } cases[] = {
      // A quote, a comma, a multi-byte character and a character the writer escapes.
      {"ARRAY(VARCHAR(10))", json::Value(R"(["41",NULL,"22","2C","E4B8AD","3C"])"),
       R"(["A",NULL,"\"",",","中","\u003c"])"},
      {"ARRAY(VARCHAR(10))", json::Value(R"(["FF"])"), "error: 数据库返回了无效的集合元素"},
      {"ARRAY(VARCHAR(10))", json::Value(R"([41])"), "error: 数据库返回了无效的集合元素"},
      {"ARRAY(ARRAY(VARCHAR(10)))", json::Value(R"([["61","62"], [], NULL])"), R"([["a","b"],[],NULL])"},
      {"ARRAY(FLOAT)", json::Value("[0.10000000149011612, NULL, -0, 1e+30]"), "[0.10000000149011612,NULL,-0,1e+30]"},
      {"ARRAY(FLOAT)", json::Value(R"(["1"])"), "error: 数据库返回了无效的集合元素"},
      {"VECTOR(2)", json::Value("[1,2] x"), "error: 数据库返回了无效的集合文本"},
      {"VECTOR(2)", json::Value("{}"), "error: 数据库返回了无效的集合文本"},
      {"MAP(VARCHAR(10), FLOAT)", json::Value(R"(["[\"61\",\"E4B8AD\"]","[1.5,NULL]"])"), R"({"a":1.5,"中":NULL})"},
      {"MAP(VARCHAR(10), FLOAT)", json::Value(R"(["[\"61\"]","[1.5,2]"])"), "error: MAP 键和值的数量不一致"},
      {"MAP(VARCHAR(10), FLOAT)", json::Value(R"(["[\"61\"]"])"), "error: MAP 未返回有效的键和值数组"},
      {"MAP(VARCHAR(10), FLOAT)", json::Value(R"(["[\"61\"]",[1.5]])"), "error: MAP 未返回有效的键和值数组"},
      {"MAP(VARCHAR(10), FLOAT)", json::Value(R"(["[\"6\"]","[1.5]"])"), "error: 数据库返回了无效的集合元素"},
      {"ARRAY(FLOAT)", json::Value(1.5), "error: 集合返回了未支持的编码"},
  };
  for (const auto& c : cases) {
    platform::Result<json::Value> got = oceanCollectionShape(c.type).decode(c.delivered);
    // Success and failure are folded into one string so that a single table column can state
    // either outcome.
    const std::string text = got ? std::string(got->asString()) : "error: " + got.error().message();
    EXPECT_EQ(text, c.want) << c.type << " " << c.delivered.text();
  }
  // NULL has to come back as NULL and not fail as a non-text value, which is what the number 1.5
  // does above.
  platform::Result<json::Value> null = oceanCollectionShape("VECTOR(3)").decode(json::Value());
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->isNull());
}

// Blanks and letter case do not matter, but a dimension in parentheses makes it a different type.
TEST(OceanSparse, SparseType) {
  EXPECT_TRUE(oceanSparseType(" sparsevector "));
  EXPECT_FALSE(oceanSparseType("SPARSEVECTOR(3)"));
  EXPECT_FALSE(oceanSparseType("VECTOR(3)"));
}

// The result follows the key order, not the column order: k sits at position 2 and id at 1, which
// gives {2, 1}.
TEST(OceanSparse, RowColumnIndexes) {
  auto got = rowColumnIndexes({"a", "id", "k"}, {"k", "id"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::size_t>{2, 1}));
  auto missing = rowColumnIndexes({"a"}, {"id"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "读取结果缺少主键列 id");
}

// Indices are brought to canonical form before duplicates are looked for, so " 007 " is kept as
// "7" and "01" clashes with "1". The largest index accepted is 4294967295, which is 2^32 - 1.
// Without key positions even a well-formed text fails, since its row could not be found again.
TEST(OceanSparse, NewReadParsesIndices) {
  const std::vector<sql::Value> scanned = {sql::Value("x"), sql::Value(int64_t{7})};
  // Position 1 selects the 7 from the scanned values and leaves out "x".
  const std::size_t key[] = {1};
  const struct {
    std::string text;
    bool withKey;
    std::vector<std::string> want;  // empty: an error
    std::string error;
  } cases[] = {
      {" {1:0.5, 007 :1.5,4294967295:2} ", true, {"1", "7", "4294967295"}, ""},
      {"{1:1,01:2}", true, {}, "稀疏向量坐标格式无效"},
      {"{4294967296:1}", true, {}, "稀疏向量坐标格式无效"},
      {"{-1:1}", true, {}, "稀疏向量坐标格式无效"},
      {"{+1:1}", true, {}, "稀疏向量坐标格式无效"},
      {"{1: }", true, {}, "稀疏向量坐标格式无效"},
      {"{1}", true, {}, "稀疏向量坐标格式无效"},
      {"{1:1,}", true, {}, "稀疏向量坐标格式无效"},
      {"[1:1]", true, {}, "稀疏向量坐标格式无效，或表缺少主键"},
      {"{1:1}", false, {}, "稀疏向量坐标格式无效，或表缺少主键"},
  };
  for (const auto& c : cases) {
    auto got = newOceanSparseRead(3, "v", json::Value(c.text), scanned,
                                  c.withKey ? std::span<const std::size_t>(key) : std::span<const std::size_t>());
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->indices, c.want);
    EXPECT_EQ(got->entries.size(), c.want.size());
    EXPECT_EQ(got->key, (std::vector<sql::Value>{sql::Value(int64_t{7})}));
    EXPECT_EQ(got->row, 3u);
  }
  auto notText = newOceanSparseRead(0, "v", json::Value(1), scanned, key);
  ASSERT_FALSE(notText);
}

// A server that answers each branch with the coefficient index + 0.25 as a DOUBLE text, read
// from the SQL it is given, so the test sees which indices each branch asked for.
struct SparseServer {
  // Branches pile up across queries, while args gets one element per query, so branches[16]
  // belongs to the second query when the first carried 16.
  std::vector<std::string> branches;  // the SQL of every branch seen
  std::vector<std::vector<sql::Value>> args;

  // Cuts the query at each UNION ALL and answers every branch with a row of its ordinal and its
  // coefficients. The ordinal restarts at 0 with each query. Indices 0 and 2 produce
  // ["[0.25,2.25]"], a JSON array whose single element is itself an array text.
  FakeResult answer(const std::string& query, const std::vector<sql::Value>& a) {
    args.push_back(a);
    FakeResult r;
    std::size_t at = 0;
    int64_t branch = 0;
    for (;;) {
      const std::size_t next = query.find(" UNION ALL ", at);
      const std::string one = query.substr(at, next == std::string::npos ? std::string::npos : next - at);
      branches.push_back(one);
      // The index list lies between the first ",[" and the "]))" that closes ARRAY_MAP and
      // JSON_ARRAY. A change to the shape of the generated SQL breaks this parsing.
      const std::size_t open = one.find(",[") + 2;
      const std::string list = one.substr(open, one.find("]))") - open);
      std::string coefficients = "[";
      std::size_t p = 0;
      while (p < list.size()) {
        std::size_t comma = list.find(',', p);
        if (comma == std::string::npos) comma = list.size();
        if (coefficients.size() > 1) coefficients += ",";
        // Quarters are exact in binary, so 4352.25 survives the rounding to single precision and
        // can be compared as text.
        coefficients += list.substr(p, comma - p) + ".25";
        p = comma + 1;
      }
      coefficients += "]";
      r.rows.push_back({sql::Value(branch++), sql::Value("[\"" + coefficients + "\"]")});
      if (next == std::string::npos) break;
      // 11 is the length of " UNION ALL " with both blanks.
      at = next + 11;
    }
    return r;
  }
};

// Indices are the even numbers 0, 2, 4 and so on, so an index mistaken for a position shows up in
// the result. With 300 of them the last index is 598.
oceanSparseRead sparseRead(std::size_t row, int count, int64_t id) {
  oceanSparseRead r{.row = row, .column = "vec", .key = {sql::Value(id)}};
  for (int i = 0; i < count; ++i) r.indices.push_back(std::to_string(i * 2));
  r.entries.assign(r.indices.size(), "");
  return r;
}

TEST(OceanSparse, ReReadsCoefficientsInBatches) {
  SparseServer server;
  FakeCatalog fake([&](const std::string& q, const std::vector<sql::Value>& a) { return server.answer(q, a); });
  // 300 indices take three branches; 17 × 128 + 1 more need a second query for the last 2 parts.
  std::vector<oceanSparseRead> reads = {sparseRead(0, 300, 10), sparseRead(1, 17 * 128 + 1, 11)};
  std::vector<domain::Row> rows(2);
  const std::vector<domain::Column> columns = {{.Name = "id"}, {.Name = "vec"}};
  ASSERT_TRUE(readOceanSparseCoefficients(platform::Context::Background(), queryer(fake.db()), "`db`.`t`", {"id"},
                                          columns, reads, rows));
  ASSERT_EQ(fake.calls().size(), 2u);
  // Read 0 splits into 128, 128 and 44 indices, and read 1 into 17 full parts and one of a single
  // index. These 21 parts travel as 16 in the first query and 5 in the second.
  ASSERT_EQ(server.branches.size(), 3u + 18u);
  // The first query: read 0's three parts, then 13 of read 1; each branch has its row's key.
  ASSERT_EQ(server.args[0].size(), 16u);
  EXPECT_EQ(server.args[0][2], sql::Value(int64_t{10}));
  EXPECT_EQ(server.args[0][3], sql::Value(int64_t{11}));
  EXPECT_EQ(server.args[1].size(), 5u);
  EXPECT_THAT(server.branches[2], ::testing::StartsWith("SELECT 2, JSON_ARRAY("));
  // The first branch of the second query is numbered 0 again, so a branch number has meaning only
  // within its own query.
  EXPECT_THAT(server.branches[16], ::testing::StartsWith("SELECT 0, JSON_ARRAY("));

  const std::string first = std::string(rows[0]["vec"].asString());
  EXPECT_THAT(first, ::testing::StartsWith("{0:0.25,2:2.25,4:4.25,"));
  EXPECT_THAT(first, ::testing::EndsWith(",598:598.25}"));
  const std::string second = std::string(rows[1]["vec"].asString());
  EXPECT_THAT(second, ::testing::EndsWith(",4352:4352.25}"));
}

// For coordinate 3 the CONCAT yields '{3:1}', and the inner product with that vector is the
// coefficient at 3. The backtick inside the column name must come out doubled.
TEST(OceanSparse, BatchSQLAndAlias) {
  std::vector<oceanSparseRead> reads = {
      {.row = 0, .column = "v`ec", .key = {sql::Value(1), sql::Value("k")}, .indices = {"3", "9"}}};
  // Read 0, indices from 0 up to but not including 2, which gives the list [3,9].
  const oceanSparsePart parts[] = {{0, 0, 2}};
  EXPECT_EQ(oceanSparseBatchSQL(" FROM `t` WHERE `id` = ? AND `k` = ?", "vorn_coordinate", reads, parts),
            "SELECT 0, JSON_ARRAY(ARRAY_MAP((vorn_coordinate)->CAST(INNER_PRODUCT(`v``ec`, "
            "CONCAT('{',vorn_coordinate,':1}')) AS DOUBLE),[3,9])) FROM `t` WHERE `id` = ? AND `k` = ?");

  // A table column of the alias's name moves the alias on.
  std::string seen;
  FakeCatalog fake([&](const std::string& q, const std::vector<sql::Value>&) {
    seen = q;
    return testing::one({sql::Value(int64_t{0}), sql::Value(R"(["[1,2]"])")});
  });
  reads = {sparseRead(0, 2, 5)};
  std::vector<domain::Row> rows(1);
  // The clash test ignores letter case: Vorn_Coordinate rules out the plain alias, and
  // vorn_coordinate_1 rules out the first numbered one, which leaves _2.
  const std::vector<domain::Column> columns = {{.Name = "Vorn_Coordinate"}, {.Name = "vorn_coordinate_1"}};
  ASSERT_TRUE(readOceanSparseCoefficients(platform::Context::Background(), queryer(fake.db()), "`t`", {"id", "k"},
                                          columns, reads, rows));
  EXPECT_THAT(seen, ::testing::HasSubstr("ARRAY_MAP((vorn_coordinate_2)->"));
  EXPECT_THAT(seen, ::testing::EndsWith(" FROM `t` WHERE `id` = ? AND `k` = ?"));
  EXPECT_EQ(rows[0]["vec"], json::Value("{0:1,2:2}"));
}

// Each case re-reads one part of two indices, so the only acceptable answer is a single row
// numbered 0 with two finite coefficients. 1e39 is finite as a DOUBLE but exceeds the FLOAT
// maximum of about 3.4e38, so it counts as not finite.
TEST(OceanSparse, MalformedDeliveriesFail) {
  const struct {
    std::string name;
    FakeResult result;
    std::string want;
  } cases[] = {
      {"no row", testing::none(2), "稀疏向量系数返回的行不完整"},
      {"branch out of range", testing::one({sql::Value(int64_t{1}), sql::Value(R"(["[1,2]"])")}),
       "稀疏向量系数返回了无效的行标识"},
      {"branch twice",
       FakeResult{.rows = {{sql::Value(int64_t{0}), sql::Value(R"(["[1,2]"])")},
                           {sql::Value(int64_t{0}), sql::Value(R"(["[1,2]"])")}}},
       "稀疏向量系数返回了无效的行标识"},
      {"not one text", testing::one({sql::Value(int64_t{0}), sql::Value("[[1,2]]")}), "稀疏向量未返回有效的系数数组"},
      {"too few", testing::one({sql::Value(int64_t{0}), sql::Value(R"(["[1]"])")}), "稀疏向量未返回完整的系数"},
      {"not finite", testing::one({sql::Value(int64_t{0}), sql::Value(R"(["[1,1e39]"])")}),
       "稀疏向量返回了无效的系数"},
      {"null coefficient", testing::one({sql::Value(int64_t{0}), sql::Value(R"(["[1,NULL]"])")}),
       "稀疏向量返回了无效的系数"},
      {"query error", FakeResult{.error = platform::Error("boom")}, "无法精确读取稀疏向量系数: boom"},
  };
  for (const auto& c : cases) {
    FakeCatalog fake([&](const std::string&, const std::vector<sql::Value>&) { return c.result; });
    std::vector<oceanSparseRead> reads = {sparseRead(0, 2, 5)};
    std::vector<domain::Row> rows(1);
    platform::Status st = readOceanSparseCoefficients(platform::Context::Background(), queryer(fake.db()), "`t`",
                                                      {"id"}, {}, reads, rows);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    // A failed re-read must leave the row untouched, with no partly filled vector in it.
    EXPECT_TRUE(rows[0].empty()) << c.name;
  }
}

// 0.1 and 0.10000000149011612 have the same nearest float, so both come out as the latter text.
// The sign of -0 has to survive, and the last value is the largest finite float.
TEST(OceanSparse, CoefficientsAreSinglePrecision) {
  // The server widens FLOAT to DOUBLE; a DOUBLE text between floats rounds to the nearest one.
  FakeCatalog fake([&](const std::string&, const std::vector<sql::Value>&) {
    return testing::one({sql::Value(int64_t{0}), sql::Value(R"(["[0.1,0.10000000149011612,-0,3.4028234663852886e38]"])")});
  });
  std::vector<oceanSparseRead> reads = {sparseRead(0, 4, 5)};
  std::vector<domain::Row> rows(1);
  ASSERT_TRUE(readOceanSparseCoefficients(platform::Context::Background(), queryer(fake.db()), "`t`", {"id"}, {},
                                          reads, rows));
  EXPECT_EQ(rows[0]["vec"],
            json::Value("{0:0.10000000149011612,2:0.10000000149011612,4:-0,6:3.4028234663852886e+38}"));
}

// With nothing recorded the call succeeds before building any SQL, and an empty span of rows is
// acceptable.
TEST(OceanSparse, NoReadsNoQuery) {
  FakeCatalog fake([&](const std::string&, const std::vector<sql::Value>&) { return FakeResult{}; });
  std::vector<oceanSparseRead> reads;
  ASSERT_TRUE(readOceanSparseCoefficients(platform::Context::Background(), queryer(fake.db()), "`t`", {"id"}, {},
                                          reads, {}));
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace vorn::database
