#pragma once
// Administrator pools on the test servers, for preparing and checking what the code under test
// reads and writes. Header-only: only tests that link vorn_database include it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "database/mysql/driver.h"
#include "database/postgres/driver.h"
#include "platform/sql/db.h"
#include "support/servers.h"

namespace vorn::testsupport {

// The running test's name as a lower-case identifier; parameterised names hold a '/'.
inline std::string testIdentifier() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '_';
  });
  return name;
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

}  // namespace vorn::testsupport
