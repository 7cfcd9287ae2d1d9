// The PostgreSQL-protocol drivers and the pool against the local PostgreSQL server: every case
// runs on the libpq driver and on the openGauss client (announcing protocol 3.0, as PostgreSQL
// expects), each in a database of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "database/postgres/driver.h"
#include "drovik/connect.h"
#include "drovik/driver.h"
#include "drovik/testing.h"
#include "platform/sql/db.h"
#include "support/servers.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::Status;
using namespace platform::sql;

// A driver under test, with what it does differently.
struct Driver {
  const char* name;
  const char* database;        // the suffix of its databases
  const char* prefix;          // what its error texts start with
  const char* engine;          // the engine its server errors name
  bool binaryParametersOption;  // whether its settings take binary_parameters
  // Rows of a result closed early outside a transaction: libpq cancels the rest on the server,
  // the openGauss client reads it to its end; either way the session serves the next call.
  std::int64_t earlyClosedRows;
  // The refusal of a text argument holding a NUL ("%d": its number): libpq refuses it before
  // sending, the openGauss client sends its length and the server refuses it.
  const char* nulArgument;
  const char* unparsableSettings;
  std::function<Result<std::shared_ptr<Connector>>(const std::string&)> connector;
};

const Driver kDrivers[] = {
    {"libpq", "libpq", "pq: ", "postgres", true, 2000000000,
     "argument $%d holds a NUL byte, which a text parameter cannot carry", "postgresql://h/db?binary_parameters=maybe", [](const std::string& s) { return database::postgres::NewConnector(s); }},
    {"openGaussClient", "og", "drovik: ", "opengauss", false, 300000,
     "invalid byte sequence for encoding \"UTF8\": 0x00", "postgresql://h:port/db",
     [](const std::string& s) -> Result<std::shared_ptr<Connector>> {
       auto c = drovik::NewConnector(s);
       if (!c) return platform::Fail(c.error());
       return drovik::SQLConnector(std::move(*c));
     }},
};

void PrintTo(const Driver& d, std::ostream* os) { *os << d.name; }

// The administrator's pool, always on libpq, for setting up and counting sessions.
DB adminDB(const std::string& url) {
  auto c = database::postgres::NewConnector(url);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return DB::OpenDB(*c);
}

void must(const Result<ExecResult>& r) { ASSERT_TRUE(r) << r.error().message(); }

class PGTest : public ::testing::TestWithParam<Driver> {
 protected:
  static void SetUpTestSuite() {
    auto pg = testsupport::pgServer();
    if (!pg) return;
    // Other test processes may be creating them at the same moment: "exists" is fine.
    DB admin = adminDB(pg->url("postgres"));
    auto bg = Context::Background();
    for (const Driver& d : kDrivers) {
      const std::pair<std::string, const char*> dbs[] = {
          {databaseOf(d), ""},
          {asciiDatabaseOf(d), " ENCODING 'SQL_ASCII' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'"}};
      for (const auto& [name, how] : dbs) {
        std::int64_t exists = 0;
        ASSERT_TRUE(
            admin.QueryRowContext(bg, "SELECT count(*) FROM pg_database WHERE datname = $1", {name}).Scan(exists));
        if (exists) continue;
        auto r = admin.ExecContext(bg, "CREATE DATABASE " + name + how);
        if (!r) {
          const auto* se = r.error().server();
          ASSERT_TRUE(se && (se->SQLState == "42P04" || se->SQLState == "23505")) << r.error().message();
        }
      }
    }
    (void)admin.Close();
  }
  static std::string databaseOf(const Driver& d) { return std::string("vorn_sql_pg_test_") + d.database; }
  static std::string asciiDatabaseOf(const Driver& d) { return databaseOf(d) + "_ascii"; }

  void SetUp() override {
    if (std::string_view(driver.name) != "libpq") drovik::testing::SetStartupProtocol(drovik::testing::kProtocol30);
  }
  void TearDown() override { drovik::testing::ResetStartupProtocol(); }

  // Tests run in parallel processes: each finds its own sessions by an application name.
  static std::string appName() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = c == '/' ? '_' : c;
    return "vorn_sql_" + name;
  }

  // The settings the system gives the driver, plus that application name.
  std::string settings(const testsupport::PGServer& pg, const std::string& db, const std::string& extra = "") const {
    return pg.url(db) + "&timezone=UTC&extra_float_digits=3&application_name=" + appName() + extra;
  }

  DB openDB(const std::string& s) const {
    auto c = driver.connector(s);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return DB::OpenDB(*c);
  }

  // The driver's error text for `message`.
  std::string said(const std::string& message) const { return driver.prefix + message; }
  // Its refusal of text argument `n` holding a NUL.
  std::string nulRefusal(int n) const {
    std::string m = driver.nulArgument;
    if (auto at = m.find("%d"); at != std::string::npos) m.replace(at, 2, std::to_string(n));
    return said(m);
  }

  // How many sessions of ours the server has, optionally in one state.
  int sessions(const testsupport::PGServer& pg, const std::string& state = "") const {
    DB admin = adminDB(pg.url("postgres"));
    std::int64_t n = -1;
    std::string q = "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND datname = $2";
    if (!state.empty()) q += " AND state = $3";
    Status st = state.empty() ? admin.QueryRowContext(Context::Background(), q, {appName(), kDB}).Scan(n)
                              : admin.QueryRowContext(Context::Background(), q, {appName(), kDB, state}).Scan(n);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    (void)admin.Close();
    return static_cast<int>(n);
  }

  // Waits (briefly) until the server has `want` sessions of ours: closed sessions end a moment
  // after the client lets go.
  int awaitSessions(const testsupport::PGServer& pg, int want) const {
    int n = sessions(pg);
    for (int i = 0; i < 100 && n != want; ++i) {
      std::this_thread::sleep_for(20ms);
      n = sessions(pg);
    }
    return n;
  }

  const Driver& driver = GetParam();
  const std::string kDB = databaseOf(driver);
  const std::string kAsciiDB = asciiDatabaseOf(driver);
  Context bg = Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Drivers, PGTest, ::testing::ValuesIn(kDrivers),
                         [](const ::testing::TestParamInfo<Driver>& info) { return std::string(info.param.name); });

TEST_P(PGTest, TypedRoundTrips) {
  VORN_REQUIRE_PG(pg);
  const double inf = std::numeric_limits<double>::infinity();
  const std::int64_t p53 = std::int64_t{1} << 53;
  const std::string binary("\x00\x01\x7f\x80\xff\\'\"", 8);
  struct Case {
    const char* column;
    Value arg;
    Value want;
    const char* typeName;
  };
  const Case cases[] = {
      {"i8", p53, p53, "INT8"},
      {"i8", -p53, -p53, "INT8"},
      {"i8", p53 + 1, p53 + 1, "INT8"},
      {"i8", -(p53 + 1), -(p53 + 1), "INT8"},
      {"i8", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(), "INT8"},
      {"i4", -2147483648LL, std::int64_t{-2147483648LL}, "INT4"},
      {"i2", 32767, std::int64_t{32767}, "INT2"},
      {"f8", inf, inf, "FLOAT8"},
      {"f8", -inf, -inf, "FLOAT8"},
      {"f8", 0.1, 0.1, "FLOAT8"},
      {"f8", 5e-324, 5e-324, "FLOAT8"},
      {"f4", 0.1f, 0.1f, "FLOAT4"},
      {"f4", 3.4028235e38f, 3.4028235e38f, "FLOAT4"},
      {"num", "12345678901234567890123456789012345.123456789012345678901234567890",
       "12345678901234567890123456789012345.123456789012345678901234567890", "NUMERIC"},
      {"num", "-0.000000000000000000000000000001", "-0.000000000000000000000000000001", "NUMERIC"},
      {"b", Value::FromBytes(binary), Value::FromBytes(binary), "BYTEA"},
      {"b", Value::FromBytes(""), Value::FromBytes(""), "BYTEA"},
      {"t", "汉字 🙂 é", "汉字 🙂 é", "TEXT"},
      {"vc", "line\nbreak\ttab", "line\nbreak\ttab", "VARCHAR"},
      {"bo", true, true, "BOOL"},
      {"ts", Time{2024, 2, 29, 23, 59, 59, 123456000, 0, true}, Time{2024, 2, 29, 23, 59, 59, 123456000, 0, true},
       "TIMESTAMPTZ"},
      {"ts", Time{2024, 1, 1, 8, 0, 0, 0, 8 * 3600, true}, Time{2024, 1, 1, 0, 0, 0, 0, 0, true}, "TIMESTAMPTZ"},
      {"tsn", Time{1, 1, 1, 0, 0, 0, 0, 0, false}, Time{1, 1, 1, 0, 0, 0, 0, 0, false}, "TIMESTAMP"},
      {"tsn", "infinity", "infinity", "TIMESTAMP"},
      {"d", Time{-43, 3, 15}, Time{-43, 3, 15}, "DATE"},
      {"tm", "24:00:00", Time{0, 1, 1, 24, 0, 0}, "TIME"},
      {"ttz", "03:04:05.5+05:30", Time{0, 1, 1, 3, 4, 5, 500000000, 19800, true}, "TIMETZ"},
      {"arr", "{1,NULL,3}", "{1,NULL,3}", "_INT4"},
      {"js", R"({"a": [1, 2.50]})", R"({"a": [1, 2.50]})", "JSONB"},
      {"i8", nullptr, nullptr, "INT8"},
  };
  // Byte arguments go as bytea text by default and as binary parameters when asked; both must
  // arrive unchanged.
  std::vector<std::string> modes = {""};
  if (driver.binaryParametersOption) modes.push_back("&binary_parameters=yes");
  for (const std::string& mode : modes) {
    SCOPED_TRACE(mode.empty() ? "text parameters" : "binary parameters");
    DB db = openDB(settings(pg, kDB, mode));
    must(db.ExecContext(bg, "DROP TABLE IF EXISTS round_trip"));
    must(db.ExecContext(bg,
                        "CREATE TABLE round_trip (id int PRIMARY KEY, i8 int8, i4 int4, i2 int2, f8 float8, "
                        "f4 float4, num numeric(65,30), b bytea, t text, vc varchar(20), bo bool, ts timestamptz, "
                        "tsn timestamp, d date, tm time, ttz timetz, arr int4[], js jsonb)"));
    int id = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.column) + " " + DebugString(c.arg));
      ++id;
      std::string col = c.column;
      must(db.ExecContext(bg, "INSERT INTO round_trip (id, " + col + ") VALUES ($1, $2)", {id, c.arg}));
      auto rows = db.QueryContext(bg, "SELECT " + col + " FROM round_trip WHERE id = $1", {id});
      ASSERT_TRUE(rows) << rows.error().message();
      ASSERT_TRUE(rows->Next()) << (rows->Err() ? "no row" : rows->Err().error().message());
      EXPECT_EQ(rows->ColumnTypes()[0].DatabaseTypeName, c.typeName);
      EXPECT_EQ(rows->ColumnTypes()[0].Name, col);
      EXPECT_EQ(rows->Values()[0], c.want) << DebugString(rows->Values()[0]);
      EXPECT_FALSE(rows->Next());
      EXPECT_TRUE(rows->Err());
    }
    // NaN is never equal to itself: checked apart.
    must(db.ExecContext(bg, "INSERT INTO round_trip (id, f8, f4) VALUES (1000, $1, $2)",
                        {std::nan(""), std::numeric_limits<float>::quiet_NaN()}));
    Value f8, f4;
    ASSERT_TRUE(db.QueryRowContext(bg, "SELECT f8, f4 FROM round_trip WHERE id = 1000").Scan(f8, f4));
    EXPECT_TRUE(f8.kind() == Value::Kind::Double && std::isnan(f8.float64()));
    EXPECT_TRUE(f4.kind() == Value::Kind::Float && std::isnan(f4.float32()));
    (void)db.Close();
  }
}

TEST_P(PGTest, TextIsDeliveredAsTheServerSentItEvenWhenNotUTF8) {
  VORN_REQUIRE_PG(pg);
  DB db = openDB(settings(pg, kAsciiDB));
  must(db.ExecContext(bg, "CREATE TABLE IF NOT EXISTS latin (v text)"));
  must(db.ExecContext(bg, "TRUNCATE latin"));
  const std::string raw("caf\xe9 \xff\xfe", 7);
  must(db.ExecContext(bg, "INSERT INTO latin VALUES ($1)", {raw}));
  must(db.ExecContext(bg, "INSERT INTO latin VALUES (convert_from('\\x80'::bytea, 'SQL_ASCII'))"));
  auto rows = db.QueryContext(bg, "SELECT v FROM latin ORDER BY v");
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<Value> got;
  while (rows->Next()) got.push_back(rows->Values()[0]);
  ASSERT_TRUE(rows->Err());
  EXPECT_EQ(got, (std::vector<Value>{Value(raw), Value(std::string("\x80"))}));
  (void)db.Close();
}

TEST_P(PGTest, ServerErrorsCarryTheirSQLStateAndFields) {
  VORN_REQUIRE_PG(pg);
  DB db = openDB(settings(pg, kDB));
  must(db.ExecContext(bg, "CREATE TABLE IF NOT EXISTS uniq (k int CONSTRAINT uniq_k UNIQUE)"));
  must(db.ExecContext(bg, "TRUNCATE uniq"));
  must(db.ExecContext(bg, "INSERT INTO uniq VALUES (1)"));
  struct Case {
    std::string sql;
    const char* state;
    const char* message;
    std::map<char, std::string> fields;
  };
  const Case cases[] = {
      {"INSERT INTO uniq VALUES (1)",
       "23505",
       "duplicate key value violates unique constraint \"uniq_k\"",
       {{'t', "uniq"}, {'n', "uniq_k"}, {'D', "Key (k)=(1) already exists."}, {'S', "ERROR"}}},
      {"SELEC 1", "42601", "syntax error at or near \"SELEC\"", {{'P', "1"}}},
      {"SELECT 1/0", "22012", "division by zero", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = db.ExecContext(bg, c.sql);
    ASSERT_FALSE(r);
    const platform::ServerError* se = r.error().server();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Engine, driver.engine);
    EXPECT_EQ(se->SQLState, c.state);
    EXPECT_EQ(se->Message, c.message);
    EXPECT_EQ(r.error().message(), said(c.message));
    for (const auto& [code, value] : c.fields) EXPECT_EQ(se->Fields.at(code), value) << code;
  }
  // An error in the middle of streamed rows ends them with that error.
  auto rows = db.QueryContext(bg, "SELECT 10 / (3 - g) FROM generate_series(1, 5) g");
  ASSERT_TRUE(rows);
  int n = 0;
  while (rows->Next()) ++n;
  EXPECT_EQ(n, 2);
  ASSERT_FALSE(rows->Err());
  EXPECT_EQ(rows->Err().error().server()->SQLState, "22012");
  // The connection is fine afterwards.
  std::int64_t one = 0;
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT 1").Scan(one));
  EXPECT_EQ(db.Stats().OpenConnections, 1);
  (void)db.Close();
}

TEST_P(PGTest, TransactionIsolationAndReadOnly) {
  VORN_REQUIRE_PG(pg);
  DB db = openDB(settings(pg, kDB));
  must(db.ExecContext(bg, "CREATE TABLE IF NOT EXISTS iso (v int)"));
  must(db.ExecContext(bg, "TRUNCATE iso"));

  struct Case {
    IsolationLevel level;
    const char* shown;
    bool seesConcurrentCommit;
  };
  for (const Case& c : {Case{IsolationLevel::ReadCommitted, "read committed", true},
                        Case{IsolationLevel::RepeatableRead, "repeatable read", false},
                        Case{IsolationLevel::Serializable, "serializable", false}}) {
    SCOPED_TRACE(c.shown);
    auto tx = db.BeginTx(bg, {c.level, false});
    ASSERT_TRUE(tx) << tx.error().message();
    std::string shown;
    ASSERT_TRUE(tx->QueryRowContext(bg, "SHOW transaction_isolation").Scan(shown));
    EXPECT_EQ(shown, c.shown);
    std::int64_t before = 0, after = 0;
    ASSERT_TRUE(tx->QueryRowContext(bg, "SELECT count(*) FROM iso").Scan(before));
    must(db.ExecContext(bg, "INSERT INTO iso VALUES (1)"));  // another connection, committed
    ASSERT_TRUE(tx->QueryRowContext(bg, "SELECT count(*) FROM iso").Scan(after));
    EXPECT_EQ(after - before, c.seesConcurrentCommit ? 1 : 0);
    ASSERT_TRUE(tx->Commit());
  }

  auto ro = db.BeginTx(bg, {IsolationLevel::RepeatableRead, true});
  ASSERT_TRUE(ro);
  auto w = ro->ExecContext(bg, "INSERT INTO iso VALUES (2)");
  ASSERT_FALSE(w);
  ASSERT_NE(w.error().server(), nullptr);
  EXPECT_EQ(w.error().server()->SQLState, "25006");
  // The failed transaction cannot be committed, and saying so is not success.
  auto c = ro->Commit();
  EXPECT_FALSE(c);

  // An uncommitted transaction is rolled back when its handle goes.
  {
    auto tx = db.BeginTx(bg);
    ASSERT_TRUE(tx);
    must(tx->ExecContext(bg, "INSERT INTO iso VALUES (99)"));
  }
  std::int64_t n = -1;
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT count(*) FROM iso WHERE v IN (2, 99)").Scan(n));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(db.BeginTx(bg, {IsolationLevel::Linearizable, false}));
  (void)db.Close();
}

TEST_P(PGTest, PoolLimits) {
  VORN_REQUIRE_PG(pg);
  ASSERT_EQ(awaitSessions(pg, 0), 0);
  DB db = openDB(settings(pg, kDB));
  db.SetMaxOpenConns(2);
  db.SetMaxIdleConns(1);
  {
    auto a = db.Connection(bg);
    auto b = db.Connection(bg);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->PingContext(bg) && b->PingContext(bg));
    auto [ctx, cancel] = Context::WithTimeout(bg, 100ms);
    auto c = db.QueryContext(ctx, "SELECT 1");
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(platform::ErrDeadlineExceeded));
    EXPECT_EQ(sessions(pg), 2);
  }
  // Of the two released, one stays idle and one is closed.
  EXPECT_EQ(awaitSessions(pg, 1), 1);
  EXPECT_EQ(db.Stats().Idle, 1);
  db.SetConnMaxIdleTime(50ms);
  EXPECT_EQ(awaitSessions(pg, 0), 0);
  ASSERT_TRUE(db.PingContext(bg));
  (void)db.Close();
  EXPECT_EQ(awaitSessions(pg, 0), 0);
}

TEST_P(PGTest, CancellationReturnsPromptlyAndLeavesThePoolUsable) {
  VORN_REQUIRE_PG(pg);
  DB db = openDB(settings(pg, kDB));
  db.SetMaxOpenConns(1);
  must(db.ExecContext(bg, "CREATE TABLE IF NOT EXISTS cancel_t (v int)"));
  must(db.ExecContext(bg, "TRUNCATE cancel_t"));

  struct Case {
    const char* name;
    std::function<Status(const Context&)> run;
  };
  const Case cases[] = {
      {"exec",
       [&](const Context& ctx) -> Status {
         auto r = db.ExecContext(ctx, "SELECT pg_sleep(30)");
         if (r) return {};
         return platform::Fail(r.error());
       }},
      {"query with arguments, cancelled while rows stream",
       [&](const Context& ctx) -> Status {
         auto rows = db.QueryContext(ctx, "SELECT g, pg_sleep(CASE WHEN g = 3 THEN 30 ELSE 0 END) "
                                          "FROM generate_series(1, $1::int) g",
                                     {5});
         if (!rows) return platform::Fail(rows.error());
         while (rows->Next()) {
         }
         return rows->Err();
       }},
      {"a long result read past the deadline",
       [&](const Context& ctx) -> Status {
         auto rows = db.QueryContext(ctx, "SELECT g FROM generate_series(1, 1000000000) g");
         if (!rows) return platform::Fail(rows.error());
         while (rows->Next()) {
         }
         return rows->Err();
       }},
      {"inside a transaction",
       [&](const Context& ctx) -> Status {
         auto tx = db.BeginTx(ctx);
         if (!tx) return platform::Fail(tx.error());
         if (auto w = tx->ExecContext(ctx, "INSERT INTO cancel_t VALUES (1)"); !w) return platform::Fail(w.error());
         auto r = tx->ExecContext(ctx, "SELECT pg_sleep(30)");
         if (r) return tx->Commit();
         return platform::Fail(r.error());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::WithTimeout(bg, 300ms);
    auto start = std::chrono::steady_clock::now();
    Status st = c.run(ctx);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(platform::ErrDeadlineExceeded)) << st.error().message();
    EXPECT_LT(took, 2s);
    std::int64_t one = 0;
    ASSERT_TRUE(db.QueryRowContext(bg, "SELECT 1").Scan(one));
    EXPECT_EQ(sessions(pg, "idle in transaction"), 0);
    EXPECT_EQ(sessions(pg, "active"), 0);
  }
  std::int64_t n = -1;
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT count(*) FROM cancel_t").Scan(n));
  EXPECT_EQ(n, 0);
  (void)db.Close();
}

// libpq ends text at a NUL: such a text would reach the server cut short and succeed.
TEST_P(PGTest, NULInTextArgumentsAndQueriesIsRefused) {
  VORN_REQUIRE_PG(pg);
  std::vector<std::string> modes = {""};
  if (driver.binaryParametersOption) modes.push_back("&binary_parameters=yes");
  for (const std::string& mode : modes) {
    SCOPED_TRACE(mode);
    DB db = openDB(settings(pg, kDB, mode));
    db.SetMaxOpenConns(1);
    const std::string nul("ab\0cd", 5);
    std::int64_t n = -1;
    Status st = db.QueryRowContext(bg, "SELECT length($1::text)", {Value(nul)}).Scan(n);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), nulRefusal(1));
    auto ex = db.ExecContext(bg, "SELECT $1::text, $2::text", {Value("x"), Value(nul)});
    ASSERT_FALSE(ex);
    EXPECT_EQ(ex.error().message(), nulRefusal(2));
    for (const std::string& q : {"SELECT 1" + std::string(1, '\0') + "; DROP TABLE x",
                                 "SELECT $1::int" + std::string(1, '\0')}) {
      auto r = db.ExecContext(bg, q, {Value(1)});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), said("the query text holds a NUL byte, which the protocol cannot carry"));
      EXPECT_FALSE(db.PrepareContext(bg, q));
      EXPECT_FALSE(db.ExecContext(bg, q));
    }
    // Bytes carry NUL as they are, and the connection is still the one in use.
    Bytes got;
    ASSERT_TRUE(db.QueryRowContext(bg, "SELECT $1::bytea", {Value::FromBytes(nul)}).Scan(got));
    EXPECT_EQ(got.data, nul);
    EXPECT_EQ(db.Stats().OpenConnections, 1);
    (void)db.Close();
  }
}

// A long result closed early leaves the session serving the next call: outside a transaction
// libpq cancels it on the server rather than read it to its end; inside one, which a cancel
// would abort, the rest is read and the transaction goes on.
TEST_P(PGTest, ClosingALongResultEarlyKeepsTheSession) {
  VORN_REQUIRE_PG(pg);
  DB db = openDB(settings(pg, kDB));
  db.SetMaxOpenConns(1);
  must(db.ExecContext(bg, "CREATE TABLE IF NOT EXISTS early_close_t (v int)"));
  must(db.ExecContext(bg, "TRUNCATE early_close_t"));
  std::int64_t pid = 0, pid2 = 0;
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT pg_backend_pid()").Scan(pid));
  const auto start = std::chrono::steady_clock::now();
  {
    auto rows = db.QueryContext(bg, "SELECT generate_series(1, $1::int)", {driver.earlyClosedRows});
    ASSERT_TRUE(rows) << rows.error().message();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(rows->Next());
    ASSERT_TRUE(rows->Close());
  }
  // Well short of reading the rest (libpq's case has 2e9 rows), within the cancel's grace.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT pg_backend_pid()").Scan(pid2));
  EXPECT_EQ(pid2, pid);

  auto tx = db.BeginTx(bg);
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE(tx->ExecContext(bg, "INSERT INTO early_close_t VALUES (1)"));
  {
    auto rows = tx->QueryContext(bg, "SELECT generate_series(1, 300000)");
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_TRUE(rows->Next());
    ASSERT_TRUE(rows->Close());
  }
  std::int64_t n = 0;
  ASSERT_TRUE(tx->QueryRowContext(bg, "SELECT count(*) FROM early_close_t").Scan(n));
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(tx->Commit());
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT count(*) FROM early_close_t").Scan(n));
  EXPECT_EQ(n, 1);
  (void)db.Close();
}

// A read-only SELECT whose rows the driver may fetch in batches reads like the plain query, on
// the pool and inside a caller's transaction: the same rows and columns, the same errors (a
// syntax error's position points into the caller's text), nothing left open on the server, and
// the caller's transaction sees its own writes and goes on afterwards.
TEST_P(PGTest, ASelectReadInBatchesReadsLikeThePlainQuery) {
  VORN_REQUIRE_PG(pg);
  DB db = openDB(settings(pg, kDB));
  db.SetMaxOpenConns(1);
  must(db.ExecContext(bg, "CREATE TABLE IF NOT EXISTS batched_t (v int)"));
  must(db.ExecContext(bg, "TRUNCATE batched_t"));

  using Read = std::function<Result<Rows>(const std::string&, Args)>;
  // Every row, or the error that ended them.
  auto all = [](Result<Rows> rows, std::vector<std::vector<Value>>& out, std::vector<std::string>& columns) -> Status {
    if (!rows) return platform::Fail(rows.error());
    columns = rows->Columns();
    while (rows->Next()) out.push_back(rows->Values());
    return rows->Err();
  };
  auto compare = [&](const Read& plain, const Read& batched, const std::string& q, Args args) {
    SCOPED_TRACE(q);
    std::vector<std::vector<Value>> want, got;
    std::vector<std::string> wantColumns, gotColumns;
    Status w = all(plain(q, args), want, wantColumns);
    Status g = all(batched(q, args), got, gotColumns);
    ASSERT_EQ(static_cast<bool>(w), static_cast<bool>(g)) << (w ? g.error().message() : w.error().message());
    if (!w) {
      EXPECT_EQ(g.error().message(), w.error().message());
      const platform::ServerError *ws = w.error().server(), *gs = g.error().server();
      ASSERT_TRUE(ws && gs);
      EXPECT_EQ(gs->SQLState, ws->SQLState);
      EXPECT_EQ(gs->Fields, ws->Fields);
      // Rows of the failing batch are not handed out.
      EXPECT_LE(got.size(), want.size());
      return;
    }
    EXPECT_EQ(gotColumns, wantColumns);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  };
  const std::pair<std::string, std::vector<Value>> queries[] = {
      // Narrow rows and wide ones (several batches each), and none.
      {"SELECT g, g::text || 'x' AS t, NULL::int AS n FROM generate_series(1, $1::int) g ORDER BY g", {Value(30000)}},
      {"SELECT g, repeat(chr(65 + g % 26), g % 5000) AS w, decode(md5(g::text), 'hex') AS b, now() - now() AS i "
       "FROM generate_series(1, 3000) g",
       {}},
      {"SELECT v FROM batched_t WHERE v > $1", {Value(1000)}},
      {"SELECT g, pg_typeof(g) FROM generate_series(1, 3) g WHERE", {}},
      {"SELECT 10 / (3000 - g) FROM generate_series(1, 5000) g", {}},
      {"SELECT * FROM no_such_table_here", {}},
  };

  Read poolPlain = [&](const std::string& q, Args a) { return db.QueryContext(bg, q, a); };
  Read poolBatched = [&](const std::string& q, Args a) { return db.QuerySelectContext(bg, q, a); };
  for (const auto& [q, args] : queries) {
    compare(poolPlain, poolBatched, q, args);
    // The connection came back out of any transaction and serves the next call.
    EXPECT_EQ(sessions(pg, "idle in transaction"), 0);
    EXPECT_EQ(db.Stats().OpenConnections, 1);
  }

  // Inside a transaction: a fresh one per query, since a failing one aborts it as a plain
  // query would.
  for (const auto& [q, args] : queries) {
    auto plainTx = db.BeginTx(bg);
    ASSERT_TRUE(plainTx) << plainTx.error().message();
    std::vector<std::vector<Value>> ignored;
    std::vector<std::string> cols;
    Status plainStatus = all(plainTx->QueryContext(bg, q, args), ignored, cols);
    ASSERT_TRUE(plainTx->Rollback());
    auto tx = db.BeginTx(bg);
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(tx->ExecContext(bg, "INSERT INTO batched_t SELECT generate_series(1, 2000)"));
    Read txPlain = [&](const std::string& query, Args a) { return tx->QueryContext(bg, query, a); };
    Read txBatched = [&](const std::string& query, Args a) { return tx->QuerySelectContext(bg, query, a); };
    if (plainStatus) {
      compare(txPlain, txBatched, q, args);
      // The transaction goes on and sees its own rows.
      std::int64_t n = 0;
      ASSERT_TRUE(tx->QueryRowContext(bg, "SELECT count(*) FROM batched_t").Scan(n));
      EXPECT_EQ(n, 2000);
    } else {
      std::vector<std::vector<Value>> got;
      Status st = all(tx->QuerySelectContext(bg, q, args), got, cols);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), plainStatus.error().message());
      // The failure aborted the transaction, as it does a plain query's.
      auto after = tx->ExecContext(bg, "SELECT 1");
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error().server()->SQLState, "25P02");
    }
    ASSERT_TRUE(tx->Rollback());
  }

  // Closed early, on the pool and in a transaction: the session serves the next call, the
  // transaction goes on.
  std::int64_t pid = 0, pid2 = 0;
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT pg_backend_pid()").Scan(pid));
  {
    auto rows = db.QuerySelectContext(bg, "SELECT generate_series(1, $1::int)", {Value(10000000)});
    ASSERT_TRUE(rows) << rows.error().message();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(rows->Next());
    ASSERT_TRUE(rows->Close());
  }
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT pg_backend_pid()").Scan(pid2));
  EXPECT_EQ(pid2, pid);
  EXPECT_EQ(sessions(pg, "idle in transaction"), 0);
  auto tx = db.BeginTx(bg);
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE(tx->ExecContext(bg, "INSERT INTO batched_t VALUES (1)"));
  {
    auto rows = tx->QuerySelectContext(bg, "SELECT generate_series(1, 300000)");
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_TRUE(rows->Next());
    ASSERT_TRUE(rows->Close());
  }
  ASSERT_TRUE(tx->Commit());
  std::int64_t n = 0;
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT count(*) FROM batched_t").Scan(n));
  EXPECT_EQ(n, 1);

  // A deadline ends a slow read promptly with the context's error, and leaves nothing open.
  for (bool inTx : {false, true}) {
    SCOPED_TRACE(inTx ? "in a transaction" : "on the pool");
    auto [ctx, cancel] = Context::WithTimeout(bg, 300ms);
    const auto start = std::chrono::steady_clock::now();
    std::optional<Tx> own;
    if (inTx) {
      auto begun = db.BeginTx(ctx);
      ASSERT_TRUE(begun) << begun.error().message();
      own.emplace(std::move(*begun));
    }
    const std::string slow = "SELECT g, pg_sleep(CASE WHEN g = 5000 THEN 30 ELSE 0 END) FROM generate_series(1, 9000) g";
    auto rows = own ? own->QuerySelectContext(ctx, slow) : db.QuerySelectContext(ctx, slow);
    Status st = rows ? Status() : Status(platform::Fail(rows.error()));
    if (rows) {
      while (rows->Next()) {
      }
      st = rows->Err();
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(platform::ErrDeadlineExceeded)) << st.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    own.reset();
    std::int64_t one = 0;
    ASSERT_TRUE(db.QueryRowContext(bg, "SELECT 1").Scan(one));
    EXPECT_EQ(sessions(pg, "idle in transaction"), 0);
    EXPECT_EQ(sessions(pg, "active"), 0);
  }
  (void)db.Close();
}

TEST_P(PGTest, AConnectionReturnedInsideATransactionIsClosed) {
  VORN_REQUIRE_PG(pg);
  DB db = openDB(settings(pg, kDB));
  db.SetMaxOpenConns(1);
  std::int64_t pid = 0, pid2 = 0;
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT pg_backend_pid()").Scan(pid));
  must(db.ExecContext(bg, "BEGIN"));
  EXPECT_EQ(db.Stats().OpenConnections, 0);
  EXPECT_EQ(awaitSessions(pg, 0), 0);
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT pg_backend_pid()").Scan(pid2));
  EXPECT_NE(pid2, pid);
  (void)db.Close();
}

TEST_P(PGTest, ASessionTheServerEndedIsNotReused) {
  VORN_REQUIRE_PG(pg);
  DB db = openDB(settings(pg, kDB));
  std::int64_t pid = 0, pid2 = 0;
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT pg_backend_pid()").Scan(pid));
  DB admin = adminDB(pg.url("postgres"));
  bool ended = false;
  ASSERT_TRUE(admin.QueryRowContext(bg, "SELECT pg_terminate_backend($1::int, 5000)", {pid}).Scan(ended));
  ASSERT_TRUE(ended);
  (void)admin.Close();
  // The idle connection is found dead before anything is sent on it, and a new one is used.
  Status st = db.QueryRowContext(bg, "SELECT pg_backend_pid()").Scan(pid2);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_NE(pid, pid2);
  EXPECT_EQ(db.Stats().OpenConnections, 1);
  (void)db.Close();
}

TEST_P(PGTest, StartUpSettingsAndPreparedStatements) {
  VORN_REQUIRE_PG(pg);
  DB db = openDB(pg.url(kDB) + "&timezone=Asia%2FShanghai&extra_float_digits=2" +
                 (driver.binaryParametersOption ? "&binary_parameters=yes" : ""));
  std::string tz, digits;
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT current_setting('TimeZone'), current_setting('extra_float_digits')")
                  .Scan(tz, digits));
  EXPECT_EQ(tz, "Asia/Shanghai");
  EXPECT_EQ(digits, "2");

  auto conn = db.Connection(bg);
  ASSERT_TRUE(conn);
  auto st = conn->PrepareContext(bg, "SELECT $1::int8 + $2::int8");
  ASSERT_TRUE(st) << st.error().message();
  for (std::int64_t i : {1, 40}) {
    std::int64_t sum = 0;
    ASSERT_TRUE(st->QueryRowContext(bg, {i, 2}).Scan(sum));
    EXPECT_EQ(sum, i + 2);
  }
  ASSERT_TRUE(st->Close());
  (void)conn->Close();

  auto bad = db.PrepareContext(bg, "SELECT FROM WHERE");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().server()->SQLState, "42601");
  (void)db.Close();
}

TEST_P(PGTest, ConnectFailures) {
  VORN_REQUIRE_PG(pg);
  // This server runs without SSL: requiring it gives the recognisable error.
  std::string url = pg.url(kDB);
  url.replace(url.find("sslmode=disable"), 15, "sslmode=require");
  DB db = openDB(url);
  Status st = db.PingContext(bg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::SSLNotSupported));
  EXPECT_TRUE(st.error().message().ends_with(said("SSL is not enabled on the server"))) << st.error().message();
  (void)db.Close();

  DB wrong = openDB(pg.url(kDB, pg.user, "not-the-password"));
  st = wrong.PingContext(bg);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("password authentication failed"), std::string::npos) << st.error().message();
  EXPECT_FALSE(st.error().Is(ErrorKind::SSLNotSupported));
  (void)wrong.Close();

  auto unparsable = driver.connector(driver.unparsableSettings);
  EXPECT_FALSE(unparsable);
}

}  // namespace
}  // namespace vorn
