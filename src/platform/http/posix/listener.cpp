#include "platform/http/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/http/io.h"
#include "platform/http/socket.h"

namespace vorn::platform::http {

struct Listener::State {
  int fd = -1;
  int wakeRead = -1, wakeWrite = -1;
  std::atomic<bool> closed{false};
};

Listener::Listener(int fd, int wakeRead, int wakeWrite) : s_(std::make_unique<State>()) {
  s_->fd = fd;
  s_->wakeRead = wakeRead;
  s_->wakeWrite = wakeWrite;
}

Listener::~Listener() {
  Close();
  ::close(s_->fd);
  ::close(s_->wakeRead);
  ::close(s_->wakeWrite);
}

void Listener::Close() {
  if (s_->closed.exchange(true)) return;
  char c = 1;
  [[maybe_unused]] auto n = ::write(s_->wakeWrite, &c, 1);
}

std::string Listener::Addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(s_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return detail::FormatSockAddr(&ss);
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address) {
  auto fail = [&](const char* op, int err) {
    return Fail(Error("listen tcp " + std::string(address) + ": " + op + ": " + std::strerror(err)));
  };
  auto hp = SplitHostPort(address);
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
  if (rc != 0)
    return Fail(Error("listen tcp " + std::string(address) + ": " + ::gai_strerror(rc)));
  int fd = -1;
  int lastErr = 0;
  const char* lastOp = "socket";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      lastOp = "socket";
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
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
  int wake[2];
  if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    int e = errno;
    ::close(fd);
    return fail("pipe", e);
  }
  return std::unique_ptr<Listener>(new Listener(fd, wake[0], wake[1]));
}

Result<int> Listener::accept() {
  for (;;) {
    if (s_->closed) return Fail(ErrNetClosed);
    int fd = ::accept4(s_->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    int e = errno;
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e != EAGAIN && e != EWOULDBLOCK)
      return Fail(Error(std::string("accept: ") + std::strerror(e)));
    pollfd fds[2] = {{s_->fd, POLLIN, 0}, {s_->wakeRead, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(Error(std::string("poll: ") + std::strerror(errno)));
  }
}

}  // namespace vorn::platform::http
