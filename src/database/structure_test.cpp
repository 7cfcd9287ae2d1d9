// The structure reader's pure parts, and the catalog paths that only KingbaseES or openGauss
// can answer, on a fake catalog. The paths a local server can answer are tested live under
// tests/structure.
#include "database/structure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "database/fake_catalog_test.h"
#include "platform/json/record.h"

namespace vorn::database {
namespace {

namespace sql = platform::sql;
using platform::Context;
using testing::contains;
using testing::FakeCatalog;
using testing::FakeResult;
using testing::one;

// Text types double both the quote and the backslash, so a'b\c becomes 'a''b\\c', while date and
// time types double only the quote. Types are recognised with their length or member list attached
// and in either letter case. The row current_timestamp_x shows that a mere prefix of
// CURRENT_TIMESTAMP is not enough: it is quoted like any other value.
TEST(MySQLDefault, QuotesByType) {
  const struct {
    std::string type, value, want;
  } cases[] = {
      {"varchar(10)", R"(a'b\c)", R"('a''b\\c')"},
      {"ENUM('x','y')", "x", "'x'"},
      {"longtext", "", "''"},
      {"set('a')", "a'", "'a'''"},
      {"datetime(3)", "current_timestamp(3)", "current_timestamp(3)"},
      {"timestamp", "CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP"},
      {"date", "2024-01-02", "'2024-01-02'"},
      {"time", R"(1'2\3)", R"('1''2\3')"},  // backslashes stay in time literals
      {"datetime", "current_timestamp_x", "'current_timestamp_x'"},
      {"int(11)", "42", "42"},
      {"decimal(12,3)", "0.000", "0.000"},
      {"bit(8)", "b'101'", "b'101'"},
  };
  for (const auto& c : cases) EXPECT_EQ(mysqlDefault(c.type, c.value), c.want) << c.type << " " << c.value;
}

// MariaDB reports the default expression itself; OceanBase the bare value, quoted here.
TEST(MySQLDefault, EachServersForm) {
  // The version text alone picks the form. A bare NULL on a varchar shows why it matters: from
  // MariaDB it means no default, from OceanBase it is a four-letter string and comes back quoted.
  const std::string mariadb = "10.11.19-MariaDB-0+deb12u1", ocean = "5.7.25-OceanBase_CE-v4.2.1.0";
  const struct {
    std::string version, type, value;
    std::optional<std::string> want;
  } cases[] = {
      {mariadb, "varchar(20)", R"('a''b\\c')", R"('a''b\\c')"},
      {mariadb, "varchar(5)", "''", "''"},
      {mariadb, "varchar(5)", "NULL", std::nullopt},
      {mariadb, "varchar(5)", "'NULL'", "'NULL'"},
      {mariadb, "datetime", "NULL", std::nullopt},
      {mariadb, "datetime", "'2024-01-02 03:04:05'", "'2024-01-02 03:04:05'"},
      {mariadb, "datetime(3)", "current_timestamp(3)", "current_timestamp(3)"},
      {mariadb, "int(11)", "5", "5"},
      {ocean, "varchar(20)", R"(a'b\c)", R"('a''b\\c')"},
      {ocean, "varchar(5)", "NULL", "'NULL'"},
      {ocean, "date", "2024-01-02", "'2024-01-02'"},
  };
  // Comparing optionals keeps "no default" apart from a default of the empty string, which is the
  // two-quote text.
  for (const auto& c : cases) {
    EXPECT_EQ(mysqlColumnDefault(c.version, c.type, c.value), c.want) << c.version << " " << c.type << " " << c.value;
  }
}

// The first row reads as count 3, then length 3 "sad" NUL, length 2 "ok" NUL, length 5 "happy"
// NUL: 1 + 5 + 4 + 7 = 17 bytes. Each literal with an embedded NUL passes its size explicitly,
// because the string constructor would otherwise stop at the first NUL.
TEST(OceanChoiceMembers, Decoding) {
  using members = std::vector<std::string>;
  // 300 is 2 * 128 + 44, so its LEB128 form is 0xAC (44 with the continuation bit set) and then
  // 0x02. A decoder that read single-byte lengths only would fail on this member.
  std::string long300(300, 'x');
  const struct {
    // In the row "count above half the rest" a count of 3 is followed by 4 bytes. A member takes
    // at least two, its length and its NUL, so three would need 6.
    std::string name, bytes;
    std::optional<members> want;
  } cases[] = {
      {"three", std::string("\x03\x03sad\0\x02ok\0\x05happy\0", 17), members{"sad", "ok", "happy"}},
      {"empty member", std::string("\x01\x00\x00", 3), members{""}},
      {"multi-byte LEB128 length", std::string("\x01\xac\x02", 3) + long300 + std::string(1, '\0'), members{long300}},
      {"UTF-8", std::string("\x01\x03\xe4\xb8\xad\0", 6), members{"中"}},
      {"trailing byte", std::string("\x02\x01x\0\x01y\0\x07", 8), std::nullopt},
      {"zero count", std::string("\x00", 1), std::nullopt},
      {"count above half the rest", std::string("\x03\x00\x00\x00\x00", 5), std::nullopt},
      {"count varint cut off", std::string("\x80", 1), std::nullopt},
      {"length past the end", std::string("\x01\x05" "ab\0", 5), std::nullopt},
      {"length with nothing after", std::string("\x02\x01x\0\x01", 5), std::nullopt},
      {"no NUL after member", std::string("\x01\x01xy", 4), std::nullopt},
      {"invalid UTF-8", std::string("\x01\x01\xff\0", 4), std::nullopt},
      {"nothing", "", std::nullopt},
      {"latin1 bytes", std::string("\x01\x01\xe4\0", 4), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeOceanChoiceMembers(c.bytes), c.want) << c.name;
  // Above 65,535 members is refused whatever follows.
  std::string many = "\x80\x80\x04";  // 65536
  // Each pair of zero bytes is a well-formed empty member, so the data matches its count exactly
  // and only the limit on the count can refuse it.
  many.append(2 * 65536, '\0');
  EXPECT_EQ(decodeOceanChoiceMembers(many), std::nullopt);
}

// One column row of the PostgreSQL-family column query.
struct pgColumn {
  // The printed text stands for what format_type returns; the tag decides how the reader qualifies
  // it.
  std::string name, printed;
  // The OID to look up in pgCatalog::types; 0 means the column needs no type lookup.
  int64_t dependency = 0;
  bool array = false;
  // An unset tag, local or default reaches the reader as SQL NULL, not as an empty text.
  std::optional<std::string> tag{}, local{};
  std::optional<std::string> def{};
};

// A KingbaseES or openGauss catalog holding one table with the given columns.
struct pgCatalog {
  std::vector<pgColumn> columns;
  std::map<int64_t, std::vector<sql::Value>> types{};  // OID: namespace, name, typtype, plain base
  // The answer to the shape check of db4ai.snapshot_name: whether the composite has exactly the
  // expected attributes.
  bool snapshotExact = true;
  // Whether the probe for pg_catalog.pg_sequence finds it.
  bool sequenceCatalog = true;
  // When set, the sequence ownership lookup fails with this error; otherwise it finds no row.
  std::optional<platform::Error> ownedError{};

  // Queries are recognised by a fragment of their text, and the first match wins, so a query that
  // holds two of these fragments gets the earlier answer. Rewording a query in the reader can
  // therefore break these tests without any change in behaviour.
  FakeResult operator()(const std::string& q, const std::vector<sql::Value>& args) const {
    if (contains(q, "c.relkind IN ('r', 'p', 'v', 'm', 'f')"))
      return one({sql::Value("t"), sql::Value("r"), sql::Value("")});
    if (contains(q, "pg_catalog.format_type(a.atttypid, a.atttypmod)")) {
      FakeResult r;
      for (const pgColumn& c : columns) {
        auto opt = [](const std::optional<std::string>& s) { return s ? sql::Value(*s) : sql::Value(); };
        // The cells are positional and must follow the select list of the column query: the
        // default is fourth, the type dependency eighth, the array flag ninth, then the tag and
        // the local cell. A column added to that query needs a cell here too.
        r.rows.push_back({sql::Value(c.name), sql::Value(c.printed), sql::Value(true), opt(c.def), sql::Value(""),
                          sql::Value(false), sql::Value(), sql::Value(c.dependency), sql::Value(c.array), opt(c.tag),
                          opt(c.local)});
      }
      return r;
    }
    if (contains(q, "FROM pg_catalog.pg_type t JOIN")) {
      auto at = types.find(args[0].int64());
      // An OID left out of the map acts as a type dropped between the column query and this one.
      if (at == types.end()) return testing::none(4);
      return one(at->second);
    }
    if (contains(q, "pg_enum")) return FakeResult{.rows = {{sql::Value("x")}, {sql::Value("y")}}};
    if (contains(q, "contypid")) return one({sql::Value(false)});
    if (contains(q, "COUNT(*) = 2")) return one({sql::Value(snapshotExact)});
    // Neither this version text nor the empty settings below pass for a verified build, which the
    // protected column test relies on.
    if (contains(q, "version()")) return one({sql::Value("PostgreSQL 15")});
    if (contains(q, "SHOW ")) return one({sql::Value("")});
    // The table has no indexes and no foreign keys, so these reads succeed and add nothing.
    if (contains(q, "pg_catalog.pg_index i")) return testing::none(5);
    if (contains(q, "con.contype = 'f'")) return testing::none(5);
    if (contains(q, "to_regclass('pg_catalog.pg_sequence')")) return one({sql::Value(sequenceCatalog)});
    if (contains(q, "pg_get_serial_sequence")) {
      if (ownedError) return FakeResult{.error = *ownedError};
      return testing::none(6);
    }
    // An unplanned query fails the read with its own text, which makes a new or changed query
    // visible in the test output.
    return FakeResult{.error = platform::Error("unexpected query: " + q)};
  }
};

platform::Result<domain::DbTable> readWith(const std::string& engine, const pgCatalog& catalog, FakeCatalog*& out) {
  // The catalog must outlive this function because the tests count queries through `out`
  // afterwards. The next call replaces it, so a pointer from an earlier call is then no longer
  // valid, and the counts start again from zero.
  static std::unique_ptr<FakeCatalog> keep;
  keep = std::make_unique<FakeCatalog>(catalog);
  out = keep.get();
  return readScopedTable(Context::Background(), engine, queryer(keep->db()), "s", "t");
}

// One printed type and tag can need different text per engine: the tag "pg-vector" adds pg_catalog
// only on openGauss, "oidvector" only on KingbaseES, and "pg-ref" on both. For bit, the schema and
// quotes go around the name alone, with the length and array brackets kept behind it.
TEST(PGColumnTypes, QualifiedByEngine) {
  const struct {
    pgColumn column;
    std::string kingbase, opengauss;
  } cases[] = {
      {{"b", "bit(8)", 0, false, "pg_catalog"}, "pg_catalog.\"bit\"(8)", "pg_catalog.\"bit\"(8)"},
      {{"bs", "bit(8)[]", 0, true, "pg_catalog"}, "pg_catalog.\"bit\"(8)[]", "pg_catalog.\"bit\"(8)[]"},
      {{"sb", "bit(8)", 0, false, "sys"}, "sys.bit(8)", "bit(8)"},
      {{"j", "json", 0, false, "pg_catalog"}, "pg_catalog.json", "json"},
      {{"ov", "oidvector", 0, false, "oidvector"}, "pg_catalog.oidvector", "oidvector"},
      {{"ovs", "oidvector[]", 0, true, "oidvector"}, "pg_catalog.oidvector[]", "oidvector[]"},
      {{"oids", "oid[]", 0, true, "oid-array"}, "pg_catalog.oid[]", "oid[]"},
      {{"v", "vector(3)", 0, false, "pg-vector"}, "vector(3)", "pg_catalog.vector(3)"},
      {{"r", "regclass", 0, false, "pg-ref"}, "pg_catalog.regclass", "pg_catalog.regclass"},
      {{"aa", "aa_type", 0, false, "pg_catalog"}, "pg_catalog.aa_type", "aa_type"},
      {{"q", "app.thing", 0, false, "pg-ref"}, "app.thing", "app.thing"},  // already qualified
      {{"n", "integer", 0, false}, "integer", "integer"},
  };
  for (const std::string engine : {"KingbaseES", "openGauss"}) {
    // The whole case list becomes one table read in one call, so the query counts below are per
    // read, not per column.
    pgCatalog catalog;
    for (const auto& c : cases) catalog.columns.push_back(c.column);
    FakeCatalog* fake = nullptr;
    auto t = readWith(engine, catalog, fake);
    ASSERT_TRUE(t) << engine << ": " << t.error().message();
    // Asserted first, because the loop indexes Columns by case number.
    ASSERT_EQ(t->Columns.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
      EXPECT_EQ(t->Columns[i].Type, engine == "KingbaseES" ? cases[i].kingbase : cases[i].opengauss)
          << engine << " " << cases[i].column.name;
    // Each engine's own generated and identity expressions.
    if (engine == "openGauss") {
      EXPECT_EQ(fake->count("d.adgencol = 's'"), 1);
      EXPECT_EQ(fake->count("attidentity"), 0);
    } else {
      EXPECT_EQ(fake->count("adgencol"), 0);
      // Going through jsonb gives NULL when the catalog has no attidentity column, where naming
      // the column directly would be an error.
      EXPECT_EQ(fake->count("to_jsonb(a)->>'attidentity'"), 1);
    }
  }
}

// A protected column that cannot be classified does not fail the read: the table is returned with
// the column marked.
TEST(PGColumnTypes, ProtectedColumnsAreQualifiedAndClassified) {
  pgCatalog catalog{.columns = {{"p", "byteawithoutordercol", 0, false, "pg-protected-scalar"}}};
  FakeCatalog* fake = nullptr;
  auto t = readWith("openGauss", catalog, fake);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Columns[0].Type, "pg_catalog.byteawithoutordercol");
  // Not a verified build: nothing more is read about the column.
  EXPECT_EQ(t->Columns[0].PGProtectedStorage, "unverified");
  EXPECT_EQ(fake->count("gs_encrypted_columns"), 0);
}

TEST(PGTypeDependencies, SnapshotNamesAndCaching) {
  // Each OID is shared by a plain and an array column, so four columns must lead to only two type
  // lookups.
  const int64_t snap = 700, mood = 701;
  pgCatalog catalog{
      .columns = {{"s", "db4ai.snapshot_name", snap},
                  {"ss", "db4ai.snapshot_name[]", snap, true},
                  {"m", "mood", mood},
                  {"ms", "mood[]", mood, true}},
      .types = {{snap, {sql::Value("db4ai"), sql::Value("snapshot_name"), sql::Value("c"), sql::Value()}},
                {mood, {sql::Value("public"), sql::Value("mood"), sql::Value("e"), sql::Value()}}}};
  FakeCatalog* fake = nullptr;
  auto t = readWith("openGauss", catalog, fake);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Columns[0].Type, "db4ai.snapshot_name");
  // The plain snapshot column is described by its type name alone, while the array of the same
  // type carries a full description.
  EXPECT_FALSE(t->Columns[0].PGType);
  ASSERT_TRUE(t->Columns[1].PGType);
  // Comparing the JSON text also pins the key order and shows that labels are left out for a
  // composite. A failed Marshal turns into an empty text and so a mismatch.
  EXPECT_EQ(platform::json::Marshal(*t->Columns[1].PGType).value_or(""),
            R"({"namespace":"db4ai","name":"snapshot_name","kind":"composite","array":true})");
  ASSERT_TRUE(t->Columns[3].PGType);
  EXPECT_EQ(platform::json::Marshal(*t->Columns[3].PGType).value_or(""),
            R"({"namespace":"public","name":"mood","kind":"enum","array":true,"labels":["x","y"]})");
  // One read per type and one shape check per snapshot type, however many columns use them.
  EXPECT_EQ(fake->count("FROM pg_catalog.pg_type t JOIN"), 2);
  EXPECT_EQ(fake->count("COUNT(*) = 2"), 1);

  // A composite of that name whose attributes differ is an ordinary composite; on KingbaseES
  // the name means nothing special.
  catalog.snapshotExact = false;
  t = readWith("openGauss", catalog, fake);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Columns[0].PGType);
  EXPECT_EQ(t->Columns[0].Type, "db4ai.snapshot_name");
  catalog.snapshotExact = true;
  t = readWith("KingbaseES", catalog, fake);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Columns[0].PGType);
  EXPECT_EQ(fake->count("COUNT(*) = 2"), 0);
}

// Both failures must name the column and be wrapped twice, by the type lookup and by the column
// read. In the first row the typtype is "b", a base type, which is no longer a kind the dependency
// can have.
TEST(PGTypeDependencies, Failures) {
  const struct {
    std::string name;
    std::vector<sql::Value> type;  // empty: the type has vanished
    std::string want;
  } cases[] = {
      {"kind changed", {sql::Value("public"), sql::Value("t"), sql::Value("b"), sql::Value()},
       "读取字段失败: 读取字段 c 的类型依赖失败: 类型依赖已变化，请重新读取"},
      {"vanished", {}, "读取字段失败: 读取字段 c 的类型依赖失败: sql: no rows in result set"},
  };
  for (const auto& c : cases) {
    pgCatalog catalog{.columns = {{"c", "t", 900}}};
    // With no entry for 900 the lookup finds no row, and that error is passed on instead of the
    // column being returned without its type.
    if (!c.type.empty()) catalog.types[900] = c.type;
    FakeCatalog* fake = nullptr;
    auto t = readWith("KingbaseES", catalog, fake);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().message(), c.want) << c.name;
  }
}

TEST(KingbaseOwnedSequences, CandidatesAndErrors) {
  // The default of id shows that nextval is recognised with a schema prefix and in upper case. The
  // default of n calls no sequence at all, and m has a domain type (typtype "d").
  pgCatalog catalog{.columns = {{"id", "bigint", 0, false, {}, {}, "pg_catalog.NEXTVAL('t_id_seq'::regclass)"},
                                {"m", "mood", 5, false, {}, {}, "nextval('m_seq'::regclass)"},
                                {"n", "integer", 0, false, {}, {}, "0"}},
                    .types = {{5, {sql::Value("public"), sql::Value("mood"), sql::Value("d"), sql::Value()}}},
                    .ownedError = platform::Error("pq: relation gone")};
  FakeCatalog* fake = nullptr;
  auto t = readWith("KingbaseES", catalog, fake);
  ASSERT_FALSE(t);
  // A failing ownership lookup fails the whole table read and names the column, rather than
  // dropping the sequence quietly.
  EXPECT_EQ(t.error().message(), "读取字段失败: 读取字段 id 的自增序列失败: pq: relation gone");

  // Without the sequence catalog no column is examined.
  catalog.sequenceCatalog = false;
  // ownedError is still set, so the read could not succeed if the ownership lookup were made.
  t = readWith("KingbaseES", catalog, fake);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(fake->count("pg_get_serial_sequence"), 0);
  EXPECT_EQ(fake->count("to_regclass('pg_catalog.pg_sequence')"), 1);

  // openGauss columns never own sequences.
  t = readWith("openGauss", catalog, fake);
  ASSERT_TRUE(t);
  // This fragment also occurs in the probe for the sequence catalog, so not even that is sent.
  EXPECT_EQ(fake->count("pg_sequence"), 0);
}

}  // namespace
}  // namespace vorn::database
