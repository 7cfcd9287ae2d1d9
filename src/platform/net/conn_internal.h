#pragma once
// Internal: what the common dialer needs of each system's half.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/conn.h"
#include "platform/net/ip.h"

namespace vorn::platform::net::detail {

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
