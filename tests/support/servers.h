#pragma once
// The test servers that scripts/dbs started, as the environment describes them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/conn.h"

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

// A path the environment names, as this program opens it. Under Wine the servers' folders are
// the Linux host's, whose absolute paths a Windows program reaches through their DOS names
// (forward slashes, so a key=value connection string keeps them whole); elsewhere unchanged.
std::string hostPath(const std::string& path);

// A loopback port that listens; a connection to it opens and, until accepted, hears nothing.
// Closed on destruction.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int port() const { return port_; }
  // The next connection, or null when none came within `timeoutMs`.
  std::unique_ptr<platform::net::Conn> accept(int timeoutMs);

 private:
  platform::net::NativeSocket socket_ = 0;
  bool open_ = false;
  int port_ = 0;
};

// Adds a CA certificate (PEM) to the roots the system trusts for this user, for as long as the
// returned guard lives: on Windows the user's ROOT certificate store, on POSIX OpenSSL's default
// certificate file (SSL_CERT_FILE) in place of the system's. Empty, with a message, when that
// fails.
class TrustedRoot {
 public:
  virtual ~TrustedRoot() = default;
};
std::unique_ptr<TrustedRoot> TrustRoot(const std::string& pemFile, std::string& error);

}  // namespace vorn::testsupport
