#pragma once
// The settings every connection of one connection string is opened with, and how they are
// read: the connection string (a URL or key=value text), the environment, the service file and
// the password file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovik/log.h"
#include "drovik/tls.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/conn.h"

namespace drovik {

class conn;

// One endpoint: a host name, an IP address or a Unix socket folder (starting with "/").
struct FallbackConfig {
  std::string Host;
  std::uint16_t Port = 5432;
  // None: a plain connection.
  std::shared_ptr<const drovik::TLSConfig> TLSConfig = nullptr;
  // The password this endpoint logs in with, when ParseConfig settled it (the configured one, or
  // the password file's entry for this endpoint's own host and port); else Config.Password.
  std::optional<std::string> password = std::nullopt;
};

using DialFunc = std::function<vorn::platform::Result<std::unique_ptr<vorn::platform::net::Conn>>(
    const vorn::platform::Context& ctx, std::string_view network, std::string_view address)>;
using LookupFunc = std::function<vorn::platform::Result<std::vector<std::string>>(
    const vorn::platform::Context& ctx, std::string_view host)>;
// A check a new connection must pass after startup.
using ValidateConnectFunc = std::function<vorn::platform::Status(conn& cn)>;

struct Config {
  std::string Host;
  std::uint16_t Port = 5432;
  std::string Database;
  std::string User;
  std::string Password;
  std::shared_ptr<const drovik::TLSConfig> TLSConfig;
  // Bounds the dial only. Zero: no limit.
  std::chrono::nanoseconds ConnectTimeout{0};
  // Empty: the system dialer with ConnectTimeout and limitWindowsTunnelPacket as its hook.
  drovik::DialFunc DialFunc;
  // Empty: the system resolver.
  drovik::LookupFunc LookupFunc;
  // Sent in the startup packet, in key order.
  std::map<std::string, std::string> RuntimeParams;
  std::vector<FallbackConfig> Fallbacks;
  // The target_session_attrs value when a check is installed; shown in its log entries.
  std::string targetSessionAttrs;
  // The size of the per-connection message buffer.
  std::size_t MinReadBufferSize = 8192;
  std::int64_t cpBufferSize = 65536;
  ValidateConnectFunc ValidateConnect;
  bool createdByParseConfig = false;
  std::shared_ptr<drovik::Logger> Logger;
  drovik::LogLevel LogLevel = drovik::LogLevel::None;
};

// The network and address of an endpoint: a Unix socket folder gives ("unix",
// "<folder>/.s.PGSQL.<port>"), anything else ("tcp", "host:port").
std::pair<std::string, std::string> NetworkAddress(std::string_view host, std::uint16_t port);

// The settings of the connection string alone: a URL ("postgres://", "postgresql://",
// "opengauss://", "mogdb://") or key=value text.
vorn::platform::Result<Settings> ParseURLToMap(std::string_view connString);

// Reads a connection string with the environment, the service and password files. Every
// failure but an invalid "loggerLevel" is a parseConfigError, whose text never shows a password.
vorn::platform::Result<std::shared_ptr<Config>> ParseConfig(std::string_view connString);

// The connection string with every password and "sslpassword" value masked.
std::string redactPW(std::string_view connString);

// The text form of an unsigned decimal port of 1..65535; "outside range" for 0.
vorn::platform::Result<std::uint16_t> parsePort(std::string_view s);

// The pieces of ParseConfig, for tests.
Settings defaultSettings();
Settings parseEnvSettings();
vorn::platform::Result<Settings> parseServiceSettings(const std::string& servicefile, const std::string& service);
Settings mergeSettings(std::initializer_list<const Settings*> sources);
// The account name without a "DOMAIN\" prefix.
std::string accountName(std::string_view username);

}  // namespace drovik
