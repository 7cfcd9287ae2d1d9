#pragma once
// Stream connections: a connected socket whose reads and writes wait against deadlines that any
// thread may set, clear or move, a Shutdown that wakes blocked calls, and a dialer for "tcp"
// and "unix" addresses. One thread at a time reads and one writes; deadlines and Shutdown may
// come from any other.
//
// Failures of a socket operation are network errors (ErrorKind::Network) whose text reads like
// "read tcp 127.0.0.1:40000->127.0.0.1:5432: connection reset by peer"; a passed deadline also
// matches ErrTimeout, a closed socket ErrClosed.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/tunnel.h"

namespace vorn::platform::net {

using Clock = std::chrono::steady_clock;

extern const Error ErrTimeout;        // "i/o timeout" (ErrorKind::Timeout): a deadline passed
extern const Error ErrClosed;         // "use of closed network connection" (ErrorKind::Closed)
extern const Error ErrEOF;            // "EOF" (ErrorKind::EndOfStream)
extern const Error ErrUnexpectedEOF;  // "unexpected EOF" (ErrorKind::UnexpectedEOF)

// "host:port", with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
// The host and port of "host:port" or "[host]:port".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

class Conn {
 public:
  virtual ~Conn() = default;

  // Some bytes, 0 at the peer's orderly end (or when n is 0).
  virtual Result<std::size_t> ReadSome(char* into, std::size_t n) = 0;
  // All of `parts`, in order. On failure `written` (when given) holds the bytes that left.
  virtual Status WriteAll(std::span<const std::string_view> parts, std::size_t* written = nullptr) = 0;
  Status WriteAll(std::string_view data, std::size_t* written = nullptr) {
    return WriteAll(std::span<const std::string_view>(&data, 1), written);
  }

  // Absent: no deadline. A deadline in the past fails the next wait at once.
  virtual void SetReadDeadline(std::optional<Clock::time_point> d) = 0;
  virtual void SetWriteDeadline(std::optional<Clock::time_point> d) = 0;
  void SetDeadline(std::optional<Clock::time_point> d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }

  // Ends both directions; blocked and later reads and writes fail with ErrClosed.
  virtual void Shutdown() = 0;
  // Sends the end of the stream; reads stay possible.
  virtual void CloseWrite() = 0;

  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;
  virtual NativeSocket Native() const = 0;
};

// Takes ownership of a connected socket (made non-blocking here), which is closed even when
// this throws. `network` ("tcp", "unix") names it in error texts.
std::unique_ptr<Conn> NewConn(NativeSocket socket, std::string_view network);

// Closes a socket that no Conn has taken.
void CloseSocket(NativeSocket socket);
// Shuts both directions of a socket a library owns: its blocked read or write fails at once.
void ShutdownSocket(NativeSocket socket);

#ifdef _WIN32
// Starts Winsock for the process, once; whatever makes a socket calls it first. It stays started
// until the process ends.
void StartWinsock();
#endif

// The own and the peer's address of a socket ("127.0.0.1:80", "[::1]:80", a Unix socket's
// path); empty when the system gives none.
std::string LocalAddressOf(NativeSocket socket);
std::string RemoteAddressOf(NativeSocket socket);

// Runs on every new socket before it connects, with the address family's network ("tcp4",
// "tcp6" or "unix") and the address being dialled; an error abandons that address.
using ControlFunc = std::function<Status(std::string_view network, std::string_view address, NativeSocket socket)>;

struct Dialer {
  // Zero: no limit of its own. The dial also ends when its context ends.
  std::chrono::milliseconds Timeout{0};
  // TCP keep-alive period; zero: the system's default of 15 s; negative: off.
  std::chrono::milliseconds KeepAlive{0};
  ControlFunc Control;

  // "tcp", "tcp4", "tcp6" (address host:port; an IP literal is used as it is, a name goes to
  // LookupHost and its addresses are tried in order) or "unix" (address: a socket path).
  Result<std::unique_ptr<Conn>> DialContext(const Context& ctx, std::string_view network,
                                            std::string_view address) const;
};

Result<std::unique_ptr<Conn>> DialContext(const Context& ctx, std::string_view network, std::string_view address);

// The addresses of a host name from the system resolver, in the order it gives them
// (duplicates dropped). An IP literal answers itself.
Result<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view host);

}  // namespace vorn::platform::net
