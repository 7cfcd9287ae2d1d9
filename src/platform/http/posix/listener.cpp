/*
 * Opens a listening TCP socket and hands out its connections as non-blocking descriptors. Listen
 * turns the address into candidates and keeps the first that can be bound; accept then takes
 * connections and, when none is queued, polls the socket together with a waker. Close and wake
 * both signal that waker, and the `closed` flag tells accept which of the two it was. The
 * descriptor itself is closed only in the destructor, so accept must have returned before the
 * object goes away.
 */
#include "platform/http/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/http/io.h"
#include "platform/net/conn.h"
#include "platform/net/waker.h"

namespace vorn::platform::http {

namespace {

// The waits during one shortage double from the first to the last: 5, 10, 20 and so on to 640 ms,
// then 1000 ms instead of 1280.
constexpr auto kFirstRetry = std::chrono::milliseconds(5);
constexpr auto kLastRetry = std::chrono::seconds(1);

// The process or the system is out of descriptors or memory: it passes once connections end.
bool shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// The connection went away or failed before it was taken; the next one is unaffected.
bool connectionOnly(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:  // refused by a firewall rule
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Listener::State {
  int fd = -1;
  net::Waker wake;
  std::atomic<bool> closed{false};
};

Listener::Listener(int fd) : s_(std::make_unique<State>()) { s_->fd = fd; }

Listener::~Listener() {
  Close();
  ::close(s_->fd);
}

void Listener::Close() {
  // The flag is set before the signal, so a woken accept is sure to see it. A second call, such as
  // the destructor's after an explicit Close, does nothing.
  if (s_->closed.exchange(true)) return;
  s_->wake.Signal();
}

void Listener::wake() { s_->wake.Signal(); }

std::string Listener::Addr() const {
  return net::LocalAddressOf(static_cast<net::NativeSocket>(s_->fd));
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address) {
  // The error number is passed in because a later call such as close may overwrite errno.
  auto fail = [&](const char* op, int err) {
    return Fail(Error("listen tcp " + std::string(address) + ": " + op + ": " + std::strerror(err)));
  };
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(Error("listen tcp " + std::string(address) + ": " + hp.error().message()));
  auto [host, port] = *hp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With no node, AI_PASSIVE yields the wildcard address; AI_NUMERICSERV takes the port as a
  // number only, without looking up service names.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const char* node = host.empty() ? nullptr : host.c_str();
  if (host.empty()) hints.ai_family = AF_INET6;  // dual-stack wildcard, IPv4 below when refused
  // An empty port becomes "0", for which the system picks a free port at bind; Addr tells which
  // one.
  int rc = ::getaddrinfo(node, port.empty() ? "0" : port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(node, port.empty() ? "0" : port.c_str(), &hints, &res);
  }
  if (rc != 0)
    return Fail(Error("listen tcp " + std::string(address) + ": " + ::gai_strerror(rc)));
  int fd = -1;
  int lastErr = 0;
  const char* lastOp = "socket";
  // Stops at the first address that gets through socket, bind and listen, so a name with several
  // addresses is served on one of them. Each failure puts fd back to -1, and the last one is
  // reported if none works.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      lastOp = "socket";
      continue;
    }
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      // Turns IPv6-only off whatever the system default is, so that the wildcard socket takes IPv4
      // clients too.
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      lastErr = errno;
      lastOp = "bind";
      ::close(fd);
      fd = -1;
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      lastErr = errno;
      lastOp = "listen";
      ::close(fd);
      fd = -1;
      continue;
    }
    break;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return fail(lastOp, lastErr);
  // The listener owns the descriptor from here, so the failing return below closes it as well.
  std::unique_ptr<Listener> l(new Listener(fd));
  if (l->s_->wake.fd() < 0) return fail("eventfd", errno);
  return l;
}

// Gives a connection's descriptor, which the caller then owns, or -1 when wake() interrupted the
// wait and the listener is still open.
Result<int> Listener::accept() {
  std::chrono::milliseconds retry{0};
  for (;;) {
    if (s_->closed) return Fail(net::ErrClosed);
    // The listening socket is non-blocking: a connection may vanish between poll and accept, and a
    // blocking call would then hang where Close can't reach it.
    int fd = ::accept4(s_->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    int e = errno;
    if (e == EINTR || connectionOnly(e)) continue;
    int timeout = -1;  // wait for the next connection
    if (shortage(e)) {
      // The pending connection stays queued; the wait lets open connections end and free what
      // it needs, and Close still ends it at once.
      retry = retry.count() == 0 ? kFirstRetry : std::min<std::chrono::milliseconds>(retry * 2, kLastRetry);
      timeout = static_cast<int>(retry.count());
    } else if (e != EAGAIN && e != EWOULDBLOCK) {
      return Fail(Error(std::string("accept: ") + std::strerror(e)));
    }
    pollfd fds[2] = {{s_->fd, POLLIN, 0}, {s_->wake.fd(), POLLIN, 0}};
    // While waiting out a shortage the listening socket stays readable: only the wake counts.
    int n = timeout < 0 ? ::poll(fds, 2, -1) : ::poll(fds + 1, 1, timeout);
    if (n < 0 && errno != EINTR) return Fail(Error(std::string("poll: ") + std::strerror(errno)));
    // The shortage poll fills this same element, so the test fits both waits. After Close the
    // signal is left undrained and stays visible to other waits; a plain wake is consumed, or the
    // next wait would end at once.
    if (n > 0 && (fds[1].revents & POLLIN)) {
      if (s_->closed) return Fail(net::ErrClosed);
      s_->wake.Drain();
      return -1;
    }
  }
}

}  // namespace vorn::platform::http
