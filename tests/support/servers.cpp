/*
 * Tells tests which database servers they may use and gives them loopback ports, listeners and
 * host paths. The database servers are described by environment variables, read afresh on each
 * call, and a missing port variable means that there is no such server. freePort() and
 * LoopbackListener both start from loopbackSocket(): one gives the port up at once, the other
 * keeps listening on it.
 */
#include "support/servers.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>

#include "platform/net/conn.h"
#include "platform/net/wait.h"
#ifdef _WIN32
#include "platform/error/system_text.h"
#endif

namespace vorn::testsupport {

namespace {
// A variable set to the empty string counts as unset and gives the fallback.
std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}
}  // namespace

// Any non-empty value counts, even "0" or "false".
bool inCI() { return !env("CI").empty(); }

namespace {
// A TCP socket on 127.0.0.1 bound to a port the system picks; `port` is 0 when it could not be.
auto loopbackSocket(int& port) {
#ifdef _WIN32
  vorn::platform::net::StartWinsock();
#endif
  auto s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  port = bound ? ntohs(a.sin_port) : 0;
  return s;
}
}  // namespace

// Nothing holds the port once the socket is closed, so use it promptly. The result is 0 when
// binding failed.
int freePort() {
  int port = 0;
  auto s = loopbackSocket(port);
  vorn::platform::net::CloseSocket(static_cast<vorn::platform::net::NativeSocket>(s));
  return port;
}

#ifdef _WIN32
std::string hostPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  // Wine's own export; Windows itself has none, and there the environment names Windows paths.
  using DosName = wchar_t*(__cdecl*)(const char*);
  // Looked up at run time, because linking to the name would keep the program from starting where
  // kernel32 lacks it.
  auto dosName = reinterpret_cast<DosName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (!dosName) return path;
  wchar_t* name = dosName(path.c_str());
  if (!name) return path;
  std::string out = vorn::platform::WideToUtf8(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  // Forward slashes throughout: "Z:\tmp\a" becomes "Z:/tmp/a".
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}
#else
std::string hostPath(const std::string& path) { return path; }
#endif

LoopbackListener::LoopbackListener() {
  int port = 0;
  auto s = loopbackSocket(port);
  // A failure does not throw: open_ stays false, and accept() then returns null.
  if (port == 0 || ::listen(s, 8) != 0) {
    vorn::platform::net::CloseSocket(static_cast<vorn::platform::net::NativeSocket>(s));
    return;
  }
  socket_ = static_cast<vorn::platform::net::NativeSocket>(s);
  open_ = true;
  port_ = port;
}

LoopbackListener::~LoopbackListener() {
  if (open_) vorn::platform::net::CloseSocket(socket_);
}

// Waits for a client first, so that the blocking accept call is reached only when the socket
// reports something. Null stands for a failed listener, a failed wait, nothing ready in time or a
// failed accept.
std::unique_ptr<vorn::platform::net::Conn> LoopbackListener::accept(int timeoutMs) {
  if (!open_) return nullptr;
  auto ready = vorn::platform::net::WaitSocket(socket_, {.Read = true}, nullptr, timeoutMs);
  if (!ready || !ready->any()) return nullptr;
  using Native = decltype(::socket(0, 0, 0));
  Native c = ::accept(static_cast<Native>(socket_), nullptr, nullptr);
#ifdef _WIN32
  if (c == INVALID_SOCKET) return nullptr;
#else
  if (c < 0) return nullptr;
#endif
  return vorn::platform::net::NewConn(static_cast<vorn::platform::net::NativeSocket>(c), "tcp");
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
  // atoi turns text that is not a number into port 0, not into a missing server.
  s.port = std::atoi(port.c_str());
#ifndef _WIN32
  // A Windows program has no way to the servers' Unix sockets: it uses TCP alone.
  s.socketDir = env("VORN_PG_SOCKET_DIR");
#endif
  s.user = env("VORN_PG_USER", "postgres");
  s.password = env("VORN_PG_PASSWORD");
  return s;
}

// Follows the same rule as pgServer(): the port variable alone decides whether a server exists,
// and the other settings have defaults or stay empty.
std::optional<MySQLServer> mysqlServer() {
  std::string port = env("VORN_MYSQL_PORT");
  if (port.empty()) return std::nullopt;
  MySQLServer s;
  s.host = env("VORN_MYSQL_HOST", "127.0.0.1");
  s.port = std::atoi(port.c_str());
#ifndef _WIN32
  s.socket = env("VORN_MYSQL_SOCKET");
#endif
  s.user = env("VORN_MYSQL_USER", "root");
  s.password = env("VORN_MYSQL_PASSWORD");
  return s;
}

}  // namespace vorn::testsupport
