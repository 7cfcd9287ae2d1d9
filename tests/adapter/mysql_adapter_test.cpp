// The adapter on MariaDB used as OceanBase: opening, identification (on a second server that
// reports an OceanBase version text), catalog listing, scope, and the errors the server gives.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "database/adapter.h"
#include "database/mysql/driver.h"
#include "adapter/pool_check.h"
#include "support/databases.h"

namespace vorn::database {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Status;
namespace sql = platform::sql;

// Drives the adapter against a live MariaDB through a connection description, a password and a
// database name handed to Open, then checks what the opened adapter reports or the error it was
// refused with. The first fixture prepares shared databases once per process under a named server
// lock, and its tests only read them. The second starts a server of its own, records why if that
// fails, and removes it at suite end. Fixture set-up and session counts use a separate
// administrative handle, so what they see comes from the server and not from the adapter under
// test.
constexpr const char* kDB = "vorn_adapter_my";
// Session counts go by database name, so the pool test has a database to itself. Sessions that
// other tests hold on the main one would otherwise be counted too.
constexpr const char* kPoolDB = "vorn_adapter_my_pool";

domain::Connection ocean(const std::string& host, int port, const std::string& user, std::string db = kDB) {
  domain::Connection c;
  c.Engine = "OceanBase";
  c.Host = host;
  c.Port = port;
  c.Username = user;
  c.Mode = "MySQL";
  // An empty name leaves the list empty, which is how the tests describe a connection with no
  // database selected. Passing a list holding one empty string would be a different input.
  if (!db.empty()) c.Databases = {std::move(db)};
  return c;
}

domain::Connection ocean(const testsupport::MySQLServer& my, std::string db = kDB) {
  return ocean(my.host, my.port, my.user, std::move(db));
}

// The handle is moved out, so the caller owns it and closes it when done. The check is an EXPECT
// because the ASSERT macros can only be used in functions that return void.
sql::DB adminDB(const testsupport::MySQLServer& my) {
  auto db = testsupport::openMySQL(my);
  EXPECT_TRUE(db) << (db ? "" : db.error().message());
  return std::move(*db);
}

class MySQLAdapter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto my = testsupport::mysqlServer();
    if (!my) return;
    sql::DB admin = adminDB(*my);
    auto bg = Context::Background();
    // GET_LOCK belongs to the session that took it. Pinning one connection keeps the lock, the
    // statements below and the release on the same session, where the pool could spread them over
    // several.
    auto conn = admin.Connection(bg);
    ASSERT_TRUE(conn) << conn.error().message();
    // Test processes run in parallel: one sets up at a time, and what exists is kept.
    int locked = 0;
    ASSERT_TRUE(conn->QueryRowContext(bg, "SELECT GET_LOCK('vorn_adapter_my', 30)").Scan(locked));
    // GET_LOCK gives 1 when the lock was taken and 0 when the 30 seconds ran out, so a successful
    // query alone doesn't prove that this process holds it.
    ASSERT_EQ(locked, 1);
    // Each statement can be run again on a prepared server: it either skips what exists or
    // replaces the view with the same one. A change to a table here does not reach servers that
    // already have that table.
    for (std::string q : {
             std::string("CREATE DATABASE IF NOT EXISTS ") + kDB,
             std::string("CREATE DATABASE IF NOT EXISTS ") + kPoolDB,
             std::string("CREATE TABLE IF NOT EXISTS ") + kDB + ".b_plain (id INT PRIMARY KEY) COMMENT '客户表'",
             std::string("CREATE TABLE IF NOT EXISTS ") + kDB + ".A_upper (x TEXT)",
             std::string("CREATE OR REPLACE VIEW ") + kDB + ".d_view AS SELECT 1 AS x",
             // A user name holding the settings text's own separators.
             std::string("CREATE USER IF NOT EXISTS 'app:ro'@'127.0.0.1' IDENTIFIED BY 'se:cret@x'"),
             std::string("GRANT SELECT ON ") + kDB + ".* TO 'app:ro'@'127.0.0.1'",
         }) {
      auto r = conn->ExecContext(bg, q);
      ASSERT_TRUE(r) << q << ": " << r.error().message();
    }
    (void)conn->ExecContext(bg, "DO RELEASE_LOCK('vorn_adapter_my')");
    (void)conn->Close();
    (void)admin.Close();
  }

  Context bg = Context::Background();
};

TEST_F(MySQLAdapter, InfoIdentifiesTheServer) {
  VORN_REQUIRE_MYSQL(my);
  auto a = Open(bg, ocean(my), my.password, "");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->database(), kDB);
  auto info = a->Info(bg);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_FALSE(info->Version.empty());
  // The version depends on the installed server, so it is copied from the result into the expected
  // value and checked above only for being non-empty. The comparison then pins down the other
  // fields in one go.
  EXPECT_EQ(*info, (Info{.Engine = "OceanBase", .Version = info->Version, .Mode = "MySQL", .Database = kDB,
                         .Schema = kDB, .Protocol = "mysql", .User = my.user + "@" + my.host}));

  // With neither a listed nor a named database the session still opens on this engine, and both
  // names come back empty. The PostgreSQL adapter refuses the same input.
  auto none = Open(bg, ocean(my, ""), my.password, "");
  ASSERT_TRUE(none) << none.error().message();
  auto noneInfo = none->Info(bg);
  ASSERT_TRUE(noneInfo) << noneInfo.error().message();
  EXPECT_EQ(noneInfo->Database, "");
  EXPECT_EQ(noneInfo->Schema, "");
}

TEST_F(MySQLAdapter, ListsDatabasesSchemasAndTables) {
  VORN_REQUIRE_MYSQL(my);
  auto a = Open(bg, ocean(my), my.password, kDB);
  ASSERT_TRUE(a) << a.error().message();
  auto dbs = a->Databases(bg);
  ASSERT_TRUE(dbs) << dbs.error().message();
  // The server is shared and may hold further databases, so this looks for members and does not
  // compare the whole list.
  EXPECT_NE(std::find(dbs->begin(), dbs->end(), kDB), dbs->end());
  EXPECT_NE(std::find(dbs->begin(), dbs->end(), "information_schema"), dbs->end());

  auto schemas = a->Schemas(bg);
  ASSERT_TRUE(schemas);
  // Although Databases lists several, Schemas gives just the selected one: database and schema are
  // the same thing on this engine.
  EXPECT_EQ(*schemas, std::vector<std::string>{kDB});

  // An empty schema must mean the selected database, so both spellings have to give the same list.
  for (std::string schema : {"", kDB}) {
    SCOPED_TRACE("schema '" + schema + "'");
    auto tables = a->Tables(bg, schema);
    ASSERT_TRUE(tables) << tables.error().message();
    std::vector<std::tuple<std::string, std::string, std::string>> got;
    for (const auto& t : *tables) {
      got.emplace_back(t.Name, t.Kind, t.Comment);
      // Both halves matter: the row list must be present and also hold nothing, so an absent list
      // would fail here.
      EXPECT_TRUE(t.Rows && t.Rows->empty());
    }
    // The view's comment is not set by the fixture. MariaDB itself reports the word VIEW as the
    // table comment of a view, and the adapter passes it on.
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::string>>{
                       {"A_upper", "table", ""}, {"b_plain", "table", "客户表"}, {"d_view", "view", "VIEW"}}));
  }
  // A backtick inside a name is doubled, so t`x becomes `t``x`. The empty schema is filled in with
  // the selected database.
  EXPECT_EQ(a->Qualified("", "t`x"), "`vorn_adapter_my`.`t``x`");
  EXPECT_EQ(a->Qualified("s", "t"), "`s`.`t`");
}

TEST_F(MySQLAdapter, ScopeIsTheSelectedDatabase) {
  VORN_REQUIRE_MYSQL(my);
  auto a = Open(bg, ocean(my), my.password, kDB);
  ASSERT_TRUE(a) << a.error().message();
  auto none = Open(bg, ocean(my, ""), my.password, "");
  ASSERT_TRUE(none) << none.error().message();
  struct Case {
    std::string name;
    Adapter* adapter;
    std::string schema, want;
  };
  // The NUL case needs the explicit length 5, four letters and the NUL, because a plain literal
  // would end before it. The last two rows show that without a selected database even a schema
  // that exists is refused, with the same message as an empty one.
  const Case cases[] = {
      {"another database", &*a, "mysql", "请求的数据库与已选择的连接范围不一致。"},
      {"NUL in the schema", &*a, std::string("vorn\0", 5), "Schema 名称无效。"},
      {"no database selected", &*none, "", "请选择数据库。"},
      {"no database selected, one named", &*none, kDB, "请选择数据库。"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = tc.adapter->Tables(bg, tc.schema);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), tc.want);
  }
  // Unlike Tables, listing schemas without a selected database is no error and gives an empty
  // list.
  auto schemas = none->Schemas(bg);
  ASSERT_TRUE(schemas) << schemas.error().message();
  EXPECT_TRUE(schemas->empty());
  // With no schema given and no database selected there is nothing to qualify with, so the name
  // stands alone in its quotes.
  EXPECT_EQ(none->Qualified("", "t"), "`t`");
}

TEST_F(MySQLAdapter, OnlyTheTLSSettingIsTakenFromTheConnectionString) {
  VORN_REQUIRE_MYSQL(my);
  // Address, user and database of the string are not used; "preferred" works without SSL.
  domain::Connection c = ocean(my);
  c.ConnectionString = "other:nope@tcp(192.0.2.1:1)/elsewhere?tls=preferred";
  auto a = Open(bg, c, my.password, "");
  ASSERT_TRUE(a) << a.error().message();
  auto info = a->Info(bg);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Database, kDB);
  // "true" demands TLS, which this server does not offer.
  c.ConnectionString = "x@tcp(h:1)/?tls=true";
  // The prefix shows that the string was accepted and the failure came from connecting, so the
  // demand for TLS was carried out and not dropped.
  auto strict = Open(bg, c, my.password, "");
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().message().starts_with("连接数据库失败: ")) << strict.error().message();
}

TEST_F(MySQLAdapter, UserAndPasswordReachTheServerAsGiven) {
  VORN_REQUIRE_MYSQL(my);
  // The user name holds a colon and the password a colon and an at sign. If the settings were
  // joined to text and split again at the first colon, the user would arrive as "app" and the
  // login would fail.
  domain::Connection c = ocean(my.host, my.port, "app:ro");
  auto a = Open(bg, c, "se:cret@x", "");
  ASSERT_TRUE(a) << a.error().message();
  auto info = a->Info(bg);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->User, "app:ro@127.0.0.1");
  c.ConnectionString = "x@tcp(h:1)/";
  auto stored = SafeConnectionString(c);
  ASSERT_TRUE(stored) << stored.error().message();
  // The text to store is built from the connection's own fields, not from its string, whose user
  // and host differ here. It leaves the password out and keeps the colon of the user name
  // unescaped.
  EXPECT_EQ(*stored, "app:ro@tcp(" + my.host + ":" + std::to_string(my.port) + ")/" + kDB);
}

TEST_F(MySQLAdapter, FailuresCarryTheServersWordsAndNoPassword) {
  VORN_REQUIRE_MYSQL(my);
  const std::string secret = "Wrong-Secret-4711";
  struct Case {
    std::string name;
    domain::Connection c;
    std::string password, database, want;
  };
  // The last row expects empty text, which find locates at position 0. That row therefore checks
  // just the prefix, the absence of the password and settings, and the cause.
  const Case cases[] = {
      {"wrong password", ocean(my), secret, kDB, "Access denied for user 'vorn'"},
      {"missing database", ocean(my), my.password, "vorn_adapter_missing", "Unknown database 'vorn_adapter_missing'"},
      {"nothing listens", ocean(my.host, testsupport::freePort(), my.user), secret, kDB, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = Open(bg, tc.c, tc.password, tc.database);
    ASSERT_FALSE(a);
    const std::string& m = a.error().message();
    EXPECT_TRUE(m.starts_with("连接数据库失败: ")) << m;
    EXPECT_NE(m.find(tc.want), std::string::npos) << m;
    EXPECT_EQ(m.find(secret), std::string::npos) << m;
    // The settings text for this driver holds "tcp(", so its absence shows that the message does
    // not quote those settings.
    EXPECT_EQ(m.find("tcp("), std::string::npos) << m;
    ASSERT_NE(a.error().cause(), nullptr);
  }
  // Oracle mode is refused before the network: nothing listens there either.
  domain::Connection oracle = ocean(my.host, testsupport::freePort(), my.user);
  oracle.Mode = "ORACLE";
  // Since nothing listens on the port, an attempt to connect would give the connect prefix.
  // Getting the fixed message instead proves that the mode is checked first.
  auto a = Open(bg, oracle, secret, kDB);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "当前 OceanBase 适配器支持 MySQL 兼容模式。");
}

// How many sessions the server has on `db`, this one left out.
int sessionsOn(const testsupport::MySQLServer& my, const std::string& db) {
  sql::DB admin = adminDB(my);
  // Starting at -1 keeps a failed query from looking like a count of zero sessions.
  std::int64_t n = -1;
  Status st = admin.QueryRowContext(Context::Background(),
                                    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ?"
                                    " AND ID <> CONNECTION_ID()",
                                    {db})
                  .Scan(n);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  (void)admin.Close();
  return static_cast<int>(n);
}

TEST_F(MySQLAdapter, PoolHoldsFourOpenAndTwoIdle) {
  VORN_REQUIRE_MYSQL(my);
  auto a = Open(bg, ocean(my, kPoolDB), my.password, "");
  ASSERT_TRUE(a) << a.error().message();
  // The lambda asks the server anew on each call, because the helper polls it until the idle count
  // settles.
  expectFourOpenAndTwoIdle(*a, [&] { return sessionsOn(my, kPoolDB); });
}

// A second MariaDB server of this test's own that reports an OceanBase version text, started
// the way scripts/dbs starts the shared one and stopped by its own process id.
class OceanVersionServer : public ::testing::Test {
 protected:
  static constexpr const char* kVersion = "5.7.25-OceanBase_CE-v4.2.1.2";
  static constexpr const char* kPassword = "ocean-Pw-1";

  static void SetUpTestSuite() {
    if (!testsupport::mysqlServer()) return;
    // Server programs often live in /usr/sbin, which an ordinary user's PATH may leave out, so it
    // is added for the lookup here and again in the script.
    if (std::system("PATH=$PATH:/usr/sbin; command -v mariadbd >/dev/null && "
                    "command -v mariadb-install-db >/dev/null") != 0) {
      why_ = "mariadbd or mariadb-install-db is not installed";
      return;
    }
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/vorn-adapter-ocean-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      why_ = "no temporary folder";
      return;
    }
    dir_ = tmpl;
    port_ = testsupport::freePort();
    const std::string d = dir_;
    // The script puts the server in the background in a session of its own, then pings it up to
    // 120 times, 0.25 seconds apart, so about 30 seconds. The closing client call creates the user
    // and database and sets the exit status, so a server that never answers makes the whole script
    // fail.
    const std::string script =
        // Only root names the user the server runs as; any other user runs it as itself and
        // logs in through the socket under its own name.
        "set -e; PATH=$PATH:/usr/sbin; cd " + d + "; u=; a=$(id -un); if [ \"$(id -u)\" -eq 0 ]; then chown mysql " +
        d + "; u=--user=mysql; a=root; fi; mariadb-install-db --no-defaults $u --datadir=" + d +
        "/data --auth-root-authentication-method=socket --skip-test-db --skip-name-resolve >" + d +
        "/install.log 2>&1; setsid mariadbd --no-defaults $u --datadir=" + d + "/data --socket=" + d +
        "/sock --port=" + std::to_string(port_) + " --bind-address=127.0.0.1 --pid-file=" + d +
        "/pid --skip-log-bin --innodb-buffer-pool-size=16M --version='" + kVersion + "' </dev/null >" + d +
        "/server.log 2>&1 & for i in $(seq 1 120); do mariadb-admin --socket=" + d +
        "/sock ping >/dev/null 2>&1 && break; sleep 0.25; done; mariadb --socket=" + d +
        "/sock -u\"$a\" -e \"CREATE USER 'vorn'@'127.0.0.1' IDENTIFIED BY '" + kPassword +
        "'; GRANT ALL PRIVILEGES ON *.* TO 'vorn'@'127.0.0.1'; CREATE DATABASE ocean_db;\"";
    const std::string file = d + "/start.sh";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before bash reads it.
    std::ofstream(file) << script << "\n";
    if (std::system(("bash " + file + " >" + d + "/start.log 2>&1").c_str()) != 0) {
      why_ = "the second server did not start (see " + d + ")";
      return;
    }
    started_ = true;
  }

  static void TearDownTestSuite() {
    if (dir_.empty()) return;
    std::ifstream pidFile(dir_ + "/pid");
    pid_t pid = 0;
    // Only a positive number may be signalled: kill takes 0 and negative values as process groups,
    // which could reach the test run itself.
    if (pidFile >> pid && pid > 0) {
      ::kill(pid, SIGTERM);
      // Signal 0 sends nothing and only asks whether the process still exists. The wait lasts at
      // most 240 times 250 ms, one minute, and keeps the data folder from being removed under a
      // server that is still shutting down.
      for (int i = 0; i < 240 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(250ms);
    }
    // The folder stays behind in one case, when the start script failed, because the reason text
    // then points to the logs inside it.
    if (started_ || why_.find("did not start") == std::string::npos) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // These are static because the suite-wide set-up and tear-down have no fixture object; the test
  // reads the same values.
  static inline std::string dir_;
  static inline std::string why_;
  static inline int port_ = 0;
  static inline bool started_ = false;
};

TEST_F(OceanVersionServer, InfoReportsTheServersVersionText) {
  VORN_REQUIRE_MYSQL(my);
  (void)my;
  if (!started_) GTEST_SKIP() << "no second MariaDB server: " << why_;
  auto bg = Context::Background();
  auto a = Open(bg, ocean("127.0.0.1", port_, "vorn", "ocean_db"), kPassword, "");
  ASSERT_TRUE(a) << a.error().message();
  auto info = a->Info(bg);
  ASSERT_TRUE(info) << info.error().message();
  // Here the version is compared exactly, so the text the server was started with must come
  // through whole, suffix included.
  EXPECT_EQ(*info, (Info{.Engine = "OceanBase", .Version = kVersion, .Mode = "MySQL", .Database = "ocean_db",
                         .Schema = "ocean_db", .Protocol = "mysql", .User = "vorn@127.0.0.1"}));
  auto tables = a->Tables(bg, "");
  ASSERT_TRUE(tables) << tables.error().message();
  // The start script creates this database without tables, so an empty list is a correct answer
  // and not a failed one.
  EXPECT_TRUE(tables->empty());
}

}  // namespace
}  // namespace vorn::database
