#pragma once
// The settings one connection is opened with. The full settings (connection strings, service
// and password files, TLS, fallback hosts) build on this record.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "drovik/log.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/conn.h"

namespace drovik {

// One endpoint: a host name, an IP address or a Unix socket folder (starting with "/").
struct FallbackConfig {
  std::string Host;
  std::uint16_t Port = 5432;
};

using DialFunc = std::function<vorn::platform::Result<std::unique_ptr<vorn::platform::net::Conn>>(
    const vorn::platform::Context& ctx, std::string_view network, std::string_view address)>;

struct Config {
  std::string Host;
  std::uint16_t Port = 5432;
  std::string Database;
  std::string User;
  // Sent in the startup packet, in key order.
  std::map<std::string, std::string> RuntimeParams;
  // Bounds the dial only, not the startup exchange. Zero: no limit.
  std::chrono::milliseconds ConnectTimeout{0};
  // Empty: the system dialer with ConnectTimeout and limitWindowsTunnelPacket as its hook.
  drovik::DialFunc DialFunc;
  std::shared_ptr<drovik::Logger> Logger;
  drovik::LogLevel LogLevel = drovik::LogLevel::None;
  // The size of the per-connection message buffer.
  std::size_t MinReadBufferSize = 8192;
};

// The network and address of an endpoint: a Unix socket folder gives ("unix",
// "<folder>/.s.PGSQL.<port>"), anything else ("tcp", "host:port").
std::pair<std::string, std::string> NetworkAddress(std::string_view host, std::uint16_t port);

}  // namespace drovik
