#pragma once
// Opening connections: the Connector the pool asks for new connections, the walk over the
// endpoints, one endpoint's dial, TLS and startup, the target session checks, and the errors
// of connecting and of settings.
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "drovik/config.h"
#include "drovik/conn.h"

namespace drovik {

// Dialling by network and address, for callers that bring their own.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual vorn::platform::Result<std::unique_ptr<vorn::platform::net::Conn>> Dial(std::string_view network,
                                                                                  std::string_view address) = 0;
  virtual vorn::platform::Result<std::unique_ptr<vorn::platform::net::Conn>> DialTimeout(
      std::string_view network, std::string_view address, std::chrono::nanoseconds timeout) = 0;
};

// The system's TCP dialer with its default settings.
class defaultDialer final : public Dialer {
 public:
  vorn::platform::Result<std::unique_ptr<vorn::platform::net::Conn>> Dial(std::string_view network,
                                                                          std::string_view address) override;
  vorn::platform::Result<std::unique_ptr<vorn::platform::net::Conn>> DialTimeout(
      std::string_view network, std::string_view address, std::chrono::nanoseconds timeout) override;
  vorn::platform::Result<std::unique_ptr<vorn::platform::net::Conn>> DialContext(const vorn::platform::Context& ctx,
                                                                                 std::string_view network,
                                                                                 std::string_view address);
};

// What the pool asks for new connections. Connecting dials through the Config's DialFunc; the
// dialer serves the Dialer interface only.
class Connector {
 public:
  Connector(std::shared_ptr<Dialer> dialer, std::shared_ptr<const Config> config)
      : dialer(std::move(dialer)), config(std::move(config)) {}

  // A connection that has completed startup and, where configured, the target session check.
  // "config must be created by ParseConfig" for a hand-made Config.
  vorn::platform::Result<std::unique_ptr<conn>> Connect(const vorn::platform::Context& ctx) const;

  std::shared_ptr<Dialer> dialer;
  std::shared_ptr<const Config> config;
};

vorn::platform::Result<Connector> NewConnector(std::string_view connString);
Connector NewConnectorConfig(std::shared_ptr<const Config> config);
vorn::platform::Result<std::unique_ptr<conn>> DialOpen(std::shared_ptr<Dialer> dialer, std::string_view connString);

// Each endpoint whose host is not a socket folder becomes one endpoint per resolved address, in
// place. A lookup failure or an empty answer fails with "hostname resolving error".
vorn::platform::Result<std::vector<FallbackConfig>> expandWithIPs(const vorn::platform::Context& ctx,
                                                                   const Config& config,
                                                                   const std::vector<FallbackConfig>& endpoints);

// Dials the endpoint, switches to TLS when it asks for it, and runs the startup exchange and the
// target session check, all within the context: its deadline is the socket's, and its end shuts
// the socket and fails the attempt with the context's error. A server error comes back wrapped
// in a connectError ("server error"), reachable with AsError.
vorn::platform::Result<std::unique_ptr<conn>> connectFallbackConfig(const vorn::platform::Context& ctx,
                                                                    std::shared_ptr<const Config> config,
                                                                    const FallbackConfig& fallback);

// The checks of "target_session_attrs".
vorn::platform::Status ValidateConnectTargetSessionAttrsReadWrite(conn& cn);
vorn::platform::Status ValidateConnectTargetSessionAttrsReadOnly(conn& cn);
vorn::platform::Status ValidateConnectTargetSessionAttrsPrimary(conn& cn);
vorn::platform::Status ValidateConnectTargetSessionAttrsStandby(conn& cn);

// "failed to connect to `host=%s port=%v user=%s database=%s`: %s " and the cause's text; the
// cause stays reachable.
vorn::platform::Error connectError(const Config& config, const FallbackConfig* fallback, std::string_view msg,
                                   const std::optional<vorn::platform::Error>& cause);
// "cannot parse `%s`: %s (%s)". The caller passes the connection string with its passwords
// already masked, so no password reaches an error text.
vorn::platform::Error parseConfigError(std::string_view redactedConnString, std::string_view msg,
                                       const std::optional<vorn::platform::Error>& cause);

}  // namespace drovik
