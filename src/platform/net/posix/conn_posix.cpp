// Stream sockets on POSIX: non-blocking descriptors waited on with poll(), and a Waker that
// wakes a waiting call when a deadline moves or the socket is shut down.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/net/conn_internal.h"
#include "platform/net/waker.h"
#include "platform/text/format.h"

namespace vorn::platform::net {
namespace {

// Gives poll its timeout: -1 waits without limit and 0 returns at once. The rest is rounded up, so
// 0.4 ms becomes 1; rounded down it would be 0, and the waiting loops would spin until the
// deadline.
int pollTimeout(std::optional<Clock::time_point> d) {
  if (!d) return -1;
  auto left = *d - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap of 2^30 ms, about 12 days, keeps the count within an int. A wait cut short by it does
  // no harm, because the callers loop and compute the rest again.
  return ms > 1 << 30 ? 1 << 30 : static_cast<int>(ms);
}

Error errnoError(int err) { return Error(text::ErrnoText(err)); }

std::string sockName(const sockaddr_storage& ss, socklen_t len) {
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    char host[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(in->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    char host[INET6_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(in6->sin6_port)));
  }
  if (ss.ss_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    // The path need not end in a zero byte, so the length the system reported bounds the scan. An
    // unnamed socket reports no path bytes, which gives an empty string.
    auto max = static_cast<std::size_t>(len) > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    return std::string(un->sun_path, strnlen(un->sun_path, max));
  }
  return {};
}

// Owns the descriptor. Reads and writes check the state, try the system call and wait only when it
// would block. Shutdown leaves the descriptor open until the destructor, so its number cannot be
// reused under a call still running in another thread; the object must outlive such calls.
class Socket final : public Conn {
 public:
  Socket(int fd, std::string network) : fd_(fd), network_(std::move(network)) {
    // A blocking descriptor would hold a thread inside recv or sendmsg, where a moved deadline
    // could not reach it.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    // Both addresses are read once and kept, because the system may no longer give the peer's
    // after a disconnect and error texts still need it.
    local_ = LocalAddressOf(static_cast<NativeSocket>(fd_));
    remote_ = RemoteAddressOf(static_cast<NativeSocket>(fd_));
  }
  ~Socket() override { ::close(fd_); }

  Result<std::size_t> ReadSome(char* into, std::size_t n) override {
    // Answered without touching the socket or its state. For a larger buffer, a result of 0 means
    // that the peer has ended its stream.
    if (n == 0) return 0;
    for (;;) {
      // Checked before every attempt, so a deadline that has passed ends the read even when data
      // is waiting.
      if (auto e = state_.check(true)) return Fail(fail("read", *e));
      ssize_t got = ::recv(fd_, into, n, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(fail("read", errnoError(errno)));
      if (auto e = waitFor(POLLIN, true)) return Fail(fail("read", *e));
    }
  }

  Status WriteAll(std::span<const std::string_view> parts, std::size_t* written) override {
    std::vector<iovec> iov;
    iov.reserve(parts.size());
    for (auto p : parts)
      if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
    std::size_t first = 0, total = 0;
    // Set before the first check, so a write that fails at once reports 0 bytes rather than the
    // caller's old value.
    if (written) *written = 0;
    while (first < iov.size()) {
      if (auto e = state_.check(false)) return Fail(fail("write", *e));
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      // The system limits how many pieces one call takes; those beyond 64 go out in later rounds.
      msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, 64);
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
      // SIGPIPE, which would by default end the process.
      ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(fail("write", errnoError(errno)));
        if (auto e = waitFor(POLLOUT, false)) return Fail(fail("write", *e));
        continue;
      }
      total += static_cast<std::size_t>(sent);
      if (written) *written = total;
      // Steps past what was sent. With pieces of 4 and 6 bytes and 7 sent, the first is finished
      // and the second goes on 3 bytes in, with 3 left.
      auto left = static_cast<std::size_t>(sent);
      while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (left > 0) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return {};
  }

  void SetReadDeadline(std::optional<Clock::time_point> d) override {
    // The state changes before the wake. In the other order a waiter could wake, read the old
    // deadline and go back to sleep.
    state_.setDeadline(true, d);
    wake();
  }
  void SetWriteDeadline(std::optional<Clock::time_point> d) override {
    state_.setDeadline(false, d);
    wake();
  }
  void Shutdown() override {
    // Marked closed before the system call, so a reader that poll wakes finds ErrClosed instead of
    // taking the shutdown for the peer's end of stream.
    state_.close();
    ::shutdown(fd_, SHUT_RDWR);
    wake();
  }
  // Ends the sending side only. The state stays open, so reads go on until the peer finishes.
  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }
  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }
  NativeSocket Native() const override { return static_cast<NativeSocket>(fd_); }

 private:
  Error fail(const char* op, const Error& cause) const {
    // A Unix socket's own end has no name worth showing.
    return detail::opError(op, network_, network_ == "unix" ? "" : local_, remote_, cause);
  }

  // Waits until the socket is ready for `events`, the deadline of that direction passes or the
  // socket is shut down.
  std::optional<Error> waitFor(short events, bool forRead) {
    for (;;) {
      std::optional<Clock::time_point> d;
      // Read again in each round: a wake comes back here to pick up a moved deadline or a
      // shutdown, and a poll that ran out of time comes back to get ErrTimeout.
      if (auto e = state_.check(forRead, &d)) return e;
      // Without a wake descriptor (none was left) only the deadline ends the wait.
      pollfd fds[2] = {{fd_, events, 0}, {wake_.fd(), POLLIN, 0}};
      int n = ::poll(fds, wake_.fd() >= 0 ? 2 : 1, pollTimeout(d));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError(errno);
      }
      // Emptied before the next round, or the descriptor would stay readable and poll would return
      // at once each time.
      if (fds[1].revents & POLLIN) wake_.Drain();
      // Errors and hangups count as ready too; the caller's next recv or sendmsg then reports the
      // actual cause.
      if (fds[0].revents) return std::nullopt;
    }
  }

  void wake() { wake_.Signal(); }

  int fd_;
  std::string network_;
  std::string local_, remote_;
  Waker wake_;
  detail::waitState state_;
};

// Shared by both ends of a socket, with getsockname or getpeername passed as `get`. A failure,
// such as asking for the peer of an unconnected socket, gives an empty string.
template <class F>
std::string name(NativeSocket s, F get) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (get(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockName(ss, len);
}

}  // namespace

void CloseSocket(NativeSocket socket) { ::close(static_cast<int>(socket)); }
void ShutdownSocket(NativeSocket socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

std::string LocalAddressOf(NativeSocket socket) { return name(socket, ::getsockname); }
std::string RemoteAddressOf(NativeSocket socket) { return name(socket, ::getpeername); }

std::unique_ptr<Conn> NewConn(NativeSocket socket, std::string_view network) {
  try {
    std::string n(network);
    if (n == "tcp4" || n == "tcp6") n = "tcp";
    // If the constructor throws, the destructor does not run, so the close in the handler below is
    // the only one.
    return std::make_unique<Socket>(static_cast<int>(socket), std::move(n));
  } catch (...) {
    ::close(static_cast<int>(socket));  // it was handed over: it ends here too
    throw;
  }
}

namespace detail {

Result<std::vector<std::string>> resolve(const Context&, std::string_view host) {
  // getaddrinfo cannot be interrupted; a dial's time limit then applies to the connect only.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string name(host);
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // For EAI_SYSTEM the cause is in errno, so that text replaces the resolver's general one.
    std::string why = rc == EAI_NONAME ? "no such host" : rc == EAI_SYSTEM ? text::ErrnoText(errno) : ::gai_strerror(rc);
    return Fail(Error("lookup " + name + ": " + why, ErrorKind::Network));
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (a->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    else if (a->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
    else
      continue;
    std::string s(buf);
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Fail(Error("lookup " + name + ": no such host", ErrorKind::Network));
  return out;
}

// Builds the socket address, opens a non-blocking socket, sets its options, runs the hook,
// connects and hands the descriptor to NewConn. Once the socket exists, each error return closes
// it first. `ip` may be null only for "unix", as the other networks dereference it.
Result<std::unique_ptr<Conn>> dialOne(const Context& ctx, std::string_view network, std::string_view address,
                                      const IP* ip, std::uint16_t port, const Dialer& dialer) {
  std::string shown = network == "unix" ? "unix" : "tcp";
  auto dialError = [&](const Error& cause) {
    return Fail(opError("dial", shown, "", address, cause));
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_UNIX;
  if (network == "unix") {
    auto* un = reinterpret_cast<sockaddr_un*>(&ss);
    // The path must leave room for its terminating zero, which is already there because the
    // storage starts out zeroed.
    if (address.size() >= sizeof un->sun_path) return dialError(Error("invalid argument"));
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, address.data(), address.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
  } else if (auto v4 = To4(*ip)) {
    family = AF_INET;
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, v4->data(), 4);
    len = sizeof *in;
  } else {
    family = AF_INET6;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, ip->data(), 16);
    len = sizeof *in6;
  }
  // Non-blocking from the start, so that the connect can be waited for together with the context;
  // close-on-exec keeps the descriptor out of programs the process starts.
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return dialError(Error("socket: " + text::ErrnoText(errno)));
  auto closeFd = [&] { ::close(fd); };
  if (family != AF_UNIX) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (dialer.KeepAlive.count() >= 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      // Zero means 15 seconds, and a negative value skips this block. Other values round up to
      // whole seconds, as the options take no fractions: 1500 ms becomes 2.
      int secs = dialer.KeepAlive.count() == 0 ? 15
                                               : static_cast<int>(std::max<long long>(
                                                     1, std::chrono::ceil<std::chrono::seconds>(dialer.KeepAlive).count()));
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
  }
  // Runs before the connect, so the hook can still set options that affect it or refuse the
  // attempt. It sees "tcp4" or "tcp6", while error texts say "tcp".
  if (dialer.Control) {
    auto st = dialer.Control(network, address, static_cast<NativeSocket>(fd));
    if (!st) {
      closeFd();
      return dialError(st.error());
    }
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
      // Saved first, because close may change errno.
      int err = errno;
      closeFd();
      return dialError(Error("connect: " + text::ErrnoText(err)));
    }
    // Wait for the connect, waking when the context ends.
    Waker wake;
    if (wake.fd() < 0) {
      int err = errno;
      closeFd();
      return dialError(Error("eventfd: " + text::ErrnoText(err)));
    }
    {
      // The callback refers to `wake`, so the registration is dropped before `wake` goes out of
      // scope.
      auto reg = ctx.onDone([&wake] { wake.Signal(); });
      for (;;) {
        // Asked before each poll, which covers a context that ended before the registration as
        // well as one that ended during the wait.
        if (auto e = ctx.err()) {
          reg.reset();
          closeFd();
          return dialError(*e);
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
        int n = ::poll(fds, 2, pollTimeout(ctx.deadline()));
        if (n < 0 && errno != EINTR) {
          int err = errno;
          reg.reset();
          closeFd();
          return dialError(Error("poll: " + text::ErrnoText(err)));
        }
        if (n > 0 && fds[0].revents) break;
      }
      reg.reset();
    }
    // Being writable shows only that the connect has finished. SO_ERROR tells how: 0 for success,
    // otherwise the error that ended it.
    int soErr = 0;
    socklen_t sl = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl) != 0) soErr = errno;
    if (soErr != 0) {
      closeFd();
      return dialError(Error("connect: " + text::ErrnoText(soErr)));
    }
  }
  return NewConn(static_cast<NativeSocket>(fd), shown);
}

}  // namespace detail
}  // namespace vorn::platform::net
