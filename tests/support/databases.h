#pragma once
// Administrator pools on the test servers, for preparing and checking what the code under test
// reads and writes. Header-only: only tests that link vorn_database include it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "database/mysql/driver.h"
#include "database/postgres/driver.h"
#include "database/testing.h"
#include "platform/sql/db.h"
#include "support/servers.h"

namespace vorn::testsupport {

// What keeps the objects of a KingbaseES suite's second run, on the openGauss client, apart from
// those of its first, which runs at the same time on the same server: empty in a first run.
inline std::string runSuffix() { return database::testing::KingbaseESOnOpenGaussClient() ? "_og" : ""; }

// The running test's name as a lower-case identifier (parameterised names hold a '/'), led by
// the run's suffix: the server cuts long identifiers at 63 bytes, which would cut it off behind.
inline std::string testIdentifier() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '_';
  });
  const std::string suffix = runSuffix();
  return suffix.empty() ? name : suffix.substr(1) + "_" + name;
}

// The MariaDB administrator, no database selected.
inline platform::Result<platform::sql::DB> openMySQL(const MySQLServer& my) {
  database::mysql::Register();
  database::mysql::Config c = database::mysql::NewConfig();
  c.User = my.user;
  c.Passwd = my.password;
  c.Addr = my.host + ":" + std::to_string(my.port);
  return platform::sql::DB::Open("mysql", c.FormatDSN());
}

// The PostgreSQL administrator on database `db`; `options` ("&name=value…") extend the URL.
// A connector that cannot be made (a malformed URL: a fault of the test) ends the test program.
inline platform::sql::DB openPG(const PGServer& pg, const std::string& db, const std::string& options = "") {
  auto c = database::postgres::NewConnector(pg.url(db) + options);
  if (!c) {
    ADD_FAILURE() << c.error().message();
    std::abort();
  }
  return platform::sql::DB::OpenDB(*c);
}

// Runs one statement of the setup; a failure fails the test with the statement's text.
inline void exec(platform::sql::DB& db, const std::string& q) {
  auto r = db.ExecContext(platform::Context::Background(), q);
  ASSERT_TRUE(r) << q << ": " << r.error().message();
}

// Test processes run in parallel: each sets up under the advisory lock `key`, held until the
// returned transaction ends, so one sets up at a time; what exists is kept.
inline platform::Result<platform::sql::Tx> setupLock(platform::sql::DB& admin, std::int64_t key) {
  auto bg = platform::Context::Background();
  auto tx = admin.BeginTx(bg);
  if (!tx) return tx;
  if (auto r = tx->ExecContext(bg, "SELECT pg_advisory_xact_lock($1)", {key}); !r) return platform::Fail(r.error());
  return tx;
}

// Makes the databases of `names` that do not exist yet.
inline void ensurePGDatabases(platform::sql::DB& admin, std::initializer_list<const char*> names) {
  auto bg = platform::Context::Background();
  for (const char* name : names) {
    std::int64_t exists = 0;
    ASSERT_TRUE(admin.QueryRowContext(bg, "SELECT count(*) FROM pg_database WHERE datname = $1", {name}).Scan(exists));
    if (!exists) exec(admin, std::string("CREATE DATABASE ") + name);
  }
}

// A suite's set-up: makes the databases of `names` on the PostgreSQL test server under the
// set-up lock `key`. Without a server it does nothing; the tests themselves then skip or fail.
inline void preparePGDatabases(std::int64_t key, std::initializer_list<const char*> names) {
  auto pg = pgServer();
  if (!pg) return;
  platform::sql::DB admin = openPG(*pg, "postgres");
  auto tx = setupLock(admin, key);
  ASSERT_TRUE(tx) << tx.error().message();
  ensurePGDatabases(admin, names);
  ASSERT_TRUE(tx->Commit());
  (void)admin.Close();
}

}  // namespace vorn::testsupport
