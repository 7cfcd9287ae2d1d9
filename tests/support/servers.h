#pragma once
// The test servers that scripts/dbs started, as the environment describes them.
#include <optional>
#include <string>

namespace vorn::testsupport {

struct PGServer {
  std::string host, socketDir, user, password;
  int port = 0;
  // A postgresql URL for database `db` as the given role.
  std::string url(const std::string& db, const std::string& role = "", const std::string& pw = "") const;
};

struct MySQLServer {
  std::string host, socket, user, password;
  int port = 0;
};

// Empty when no server is configured.
std::optional<PGServer> pgServer();
std::optional<MySQLServer> mysqlServer();

// Skips the current test when the server is missing, or fails it when CI is set, because CI
// must never pass by skipping the servers.
#define VORN_REQUIRE_PG(var)                                                              \
  auto var##_opt = ::vorn::testsupport::pgServer();                                       \
  if (!var##_opt) {                                                                       \
    if (::vorn::testsupport::inCI()) FAIL() << "no PostgreSQL test server (VORN_PG_PORT)"; \
    GTEST_SKIP() << "no PostgreSQL test server configured (run scripts/dbs start)";       \
  }                                                                                       \
  const auto& var = *var##_opt
#define VORN_REQUIRE_MYSQL(var)                                                           \
  auto var##_opt = ::vorn::testsupport::mysqlServer();                                    \
  if (!var##_opt) {                                                                       \
    if (::vorn::testsupport::inCI()) FAIL() << "no MariaDB test server (VORN_MYSQL_PORT)"; \
    GTEST_SKIP() << "no MariaDB test server configured (run scripts/dbs start)";          \
  }                                                                                       \
  const auto& var = *var##_opt

bool inCI();

// A loopback TCP port that nothing listens on at this moment.
int freePort();

}  // namespace vorn::testsupport
