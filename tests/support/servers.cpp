#include "support/servers.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdlib>

#include "platform/net/conn.h"

namespace vorn::testsupport {

namespace {
std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}
}  // namespace

bool inCI() { return !env("CI").empty(); }

int freePort() {
#ifdef _WIN32
  vorn::platform::net::StartWinsock();
#endif
  auto s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  vorn::platform::net::CloseSocket(static_cast<vorn::platform::net::NativeSocket>(s));
  return ntohs(a.sin_port);
}

std::string PGServer::url(const std::string& db, const std::string& role, const std::string& pw) const {
  std::string u = "postgresql://" + (role.empty() ? user : role);
  const std::string& p = role.empty() ? password : pw;
  if (!p.empty()) u += ":" + p;
  return u + "@" + host + ":" + std::to_string(port) + "/" + db + "?sslmode=disable";
}

std::optional<PGServer> pgServer() {
  std::string port = env("VORN_PG_PORT");
  if (port.empty()) return std::nullopt;
  PGServer s;
  s.host = env("VORN_PG_HOST", "127.0.0.1");
  s.port = std::atoi(port.c_str());
  s.socketDir = env("VORN_PG_SOCKET_DIR");
  s.user = env("VORN_PG_USER", "postgres");
  s.password = env("VORN_PG_PASSWORD");
  return s;
}

std::optional<MySQLServer> mysqlServer() {
  std::string port = env("VORN_MYSQL_PORT");
  if (port.empty()) return std::nullopt;
  MySQLServer s;
  s.host = env("VORN_MYSQL_HOST", "127.0.0.1");
  s.port = std::atoi(port.c_str());
  s.socket = env("VORN_MYSQL_SOCKET");
  s.user = env("VORN_MYSQL_USER", "root");
  s.password = env("VORN_MYSQL_PASSWORD");
  return s;
}

}  // namespace vorn::testsupport
