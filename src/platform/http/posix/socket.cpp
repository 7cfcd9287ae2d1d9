/*
 * Wraps a non-blocking connection so that its reads and writes block up to a deadline that another
 * thread may change. ReadSome and WriteAll try the system call first and go to waitFor only when
 * it would block; waitFor polls the connection along with a waker. The deadlines and the closed
 * flag are shared under `mu_`, and whoever changes them signals the waker after releasing the
 * lock, which makes a blocked thread look at them again.
 */
#include "platform/http/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/http/io.h"
#include "platform/http/listener.h"

namespace vorn::platform::http::detail {
namespace {

// The timeout for poll: -1 waits without limit, 0 not at all. Rounding up turns 0.4 ms left into
// 1; rounded down to 0, the caller would spin until the deadline. The cap of 2^30 ms, about 12
// days, keeps the value in an int, and waitFor simply polls again after it.
int pollTimeout(std::optional<Clock::time_point> d) {
  if (!d) return -1;
  auto left = *d - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1 << 30 ? 1 << 30 : static_cast<int>(ms);
}

Error sysError(const char* op, int err) { return Error(std::string(op) + ": " + std::strerror(err)); }

}  // namespace

Waker::Waker() {
#ifdef __linux__
  // An eventfd is both ends in one descriptor, which is why the destructor compares the two before
  // closing the second.
  read_ = write_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#else
  int p[2];
  if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
    read_ = p[0];
    write_ = p[1];
  }
#endif
}

Waker::~Waker() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0 && write_ != read_) ::close(write_);
}

void Waker::Signal() {
  if (write_ < 0) return;
#ifdef __linux__
  std::uint64_t one = 1;
  // The result can be ignored: a non-blocking write fails for want of room only when earlier
  // signals are still unread, and then the waiter wakes anyway.
  [[maybe_unused]] auto n = ::write(write_, &one, sizeof one);
#else
  char c = 1;
  [[maybe_unused]] auto n = ::write(write_, &c, 1);
#endif
}

void Waker::Drain() {
  if (read_ < 0) return;
  char buf[64];  // an eventfd gives its 8-byte count at once, a pipe what was written
  // Reads until nothing is left, so several signals count as one; the descriptor is non-blocking,
  // so the last read fails instead of hanging.
  while (::read(read_, buf, sizeof buf) > 0) {
  }
}

// Ports are stored in network byte order, hence ntohs. A family other than IPv4 and IPv6 gives an
// empty string.
std::string FormatSockAddr(const void* sa) {
  const auto* base = static_cast<const sockaddr*>(sa);
  char host[INET6_ADDRSTRLEN] = {0};
  if (base->sa_family == AF_INET) {
    const auto* in = static_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(in->sin_port)));
  }
  if (base->sa_family == AF_INET6) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(in6->sin6_port)));
  }
  return {};
}

Socket::Socket(int fd) : fd_(fd) {}

Socket::~Socket() { ::close(fd_); }

void Socket::wake() { wake_.Signal(); }

void Socket::SetReadDeadline(std::optional<Clock::time_point> d) {
  {
    std::lock_guard lock(mu_);
    read_ = d;
  }
  wake();
}

void Socket::SetWriteDeadline(std::optional<Clock::time_point> d) {
  {
    std::lock_guard lock(mu_);
    write_ = d;
  }
  wake();
}

// Ends both directions but keeps the descriptor open until the destructor, so its number can't be
// reused while another thread is still in a call on it.
void Socket::Shutdown() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ::shutdown(fd_, SHUT_RDWR);
  wake();
}

// The peer sees the end of the stream after the data already sent, while this side can go on
// reading.
void Socket::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

Status Socket::waitFor(short events, bool forRead) {
  for (;;) {
    std::optional<Clock::time_point> d;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(ErrNetClosed);
      d = forRead ? read_ : write_;
    }
    if (d && Clock::now() >= *d) return Fail(ErrTimeout);
    pollfd fds[2] = {{fd_, events, 0}, {wake_.fd(), POLLIN, 0}};
    int n = ::poll(fds, wake_.fd() >= 0 ? 2 : 1, pollTimeout(d));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("poll", errno));
    }
    // Drained before the state is read again: a signal that comes after this leaves the descriptor
    // readable and ends the next poll.
    if (fds[1].revents & POLLIN) wake_.Drain();
    // Errors and hang-ups count as ready too; the caller's next recv or sendmsg then reports what
    // happened.
    if (fds[0].revents) return {};
    // Woken or timed out: look at the deadline again.
  }
}

Result<std::size_t> Socket::ReadSome(char* into, std::size_t n) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(ErrNetClosed);
      // Tested before the read, so a passed deadline fails even when data is waiting.
      if (read_ && Clock::now() >= *read_) return Fail(ErrTimeout);
    }
    ssize_t got = ::recv(fd_, into, n, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(sysError("read", errno));
    auto w = waitFor(POLLIN, true);
    if (!w) return Fail(w.error());
  }
}

Status Socket::WriteAll(std::span<const std::string_view> parts) {
  // The entries point into the caller's bytes, which must stay alive until the return. Empty parts
  // are left out.
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (auto p : parts)
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  std::size_t first = 0;
  while (first < iov.size()) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(ErrNetClosed);
      if (write_ && Clock::now() >= *write_) return Fail(ErrTimeout);
    }
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    // At most 64 pieces per call, since the system limits how many it takes; the loop sends the
    // rest.
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, 64);
    // With MSG_NOSIGNAL a connection closed by the peer gives an error here instead of a SIGPIPE
    // that would end the process.
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(sysError("write", errno));
      auto w = waitFor(POLLOUT, false);
      if (!w) return w;
      continue;
    }
    // Steps past what was sent. With pieces of 10 and 20 bytes and 15 sent, the first is done and
    // 5 are left over, so the second now starts 5 bytes later with 15 to go.
    auto left = static_cast<std::size_t>(sent);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

bool Socket::WaitPeerGone(int stopFd) {
#ifdef POLLRDHUP
  const short events = POLLRDHUP;
#else
  const short events = POLLIN;
#endif
  for (;;) {
    pollfd fds[2] = {{fd_, events, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A stop beats a peer that has gone at the same moment.
    if (fds[1].revents) return false;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
#ifdef POLLRDHUP
    if (fds[0].revents & POLLRDHUP) return true;
#else
    if (fds[0].revents & POLLIN) {
      char c;
      ssize_t got = ::recv(fd_, &c, 1, MSG_PEEK);
      if (got == 0) return true;
      // Data of a next request: the client is still there; stop watching.
      return false;
    }
#endif
  }
}

std::string Socket::PeerAddress() const {
  // Large enough for an address of either family; a failed lookup gives an empty string.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FormatSockAddr(&ss);
}

}  // namespace vorn::platform::http::detail
