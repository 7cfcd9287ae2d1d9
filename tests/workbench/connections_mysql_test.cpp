// The connections API on MariaDB used as OceanBase: failures of a connection test, the reuse of
// stored passwords, and browsing databases, the one schema of a database and pages of rows.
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

// The browsed database, and the name of the setup lock. The requests and expected JSON below spell
// it out as a literal, so a rename has to touch them too.
constexpr const char* kDB = "vorn_conns_my";
// Exists beside kDB with no grant to kUser, so it serves both the refused connection and the check
// that it is left out of the reply.
constexpr const char* kOtherDB = "vorn_conns_my_other";
// A user with rights on kDB only, and one that may read every database: MariaDB tells only the
// latter that a database does not exist.
constexpr const char* kUser = "vorn_conns_user";
constexpr const char* kWideUser = "vorn_conns_wide";
// Set for both users, and also handed to the failure checks as a secret that no reply may contain.
constexpr const char* kPassword = "conns-My-Pw-5";

// The databases, rows and users are made once for the suite and stay on the server, while each
// test gets its own fixture `f` and so starts with no saved connections. A test that browses has
// to call `save` first.
class MySQLConnections : public testing::liveConnections {
 protected:
  // Without a server this returns quietly, and each test checks for the server itself. Every
  // statement can be repeated, so a second process or a later run finds the same data.
  static void SetUpTestSuite() {
    auto my = testsupport::mysqlServer();
    if (!my) return;
    auto admin = testsupport::openMySQL(*my);
    ASSERT_TRUE(admin) << admin.error().message();
    auto bg = Context::Background();
    // GET_LOCK belongs to the session that took it, so the lock, the statements and the release
    // all go through this one connection.
    auto conn = admin->Connection(bg);
    ASSERT_TRUE(conn) << conn.error().message();
    // Test processes run in parallel: one sets up at a time, and what exists is kept.
    int locked = 0;
    // GET_LOCK gives 1 when the lock is held, 0 after waiting 30 seconds in vain.
    ASSERT_TRUE(conn->QueryRowContext(bg, "SELECT GET_LOCK('vorn_conns_my', 30)").Scan(locked));
    ASSERT_EQ(locked, 1);
    // Order matters: databases, then table, rows and view, and each user before its grant. The 51
    // rows are one more than a default page of 50. `big` runs from 18446744073709551001 to
    // 18446744073709551051, beyond a signed 64-bit integer but within an unsigned one. INSERT
    // IGNORE skips ids already there, and ALTER USER sets the password also on a user kept from an
    // earlier run.
    for (std::string q : {
             std::string("CREATE DATABASE IF NOT EXISTS ") + kDB,
             std::string("CREATE DATABASE IF NOT EXISTS ") + kOtherDB,
             std::string("CREATE TABLE IF NOT EXISTS ") + kDB +
                 ".items (id INT PRIMARY KEY, big BIGINT UNSIGNED, raw VARBINARY(4), note VARCHAR(10))",
             std::string("INSERT IGNORE INTO ") + kDB +
                 ".items SELECT seq, 18446744073709551000 + seq, 0x00ff, CONCAT('n', seq) FROM " + kDB + ".seq_1_to_51",
             std::string("CREATE OR REPLACE VIEW ") + kDB + ".items_view AS SELECT id FROM " + kDB + ".items",
             std::string("CREATE USER IF NOT EXISTS '") + kUser + "'@'127.0.0.1'",
             std::string("ALTER USER '") + kUser + "'@'127.0.0.1' IDENTIFIED BY '" + kPassword + "'",
             std::string("GRANT SELECT, SHOW VIEW ON ") + kDB + ".* TO '" + kUser + "'@'127.0.0.1'",
             std::string("CREATE USER IF NOT EXISTS '") + kWideUser + "'@'127.0.0.1'",
             std::string("ALTER USER '") + kWideUser + "'@'127.0.0.1' IDENTIFIED BY '" + kPassword + "'",
             std::string("GRANT SELECT ON *.* TO '") + kWideUser + "'@'127.0.0.1'",
         }) {
      auto r = conn->ExecContext(bg, q);
      ASSERT_TRUE(r) << q << ": " << r.error().message();
    }
    (void)conn->ExecContext(bg, "DO RELEASE_LOCK('vorn_conns_my')");
    (void)conn->Close();
    (void)admin->Close();
  }

  // The ID "ob" is the path segment the browsing requests use. The connection carries no password,
  // which is passed separately to `requestBody` or `save`.
  static domain::Connection ocean(const testsupport::MySQLServer& my, std::vector<std::string> dbs = {kDB}) {
    domain::Connection c;
    c.ID = "ob";
    c.Name = "ob";
    c.Engine = "OceanBase";
    c.Host = my.host;
    c.Port = my.port;
    c.Username = kUser;
    c.Databases = std::move(dbs);
    return c;
  }
};

// Nothing is saved here: the connection and its password both come in the request.
TEST_F(MySQLConnections, ATestAnswersTheServerAndItsDatabases) {
  VORN_REQUIRE_MYSQL(my);
  auto w = f.call("POST", "connection-tests", requestBody(ocean(my), kPassword, kDB));
  ASSERT_EQ(w.Code, 200) << w.Body;
  // On this engine a database is its own single schema, so both fields carry the same name.
  EXPECT_THAT(w.Body, HasSubstr(R"("mode":"MySQL","database":"vorn_conns_my","schema":"vorn_conns_my","databases":[)"));
  EXPECT_THAT(w.Body, ::testing::Not(HasSubstr(kOtherDB)));  // not shown to this user
}

// The server's own refusals come first, then the transport failures shared with the other suite.
TEST_F(MySQLConnections, FailuresAnswerFixedMessages) {
  VORN_REQUIRE_MYSQL(my);
  testing::silentListener silent;
  domain::Connection wide = ocean(my);
  wide.Username = kWideUser;

  // Each of these reaches the server and differs from a working request in one thing: the
  // password, the database, or the user and database together.
  std::vector<testing::failureCase> cases = {
      {"wrong password (1045)", ocean(my), "wrong-Pw-1", kDB, "DB_AUTH_FAILED",
       "数据库登录失败。请核对用户名和密码后重试。"},
      {"no password (1045)", ocean(my), "", kDB, "DB_AUTH_FAILED", testing::kAskForPassword},
      {"unknown database (1049)", wide, kPassword, "vorn_conns_missing", "CONNECTION_FAILED",
       "所选数据库不存在。请核对数据库名称。"},
      {"no grants on the database (1044)", ocean(my), kPassword, kOtherDB, "CONNECTION_FAILED",
       "数据库权限不足。请确认当前用户可以访问所选范围。"},
  };
  // `silent` has to stay alive until the cases have run, because one of them connects to its port.
  for (auto& c : testing::transportFailures(ocean(my), kPassword, kDB, silent)) cases.push_back(std::move(c));
  testing::expectFailures(f, cases, {kPassword, "wrong-Pw-1"});
}

TEST_F(MySQLConnections, AStoredPasswordServesOnlyItsEndpoint) {
  VORN_REQUIRE_MYSQL(my);
  testing::expectPasswordReuse(f, ocean(my), kPassword);
}

// The connection is saved with an empty database list, so the database in the second request comes
// from the query alone.
TEST_F(MySQLConnections, CatalogListsDatabasesOrTheOneSchemaWithItsTables) {
  VORN_REQUIRE_MYSQL(my);
  save(ocean(my, {}), kPassword);
  auto w = f.call("GET", "connections/ob/catalog");
  testing::expectDatabaseList(w, kDB);

  w = f.call("GET", "connections/ob/catalog?database=vorn_conns_my");
  ASSERT_EQ(w.Code, 200) << w.Body;
  // The prefix also fixes the order: `items` is the first table listed, ahead of `items_view`.
  EXPECT_TRUE(w.Body.starts_with(R"([{"name":"vorn_conns_my","schemas":[{"name":"vorn_conns_my","tables":[)"
                                 R"({"name":"items","comment":"","kind":"table",)"))
      << w.Body;
  // The comment is matched loosely because MariaDB reports the text VIEW as the table comment of a
  // view.
  EXPECT_THAT(w.Body, ::testing::ContainsRegex(R"(\{"name":"items_view","comment":"[^"]*","kind":"view",)"));
}

TEST_F(MySQLConnections, RowsComeAsTheReaderGivesThemPageByPage) {
  VORN_REQUIRE_MYSQL(my);
  save(ocean(my), kPassword);
  // Opens the database directly, past the API, to get reference rows that the replies are compared
  // with.
  auto adapter = database::Open(Context::Background(), ocean(my), kPassword, kDB);
  ASSERT_TRUE(adapter) << adapter.error().message();
  auto page = database::Rows(*adapter, Context::Background(), kDB, "items", 51, 0);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 51u);
  // Row 0 has seq 1, so 18446744073709551000 + 1. It must come as a JSON string, since a reader
  // that keeps numbers as doubles would round it.
  EXPECT_THAT(testing::rowsJSON(*page, 0, 1), HasSubstr(R"("big":"18446744073709551001")"));

  // No limit gives 50 rows, and row 51 makes `more` true. Limit 201 and offset -1 fall back to 50
  // and 0. Offset 45 with limit 10 finds only the six rows 45 to 50, so `more` is false.
  const std::vector<testing::pageCase> pages = {
      {"", 0, 50, true, 0},
      {"&limit=201&offset=-1", 0, 50, true, 0},
      {"&limit=10&offset=45", 45, 51, false, 45},
  };
  testing::expectPages(f, "connections/ob/table-rows?schema=vorn_conns_my&table=items", *page, pages);
  // A schema without a table is refused as a bad request.
  auto w = f.call("GET", "connections/ob/table?schema=vorn_conns_my");
  EXPECT_EQ(w.Code, 400);
  EXPECT_EQ(replyProblem(w).Code, "INVALID_SCOPE");
  w = f.call("GET", "connections/ob/table?schema=vorn_conns_my&table=items");
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_TRUE(w.Body.starts_with(R"({"name":"items","comment":"","kind":"table","columns":[{"name":"id",)"))
      << w.Body;
}

}  // namespace
}  // namespace vorn::workbench
