// The connections API on PostgreSQL used as KingbaseES: failures of a connection test, the
// reuse of stored passwords, and browsing the catalog tree, one table and pages of rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/rows.h"
#include "support/databases.h"
#include "workbench/connections_live.h"

namespace vorn::workbench {
namespace {

using platform::Context;
using testing::replyProblem;
using testing::requestBody;
using ::testing::HasSubstr;
namespace sql = platform::sql;

// The requests and expected JSON below repeat this name as a literal, so the two must change
// together.
constexpr const char* kDB = "vorn_conns_pg";
// The role has no CONNECT right here, which gives the tests a database that exists but refuses it.
constexpr const char* kPrivateDB = "vorn_conns_pg_private";
// A role whose search path makes "m_current" its current schema.
constexpr const char* kRole = "vorn_conns_role";
// Stored for the role during setup and listed among the secrets that failure replies must not
// contain.
constexpr const char* kPassword = "conns-Pw-4!";

// The role, databases and rows outlive the tests, while the fixture `f` is new for each one, so a
// browsing test saves its connection first.
class PGConnections : public testing::liveConnections {
 protected:
  // Cluster-wide objects (databases, role) are made through `admin`, then the schemas and tables
  // through a second handle on kDB. Without a server it returns early and each test checks for one
  // itself.
  static void SetUpTestSuite() {
    auto pg = testsupport::pgServer();
    if (!pg) return;
    sql::DB admin = testsupport::openPG(*pg, "postgres");
    auto bg = Context::Background();
    // `tx` stays open until everything below is in place. The statements do not run inside it, as
    // PostgreSQL refuses CREATE DATABASE in a transaction block.
    auto tx = testsupport::setupLock(admin, 7710209);
    ASSERT_TRUE(tx) << tx.error().message();
    testsupport::ensurePGDatabases(admin, {kDB, kPrivateDB});
    // PostgreSQL lets PUBLIC connect to a new database by default, so without this the role could
    // open it.
    testsupport::exec(admin, std::string("REVOKE CONNECT ON DATABASE ") + kPrivateDB + " FROM PUBLIC");
    std::int64_t exists = 0;
    // CREATE ROLE has no IF NOT EXISTS form, so the role is looked up first.
    ASSERT_TRUE(admin.QueryRowContext(bg, "SELECT count(*) FROM pg_roles WHERE rolname = $1", {kRole}).Scan(exists));
    if (!exists) testsupport::exec(admin, std::string("CREATE ROLE ") + kRole + " LOGIN");
    // `password_encryption` is a session setting, so it and the ALTER ROLE that stores the
    // password must share one connection. On another one the server's default would apply.
    auto conn = admin.Connection(bg);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->ExecContext(bg, "SET password_encryption = 'md5'"));
    ASSERT_TRUE(conn->ExecContext(bg, std::string("ALTER ROLE ") + kRole + " PASSWORD '" + kPassword + "'"));
    // Kept with the role and applied when it logs in. The schema need not exist yet; it is created
    // in kDB further down.
    ASSERT_TRUE(conn->ExecContext(bg, std::string("ALTER ROLE ") + kRole + " SET search_path = m_current"));
    (void)conn->Close();

    // Schemas belong to one database, so they need a connection to kDB itself.
    sql::DB db = testsupport::openPG(*pg, kDB);
    // The grants come last because ON ALL TABLES covers only tables and views that exist at that
    // moment. The role may use `a_first` and `z_last` but not read their tables, which the
    // permission failure relies on. `big` starts at 9007199254740994, past 2^53, where doubles no
    // longer hold every integer.
    for (const std::string& q : std::vector<std::string>{
             "CREATE SCHEMA IF NOT EXISTS a_first",
             "CREATE SCHEMA IF NOT EXISTS m_current",
             "CREATE SCHEMA IF NOT EXISTS z_last",
             "CREATE TABLE IF NOT EXISTS a_first.only_here (x int)",
             "CREATE TABLE IF NOT EXISTS z_last.zz (x int)",
             "CREATE TABLE IF NOT EXISTS m_current.items (id int PRIMARY KEY, big bigint, raw bytea, note text)",
             "INSERT INTO m_current.items SELECT i, 9007199254740993 + i, decode('00ff', 'hex'), 'n' || i"
             " FROM generate_series(1, 51) i ON CONFLICT DO NOTHING",
             "CREATE OR REPLACE VIEW m_current.items_view AS SELECT id FROM m_current.items",
             std::string("GRANT USAGE ON SCHEMA a_first, m_current, z_last TO ") + kRole,
             std::string("GRANT SELECT ON ALL TABLES IN SCHEMA m_current TO ") + kRole,
         }) {
      testsupport::exec(db, q);
    }
    (void)db.Close();
    // Ends the setup transaction only once the schemas, rows and grants are in place.
    ASSERT_TRUE(tx->Commit());
    (void)admin.Close();
  }

  // The ID "kb" is the path segment of the browsing requests. `sslmode=disable` makes the client
  // connect without TLS.
  static domain::Connection kingbase(const testsupport::PGServer& pg, std::string user = kRole) {
    domain::Connection c;
    c.ID = "kb";
    c.Name = "kb";
    c.Engine = "KingbaseES";
    c.Host = pg.host;
    c.Port = pg.port;
    c.Username = std::move(user);
    c.Databases = {kDB};
    c.ConnectionString = "sslmode=disable";
    return c;
  }

};

TEST_F(PGConnections, ATestAnswersTheServerAndItsDatabases) {
  VORN_REQUIRE_PG(pg);
  auto w = f.call("POST", "connection-tests", requestBody(kingbase(pg), kPassword, kDB));
  ASSERT_EQ(w.Code, 200) << w.Body;
  // The schema is `m_current` although the request names none: it follows from the role's search
  // path.
  EXPECT_THAT(w.Body, HasSubstr(R"("mode":"","database":"vorn_conns_pg","schema":"m_current","databases":[)"));
  EXPECT_THAT(w.Body, HasSubstr(R"("vorn_conns_pg")"));
  // Databases the role may not connect to are not offered.
  EXPECT_THAT(w.Body, ::testing::Not(HasSubstr(kPrivateDB)));
  EXPECT_THAT(f.document(), HasSubstr(R"("connections":{})"));  // nothing stored
}

// Server refusals first, then the transport failures, which need `silent` alive until
// `expectFailures` returns.
TEST_F(PGConnections, FailuresAnswerFixedMessages) {
  VORN_REQUIRE_PG(pg);
  testing::silentListener silent;

  // All four use the same role, and each changes only the password or the database of a working
  // request.
  std::vector<testing::failureCase> cases = {
      {"wrong password", kingbase(pg), "wrong-Pw-1", kDB, "DB_AUTH_FAILED", "数据库登录失败。请核对用户名和密码后重试。"},
      {"no password", kingbase(pg), "", kDB, "DB_AUTH_FAILED", testing::kAskForPassword},
      {"unknown database", kingbase(pg), kPassword, "vorn_conns_missing", "CONNECTION_FAILED",
       "所选数据库不存在。请核对数据库名称。"},
      {"no CONNECT right", kingbase(pg), kPassword, kPrivateDB, "CONNECTION_FAILED",
       "数据库权限不足。请确认当前用户可以访问所选范围。"},
  };
  for (auto& c : testing::transportFailures(kingbase(pg), kPassword, kDB, silent)) cases.push_back(std::move(c));
  testing::expectFailures(f, cases, {kPassword, "wrong-Pw-1"});
}

// The helper saves its own connections under other identifiers, so "kb" is not stored here.
TEST_F(PGConnections, AStoredPasswordServesOnlyItsEndpoint) {
  VORN_REQUIRE_PG(pg);
  testing::expectPasswordReuse(f, kingbase(pg), kPassword);
}

// Every schema is listed, but only the selected one carries its tables. Without a `schema`
// parameter the current schema is the selected one.
TEST_F(PGConnections, CatalogPutsTheCurrentSchemaFirstAndListsOnlySelectedTables) {
  VORN_REQUIRE_PG(pg);
  save(kingbase(pg), kPassword);
  struct row {
    const char* name;
    std::string query;
    std::string want;
  };
  // Shared start of both replies, cut right before the table list. By name `a_first` would precede
  // `m_current`, so this shows that the current schema is moved to the front.
  const std::string first = R"([{"name":"vorn_conns_pg","schemas":[{"name":"m_current","tables":)";
  // With `a_first` selected, `m_current` stays first but its list becomes empty. `only_here` is
  // listed even though the role may not select from it.
  const std::vector<row> rows = {
      {"current schema selected", "?database=vorn_conns_pg",
       first + R"([{"name":"items","comment":"","kind":"table",)"},
      {"other schema selected", "?database=vorn_conns_pg&schema=a_first",
       first + R"([]},{"name":"a_first","tables":[{"name":"only_here","comment":"","kind":"table",)"},
  };
  for (const row& r : rows) {
    auto w = f.call("GET", "connections/kb/catalog" + r.query);
    ASSERT_EQ(w.Code, 200) << r.name << ": " << w.Body;
    EXPECT_TRUE(w.Body.starts_with(r.want)) << r.name << ": " << w.Body;
    // `z_last` is selected in neither case, so its table `zz` must not show.
    EXPECT_THAT(w.Body, HasSubstr(R"({"name":"z_last","tables":[]})")) << r.name;
    EXPECT_THAT(w.Body, ::testing::Not(HasSubstr("information_schema"))) << r.name;
  }
  auto w = f.call("GET", "connections/kb/catalog?database=vorn_conns_pg");
  EXPECT_THAT(w.Body, HasSubstr(R"({"name":"items_view","comment":"","kind":"view",)"));
  EXPECT_THAT(w.Body, HasSubstr(R"({"name":"a_first","tables":[]})"));

  // Without a database in the query or the connection: the databases, each without schemas.
  testing::expectDatabaseList(f.call("GET", "connections/kb/catalog"), kDB);
}

// Reference rows are read directly from the database, then compared with the API's pages; the
// refused requests follow.
TEST_F(PGConnections, TableAndRowsNeedAScopeAndPageByLimitAndOffset) {
  VORN_REQUIRE_PG(pg);
  save(kingbase(pg), kPassword);

  // The values the row reader gives for the same page.
  auto adapter = database::Open(Context::Background(), kingbase(pg), kPassword, kDB);
  ASSERT_TRUE(adapter) << adapter.error().message();
  // Reads all 51 rows at once, so each page below is a slice of this one.
  auto page = database::Rows(*adapter, Context::Background(), "m_current", "items", 51, 0);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 51u);
  // Row 0 is 9007199254740993 + 1, sent as a string so that its last digit survives in readers
  // that use doubles.
  EXPECT_THAT(testing::rowsJSON(*page, 0, 1), HasSubstr(R"("big":"9007199254740994")"));

  // Limits 0, 201 and x fall back to 50, and offset -3 to 0, while 51 is taken as given. Offset 49
  // with limit 5 leaves two rows. Offset 60 lies past the end and answers an empty list with the
  // offset unchanged, not an error.
  const std::vector<testing::pageCase> pages = {
      {"&limit=50", 0, 50, true, 0},      {"&limit=0", 0, 50, true, 0},    {"&limit=201", 0, 50, true, 0},
      {"&limit=x&offset=-3", 0, 50, true, 0}, {"&limit=51", 0, 51, false, 0}, {"&offset=50", 50, 51, false, 50},
      {"&limit=5&offset=49", 49, 51, false, 49}, {"&offset=60", 0, 0, false, 60},
  };
  testing::expectPages(f, "connections/kb/table-rows?schema=m_current&table=items", *page, pages);

  auto w = f.call("GET", "connections/kb/table?database=vorn_conns_pg&schema=m_current&table=items");
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_TRUE(w.Body.starts_with(R"({"name":"items","comment":"","kind":"table","columns":[{"name":"id",)"))
      << w.Body;

  struct failure {
    std::string path;
    int status;
    std::string code, message;
  };
  // A missing schema or table name is a 400, an unknown route a 404, and whatever the database
  // refuses a 502. `only_here` gets the permission message because the role has USAGE on its
  // schema but no SELECT on the table.
  const std::vector<failure> failures = {
      {"connections/kb/table?schema=m_current", 400, "INVALID_SCOPE", "请指定 Schema 和表名。"},
      {"connections/kb/table-rows?table=items", 400, "INVALID_SCOPE", "请指定 Schema 和表名。"},
      {"connections/kb/table?schema=m_current&table=missing", 502, "CATALOG_FAILED",
       "数据库操作失败。请检查连接、所选范围和数据库权限。"},
      {"connections/kb/table-rows?schema=a_first&table=only_here", 502, "CATALOG_FAILED",
       "数据库权限不足。请确认当前用户可以访问所选范围。"},
      {"connections/kb/nothing", 404, "NOT_FOUND", "找不到此连接接口。"},
      {"connections/kb/catalog?database=vorn_conns_missing", 502, "CONNECTION_FAILED",
       "所选数据库不存在。请核对数据库名称。"},
  };
  for (const failure& r : failures) {
    auto got = f.call("GET", r.path);
    EXPECT_EQ(got.Code, r.status) << r.path << ": " << got.Body;
    EXPECT_EQ(replyProblem(got).Code, r.code) << r.path;
    EXPECT_EQ(replyProblem(got).Message, r.message) << r.path;
  }
}

// The database is opened before the second part is looked at.
TEST_F(PGConnections, AnUnknownBrowseRouteIsReachedOnlyAfterConnecting) {
  VORN_REQUIRE_PG(pg);
  domain::Connection c = kingbase(pg);
  // Saved with an empty password, so the login fails. The same path answers 404 in the test above,
  // where the saved password works.
  save(c, "");
  auto w = f.call("GET", "connections/kb/nothing");
  EXPECT_EQ(w.Code, 502) << w.Body;
  EXPECT_EQ(replyProblem(w).Code, "DB_AUTH_FAILED");
  EXPECT_EQ(replyProblem(w).Message, testing::kAskForPassword);
}

}  // namespace
}  // namespace vorn::workbench
