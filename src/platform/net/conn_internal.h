#pragma once
// Internal: what the common dialer needs of each system's half.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/conn.h"
#include "platform/net/ip.h"

namespace vorn::platform::net::detail {

// What a socket of either system keeps for its reads and writes: a deadline for each direction
// and whether Shutdown came. Any thread may change them while another reads or writes.
class waitState {
 public:
  void setDeadline(bool forRead, std::optional<Clock::time_point> d) {
    std::lock_guard lock(mu_);
    (forRead ? read_ : write_) = d;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // ErrClosed once closed, ErrTimeout once the direction's deadline has passed; otherwise
  // nothing, and that deadline (absent: none) in `deadline` when it is asked for.
  std::optional<Error> check(bool forRead, std::optional<Clock::time_point>* deadline = nullptr) {
    std::optional<Clock::time_point> d;
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrClosed;
      d = forRead ? read_ : write_;
    }
    if (d && Clock::now() >= *d) return ErrTimeout;
    if (deadline) *deadline = d;
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> read_, write_;
  bool closed_ = false;
};

// "read tcp 1.2.3.4:5->6.7.8.9:10: <cause>", a network error that wraps `cause`.
Error opError(std::string_view op, std::string_view network, std::string_view local, std::string_view remote,
              const Error& cause);

// The usual text of an address ("192.0.2.1", "2001:db8::1").
std::string formatIP(const IP& ip);

// The system resolver's addresses for a name, in its order, without duplicates.
Result<std::vector<std::string>> resolve(const Context& ctx, std::string_view host);

// One connection attempt. `network` is "tcp4", "tcp6" (with `ip` and `port`) or "unix" (the
// address is the path); it ends with the context.
Result<std::unique_ptr<Conn>> dialOne(const Context& ctx, std::string_view network, std::string_view address,
                                      const IP* ip, std::uint16_t port, const Dialer& dialer);

}  // namespace vorn::platform::net::detail
