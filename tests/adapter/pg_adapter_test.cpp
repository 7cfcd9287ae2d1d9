// The adapter on PostgreSQL used as KingbaseES (on libpq) and as openGauss (on the own client):
// opening (the SSL retry included), identification, catalog listing, the errors the server gives
// and the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "database/adapter.h"
#include "database/postgres/driver.h"
#include "drovik/testing.h"
#include "platform/json/record.h"
#include "adapter/pool_check.h"
#include "support/databases.h"

namespace vorn::database {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Status;
namespace sql = platform::sql;

// Runs the adapter on a live PostgreSQL server under two engine names. The suite set-up creates
// databases, roles and one object of several kinds while it holds a lock, and leaves them for
// later runs. Tests that depend on one engine's driver use the plain fixture, while the
// parameterised fixture repeats its tests for each engine on the same data. Each test opens an
// adapter from a connection description and compares its answers with that prepared state, or
// examines the error. Session counts come from a separate administrative handle.
constexpr const char* kDB = "vorn_adapter_pg";
constexpr const char* kPoolDB = "vorn_adapter_pg_pool";
// Each engine has its own pool database because sessions are counted by database name. Two test
// processes running side by side would otherwise count each other's sessions.
constexpr const char* kOpenGaussPoolDB = "vorn_adapter_pg_pool_og";
constexpr const char* kPrivateDB = "vorn_adapter_pg_private";
constexpr const char* kClosedDB = "vorn_adapter_pg_closed";
// A role without privileges whose search path names no schema.
constexpr const char* kReader = "vorn_adapter_reader";
constexpr const char* kReaderPassword = "reader-Pw-7";
// A role whose password holds the text an SSL-mode rewrite would look for.
constexpr const char* kSSLRole = "vorn_adapter_sslpw";
constexpr const char* kSSLPassword = "sslmode=require";

using testsupport::exec;

sql::DB adminDB(const testsupport::PGServer& pg, const std::string& db) { return testsupport::openPG(pg, db); }

class PGAdapter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pg = testsupport::pgServer();
    if (!pg) return;
    sql::DB admin = adminDB(*pg, "postgres");
    auto bg = Context::Background();
    // The lock lives as long as this transaction, which is committed only after the last object
    // exists. The statements below run outside it, on the handles themselves, since CREATE
    // DATABASE is not allowed inside a transaction block.
    auto tx = testsupport::setupLock(admin, 7710201);
    ASSERT_TRUE(tx) << tx.error().message();
    testsupport::ensurePGDatabases(admin, {kDB, kPoolDB, kOpenGaussPoolDB, kPrivateDB, kClosedDB});
    // With connections switched off, this database must be missing from the listing even for a
    // superuser.
    exec(admin, std::string("ALTER DATABASE ") + kClosedDB + " ALLOW_CONNECTIONS false");
    // PostgreSQL grants CONNECT to PUBLIC on new databases, so it has to be revoked before the
    // reader role is really shut out.
    exec(admin, std::string("REVOKE CONNECT ON DATABASE ") + kPrivateDB + " FROM PUBLIC");
    for (auto [role, password] : {std::pair{kReader, kReaderPassword}, std::pair{kSSLRole, kSSLPassword}}) {
      std::int64_t exists = 0;
      // CREATE ROLE has no IF NOT EXISTS form, so existence is looked up first. The surrounding
      // lock keeps another test process from creating the role in between.
      ASSERT_TRUE(admin.QueryRowContext(bg, "SELECT count(*) FROM pg_roles WHERE rolname = $1", {role}).Scan(exists));
      if (!exists) exec(admin, std::string("CREATE ROLE ") + role + " LOGIN");
    }
    // One session: the md5 setting above holds for these.
    auto conn = admin.Connection(bg);
    ASSERT_TRUE(conn);
    for (auto [role, password] : {std::pair{kReader, kReaderPassword}, std::pair{kSSLRole, kSSLPassword}}) {
      // The setting decides how the following ALTER ROLE stores the password, so it has to come
      // before it on the same session.
      ASSERT_TRUE(conn->ExecContext(bg, "SET password_encryption = 'md5'"));
      auto r = conn->ExecContext(bg, std::string("ALTER ROLE ") + role + " PASSWORD '" + password + "'");
      ASSERT_TRUE(r) << r.error().message();
    }
    // PostgreSQL accepts a search path that names a missing schema. The setting is stored with the
    // role and takes effect in sessions it opens later, which then have no current schema.
    ASSERT_TRUE(conn->ExecContext(bg, std::string("ALTER ROLE ") + kReader + " SET search_path = vorn_adapter_none"));
    (void)conn->Close();

    sql::DB db = adminDB(*pg, kDB);
    // The set covers ordinary, partitioned and foreign tables, a view and a materialized view,
    // plus a sequence that the listing must leave out. The schema beginning with "pg1_" catches a
    // filter for system schemas that uses LIKE 'pg_%', where the underscore matches any character.
    // The wrapper is created in a DO block because it has no IF NOT EXISTS form; having no
    // handler, its foreign table can be listed but not read.
    for (const char* q : {
             "CREATE SCHEMA IF NOT EXISTS vorn_adapter_a",
             "CREATE SCHEMA IF NOT EXISTS pg1_vorn_adapter",
             "CREATE TABLE IF NOT EXISTS vorn_adapter_a.b_plain (id int PRIMARY KEY)",
             "COMMENT ON TABLE vorn_adapter_a.b_plain IS '客户表'",
             "CREATE TABLE IF NOT EXISTS vorn_adapter_a.\"A_Upper\" (x text)",
             "CREATE TABLE IF NOT EXISTS vorn_adapter_a.c_parted (id int) PARTITION BY RANGE (id)",
             "CREATE TABLE IF NOT EXISTS vorn_adapter_a.c_parted_1 PARTITION OF vorn_adapter_a.c_parted"
             " FOR VALUES FROM (0) TO (10)",
             "CREATE OR REPLACE VIEW vorn_adapter_a.d_view AS SELECT 1 AS x",
             "COMMENT ON VIEW vorn_adapter_a.d_view IS 'a view'",
             "CREATE MATERIALIZED VIEW IF NOT EXISTS vorn_adapter_a.e_matview AS SELECT 1 AS x",
             "CREATE SEQUENCE IF NOT EXISTS vorn_adapter_a.f_seq",
             "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_foreign_data_wrapper WHERE fdwname = 'vorn_adapter_fdw')"
             " THEN CREATE FOREIGN DATA WRAPPER vorn_adapter_fdw; END IF; END $$",
             "CREATE SERVER IF NOT EXISTS vorn_adapter_srv FOREIGN DATA WRAPPER vorn_adapter_fdw",
             "CREATE FOREIGN TABLE IF NOT EXISTS vorn_adapter_a.g_foreign (x int) SERVER vorn_adapter_srv",
             "CREATE TABLE IF NOT EXISTS pg1_vorn_adapter.t (x int)",
         }) {
      exec(db, q);
    }
    (void)db.Close();
    ASSERT_TRUE(tx->Commit());
    (void)admin.Close();
  }

  // An empty user stands for the server's own administrative user. The list names one database,
  // and tests that want another pass its name to Open.
  static domain::Connection kingbase(const testsupport::PGServer& pg, std::string user = "",
                                     std::string connectionString = "") {
    domain::Connection c;
    c.Engine = "KingbaseES";
    c.Host = pg.host;
    c.Port = pg.port;
    c.Username = user.empty() ? pg.user : user;
    c.Databases = {kDB};
    c.ConnectionString = std::move(connectionString);
    return c;
  }

  Context bg = Context::Background();
};

// The cases both engines of this server share: KingbaseES on libpq, openGauss on the own client
// (which announces protocol 3.0 here, as PostgreSQL expects).
class PGEngines : public PGAdapter, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    // The choice is made through a free function and not per connection, so it has to be set
    // before Open and would carry over into later tests without the reset in TearDown.
    if (openGauss()) drovik::testing::SetStartupProtocol(drovik::testing::kProtocol30);
  }
  void TearDown() override { drovik::testing::ResetStartupProtocol(); }

  bool openGauss() const { return GetParam() == "openGauss"; }
  domain::Connection connection(const testsupport::PGServer& pg, std::string user = "") const {
    domain::Connection c = kingbase(pg, std::move(user));
    // Only the engine name differs from the plain fixture's connection, so a difference in results
    // between the two runs comes from the driver behind that name.
    c.Engine = GetParam();
    return c;
  }
  // What the driver's connect failures start with: libpq names the server's error alone, the
  // own client first says what it connected to (without the password).
  std::string prefix() const { return openGauss() ? "failed to connect to `host=" : "pq: "; }
};

// The generator puts the engine name into the test name in place of a number. GoogleTest allows
// just letters, digits and underscores there, which a further engine name has to respect.
INSTANTIATE_TEST_SUITE_P(Engines, PGEngines, ::testing::Values("KingbaseES", "openGauss"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Whether the adapter's session runs over SSL.
bool sessionSSL(Adapter& a) {
  // pg_backend_pid() is evaluated in the adapter's own session, so the row found is the one for
  // the connection that runs this query.
  auto rows = a.QueryContext(Context::Background(), "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
  EXPECT_TRUE(rows);
  // Starting at true means that a scan that did not fill the value cannot pass for the plain
  // session the caller expects.
  bool ssl = true;
  EXPECT_TRUE(rows->Next());
  EXPECT_TRUE(rows->Scan(ssl));
  return ssl;
}

TEST_P(PGEngines, InfoIdentifiesTheServer) {
  VORN_REQUIRE_PG(pg);
  auto a = Open(bg, connection(pg), pg.password, "");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->database(), kDB);  // the first listed database
  auto info = a->Info(bg);
  ASSERT_TRUE(info) << info.error().message();
  // The major version is fixed here, so running against another PostgreSQL release needs this line
  // changed.
  EXPECT_TRUE(info->Version.starts_with("PostgreSQL 15")) << info->Version;
  EXPECT_EQ(*info, (Info{.Engine = GetParam(), .Version = info->Version, .Mode = "", .Database = kDB,
                         .Schema = "public", .Protocol = "postgresql", .User = pg.user}));
  auto json = platform::json::Marshal(*info);
  ASSERT_TRUE(json);
  // This fixes the member names, their order and the presence of empty values. The version is
  // marshalled separately, so any escaping in it matches.
  EXPECT_EQ(*json, "{\"engine\":\"" + GetParam() + "\",\"version\":" + platform::json::Marshal(info->Version).value() +
                       ",\"mode\":\"\",\"database\":\"vorn_adapter_pg\",\"schema\":\"public\","
                       "\"protocol\":\"postgresql\",\"user\":\"postgres\"}");

  // A session whose search path names no schema has no current schema.
  auto reader = Open(bg, connection(pg, kReader), kReaderPassword, kDB);
  ASSERT_TRUE(reader) << reader.error().message();
  auto readerInfo = reader->Info(bg);
  ASSERT_TRUE(readerInfo) << readerInfo.error().message();
  // The missing current schema is reported as an empty string and does not make Info fail.
  EXPECT_EQ(readerInfo->Schema, "");
  EXPECT_EQ(readerInfo->User, kReader);
}

TEST_P(PGEngines, ListsDatabasesSchemasAndTables) {
  VORN_REQUIRE_PG(pg);
  auto a = Open(bg, connection(pg), pg.password, kDB);
  ASSERT_TRUE(a) << a.error().message();

  auto dbs = a->Databases(bg);
  ASSERT_TRUE(dbs) << dbs.error().message();
  EXPECT_TRUE(std::is_sorted(dbs->begin(), dbs->end()));
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  EXPECT_TRUE(has(*dbs, kDB));
  EXPECT_TRUE(has(*dbs, kPrivateDB));  // the superuser may connect
  // These three are kept out for different reasons: the closed database and template0 take no
  // connections, while template1 normally does and is left out as a template.
  EXPECT_FALSE(has(*dbs, kClosedDB));
  EXPECT_FALSE(has(*dbs, "template0"));
  EXPECT_FALSE(has(*dbs, "template1"));
  auto reader = Open(bg, connection(pg, kReader), kReaderPassword, kDB);
  ASSERT_TRUE(reader) << reader.error().message();
  auto readerDBs = reader->Databases(bg);
  ASSERT_TRUE(readerDBs) << readerDBs.error().message();
  EXPECT_TRUE(has(*readerDBs, kDB));
  EXPECT_FALSE(has(*readerDBs, kPrivateDB));  // no CONNECT privilege

  auto schemas = a->Schemas(bg);
  ASSERT_TRUE(schemas) << schemas.error().message();
  // This is an exact list: system schemas are gone and "pg1_vorn_adapter" has stayed. A further
  // schema created in this database by another test would break it.
  EXPECT_EQ(*schemas, (std::vector<std::string>{"pg1_vorn_adapter", "public", "vorn_adapter_a"}));

  auto tables = a->Tables(bg, "vorn_adapter_a");
  ASSERT_TRUE(tables) << tables.error().message();
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& t : *tables) {
    got.emplace_back(t.Name, t.Kind, t.Comment);
    EXPECT_TRUE(t.Columns.empty() && t.Indexes.empty());
    EXPECT_TRUE(t.Rows && t.Rows->empty()) << "listed tables carry an empty row list";
  }
  // Names come in byte order, so the capital A stands before the small b. A partitioned table and
  // its partition both count as tables and a materialized view as a view, while the sequence and
  // the primary key's index do not appear.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::string>>{
                     {"A_Upper", "table", ""},
                     {"b_plain", "table", "客户表"},
                     {"c_parted", "table", ""},
                     {"c_parted_1", "table", ""},
                     {"d_view", "view", "a view"},
                     {"e_matview", "view", ""},
                     {"g_foreign", "foreign-table", ""},
                 }));
}

TEST_F(PGAdapter, SchemaScopeFollowsTheQueryer) {
  VORN_REQUIRE_PG(pg);
  auto a = Open(bg, kingbase(pg), pg.password, kDB);
  ASSERT_TRUE(a) << a.error().message();
  auto current = a->Tables(bg, "");
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_TRUE(current->empty());  // public holds nothing

  // The length 3 keeps the NUL between the letters; without it the literal would end after the
  // first one.
  auto bad = a->Tables(bg, std::string("a\0b", 3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Schema 名称无效。");

  // Inside a transaction the transaction's search path decides.
  auto tx = a->BeginTx(bg);
  ASSERT_TRUE(tx) << tx.error().message();
  // SET LOCAL lasts until the transaction ends, so the path does not stay on the session when it
  // goes back to the pool.
  ASSERT_TRUE(tx->ExecContext(bg, "SET LOCAL search_path = vorn_adapter_a"));
  // The transaction is passed as the queryer. A query on another pooled session would answer
  // "public", so this result shows that the lookup ran inside the transaction.
  auto inTx = a->scopedSchema(bg, *tx, "");
  ASSERT_TRUE(inTx) << inTx.error().message();
  EXPECT_EQ(*inTx, "vorn_adapter_a");
  ASSERT_TRUE(tx->ExecContext(bg, "SET LOCAL search_path = vorn_adapter_none"));
  auto none = a->scopedSchema(bg, *tx, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "当前连接没有可用 Schema。");
  ASSERT_TRUE(tx->Rollback());

  auto given = a->scopedSchema(bg, a->on(nullptr), "anything");
  // A named schema is returned as it stands, with no check that it exists: the fixture creates
  // none called "anything".
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, "anything");

  // The reader's own search path names no schema.
  auto reader = Open(bg, kingbase(pg, kReader), kReaderPassword, kDB);
  ASSERT_TRUE(reader) << reader.error().message();
  auto readerTables = reader->Tables(bg, "");
  // Having no current schema is an error and not an empty list. The administrative user above got
  // an empty list because its schema exists and holds nothing.
  ASSERT_FALSE(readerTables);
  EXPECT_EQ(readerTables.error().message(), "当前连接没有可用 Schema。");

  // A double quote inside a name is doubled. The line below shows that, unlike on MySQL, an empty
  // schema is not filled in but left off.
  EXPECT_EQ(a->Qualified("s\"x", "t"), "\"s\"\"x\".\"t\"");
  EXPECT_EQ(a->Qualified("", "t"), "\"t\"");
}

// The server has SSL off: an SSL mode left open falls back to a plain session once; one the
// user asked for does not.
TEST_F(PGAdapter, SSLRetryOnlyWhenTheModeIsLeftOpen) {
  VORN_REQUIRE_PG(pg);
  struct Case {
    std::string connectionString;
    bool opens;
  };
  // The second and third rows show that "prefer" counts as left open, whether quoted, capitalised
  // or given in URL form. The host in those strings is not the server's, so opening also shows
  // that only the mode is taken from them.
  const Case cases[] = {
      {"", true},
      {"host=x sslmode='Prefer'", true},
      {"postgresql://x/y?sslmode=prefer", true},
      {"sslmode=disable", true},
      {"sslmode=require", false},
      {"sslmode=verify-full", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.connectionString);
    auto a = Open(bg, kingbase(pg, "", tc.connectionString), pg.password, kDB);
    if (!tc.opens) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message(), "连接数据库失败: pq: SSL is not enabled on the server");
      // The driver's error stays reachable through the added message text, so callers can test for
      // its kind without comparing words.
      EXPECT_TRUE(a.error().Is(postgres::ErrSSLNotSupported));
      continue;
    }
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_FALSE(sessionSSL(*a));
  }
}

// The retry rebuilds the settings, so a password holding "sslmode=require" reaches the server
// as it is.
TEST_F(PGAdapter, SSLRetryKeepsAPasswordThatNamesTheMode) {
  VORN_REQUIRE_PG(pg);
  // No connection string is given, so the mode is open and the first attempt ends in the retry.
  // Replacing the mode in the finished settings text would alter the password too, and the login
  // would fail.
  auto a = Open(bg, kingbase(pg, kSSLRole), kSSLPassword, kDB);
  ASSERT_TRUE(a) << a.error().message();
  auto info = a->Info(bg);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->User, kSSLRole);
}

TEST_P(PGEngines, FailuresCarryTheServersWordsAndNoPassword) {
  VORN_REQUIRE_PG(pg);
  const std::string secret = "Wrong-Secret-4711";
  struct Case {
    std::string name;
    domain::Connection c;
    std::string password, database, want;
  };
  domain::Connection closed = connection(pg);
  closed.Port = testsupport::freePort();
  // The last row depends on the engine because the two drivers word the same refused connection
  // differently, down to the capital letter.
  const Case cases[] = {
      {"wrong password", connection(pg), secret, kDB, "password authentication failed for user \"postgres\""},
      {"missing database", connection(pg), pg.password + "", "vorn_adapter_missing",
       "database \"vorn_adapter_missing\" does not exist"},
      {"nothing listens", closed, secret, kDB, openGauss() ? "connect: connection refused" : "Connection refused"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = Open(bg, tc.c, tc.password, tc.database);
    ASSERT_FALSE(a);
    const std::string& m = a.error().message();
    EXPECT_TRUE(m.starts_with("连接数据库失败: " + prefix())) << m;
    EXPECT_NE(m.find(tc.want), std::string::npos) << m;
    EXPECT_EQ(m.find(secret), std::string::npos) << m;
    // The settings are a URL that can carry the password, so no part of the message may quote it.
    EXPECT_EQ(m.find("postgresql://"), std::string::npos) << m;
    ASSERT_NE(a.error().cause(), nullptr);
  }
  // An empty database list and no database named: refused before any connection.
  domain::Connection none = connection(pg);
  none.Databases.clear();
  // The MySQL adapter opens with no database chosen, but a PostgreSQL session always belongs to
  // one, so an empty choice is refused here.
  auto a = Open(bg, none, pg.password, "");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "请选择要连接的数据库。");
}

TEST_F(PGAdapter, DriverRefusalsAreReplacedByAFixedMessage) {
  // One level below Open, settings reach the driver as finished text. An unknown driver name and a
  // value the driver rejects must both give exactly the same message, and comparing it whole
  // leaves no room for the URL or its password.
  auto db = openAndPing(bg, "no-such-driver", "postgresql://u:Secret-99@h/d");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "数据库驱动无法解析连接配置。");
  auto pq = openAndPing(bg, "postgres", "postgresql://u:Secret-99@h/d?binary_parameters=maybe");
  ASSERT_FALSE(pq);
  EXPECT_EQ(pq.error().message(), "数据库驱动无法解析连接配置。");
}

// How many sessions the server has on `db`.
int sessionsOn(const testsupport::PGServer& pg, const std::string& db) {
  // The counting session is on the "postgres" database, so it would not be counted even without
  // the condition on its process id.
  sql::DB admin = adminDB(pg, "postgres");
  std::int64_t n = -1;
  Status st = admin.QueryRowContext(Context::Background(),
                                    "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()",
                                    {db})
                  .Scan(n);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  (void)admin.Close();
  return static_cast<int>(n);
}

TEST_P(PGEngines, PoolHoldsFourOpenAndTwoIdle) {
  VORN_REQUIRE_PG(pg);
  const char* db = openGauss() ? kOpenGaussPoolDB : kPoolDB;
  auto a = Open(bg, connection(pg), pg.password, db);
  ASSERT_TRUE(a) << a.error().message();
  auto sessions = [&] { return sessionsOn(pg, db); };
  // An ASSERT inside the helper returns only from the helper. The wrapper stops this test as well,
  // before it goes on to close a pool in an unknown state.
  ASSERT_NO_FATAL_FAILURE(expectFourOpenAndTwoIdle(*a, sessions));
  ASSERT_TRUE(a->Close());
  // The server ends its side of a closed connection a moment later, so the count is polled until
  // it reaches zero.
  expectSessionsSettleAt(sessions, 0);
}

}  // namespace
}  // namespace vorn::database
