// The MySQL-protocol driver against the local MariaDB server, through the SQL layer's pool.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "database/mysql/driver.h"
#include "platform/sql/db.h"
#include "support/servers.h"

namespace vorn::database::mysql {
namespace {

using platform::Context;
using platform::ErrorKind;
namespace sql = platform::sql;
using sql::Value;
using namespace std::chrono_literals;

// Runs the driver against a live server through sql::DB pools and checks values, errors,
// transactions, deadlines and the reuse of connections. SetUp creates the shared database through
// a first pool and then opens db_ on it; table gives a test a table named after itself. Several
// tests cap db_ at one connection and compare CONNECTION_ID() before and after, which tells
// whether the pool kept the connection or replaced it. Tests that depend on session state hold one
// connection themselves, since two calls on db_ may land on different ones.
constexpr const char* kDatabase = "vorn_sql_mysql_test";

Config serverConfig(const testsupport::MySQLServer& s, const std::string& db) {
  Config c = NewConfig();
  c.User = s.user;
  c.Passwd = s.password;
  c.Addr = s.host + ":" + std::to_string(s.port);
  c.DBName = db;
  return c;
}

sql::DB openDB(const Config& c) {
  // openDB runs many times in one process, so Register has to bear repeated calls.
  Register();
  auto db = sql::DB::Open("mysql", c.FormatDSN());
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
  // Some tests use db_ while they hold a transaction or a connection, as IsolationLevels does for
  // its UPDATE. With a cap of one, that call would wait for a connection its own test holds.
  db->SetMaxOpenConns(4);
  db->SetMaxIdleConns(2);
  return std::move(*db);
}

class MySQLDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_MYSQL(s);
    server_ = s;
    // The server refuses a login that names an unknown database, so this first pool names none.
    sql::DB admin = openDB(serverConfig(s, ""));
    auto made = admin.ExecContext(ctx_, std::string("CREATE DATABASE IF NOT EXISTS ") + kDatabase);
    ASSERT_TRUE(made) << made.error().message();
    admin.Close();
    db_ = openDB(serverConfig(s, kDatabase));
  }
  void TearDown() override {
    if (db_) db_.Close();
  }

  // Creates a table of this test alone.
  std::string table(const std::string& columns) {
    std::string name = std::string("t_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    // TearDown drops no tables, so one from an earlier run may still be here. The name depends on
    // the test alone: a second call within a test drops the first table, as
    // UpdateCountsMatchedRows does for auto_.
    exec("DROP TABLE IF EXISTS " + name);
    exec("CREATE TABLE " + name + " (" + columns + ")");
    return name;
  }
  void exec(const std::string& q, sql::Args args = {}) {
    auto r = db_.ExecContext(ctx_, q, args);
    // A failed ASSERT returns from exec alone; the calling test goes on with its next line.
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }
  std::int64_t count(const std::string& q) {
    // The server cannot count to -1, so a failed query does not pass for a count of zero.
    std::int64_t n = -1;
    auto st = db_.QueryRowContext(ctx_, q).Scan(n);
    EXPECT_TRUE(st) << q << ": " << (st ? "" : st.error().message());
    return n;
  }

  Context ctx_ = Context::Background();
  testsupport::MySQLServer server_;
  sql::DB db_;
};

// ---- values and type names ----

struct RoundTrip {
  std::string name;
  std::string column;  // column definition
  Value arg;           // bound argument
  // The expression that takes the argument inside VALUES; POINT needs a function call around the
  // mark.
  std::string placeholder = "?";
  // The value expected back, whose kind may differ from that of arg: BOOLEAN is a TINYINT, so true
  // returns as the integer 1.
  Value want;
  std::string typeName;
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(MySQLDriverTest, TypedRoundTrips) {
  // From 2^53 on doubles no longer tell neighbouring integers apart, so 2^53 + 1 would return as
  // 2^53 had it passed through a double.
  const std::int64_t p53 = std::int64_t(1) << 53;
  std::string blob;
  // 70000 bytes are more than a two-byte length can express. 7 and 256 share no factor, so i * 7 %
  // 256 runs through all 256 byte values, zero among them.
  for (int i = 0; i < 70000; ++i) blob += static_cast<char>(i * 7 % 256);
  // One repeat takes 12 bytes, from characters of two, three and four bytes, so 2000 repeats are
  // 24000 bytes and fit TEXT's 65535.
  const std::string longText = repeat("汉字🙂é", 2000);
  sql::Time zoned;
  // 02:30 at offset +08:00 is 18:30 UTC on the day before, which is February 29 in the leap year
  // 2024. DATETIME stores no zone, so the case below expects the UTC reading.
  zoned.Year = 2024, zoned.Month = 3, zoned.Day = 1, zoned.Hour = 2, zoned.Minute = 30;
  zoned.Nanosecond = 250000000, zoned.HasZone = true, zoned.Offset = 8 * 3600;

  // The column decides the kind that comes back, not the argument. Unsigned integers and YEAR
  // return unsigned; DECIMAL, BIT, JSON and POINT return as bytes; dates and times return as text
  // with the fraction digits the column declares, so TIME(3) turns -838:59:59 into -838:59:59.000.
  // BIT(10) with 0x2aa fills two bytes, 02 aa.
  std::vector<RoundTrip> cases = {
      {"big_pos_2p53", "BIGINT", Value(p53), "?", Value(p53), "BIGINT"},
      {"big_neg_2p53", "BIGINT", Value(-p53), "?", Value(-p53), "BIGINT"},
      {"big_pos_2p53_1", "BIGINT", Value(p53 + 1), "?", Value(p53 + 1), "BIGINT"},
      {"big_neg_2p53_1", "BIGINT", Value(-p53 - 1), "?", Value(-p53 - 1), "BIGINT"},
      {"ubig_max", "BIGINT UNSIGNED", Value(UINT64_MAX), "?", Value(UINT64_MAX), "UNSIGNED BIGINT"},
      {"utiny", "TINYINT UNSIGNED", Value(255), "?", Value(std::uint64_t(255)), "UNSIGNED TINYINT"},
      {"small", "SMALLINT", Value(-32768), "?", Value(std::int64_t(-32768)), "SMALLINT"},
      {"medium", "MEDIUMINT", Value(-8388608), "?", Value(std::int64_t(-8388608)), "MEDIUMINT"},
      {"int_", "INT", Value(-2147483648LL), "?", Value(std::int64_t(-2147483648LL)), "INT"},
      {"bool_", "BOOLEAN", Value(true), "?", Value(std::int64_t(1)), "TINYINT"},
      {"float_", "FLOAT", Value(0.1f), "?", Value(0.1f), "FLOAT"},
      {"double_", "DOUBLE", Value(0.1), "?", Value(0.1), "DOUBLE"},
      {"double_max", "DOUBLE", Value(1.7976931348623157e308), "?", Value(1.7976931348623157e308), "DOUBLE"},
      {"dec65", "DECIMAL(65,30)", Value("-12345678901234567890123456789012345.123456789012345678901234567891"),
       "?", Value::FromBytes("-12345678901234567890123456789012345.123456789012345678901234567891"), "DECIMAL"},
      {"blob_", "LONGBLOB", Value::FromBytes(blob), "?", Value::FromBytes(blob), "BLOB"},
      {"varbin", "VARBINARY(8)", Value::FromBytes(std::string("\0\xff\x01", 3)), "?",
       Value::FromBytes(std::string("\0\xff\x01", 3)), "VARBINARY"},
      {"varchar_", "VARCHAR(20)", Value("汉字🙂é"), "?", Value("汉字🙂é"), "VARCHAR"},
      {"char_", "CHAR(3)", Value("abc"), "?", Value("abc"), "CHAR"},
      {"text_", "TEXT", Value(longText), "?", Value(longText), "TEXT"},
      {"bit_", "BIT(10)", Value(std::uint64_t(0x2aa)), "?", Value::FromBytes("\x02\xaa"), "BIT"},
      {"json_", "JSON", Value("{\"a\": [1, 2.50]}"), "?", Value::FromBytes("{\"a\": [1, 2.50]}"), "JSON"},
      {"point_", "POINT", Value("POINT(1 2)"), "ST_GeomFromText(?)",
       Value::FromBytes(std::string("\0\0\0\0\x01\x01\0\0\0\0\0\0\0\0\0\xf0\x3f\0\0\0\0\0\0\0\x40", 25)),
       "GEOMETRY"},
      {"enum_", "ENUM('a','b')", Value("b"), "?", Value("b"), "ENUM"},
      {"set_", "SET('x','y')", Value("x,y"), "?", Value("x,y"), "SET"},
      {"date_", "DATE", Value("2024-02-29"), "?", Value("2024-02-29"), "DATE"},
      {"datetime6", "DATETIME(6)", Value("2024-02-29 13:14:15.000120"), "?", Value("2024-02-29 13:14:15.000120"),
       "DATETIME"},
      {"datetime_zoned", "DATETIME(3)", Value(zoned), "?", Value("2024-02-29 18:30:00.250"), "DATETIME"},
      {"zero_datetime", "DATETIME", Value("0000-00-00 00:00:00"), "?", Value("0000-00-00 00:00:00"), "DATETIME"},
      {"timestamp_", "TIMESTAMP NULL", Value("2024-01-02 03:04:05"), "?", Value("2024-01-02 03:04:05"),
       "TIMESTAMP"},
      {"time3", "TIME(3)", Value("-838:59:59"), "?", Value("-838:59:59.000"), "TIME"},
      {"year_", "YEAR", Value(2024), "?", Value(std::uint64_t(2024)), "YEAR"},
      {"null_", "BIGINT NULL", Value(nullptr), "?", Value(nullptr), "BIGINT"},
  };

  // The cases share one wide row. Names, marks, arguments and results are matched by position
  // alone, so they must be built in the order of cases.
  std::string cols, names, marks;
  std::vector<Value> args;
  for (const auto& c : cases) {
    cols += (cols.empty() ? "" : ", ") + c.name + " " + c.column;
    names += (names.empty() ? "" : ", ") + c.name;
    marks += (marks.empty() ? "" : ", ") + c.placeholder;
    args.push_back(c.arg);
  }
  std::string t = table(cols);
  exec("INSERT INTO " + t + " (" + names + ") VALUES (" + marks + ")", args);

  auto rows = db_.QueryContext(ctx_, "SELECT " + names + " FROM " + t);
  ASSERT_TRUE(rows) << rows.error().message();
  // Err() is true when reading ended without an error, so a false Next with a true Err means that
  // the result had no row.
  ASSERT_TRUE(rows->Next()) << (rows->Err() ? "no row" : rows->Err().error().message());
  const auto& types = rows->ColumnTypes();
  const auto& values = rows->Values();
  ASSERT_EQ(values.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(types[i].Name, cases[i].name);
    EXPECT_EQ(types[i].DatabaseTypeName, cases[i].typeName);
    EXPECT_EQ(values[i].kind(), cases[i].want.kind()) << sql::DebugString(values[i]);
    // Bytes get a branch of their own, so that a mismatch prints their size and not up to 70000
    // raw bytes.
    if (values[i].kind() == cases[i].want.kind() && cases[i].want.kind() != Value::Kind::Bytes) {
      EXPECT_EQ(values[i], cases[i].want) << sql::DebugString(values[i]);
    } else if (values[i].kind() == Value::Kind::Bytes) {
      EXPECT_TRUE(values[i].bytes() == cases[i].want.bytes()) << "size " << values[i].bytes().size();
    }
  }
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Err());
}

// The server keeps no NaN or infinity in a column: a write is refused, never stored as some
// other number; an echoed parameter comes back as it went.
TEST_F(MySQLDriverTest, NonFiniteFloats) {
  std::string t = table("d DOUBLE, f FLOAT");
  for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    SCOPED_TRACE(v);
    auto echo = db_.QueryContext(ctx_, "SELECT ?, ?", {Value(v), Value(static_cast<float>(v))});
    ASSERT_TRUE(echo) << echo.error().message();
    ASSERT_TRUE(echo->Next());
    const auto& got = echo->Values();
    ASSERT_EQ(got[0].kind(), Value::Kind::Double);
    if (std::isnan(v)) {
      EXPECT_TRUE(std::isnan(got[0].float64()));
    } else {
      EXPECT_EQ(got[0].float64(), v);
    }
    echo->Close();
    auto w = db_.ExecContext(ctx_, "INSERT INTO " + t + " VALUES (?, ?)", {Value(v), Value(static_cast<float>(v))});
    ASSERT_FALSE(w);
    ASSERT_NE(w.error().server(), nullptr) << w.error().message();
    // 1264 is the server's error for a value out of a column's range. It is an error under strict
    // SQL mode; without that mode the server would store an adjusted value and give a warning.
    EXPECT_EQ(w.error().server()->Code, 1264);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + t), 0);
}

// Values longer than the first row's buffers grow them mid-result; later rows, shorter or
// longer, must still read from the right buffer.
TEST_F(MySQLDriverTest, GrowingValuesAcrossRows) {
  std::string t = table("id INT PRIMARY KEY, b LONGBLOB, s LONGTEXT");
  // The sizes outgrow the first row's 10 bytes twice and fall again in between, down to an empty
  // value, so both a buffer that must grow and the remains of a longer row are met. Row i is
  // filled with the letter 'a' + i, which makes bytes from another row visible.
  const std::vector<size_t> sizes = {10, 5000, 3, 70000, 0, 300};
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string b(sizes[i], static_cast<char>('a' + i));
    exec("INSERT INTO " + t + " VALUES (?, ?, ?)", {Value(static_cast<int>(i)), Value::FromBytes(b), Value(b)});
  }
  auto rows = db_.QueryContext(ctx_, "SELECT b, s FROM " + t + " ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message();
  size_t i = 0;
  while (rows->Next()) {
    // Stops before sizes[i] would be read past its end, should more rows arrive than were written.
    ASSERT_LT(i, sizes.size());
    std::string want(sizes[i], static_cast<char>('a' + i));
    EXPECT_EQ(rows->Values()[0].bytes(), want) << "row " << i;
    EXPECT_EQ(rows->Values()[1].text(), want) << "row " << i;
    ++i;
  }
  EXPECT_TRUE(rows->Err());
  EXPECT_EQ(i, sizes.size());
}

// These columns belong to no table, so the names rest on the metadata sent with the result. 'x'
// and _binary'y' are both strings there and differ by their character set, which is what separates
// VARCHAR from VARBINARY.
TEST_F(MySQLDriverTest, ExpressionTypeNames) {
  auto rows = db_.QueryContext(ctx_,
                               "SELECT CAST(18446744073709551615 AS UNSIGNED), 'x', _binary'y', CAST(1.5 AS DECIMAL(4,2)), NULL, "
                               "CAST('2020-01-01' AS DATE), CAST('12:00:00.5' AS TIME(1))");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(rows->Next());
  std::vector<std::string> names;
  for (const auto& c : rows->ColumnTypes()) names.push_back(c.DatabaseTypeName);
  EXPECT_EQ(names, (std::vector<std::string>{"UNSIGNED BIGINT", "VARCHAR", "VARBINARY", "DECIMAL", "NULL", "DATE",
                                             "TIME"}));
  const auto& v = rows->Values();
  EXPECT_EQ(v[0], Value(UINT64_MAX));
  EXPECT_EQ(v[1], Value("x"));
  EXPECT_EQ(v[2], Value::FromBytes("y"));
  EXPECT_EQ(v[3], Value::FromBytes("1.50"));
  EXPECT_TRUE(v[4].isNull());
  EXPECT_EQ(v[5], Value("2020-01-01"));
  EXPECT_EQ(v[6], Value("12:00:00.5"));
}

// ---- session settings ----

TEST_F(MySQLDriverTest, EveryConnectionHasTheSessionSettings) {
  // Two connections held at once, so both come from fresh dials.
  auto a = db_.Connection(ctx_);
  auto b = db_.Connection(ctx_);
  ASSERT_TRUE(a && b);
  for (auto* c : {&*a, &*b}) {
    std::string tz, coll, cs;
    auto st = c->QueryRowContext(ctx_, "SELECT @@session.time_zone, @@collation_connection, @@character_set_results")
                  .Scan(tz, coll, cs);
    ASSERT_TRUE(st) << st.error().message();
    // The server converts TIMESTAMP columns to the session's zone, so a connection with another
    // zone would read the same row as a different time.
    EXPECT_EQ(tz, "+00:00");
    EXPECT_EQ(coll, "utf8mb4_general_ci");
    EXPECT_EQ(cs, "utf8mb4");
  }
}

TEST_F(MySQLDriverTest, TLSByName) {
  std::string haveSSL;
  auto st = db_.QueryRowContext(ctx_, "SELECT @@have_ssl").Scan(haveSSL);
  ASSERT_TRUE(st) << st.error().message();
  if (haveSSL == "YES") GTEST_SKIP() << "the test server offers TLS; these cases expect a server without it";
  ASSERT_TRUE(RegisterTLSConfig("vorn-test-custom", TLSOptions{}));
  struct Case {
    std::string tls;
    bool connects;
  };
  // The server offers no TLS here. preferred may then go on in plain text, but the names that
  // demand TLS have to fail instead of falling back, and that includes skip-verify.
  for (const Case& c : std::vector<Case>{{"", true}, {"false", true}, {"preferred", true}, {"true", false},
                                         {"skip-verify", false}, {"vorn-test-custom", false}}) {
    SCOPED_TRACE("tls=" + c.tls);
    Config cfg = serverConfig(server_, kDatabase);
    cfg.TLSConfig = c.tls;
    sql::DB db = openDB(cfg);
    auto [ctx, cancel] = Context::WithTimeout(ctx_, 5s);
    auto ping = db.PingContext(ctx);
    EXPECT_EQ(ping.has_value(), c.connects) << (ping ? "" : ping.error().message());
    if (!c.connects && !ping) {
      EXPECT_NE(ping.error().message().find("TLS"), std::string::npos) << ping.error().message();
    }
    db.Close();
  }
  DeregisterTLSConfig("vorn-test-custom");
  Config cfg = serverConfig(server_, kDatabase);
  cfg.TLSConfig = "vorn-test-custom";
  EXPECT_FALSE(NewConnector(cfg)) << "an unregistered TLS name is refused before dialing";
}

TEST_F(MySQLDriverTest, LoginFailureCarriesServerError) {
  Config cfg = serverConfig(server_, kDatabase);
  cfg.Passwd = "definitely-wrong";
  sql::DB db = openDB(cfg);
  // openDB succeeds even with a wrong password, since the login happens when the pool first needs
  // a connection; the ping forces that.
  auto ping = db.PingContext(ctx_);
  ASSERT_FALSE(ping);
  ASSERT_NE(ping.error().server(), nullptr) << ping.error().message();
  // 1045 is the server's access-denied error. The message must not repeat the password that was
  // tried.
  EXPECT_EQ(ping.error().server()->Code, 1045);
  EXPECT_EQ(ping.error().message().find("definitely-wrong"), std::string::npos);
  db.Close();
}

// ---- errors ----

TEST_F(MySQLDriverTest, ServerErrorsInTheServersWords) {
  std::string t = table("id INT PRIMARY KEY");
  exec("INSERT INTO " + t + " VALUES (1)");
  struct Case {
    std::string sql;
    std::vector<Value> args;
    long long code;
    std::string state;
    // The whole expected message, or empty when the code and the state are enough.
    std::string text;
  };
  std::vector<Case> cases = {
      {"SELECT * FROM no_such_table", {}, 1146, "42S02",
       std::string("Error 1146 (42S02): Table '") + kDatabase + ".no_such_table' doesn't exist"},
      {"INSERT INTO " + t + " VALUES (?)", {Value(1)}, 1062, "23000",
       "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'"},
      {"SELEC 1", {}, 1064, "42000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Both calls must report the same error, so each statement fails once through either of them.
    for (bool viaQuery : {false, true}) {
      platform::Error err;
      if (viaQuery) {
        auto r = db_.QueryContext(ctx_, c.sql, c.args);
        ASSERT_FALSE(r);
        err = r.error();
      } else {
        auto r = db_.ExecContext(ctx_, c.sql, c.args);
        ASSERT_FALSE(r);
        err = r.error();
      }
      ASSERT_NE(err.server(), nullptr) << err.message();
      EXPECT_EQ(err.server()->Engine, "mysql");
      EXPECT_EQ(err.server()->Code, c.code);
      EXPECT_EQ(err.server()->SQLState, c.state);
      if (!c.text.empty()) {
        EXPECT_EQ(err.message(), c.text);
      }
    }
  }
  // The connection that answered the errors is still good.
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + t), 1);
}

TEST_F(MySQLDriverTest, ArgumentCountAndKindsAreChecked) {
  auto few = db_.ExecContext(ctx_, "SELECT ?, ?", {Value(1)});
  ASSERT_FALSE(few);
  // The message starts with sql: and carries no server code, so the mismatch is reported by the
  // client and not by the server.
  EXPECT_EQ(few.error().message(), "sql: expected 2 arguments, got 1");
  struct Foreign : sql::DriverArg {
    const void* Tag() const override { return this; }
    std::string_view TypeName() const override { return "foreign.Arg"; }
  };
  // An argument of a kind the driver cannot encode has to be refused under its own type name
  // instead of being sent as something else.
  auto foreign = db_.QueryContext(ctx_, "SELECT ?", {Value(sql::DriverArgPtr(std::make_shared<Foreign>()))});
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().message().find("foreign.Arg"), std::string::npos) << foreign.error().message();
}

// ---- affected rows ----

TEST_F(MySQLDriverTest, UpdateCountsMatchedRows) {
  std::string t = table("id INT PRIMARY KEY, v VARCHAR(10)");
  exec("INSERT INTO " + t + " VALUES (1, 'a'), (2, 'b'), (3, 'b')");
  struct Case {
    std::string name, sql;
    std::vector<Value> args;
    std::int64_t affected;
  };
  // The cases build on one another, starting from a, b, b. RowsAffected counts matched rows, so
  // writing 'a' over 'a' gives 1. The second case turns row 1 into z; the fourth matches rows 1
  // and 2 and changes row 1 alone. By then all three rows hold b, so the delete counts 3.
  for (const Case& c : std::vector<Case>{
           {"identical values still count their row", "UPDATE " + t + " SET v = ? WHERE id = ?", {Value("a"), Value(1)}, 1},
           {"changed value", "UPDATE " + t + " SET v = ? WHERE id = ?", {Value("z"), Value(1)}, 1},
           {"no match", "UPDATE " + t + " SET v = ? WHERE id = ?", {Value("z"), Value(9)}, 0},
           {"two matched, one changed", "UPDATE " + t + " SET v = 'b' WHERE id IN (1, 2)", {}, 2},
           {"delete", "DELETE FROM " + t + " WHERE v = ?", {Value("b")}, 3},
       }) {
    SCOPED_TRACE(c.name);
    auto r = db_.ExecContext(ctx_, c.sql, c.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->RowsAffected, c.affected);
  }
  std::string auto_ = table("id BIGINT AUTO_INCREMENT PRIMARY KEY, v INT");
  // An explicit id of 41 moves the counter along, so the next generated key is 42.
  exec("INSERT INTO " + auto_ + " (id, v) VALUES (41, 0)");
  auto ins = db_.ExecContext(ctx_, "INSERT INTO " + auto_ + " (v) VALUES (?)", {Value(1)});
  ASSERT_TRUE(ins) << ins.error().message();
  EXPECT_EQ(ins->LastInsertId, 42);
}

// ---- transactions ----

TEST_F(MySQLDriverTest, IsolationLevels) {
  std::string t = table("id INT PRIMARY KEY, v INT");
  exec("INSERT INTO " + t + " VALUES (1, 1)");
  struct Case {
    sql::IsolationLevel level;
    std::int64_t secondRead;  // after another connection committed v = v + 1
  };
  // v follows the committed value through the loop. The repeatable-read case reads 1, another
  // connection commits 2, and the transaction still reads 1. The read-committed case starts at 2
  // and then sees the newly committed 3.
  std::int64_t v = 1;
  for (const Case& c : std::vector<Case>{{sql::IsolationLevel::RepeatableRead, 0},
                                         {sql::IsolationLevel::ReadCommitted, 1}}) {
    SCOPED_TRACE(std::string(sql::IsolationLevelName(c.level)));
    auto tx = db_.BeginTx(ctx_, {c.level, false});
    ASSERT_TRUE(tx) << tx.error().message();
    std::int64_t first = 0, second = 0;
    // InnoDB takes a repeatable-read snapshot at the first read and not when the transaction
    // begins, so this read has to come before the UPDATE.
    ASSERT_TRUE(tx->QueryRowContext(ctx_, "SELECT v FROM " + t + " WHERE id = 1").Scan(first));
    EXPECT_EQ(first, v);
    exec("UPDATE " + t + " SET v = v + 1 WHERE id = 1");
    ++v;
    ASSERT_TRUE(tx->QueryRowContext(ctx_, "SELECT v FROM " + t + " WHERE id = 1").Scan(second));
    EXPECT_EQ(second, first + c.secondRead);
    ASSERT_TRUE(tx->Commit());
  }
  auto snap = db_.BeginTx(ctx_, {sql::IsolationLevel::Snapshot, false});
  EXPECT_FALSE(snap) << "an isolation level the server lacks is refused";
}

TEST_F(MySQLDriverTest, ReadOnlyTransactionRefusesWrites) {
  std::string t = table("id INT PRIMARY KEY");
  auto tx = db_.BeginTx(ctx_, {sql::IsolationLevel::RepeatableRead, true});
  ASSERT_TRUE(tx) << tx.error().message();
  auto w = tx->ExecContext(ctx_, "INSERT INTO " + t + " VALUES (?)", {Value(1)});
  ASSERT_FALSE(w);
  ASSERT_NE(w.error().server(), nullptr) << w.error().message();
  EXPECT_EQ(w.error().server()->Code, 1792);
  // 25006 is the SQL state for a write in a read-only transaction, so the refusal is the server's
  // and not a check in the driver.
  EXPECT_EQ(w.error().server()->SQLState, "25006");
  ASSERT_TRUE(tx->Rollback());
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + t), 0);
}

TEST_F(MySQLDriverTest, RollbackDiscardsAndCommitKeeps) {
  std::string t = table("id INT PRIMARY KEY");
  {
    auto tx = db_.BeginTx(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->ExecContext(ctx_, "INSERT INTO " + t + " VALUES (?)", {Value(1)}));
    // Destroyed without Commit: rolled back.
  }
  auto tx = db_.BeginTx(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->ExecContext(ctx_, "INSERT INTO " + t + " VALUES (?)", {Value(2)}));
  ASSERT_TRUE(tx->Commit());
  // The sum tells the rows apart: 2 means that the committed row alone stayed, 3 that the
  // destroyed transaction kept its row too. COALESCE makes 0 of the NULL that SUM gives for an
  // empty table, so Scan gets a number.
  EXPECT_EQ(count("SELECT COALESCE(SUM(id), 0) FROM " + t), 2);
}

// ---- context end ----

// A marker that lets the test find its own statement in the server's process list.
std::string marker(const char* what) { return std::string("vorn-") + what + "-" + std::to_string(::getpid()); }

TEST_F(MySQLDriverTest, DeadlineStopsARunningStatement) {
  struct Case {
    std::string name;
    bool inTx;
    bool viaExec;
    std::string query;
  };
  // SLEEP(30) holds the server in one long call, while the rows case sends 600 rows 0.05 s apart,
  // also 30 s in total, so the deadline can fall in the middle of reading.
  for (const Case& c : std::vector<Case>{
           {"query", false, false, "SELECT SLEEP(30)"},
           {"exec", false, true, "SELECT SLEEP(30)"},
           {"tx", true, false, "SELECT SLEEP(30)"},
           {"rows", false, false, "SELECT seq, SLEEP(0.05) FROM seq_1_to_600"},
       }) {
    SCOPED_TRACE(c.name);
    std::string mark = marker(c.name.c_str());
    std::string q = c.query + " /* " + mark + " */";
    auto [ctx, cancel] = Context::WithTimeout(ctx_, 300ms);
    auto start = std::chrono::steady_clock::now();
    platform::Error err;
    if (c.inTx) {
      // The transaction begins on ctx_, which has no deadline, so the statement alone runs into
      // the limit. The transaction must then refuse to commit.
      auto tx = db_.BeginTx(ctx_);
      ASSERT_TRUE(tx);
      auto r = tx->QueryContext(ctx, q);
      // The deadline can show in the call itself or, once rows were handed out, in Next and Err,
      // so either way is accepted.
      if (r) {
        EXPECT_FALSE(r->Next());
        ASSERT_FALSE(r->Err());
        err = r->Err().error();
      } else {
        err = r.error();
      }
      EXPECT_FALSE(tx->Commit());
    } else if (c.viaExec) {
      auto r = db_.ExecContext(ctx, q);
      ASSERT_FALSE(r);
      err = r.error();
    } else {
      auto r = db_.QueryContext(ctx, q);
      if (r) {
        while (r->Next()) {
        }
        ASSERT_FALSE(r->Err());
        err = r->Err().error();
      } else {
        err = r.error();
      }
    }
    auto took = std::chrono::steady_clock::now() - start;
    // Far below the statement's 30 s, with room for a loaded machine.
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(err.Is(platform::ErrDeadlineExceeded)) << err.message();

    // The statement no longer runs on the server.
    std::int64_t running = -1;
    // The server may need a moment to end the statement after the client has returned, so it is
    // asked up to 40 times, 50 ms apart, about 2 s. The second condition leaves out queries on the
    // process list, this one included, since their text holds the mark too.
    for (int i = 0; i < 40; ++i) {
      running = count("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%" + mark +
                      " */' AND INFO NOT LIKE '%PROCESSLIST%'");
      if (running == 0) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(running, 0);
    // And the pool still serves.
    EXPECT_EQ(count("SELECT 7"), 7);
  }
}

// A server that accepts the connection but never greets: the dial ends with the context or
// with the configured dial limit, whichever comes first.
TEST_F(MySQLDriverTest, SilentServerDialIsBounded) {
  testsupport::LoopbackListener silent;
  ASSERT_NE(silent.port(), 0);
  struct Case {
    std::string name;
    std::chrono::milliseconds ctxLimit, dialLimit;
    bool deadline;  // the context's deadline is what ends it
  };
  // The two limits lie far apart, so the time taken and the kind of error show which one ended the
  // dial: the context after 300 ms with ErrDeadlineExceeded, or the dial limit after 500 ms with
  // another error.
  for (const Case& c : std::vector<Case>{{"context deadline", 300ms, 8000ms, true},
                                         {"dial limit", 5000ms, 500ms, false}}) {
    SCOPED_TRACE(c.name);
    Config cfg = serverConfig(server_, kDatabase);
    cfg.Addr = "127.0.0.1:" + std::to_string(silent.port());
    cfg.Timeout = c.dialLimit;
    auto connector = NewConnector(cfg);
    ASSERT_TRUE(connector);
    auto [ctx, cancel] = Context::WithTimeout(ctx_, c.ctxLimit);
    auto start = std::chrono::steady_clock::now();
    // The connector is used without a pool, so the time measured is that of this connect call
    // alone.
    auto conn = (*connector)->connect(ctx);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn);
    EXPECT_LT(took, std::min<std::chrono::milliseconds>(c.ctxLimit, c.dialLimit) + 1000ms);
    EXPECT_EQ(conn.error().Is(platform::ErrDeadlineExceeded), c.deadline) << conn.error().message();
  }
}

TEST_F(MySQLDriverTest, EndedContextSendsNothing) {
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  cancel();
  auto r = db_.ExecContext(ctx, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(platform::ErrCanceled)) << r.error().message();
  EXPECT_EQ(count("SELECT 1"), 1);
}

// ---- connections ----

TEST_F(MySQLDriverTest, ClosingRowsEarlyLeavesTheConnectionReady) {
  // With a single connection, the count after Close runs on the one whose rows were closed early.
  // Any of the 4999 unread rows still on the wire would be taken for its answer.
  db_.SetMaxOpenConns(1);
  std::string t = table("id INT PRIMARY KEY, pad VARCHAR(100)");
  exec("INSERT INTO " + t + " SELECT seq, REPEAT('x', 100) FROM seq_1_to_5000");
  auto rows = db_.QueryContext(ctx_, "SELECT id, pad FROM " + t + " ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(rows->Close());
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + t), 5000);

  // A statement that returns rows, run as an exec, discards them too.
  auto ex = db_.ExecContext(ctx_, "SELECT id, pad FROM " + t + " WHERE id > ?", {Value(0)});
  ASSERT_TRUE(ex) << ex.error().message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + t), 5000);

  // And a prepared statement can run again after its rows were closed early.
  auto conn = db_.Connection(ctx_);
  // From here on conn holds the pool's single connection, so a call on db_ would wait for it.
  ASSERT_TRUE(conn);
  auto stmt = conn->PrepareContext(ctx_, "SELECT id FROM " + t + " WHERE id > ? ORDER BY id");
  ASSERT_TRUE(stmt) << stmt.error().message();
  for (int from : {0, 10}) {
    auto r = stmt->QueryContext(ctx_, {Value(from)});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->Next());
    EXPECT_EQ(r->Values()[0], Value(std::int64_t(from + 1)));
    ASSERT_TRUE(r->Close());
    auto e = stmt->ExecContext(ctx_, {Value(from)});
    ASSERT_TRUE(e) << e.error().message();
  }
}

// A long result closed early is stopped on the server rather than read to its end, and the
// connection stays in use; inside a transaction the rest is read, so the transaction goes on.
TEST_F(MySQLDriverTest, ClosingALongResultEarlyStopsItOnTheServer) {
  db_.SetMaxOpenConns(1);
  std::string t = table("id INT PRIMARY KEY");
  const std::int64_t id = count("SELECT CONNECTION_ID()");
  const auto start = std::chrono::steady_clock::now();
  {
    // The join yields 100000 times 100000 rows, far too many to read within the 3 s allowed below,
    // so Close has to stop the statement.
    auto rows = db_.QueryContext(ctx_, "SELECT a.seq, b.seq FROM seq_1_to_100000 a, seq_1_to_100000 b WHERE a.seq > ?",
                                 {Value(0)});
    ASSERT_TRUE(rows) << rows.error().message();
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(rows->Next());
    ASSERT_TRUE(rows->Close());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The same id shows that the statement alone was stopped and its connection kept.
  EXPECT_EQ(count("SELECT CONNECTION_ID()"), id);

  auto tx = db_.BeginTx(ctx_);
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE(tx->ExecContext(ctx_, "INSERT INTO " + t + " VALUES (?)", {Value(1)}));
  {
    auto rows = tx->QueryContext(ctx_, "SELECT seq FROM seq_1_to_20000 WHERE seq > ?", {Value(0)});
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_TRUE(rows->Next());
    ASSERT_TRUE(rows->Close());
  }
  // The uncommitted row is visible to its own transaction alone, so finding it here shows that
  // Close gave up neither the connection nor the transaction.
  std::int64_t n = 0;
  ASSERT_TRUE(tx->QueryRowContext(ctx_, "SELECT COUNT(*) FROM " + t).Scan(n));
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + t), 1);
}

// A connection given back inside a transaction or holding table locks is closed, not handed to
// the next caller with them.
TEST_F(MySQLDriverTest, AConnectionReturnedHoldingSessionStateIsClosed) {
  db_.SetMaxOpenConns(1);
  std::string t = table("id INT PRIMARY KEY");
  // The last text opens with a comment and is in lower case, so comparing the plain start of a
  // statement would miss its lock.
  for (const std::string& q : {std::string("START TRANSACTION"), std::string("SET autocommit = 0"),
                               "LOCK TABLES " + t + " WRITE", "/* note */ lock tables " + t + " READ"}) {
    SCOPED_TRACE(q);
    const std::int64_t id = count("SELECT CONNECTION_ID()");
    exec(q);
    // exec has given the session back by now, so this insert has to run on a fresh connection; in
    // a session that still held the READ lock it would fail. IGNORE covers the passes in which row
    // 1 is already there.
    exec("INSERT IGNORE INTO " + t + " VALUES (?)", {Value(1)});
    std::int64_t next = count("SELECT CONNECTION_ID()");
    EXPECT_NE(next, id);
    EXPECT_EQ(count("SELECT @@autocommit"), 1);
    // Nothing is left locked or uncommitted on the server: another session writes at once.
    sql::DB other = openDB(serverConfig(server_, kDatabase));
    // Short waits turn a lock left behind into an error after 2 s instead of a long hang.
    auto w = other.ExecContext(ctx_, "SET SESSION lock_wait_timeout = 2, innodb_lock_wait_timeout = 2");
    ASSERT_TRUE(w) << w.error().message();
    auto r = other.ExecContext(ctx_, "REPLACE INTO " + t + " VALUES (1)");
    EXPECT_TRUE(r) << r.error().message();
    other.Close();
  }
  // A plain statement and a committed transaction keep the connection.
  const std::int64_t id = count("SELECT CONNECTION_ID()");
  exec("UNLOCK TABLES");
  auto tx = db_.BeginTx(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(count("SELECT CONNECTION_ID()"), id);
}

// Statements run again and again are prepared once per connection, and stay right when the
// table changes under them.
TEST_F(MySQLDriverTest, RepeatedStatementsArePreparedOnce) {
  std::string t = table("id INT PRIMARY KEY, v INT");
  auto conn = db_.Connection(ctx_);
  ASSERT_TRUE(conn);
  // Session counters belong to one connection, so the statements and the counter both go through
  // conn.
  auto status = [&](const char* name) {
    std::string n, v;
    EXPECT_TRUE(conn->QueryRowContext(ctx_, std::string("SHOW SESSION STATUS LIKE '") + name + "'").Scan(n, v));
    return std::stoll(v);
  };
  const std::string insert = "INSERT INTO " + t + " (id, v) VALUES (?, ?)";
  const long long prepares = status("Com_stmt_prepare");
  for (int i = 0; i < 20; ++i) {
    auto r = conn->ExecContext(ctx_, insert, {Value(i), Value(i * 2)});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->RowsAffected, 1);
  }
  // SHOW ... LIKE runs on the text protocol; the status queries themselves prepare once each.
  EXPECT_EQ(status("Com_stmt_prepare") - prepares, 2);

  auto dup = conn->ExecContext(ctx_, insert, {Value(1), Value(0)});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().server()->Code, 1062);
  // The new column goes to the front, so the insert is repeated on a table whose column positions
  // have moved. It names its columns, and w takes its default of 7.
  ASSERT_TRUE(conn->ExecContext(ctx_, "ALTER TABLE " + t + " ADD COLUMN w INT DEFAULT 7 FIRST"));
  ASSERT_TRUE(conn->ExecContext(ctx_, insert, {Value(100), Value(5)}));
  // More texts than the cache holds: the oldest are let go and prepared again when needed.
  for (int i = 0; i < 40; ++i) {
    // The number is part of the text, so the 40 rounds are 40 different statements with id alone
    // bound. Together they add 0 + 1 + ... + 39 = 780 to row 100.
    ASSERT_TRUE(conn->ExecContext(ctx_, "UPDATE " + t + " SET v = v + " + std::to_string(i) + " WHERE id = ?",
                                  {Value(100)}));
  }
  ASSERT_TRUE(conn->ExecContext(ctx_, insert, {Value(101), Value(6)}));
  std::int64_t sum = 0, w = 0;
  ASSERT_TRUE(conn->QueryRowContext(ctx_, "SELECT SUM(v), SUM(w) FROM " + t + " WHERE id >= ?", {Value(100)})
                  .Scan(sum, w));
  // Row 100 holds 5 + 780 and row 101 holds 6. Both were inserted after the ALTER, so w sums to 7
  // + 7 = 14.
  EXPECT_EQ(sum, 5 + 780 + 6);
  EXPECT_EQ(w, 14);
  (void)conn->Close();
}

TEST_F(MySQLDriverTest, ServerClosedIdleConnectionIsReplaced) {
  db_.SetMaxOpenConns(1);
  std::int64_t id = count("SELECT CONNECTION_ID()");
  ASSERT_GT(id, 0);
  sql::DB other = openDB(serverConfig(server_, kDatabase));
  // The KILL comes from a pool of its own, because db_ is capped at the one connection that has to
  // sit idle while the server closes it.
  auto k = other.ExecContext(ctx_, "KILL " + std::to_string(id));
  ASSERT_TRUE(k) << k.error().message();
  other.Close();
  std::this_thread::sleep_for(100ms);  // the server's close reaches our socket
  // The server has closed the connection that db_ kept idle, so this query works only if the
  // closed one is noticed and replaced by a new one.
  std::int64_t next = count("SELECT CONNECTION_ID()");
  EXPECT_GT(next, 0);
  EXPECT_NE(next, id);
}

TEST_F(MySQLDriverTest, PreparedStatementRunsRepeatedly) {
  std::string t = table("id INT PRIMARY KEY, v DOUBLE");
  auto conn = db_.Connection(ctx_);
  ASSERT_TRUE(conn);
  auto stmt = conn->PrepareContext(ctx_, "INSERT INTO " + t + " VALUES (?, ?)");
  ASSERT_TRUE(stmt) << stmt.error().message();
  for (int i = 0; i < 5; ++i) {
    auto r = stmt->ExecContext(ctx_, {Value(i), Value(i * 0.5)});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->RowsAffected, 1);
  }
  auto sel = conn->PrepareContext(ctx_, "SELECT SUM(v) FROM " + t + " WHERE id >= ?");
  ASSERT_TRUE(sel);
  for (int from : {0, 3}) {
    double sum = 0;
    ASSERT_TRUE(sel->QueryRowContext(ctx_, {Value(from)}).Scan(sum));
    // v is i * 0.5, so the five rows sum to 0 + 0.5 + 1 + 1.5 + 2 = 5, and rows 3 and 4 to 1.5 + 2
    // = 3.5.
    EXPECT_DOUBLE_EQ(sum, from == 0 ? 5.0 : 3.5);
  }
  EXPECT_TRUE(sel->Close());
  EXPECT_TRUE(stmt->Close());
}

// A statement the server refuses to prepare runs on the text protocol, with the same kinds.
TEST_F(MySQLDriverTest, UnpreparableStatementFallsBackToText) {
  // A statement made with PREPARE lives in its session, so creating, running and dropping vorn_t
  // all have to use this one connection.
  auto conn = db_.Connection(ctx_);
  ASSERT_TRUE(conn);
  auto made = conn->ExecContext(ctx_,
                                "PREPARE vorn_t FROM 'SELECT 42 AS i, CAST(18446744073709551615 AS UNSIGNED) AS u, "
                                "1.5e0 AS d, NULL AS n, ''汉字'' AS s, CAST(''2024-01-02 03:04:05.5'' AS DATETIME(1)) AS t, "
                                "CAST(2.50 AS DECIMAL(4,2)) AS m, _binary ''b'' AS b'");
  ASSERT_TRUE(made) << made.error().message();
  // The server does not accept EXECUTE itself as a prepared statement, which is what forces the
  // text protocol here.
  auto rows = conn->QueryContext(ctx_, "EXECUTE vorn_t");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(rows->Next()) << (rows->Err() ? "no row" : rows->Err().error().message());
  // The text protocol sends numbers as characters, so 42 and 1.5e0 become an integer and a double
  // by the type of their column. DECIMAL and binary strings stay bytes, as they do for prepared
  // statements.
  EXPECT_EQ(rows->Values(), (std::vector<Value>{Value(std::int64_t(42)), Value(UINT64_MAX), Value(1.5), Value(nullptr),
                                                Value("汉字"), Value("2024-01-02 03:04:05.5"), Value::FromBytes("2.50"),
                                                Value::FromBytes("b")}));
  EXPECT_EQ(rows->ColumnTypes()[1].DatabaseTypeName, "UNSIGNED BIGINT");
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Err());
  EXPECT_TRUE(conn->ExecContext(ctx_, "DEALLOCATE PREPARE vorn_t"));
}

}  // namespace
}  // namespace vorn::database::mysql
