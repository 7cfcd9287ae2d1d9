#pragma once
// Opening a connection to one endpoint, and the errors of connecting and of settings.
#include <memory>
#include <optional>
#include <string_view>

#include "drovik/config.h"
#include "drovik/conn.h"

namespace drovik {

// Dials the endpoint and runs the startup exchange. A server error comes back wrapped in a
// connectError ("server error"), reachable with AsError.
vorn::platform::Result<std::unique_ptr<conn>> connectFallbackConfig(const vorn::platform::Context& ctx,
                                                                    std::shared_ptr<const Config> config,
                                                                    const FallbackConfig& fallback);

// "failed to connect to `host=%s port=%v user=%s database=%s`: %s " and the cause's text; the
// cause stays reachable.
vorn::platform::Error connectError(const Config& config, const FallbackConfig* fallback, std::string_view msg,
                                   const std::optional<vorn::platform::Error>& cause);
// "cannot parse `%s`: %s (%s)". The caller passes the connection string with its passwords
// already masked, so no password reaches an error text.
vorn::platform::Error parseConfigError(std::string_view redactedConnString, std::string_view msg,
                                       const std::optional<vorn::platform::Error>& cause);

}  // namespace drovik
