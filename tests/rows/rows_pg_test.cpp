// The row reader on PostgreSQL used as KingbaseES. Each test builds its tables in a schema of
// its own inside the database vorn_rows; the invalid-text case needs a SQL_ASCII database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "database/adapter.h"
#include "database/postgres/driver.h"
#include "database/rows.h"
#include "platform/json/record.h"
#include "platform/sql/db.h"
#include "support/databases.h"

namespace vorn::database {
namespace {

using platform::Context;
namespace json = platform::json;
namespace sql = platform::sql;

// Writes rows through a plain pool and reads the same tables through an adapter with the
// KingbaseES engine. SetUpTestSuite creates the two shared databases if they are missing; open
// then points raw and adapter at one of them and makes a fresh schema there, which TearDown drops.
// page turns a result or a failure into text for comparison, while tests on catalog types,
// transactions and full pages call Rows or TxRows themselves to look at single values.
constexpr const char* kDB = "vorn_rows";
constexpr const char* kAsciiDB = "vorn_rows_ascii";

sql::DB connect(const testsupport::PGServer& pg, const std::string& db) { return testsupport::openPG(pg, db); }

class RowsPG : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pg = testsupport::pgServer();
    if (!pg) return;
    sql::DB admin = connect(*pg, "postgres");
    auto bg = Context::Background();
    // Test processes run in parallel: one at a time creates the shared databases.
    auto conn = admin.Connection(bg);
    ASSERT_TRUE(conn) << conn.error().message();
    // A session-level advisory lock belongs to one connection, so lock, checks, creation and
    // unlock run on conn and not through the pool. PostgreSQL has no CREATE DATABASE IF NOT
    // EXISTS; without the lock two processes could both count 0 and the later CREATE would fail.
    ASSERT_TRUE(conn->ExecContext(bg, "SELECT pg_advisory_lock(hashtext('vorn_rows_setup'))"));
    // PostgreSQL lets a new database differ from its template in encoding and locale when the
    // template is template0. SQL_ASCII stores bytes without checking them, which
    // InvalidTextFailsThePage needs to get text into a table that is not UTF-8.
    const std::pair<const char*, const char*> dbs[] = {
        {kDB, ""}, {kAsciiDB, " ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0"}};
    for (const auto& [name, how] : dbs) {
      std::int64_t exists = 0;
      ASSERT_TRUE(conn->QueryRowContext(bg, "SELECT count(*) FROM pg_database WHERE datname = $1", {name}).Scan(exists));
      if (!exists) {
        auto r = conn->ExecContext(bg, std::string("CREATE DATABASE ") + name + how);
        ASSERT_TRUE(r) << name << ": " << r.error().message();
      }
    }
    ASSERT_TRUE(conn->ExecContext(bg, "SELECT pg_advisory_unlock(hashtext('vorn_rows_setup'))"));
    (void)conn->Close();
    (void)admin.Close();
  }

  void SetUp() override {
    VORN_REQUIRE_PG(pg);
    server = pg;
    schema = "rows_" + testsupport::testIdentifier();
    open(kDB);
  }

  void TearDown() override {
    if (raw) {
      (void)raw->ExecContext(bg, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
      (void)raw->Close();
    }
    (void)adapter.Close();
  }

  // Opens the adapter and a plain pool on `db`, with a fresh schema.
  void open(const std::string& db) {
    // A test may call open again after SetUp has done so, as InvalidTextFailsThePage does, so the
    // pool on the earlier database is closed before raw moves on.
    if (raw) (void)raw->Close();
    raw = connect(server, db);
    exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    exec("CREATE SCHEMA " + schema);
    domain::Connection c{.Engine = "KingbaseES", .Host = server.host, .Port = server.port,
                         .Username = server.user, .Databases = {db}};
    auto a = Open(bg, c, server.password, db);
    ASSERT_TRUE(a) << a.error().message();
    adapter = std::move(*a);
  }

  void exec(const std::string& q) {
    auto r = raw->ExecContext(bg, q);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }

  std::string page(const std::string& table, std::int64_t limit = 100, std::int64_t offset = 0) {
    auto p = Rows(adapter, bg, schema, table, limit, offset);
    if (!p) return "error: " + p.error().message();
    return json::Marshal(*p).value_or("unwritable");
  }

  Context bg = Context::Background();
  testsupport::PGServer server;
  std::string schema;
  std::optional<sql::DB> raw;
  Adapter adapter;
};

TEST_F(RowsPG, NumbersAndBytes) {
  exec("CREATE TABLE " + schema + ".n (id int PRIMARY KEY, i8 bigint, f8 float8, f4 real, num numeric, "
                                  "b bytea, ok boolean, t text)");
  exec("INSERT INTO " + schema + ".n VALUES "
       "(1, 9007199254740991, 'NaN', 0.1, 12345678901234567890.000001, '\\x00ff10', true, '中文'),"
       "(2, 9007199254740993, 'Infinity', '-Infinity', -0.5, '', false, ''),"
       "(3, -9007199254740992, '-Infinity', 'NaN', NULL, NULL, NULL, NULL),"
       "(4, -9007199254740991, '-0', 1e-7, 'NaN', '\\x41', true, 'a\"b')");
  // A bigint is a number within 2^53 - 1 on either side of zero and a string beyond:
  // -9007199254740991 stays bare, -9007199254740992 is quoted. JSON has no number for NaN or
  // infinity, so they become the strings NaN, +Inf and -Inf, while negative zero keeps its sign as
  // -0. numeric is a string even for -0.5, which keeps its digits exact. The bytes 00 ff 10 read
  // AP8Q in Base64.
  EXPECT_EQ(page("n"),
            R"([{"b":"AP8Q","f4":0.10000000149011612,"f8":"NaN","i8":9007199254740991,"id":1,)"
            R"("num":"12345678901234567890.000001","ok":true,"t":"中文"},)"
            R"({"b":"","f4":"-Inf","f8":"+Inf","i8":"9007199254740993","id":2,"num":"-0.5","ok":false,"t":""},)"
            R"({"b":null,"f4":"NaN","f8":"-Inf","i8":"-9007199254740992","id":3,"num":null,"ok":null,"t":null},)"
            R"({"b":"QQ==","f4":1.0000000116860974e-7,"f8":-0,"i8":-9007199254740991,"id":4,"num":"NaN","ok":true,)"
            R"("t":"a\"b"}])");
}

TEST_F(RowsPG, DatesAndTimes) {
  exec("CREATE TABLE " + schema + ".dt (id int PRIMARY KEY, d date, t time, t3 time(3), tz timetz, "
                                  "ts timestamp, tstz timestamptz, iv interval)");
  exec("INSERT INTO " + schema + ".dt VALUES "
       "(1, '2024-02-29', '03:04:05.123456', '03:04:05.5', '03:04:05.25+05:30', '2024-01-02 03:04:05.000001', "
       "'2024-01-02 03:04:05+02', '1 day 02:03:04'),"
       "(2, '4713-01-01 BC', '24:00:00', '00:00:00', '23:59:59-01', '0044-03-15 12:00:00 BC', "
       "'2024-06-30 23:59:59.999999+00', '-1 mons'),"
       "(3, 'infinity', NULL, NULL, '00:00:00+00', '-infinity', 'infinity', NULL)");
  // Years BC are counted with 1 BC as year 0, so 4713 BC becomes -4712 and 44 BC becomes -0043.
  // timestamptz is turned to UTC, 03:04:05+02 reading 01:04:05Z, while timetz keeps its own offset
  // and writes a zero one as Z. 24:00:00 is a valid time in PostgreSQL and is not folded to
  // 00:00:00. Infinite dates have no calendar form and pass as words.
  EXPECT_EQ(page("dt"),
            R"([{"d":"2024-02-29","id":1,"iv":"1 day 02:03:04","t":"03:04:05.123456","t3":"03:04:05.5",)"
            R"("ts":"2024-01-02 03:04:05.000001","tstz":"2024-01-02T01:04:05Z","tz":"03:04:05.25+05:30"},)"
            R"({"d":"-4712-01-01","id":2,"iv":"-1 mons","t":"24:00:00","t3":"00:00:00",)"
            R"("ts":"-0043-03-15 12:00:00","tstz":"2024-06-30T23:59:59.999999Z","tz":"23:59:59-01:00"},)"
            R"({"d":"infinity","id":3,"iv":null,"t":null,"t3":null,"ts":"-infinity","tstz":"infinity","tz":"00:00:00Z"}])");
}

TEST_F(RowsPG, InternalChar) {
  // The quoted "char" is PostgreSQL's internal one-byte type and not character(1). It reads as the
  // number of its byte, 'A' as 65 and the empty string as 0, and its array becomes one string of
  // such numbers, while character(1) stays text.
  exec("CREATE TABLE " + schema + R"(.c (id int PRIMARY KEY, ch "char", chs "char"[], word character(1)))");
  exec("INSERT INTO " + schema + R"(.c VALUES (1, 'A', '{A,B}', 'x'), (2, NULL, NULL, NULL), (3, '', '{}', ' '))");
  EXPECT_EQ(page("c"), R"([{"ch":65,"chs":"pg-char-array:{65,66}","id":1,"word":"x"},)"
                       R"({"ch":null,"chs":null,"id":2,"word":null},)"
                       R"({"ch":0,"chs":"pg-char-array:{}","id":3,"word":" "}])");
}

TEST_F(RowsPG, CatalogReferences) {
  exec("CREATE TYPE " + schema + ".mood AS ENUM ('ok')");
  exec("CREATE FUNCTION " + schema + ".f() RETURNS int LANGUAGE sql AS 'SELECT 1'");
  exec("CREATE TABLE " + schema + ".r (id int PRIMARY KEY, ty regtype, tys regtype[], fn regproc, cls regclass)");
  exec("INSERT INTO " + schema + ".r VALUES (1, 'int4', '{int4,text}', NULL, NULL), "
       "(2, '" + schema + ".mood', '{" + schema + ".mood,NULL}', '" + schema + ".f', 'pg_catalog.pg_class')");
  // The server hands out the oids of user-made objects, so the expected texts of row 2 are asked
  // from it: plain oids for the type and the function, and the hex of the array's binary form for
  // tys.
  std::string mood, fn, arrayHex;
  ASSERT_TRUE(raw->QueryRowContext(bg, "SELECT CAST(CAST(ty AS oid) AS text), CAST(CAST(fn AS oid) AS text), "
                                       "encode(array_send(tys), 'hex') FROM " + schema + ".r WHERE id = 2")
                  .Scan(mood, fn, arrayHex));

  auto p = Rows(adapter, bg, schema, "r", 10, 0);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->size(), 2u);
  // Portable objects travel as references; server-local ones stay as their raw texts.
  EXPECT_TRUE(p->value(0, "ty")->text().starts_with("pg-catalog-reference:")) << p->value(0, "ty")->text();
  EXPECT_TRUE(p->value(0, "tys")->text().starts_with("pg-catalog-reference-array:")) << p->value(0, "tys")->text();
  EXPECT_TRUE(p->value(0, "fn")->isNull());
  EXPECT_EQ(p->value(1, "ty")->text(), mood);
  EXPECT_EQ(p->value(1, "tys")->text(), arrayHex);
  EXPECT_EQ(p->value(1, "fn")->text(), fn);
  EXPECT_TRUE(p->value(1, "cls")->isString());

  // Inside the caller's transaction the same page is read there.
  auto tx = adapter.BeginTx(bg, {.Isolation = sql::IsolationLevel::RepeatableRead});
  ASSERT_TRUE(tx) << tx.error().message();
  auto inTx = TxRows(adapter, bg, *tx, schema, "r", 10, 0);
  ASSERT_TRUE(inTx) << inTx.error().message();
  EXPECT_EQ(*inTx, *p);
  ASSERT_TRUE(tx->Commit());
}

// A page read on the pool that needs a second look at the catalog runs in a read-only
// repeatable-read transaction of its own: the view shows what the server has for the page.
TEST_F(RowsPG, PageWithReferencesRunsInItsOwnReadOnlyRepeatableReadTransaction) {
  // The regclass column is what makes the page need the second look; the others report the
  // transaction that the page's own statement runs in. now() stands still from the start of the
  // transaction while statement_timestamp() moves with each statement, so fresh is true in a
  // transaction's first statement.
  exec("CREATE VIEW " + schema + ".seen AS SELECT 'pg_catalog.pg_class'::regclass AS cls, "
       "current_setting('transaction_isolation') AS isolation, current_setting('transaction_read_only') AS ro, "
       "now() = statement_timestamp() AS fresh");
  auto p = Rows(adapter, bg, schema, "seen", 10, 0);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ(p->value(0, "isolation")->text(), "repeatable read");
  EXPECT_EQ(p->value(0, "ro")->text(), "on");
  // The page's statement is not the transaction's first: the structure was read in it before.
  EXPECT_FALSE(p->value(0, "fresh")->asBool());

  // In the caller's transaction the caller's settings hold.
  auto tx = adapter.BeginTx(bg, {.Isolation = sql::IsolationLevel::ReadCommitted});
  ASSERT_TRUE(tx) << tx.error().message();
  auto inTx = TxRows(adapter, bg, *tx, schema, "seen", 10, 0);
  ASSERT_TRUE(inTx) << inTx.error().message();
  // Read committed and writable both differ from what Rows chose for itself above, so these values
  // show that TxRows keeps the transaction it is given.
  EXPECT_EQ(inTx->value(0, "isolation")->text(), "read committed");
  EXPECT_EQ(inTx->value(0, "ro")->text(), "off");
  ASSERT_TRUE(tx->Commit());
}

TEST_F(RowsPG, OrderByPrimaryKeyOnly) {
  // Heap order differs from key order: the update moves row 1 to the end.
  for (std::string t : {"keyed", "keyless"}) {
    // UNIQUE gives keyless an index on the same values but no primary key, so the two tables show
    // whether the reader sorts by the primary key or by any unique index it finds.
    exec("CREATE TABLE " + schema + "." + t + " (id int" + (t == "keyed" ? " PRIMARY KEY" : " UNIQUE") + ", v text)");
    exec("INSERT INTO " + schema + "." + t + " VALUES (3, 'c'), (1, 'a'), (2, 'b')");
    exec("UPDATE " + schema + "." + t + " SET v = 'A' WHERE id = 1");
  }
  EXPECT_EQ(page("keyed"), R"([{"id":1,"v":"A"},{"id":2,"v":"b"},{"id":3,"v":"c"}])");
  EXPECT_EQ(page("keyed", 1, 1), R"([{"id":2,"v":"b"}])");
  EXPECT_EQ(page("keyless"), R"([{"id":3,"v":"c"},{"id":2,"v":"b"},{"id":1,"v":"A"}])");

  // A composite key orders by its columns in key order.
  exec("CREATE TABLE " + schema + R"(.two ("B" int, a int, PRIMARY KEY (a, "B")))");
  // The values stand in the order B, a. Sorted by a and then B they read (1,1), (2,1), (1,2); the
  // declared column order would put (1,2) second.
  exec("INSERT INTO " + schema + R"(.two VALUES (1, 2), (2, 1), (1, 1))");
  EXPECT_EQ(page("two"), R"([{"B":1,"a":1},{"B":2,"a":1},{"B":1,"a":2}])");
}

TEST_F(RowsPG, PageLimits) {
  exec("CREATE TABLE " + schema + ".big (id int PRIMARY KEY, v int)");
  // 100002 rows are one more than kMaxPageRows, so a full page of 100001 shows that the limit cut
  // the read.
  exec("INSERT INTO " + schema + ".big SELECT g, g % 7 FROM generate_series(1, 100002) g");
  auto full = Rows(adapter, bg, schema, "big", kMaxPageRows, 0);
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_EQ(full->size(), 100001u);
  EXPECT_EQ((*full)[0][0].text(), "1");
  EXPECT_EQ((*full)[100000][0].text(), "100001");
  // Two rows remain behind the offset, so a large limit returns what is there: 100001 % 7 is 6 and
  // 100002 % 7 is 0. An offset past the end gives an empty page and no error.
  EXPECT_EQ(page("big", kMaxPageRows, 100000), R"([{"id":100001,"v":6},{"id":100002,"v":0}])");
  EXPECT_EQ(page("big", 5, 200000), "[]");

  const std::pair<std::int64_t, std::int64_t> refused[] = {{0, 0}, {kMaxPageRows + 1, 0}, {1, -1}, {-1, 0}};
  for (auto [limit, offset] : refused) {
    EXPECT_EQ(page("big", limit, offset), "error: 分页行数或偏移量超出允许范围。") << limit << " " << offset;
  }
  EXPECT_EQ(page("missing"), page("missing"));  // a missing table fails the same way each time
  EXPECT_TRUE(page("missing").starts_with("error: "));
}

TEST_F(RowsPG, InvalidTextFailsThePage) {
  open(kAsciiDB);
  exec("CREATE TABLE " + schema + ".a (id int PRIMARY KEY, name text, note varchar(10))");
  exec("INSERT INTO " + schema + ".a VALUES (1, 'plain', 'ok')");
  EXPECT_EQ(page("a"), R"([{"id":1,"name":"plain","note":"ok"}])");
  // The byte e9 opens a three-byte sequence in UTF-8 and nothing follows it, so the text is
  // invalid. One such value fails the whole page, and the error names its column.
  exec("INSERT INTO " + schema + ".a VALUES (2, 'fine', E'caf\\xe9')");
  EXPECT_EQ(page("a"), "error: 无法无损读取字段 note: 数据库返回了无效的 UTF-8 文本");
  // The page before the bad row still reads.
  EXPECT_EQ(page("a", 1), R"([{"id":1,"name":"plain","note":"ok"}])");
}

}  // namespace
}  // namespace vorn::database
