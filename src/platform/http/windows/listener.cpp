// Listening sockets on Windows: a non-blocking Winsock socket whose accept waits in select()
// beside a waker, which Close and wake() signal.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/error/system_text.h"
#include "platform/http/listener.h"
#include "platform/net/conn.h"
#include "platform/net/wait.h"
#include "platform/net/waker.h"

namespace vorn::platform::http {

namespace {

constexpr auto kFirstRetry = std::chrono::milliseconds(5);
constexpr auto kLastRetry = std::chrono::seconds(1);

// The process or the system is out of sockets or buffers: it passes once connections end.
bool shortage(int err) { return err == WSAEMFILE || err == WSAENOBUFS; }

// The connection went away or failed before it was taken; the next one is unaffected.
bool connectionOnly(int err) {
  switch (err) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETDOWN:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAEOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

std::string wsaText(int err) { return SystemErrorText(static_cast<unsigned long>(err)); }

}  // namespace

// A SOCKET travels as an int: Windows keeps socket handles within 32 bits.
struct Listener::State {
  SOCKET fd = INVALID_SOCKET;
  net::Waker wake;
  std::atomic<bool> closed{false};
};

Listener::Listener(int fd) : s_(std::make_unique<State>()) { s_->fd = static_cast<SOCKET>(fd); }

Listener::~Listener() {
  Close();
  ::closesocket(s_->fd);
}

void Listener::Close() {
  if (s_->closed.exchange(true)) return;
  s_->wake.Signal();
}

void Listener::wake() { s_->wake.Signal(); }

std::string Listener::Addr() const { return net::LocalAddressOf(static_cast<net::NativeSocket>(s_->fd)); }

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address) {
  net::StartWinsock();
  auto fail = [&](const char* op, int err) {
    return Fail(Error("listen tcp " + std::string(address) + ": " + op + ": " + wsaText(err)));
  };
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(Error("listen tcp " + std::string(address) + ": " + hp.error().message()));
  auto [host, port] = *hp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const char* node = host.empty() ? nullptr : host.c_str();
  if (host.empty()) hints.ai_family = AF_INET6;  // dual-stack wildcard, IPv4 below when refused
  int rc = ::getaddrinfo(node, port.empty() ? "0" : port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(node, port.empty() ? "0" : port.c_str(), &hints, &res);
  }
  if (rc != 0) return Fail(Error("listen tcp " + std::string(address) + ": " + wsaText(rc)));
  SOCKET fd = INVALID_SOCKET;
  int lastErr = 0;
  const char* lastOp = "socket";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (fd == INVALID_SOCKET) {
      lastErr = ::WSAGetLastError();
      lastOp = "socket";
      continue;
    }
    // Windows lets SO_REUSEADDR take a port another process listens on; exclusive use is the
    // safe form of a listening socket there.
    BOOL on = TRUE;
    ::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      DWORD zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
    }
    const char* op = nullptr;
    if (::bind(fd, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) op = "bind";
    else if (::listen(fd, SOMAXCONN) != 0) op = "listen";
    if (op) {
      lastErr = ::WSAGetLastError();
      lastOp = op;
      ::closesocket(fd);
      fd = INVALID_SOCKET;
      continue;
    }
    break;
  }
  ::freeaddrinfo(res);
  if (fd == INVALID_SOCKET) return fail(lastOp, lastErr);
  u_long nb = 1;
  ::ioctlsocket(fd, FIONBIO, &nb);
  std::unique_ptr<Listener> l(new Listener(static_cast<int>(fd)));
  if (!l->s_->wake.valid()) return fail("waker", ::WSAGetLastError());
  return l;
}

Result<int> Listener::accept() {
  std::chrono::milliseconds retry{0};
  for (;;) {
    if (s_->closed) return Fail(net::ErrClosed);
    SOCKET fd = ::accept(s_->fd, nullptr, nullptr);
    if (fd != INVALID_SOCKET) {
      // An accepted socket takes the listening one's non-blocking mode; it must not be inherited.
      ::SetHandleInformation(reinterpret_cast<HANDLE>(fd), HANDLE_FLAG_INHERIT, 0);
      BOOL one = TRUE;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      return static_cast<int>(fd);
    }
    int e = ::WSAGetLastError();
    if (e == WSAEINTR || connectionOnly(e)) continue;
    int timeout = -1;  // wait for the next connection
    if (shortage(e)) {
      // The pending connection stays queued; the wait lets open connections end and free what
      // it needs, and Close still ends it at once.
      retry = retry.count() == 0 ? kFirstRetry : std::min<std::chrono::milliseconds>(retry * 2, kLastRetry);
      timeout = static_cast<int>(retry.count());
    } else if (e != WSAEWOULDBLOCK) {
      return Fail(Error("accept: " + wsaText(e)));
    }
    // While waiting out a shortage the listening socket stays readable: only the wake counts.
    auto ready = net::WaitSocket(static_cast<net::NativeSocket>(s_->fd), {.Read = timeout < 0}, &s_->wake, timeout);
    if (!ready) return Fail(ready.error());
    if (ready->Woken) {
      if (s_->closed) return Fail(net::ErrClosed);
      s_->wake.Drain();
      return -1;
    }
  }
}

}  // namespace vorn::platform::http
