// Stream sockets on Windows: non-blocking Winsock sockets waited on with select() beside a
// waker (a loopback socket pair) that a deadline change or Shutdown signals; the connect waits
// on WSAEventSelect with a second event that the context's end sets.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/error/system_text.h"
#include "platform/net/conn_internal.h"
#include "platform/net/wait.h"
#include "platform/net/waker.h"

namespace vorn::platform::net {
namespace {

// Rounds up, so 0.4 ms left waits 1 ms; rounding down would give 0 and spin until the deadline.
// The cap of 2^30 ms, about 12 days, keeps a long wait distinct from WSA_INFINITE and within an
// int. A capped wait may end early, so callers loop and compute the rest again.
DWORD waitTimeout(std::optional<Clock::time_point> d) {
  if (!d) return WSA_INFINITE;
  auto left = *d - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > (1 << 30) ? (1 << 30) : static_cast<DWORD>(ms);
}

// The system's own text of a Winsock code, in UTF-8 like every other text here (the ANSI form
// would hand over the code page's bytes on a localised system).
Error wsaError(int code) { return Error(platform::SystemErrorText(static_cast<unsigned long>(code))); }

// A family other than IPv4 and IPv6 yields an empty name.
std::string sockName(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(in->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(in6->sin6_port)));
  }
  return {};
}

// Owns the SOCKET until destruction. Reads and writes try the system call first and wait only when
// it would block; setters and Shutdown reach a blocked call by changing state_ and then signalling
// wake_.
class Socket final : public Conn {
 public:
  Socket(SOCKET s, std::string network) : s_(s), network_(std::move(network)) {
    StartWinsock();
    // Non-blocking mode is what makes recv and send return WSAEWOULDBLOCK; a blocking call would
    // notice neither a deadline nor a wake.
    u_long on = 1;
    ::ioctlsocket(s_, FIONBIO, &on);
    // Both names are taken once, so later errors can name the two ends without asking the socket
    // again.
    local_ = LocalAddressOf(static_cast<NativeSocket>(s_));
    remote_ = RemoteAddressOf(static_cast<NativeSocket>(s_));
  }
  ~Socket() override { ::closesocket(s_); }

  // For n > 0 a result of 0 means that the peer has ended its stream; an empty request also gives
  // 0, but without touching the socket or its state.
  Result<std::size_t> ReadSome(char* into, std::size_t n) override {
    if (n == 0) return 0;
    // recv takes an int length, so one call asks for 1 GiB at most.
    int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
    for (;;) {
      // Checked before each recv, so a passed deadline or a shutdown wins over data that is
      // already buffered.
      if (auto e = state_.check(true)) return Fail(fail("read", *e));
      int got = ::recv(s_, into, chunk, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      int err = ::WSAGetLastError();
      // Shutdown can fall between the check above and recv; the system's code is then turned into
      // the same ErrClosed that the check would give.
      if (err == WSAESHUTDOWN) return Fail(fail("read", ErrClosed));
      if (err != WSAEWOULDBLOCK) return Fail(fail("read", wsaError(err)));
      if (auto e = waitFor(true)) return Fail(fail("read", *e));
    }
  }

  // Sends the parts in order. The count in `written` grows after each successful send, so after a
  // failure it tells how many bytes the system had accepted, across all parts.
  Status WriteAll(std::span<const std::string_view> parts, std::size_t* written) override {
    std::size_t total = 0;
    if (written) *written = 0;
    for (auto p : parts) {
      std::size_t off = 0;
      while (off < p.size()) {
        if (auto e = state_.check(false)) return Fail(fail("write", *e));
        int chunk = static_cast<int>(std::min<std::size_t>(p.size() - off, 1 << 30));
        int sent = ::send(s_, p.data() + off, chunk, 0);
        if (sent == SOCKET_ERROR) {
          int err = ::WSAGetLastError();
          // This also answers a write after CloseWrite, which ends sending without marking state_
          // as closed.
          if (err == WSAESHUTDOWN) return Fail(fail("write", ErrClosed));
          if (err != WSAEWOULDBLOCK) return Fail(fail("write", wsaError(err)));
          if (auto e = waitFor(false)) return Fail(fail("write", *e));
          // Nothing was taken from this chunk, so the same offset is tried again after a fresh
          // look at the state.
          continue;
        }
        off += static_cast<std::size_t>(sent);
        total += static_cast<std::size_t>(sent);
        if (written) *written = total;
      }
    }
    return {};
  }

  // The state changes before the signal: in the other order a waiter could drain the wake, still
  // see the old deadline and go back to sleep on it.
  void SetReadDeadline(std::optional<Clock::time_point> d) override {
    state_.setDeadline(true, d);
    wake_.Signal();
  }
  void SetWriteDeadline(std::optional<Clock::time_point> d) override {
    state_.setDeadline(false, d);
    wake_.Signal();
  }
  // Ends both directions but keeps the handle open until the destructor, so a thread still inside
  // a read or write does not meet a handle that the system has given to another socket.
  void Shutdown() override {
    state_.close();
    ::shutdown(s_, SD_BOTH);
    wake_.Signal();
  }
  // Only the sending half ends; reads go on and the peer sees the end of the stream.
  void CloseWrite() override { ::shutdown(s_, SD_SEND); }
  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }
  NativeSocket Native() const override { return static_cast<NativeSocket>(s_); }

 private:
  Error fail(const char* op, const Error& cause) const { return detail::opError(op, network_, local_, remote_, cause); }

  // Waits until the socket is ready, the deadline of that direction passes or the socket is
  // shut down. Without a waker (no socket was left for one) the wait looks at the flags again in
  // short slices.
  std::optional<Error> waitFor(bool forRead) {
    for (;;) {
      std::optional<Clock::time_point> d;
      // The check also hands out this direction's deadline; d stays empty when there is none,
      // which becomes an unlimited wait.
      if (auto e = state_.check(forRead, &d)) return e;
      DWORD ms = waitTimeout(d);
      if (!wake_.valid()) ms = std::min<DWORD>(ms, 50);
      // WaitSocket spells "no limit" as -1, while the cap in waitTimeout makes each other value
      // fit an int.
      int timeout = ms == WSA_INFINITE ? -1 : static_cast<int>(ms);
      auto ready = WaitSocket(static_cast<NativeSocket>(s_), {.Read = forRead, .Write = !forRead}, &wake_, timeout);
      if (!ready) return ready.error();
      // Draining comes before the next check: a change signalled earlier is seen by that check,
      // and one signalled later leaves the waker readable for the next wait.
      if (ready->Woken) wake_.Drain();
      // A failed socket counts as ready, because the caller's next recv or send fetches the actual
      // error. After a mere timeout the loop turns and the check reports the deadline.
      if (ready->Readable || ready->Writable || ready->Failed) return std::nullopt;
    }
  }

  SOCKET s_;
  std::string network_;
  std::string local_, remote_;
  Waker wake_;
  detail::waitState state_;
};

// A failed query, such as the peer of an unconnected socket, gives an empty string, not an error.
std::string name(NativeSocket s, bool local) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  int rc = local ? ::getsockname(static_cast<SOCKET>(s), sa, &len) : ::getpeername(static_cast<SOCKET>(s), sa, &len);
  return rc == 0 ? sockName(ss) : std::string();
}

}  // namespace

// The static initialiser runs once even when threads race here, so each entry point may call this
// freely. A failed start is not retried; the socket calls that follow report it.
void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

void CloseSocket(NativeSocket socket) { ::closesocket(static_cast<SOCKET>(socket)); }
void ShutdownSocket(NativeSocket socket) { ::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

std::string LocalAddressOf(NativeSocket socket) { return name(socket, true); }
std::string RemoteAddressOf(NativeSocket socket) { return name(socket, false); }

// Takes ownership of the socket at the call, even when it throws. The names tcp4 and tcp6 become
// tcp, which is how errors then show the network.
std::unique_ptr<Conn> NewConn(NativeSocket socket, std::string_view network) {
  // When the constructor throws, ~Socket does not run, so the handler's close is the only one.
  try {
    std::string n(network);
    if (n == "tcp4" || n == "tcp6") n = "tcp";
    return std::make_unique<Socket>(static_cast<SOCKET>(socket), std::move(n));
  } catch (...) {
    ::closesocket(static_cast<SOCKET>(socket));  // it was handed over: it ends here too
    throw;
  }
}

namespace detail {

Result<std::vector<std::string>> resolve(const Context&, std::string_view host) {
  StartWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string name(host);
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == WSAHOST_NOT_FOUND ? "no such host" : wsaError(rc).message();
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
    // A linear search drops duplicates while keeping the order in which the system ranked the
    // addresses.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Fail(Error("lookup " + name + ": no such host", ErrorKind::Network));
  return out;
}

// Makes one attempt at one address. `ip` must not be null unless the network is "unix". Until
// NewConn takes the socket over, each error return below has to close it by hand.
Result<std::unique_ptr<Conn>> dialOne(const Context& ctx, std::string_view network, std::string_view address,
                                      const IP* ip, std::uint16_t port, const Dialer& dialer) {
  StartWinsock();
  auto dialError = [&](const Error& cause) {
    return Fail(opError("dial", network == "unix" ? "unix" : "tcp", "", address, cause));
  };
  if (network == "unix") return dialError(Error("unix sockets are not offered here"));
  sockaddr_storage ss{};
  int len = 0;
  int family = AF_INET;
  // An IPv4-mapped IPv6 address goes this way too and gets an AF_INET socket.
  if (auto v4 = To4(*ip)) {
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
  // Not inheritable, so a child process cannot hold the connection open.
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return dialError(wsaError(::WSAGetLastError()));
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  // A negative value leaves keep-alive untouched and zero stands for 15 seconds; the same figure
  // sets both the idle time and the gap between probes.
  if (dialer.KeepAlive.count() >= 0) {
    tcp_keepalive ka{};
    ka.onoff = 1;
    ULONG ms = dialer.KeepAlive.count() == 0 ? 15000 : static_cast<ULONG>(dialer.KeepAlive.count());
    ka.keepalivetime = ms;
    ka.keepaliveinterval = ms;
    DWORD out = 0;
    ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &out, nullptr, nullptr);
  }
  // The hook runs before connect, so options it sets already apply to the handshake; its error
  // ends the dial.
  if (dialer.Control) {
    auto st = dialer.Control(network, address, static_cast<NativeSocket>(s));
    if (!st) {
      ::closesocket(s);
      return dialError(st.error());
    }
  }
  u_long nb = 1;
  ::ioctlsocket(s, FIONBIO, &nb);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&ss), len) == SOCKET_ERROR) {
    int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) {
      ::closesocket(s);
      return dialError(Error("connect: " + wsaError(err).message()));
    }
    WSAEVENT ready = ::WSACreateEvent();
    WSAEVENT done = ::WSACreateEvent();
    ::WSAEventSelect(s, ready, FD_CONNECT);
    int connectErr = 0;
    {
      // The callback only ends the wait; the reason is read from the context at the top of the
      // loop.
      auto reg = ctx.onDone([done] { ::WSASetEvent(done); });
      for (;;) {
        // Asked before each wait, which covers a context that had ended before the callback was
        // registered as well as a wait that ran out at the deadline.
        if (auto e = ctx.err()) {
          // The registration goes before the events are closed, since its callback sets `done`.
          reg.reset();
          ::WSACloseEvent(ready);
          ::WSACloseEvent(done);
          ::closesocket(s);
          return dialError(*e);
        }
        WSAEVENT events[2] = {ready, done};
        // When both events are set the lower index is reported, so a finished connect wins over a
        // cancellation arriving during the same wait.
        DWORD rc = ::WSAWaitForMultipleEvents(2, events, FALSE, waitTimeout(ctx.deadline()), FALSE);
        if (rc == WSA_WAIT_EVENT_0) {
          WSANETWORKEVENTS ne;
          ::WSAEnumNetworkEvents(s, ready, &ne);
          // Reading the events also resets `ready`; a wake without FD_CONNECT just waits again.
          if (ne.lNetworkEvents & FD_CONNECT) {
            // Zero here means that the connection stands.
            connectErr = ne.iErrorCode[FD_CONNECT_BIT];
            break;
          }
        } else if (rc == WSA_WAIT_FAILED) {
          connectErr = ::WSAGetLastError();
          break;
        }
      }
      reg.reset();
    }
    ::WSAEventSelect(s, nullptr, 0);
    ::WSACloseEvent(ready);
    ::WSACloseEvent(done);
    if (connectErr != 0) {
      ::closesocket(s);
      return dialError(Error("connect: " + wsaError(connectErr).message()));
    }
  }
  return NewConn(static_cast<NativeSocket>(s), "tcp");
}

}  // namespace detail
}  // namespace vorn::platform::net
