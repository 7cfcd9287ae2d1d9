// Connecting: the Connector, the walk over the endpoints and the target session checks.
#include "drovik/connect.h"

#include "drovik/rows.h"
#include "platform/text/unicode.h"

namespace drovik {

using vorn::platform::Context;
using vorn::platform::Fail;
using vorn::platform::Result;
using vorn::platform::Status;
using vorn::platform::sql::Value;
namespace net = vorn::platform::net;

Result<std::unique_ptr<net::Conn>> defaultDialer::Dial(std::string_view network, std::string_view address) {
  return DialContext(Context::Background(), network, address);
}

Result<std::unique_ptr<net::Conn>> defaultDialer::DialTimeout(std::string_view network, std::string_view address,
                                                              std::chrono::nanoseconds timeout) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
  return DialContext(ctx, network, address);
}

Result<std::unique_ptr<net::Conn>> defaultDialer::DialContext(const Context& ctx, std::string_view network,
                                                              std::string_view address) {
  return net::Dialer{}.DialContext(ctx, network, address);
}

Result<Connector> NewConnector(std::string_view connString) {
  auto cfg = ParseConfig(connString);
  if (!cfg) return Fail(cfg.error());
  return Connector(std::make_shared<defaultDialer>(), *cfg);
}

Connector NewConnectorConfig(std::shared_ptr<const Config> config) {
  return Connector(std::make_shared<defaultDialer>(), std::move(config));
}

Result<std::unique_ptr<conn>> DialOpen(std::shared_ptr<Dialer> dialer, std::string_view connString) {
  auto c = NewConnector(connString);
  if (!c) return Fail(c.error());
  c->dialer = std::move(dialer);
  return c->Connect(Context::Background());
}

Result<std::vector<FallbackConfig>> expandWithIPs(const Context& ctx, const Config& config,
                                                  const std::vector<FallbackConfig>& endpoints) {
  std::vector<FallbackConfig> out;
  for (const FallbackConfig& ep : endpoints) {
    if (ep.Host.starts_with('/')) {
      out.push_back(ep);
      continue;
    }
    auto ips = config.LookupFunc ? config.LookupFunc(ctx, ep.Host) : net::LookupHost(ctx, ep.Host);
    if (!ips) return Fail(connectError(config, nullptr, "hostname resolving error", ips.error()));
    if (ips->empty())
      return Fail(connectError(config, nullptr, "hostname resolving error", platform::Error("ip addr wasn't found")));
    for (const std::string& ip : *ips) {
      FallbackConfig e = ep;
      e.Host = ip;
      out.push_back(std::move(e));
    }
  }
  return out;
}

Result<std::unique_ptr<conn>> Connector::Connect(const Context& ctx) const {
  if (!config->createdByParseConfig) return Fail("config must be created by ParseConfig");
  return errRecoverNoErrBadConn<Result<std::unique_ptr<conn>>>([&]() -> Result<std::unique_ptr<conn>> {
    const Config& cfg = *config;
    std::vector<FallbackConfig> endpoints;
    endpoints.push_back({cfg.Host, cfg.Port, cfg.TLSConfig, std::nullopt});
    endpoints.insert(endpoints.end(), cfg.Fallbacks.begin(), cfg.Fallbacks.end());
    auto expanded = expandWithIPs(ctx, cfg, endpoints);
    if (!expanded) return Fail(expanded.error());
    const bool debug = cfg.Logger && cfg.LogLevel >= LogLevel::Debug;
    std::optional<platform::Error> last;
    for (const FallbackConfig& ep : *expanded) {
      LogData where = {{"host", ep.Host}, {"port", std::to_string(ep.Port)}};
      auto c = connectFallbackConfig(ctx, config, ep);
      if (c) {
        if (debug) cfg.Logger->Log(ctx, LogLevel::Debug, "find instance", where);
        return c;
      }
      platform::Error err = c.error();
      if (auto server = AsError(err); server && (server->SQLState() == "28P01" || server->SQLState() == "28000"))
        return Fail(err);
      // The caller gave up: no further endpoint is tried.
      if (auto done = ctx.err()) return Fail(*done);
      if (debug) cfg.Logger->Log(ctx, LogLevel::Debug, err.message(), where);
      last = std::move(err);
    }
    return Fail(*last);
  });
}

namespace {

// Runs one check's query and reads the first column of its first row, closing the rows on
// every path.
Result<Value> firstValue(conn& cn, std::string_view query) {
  auto r = cn.simpleQuery(query);
  if (!r) return Fail(r.error());
  if (!*r) return Fail(net::ErrEOF);
  std::vector<Value> dest(1);
  auto n = (*r)->Next(dest);
  auto closed = (*r)->Close();
  if (!n) return Fail(n.error());
  if (!*n) return Fail(net::ErrEOF);  // the row reader's end of rows
  (void)closed;
  return dest[0];
}

LogData endpointData(const conn& cn) {
  return {{"host", cn.config->Host}, {"port", std::to_string(cn.config->Port)}};
}

Status checkReadOnly(conn& cn, std::string_view want, const char* failure) {
  const Context ctx = Context::Background();
  constexpr std::string_view q = "show transaction_read_only";
  LogData data = endpointData(cn);
  data["sql"] = std::string(q);
  data["target_session_attrs"] = cn.config->targetSessionAttrs;
  cn.log(ctx, LogLevel::Debug, "Check server is transaction_read_only ?", data);
  auto v = firstValue(cn, q);
  if (!v) {
    cn.log(ctx, LogLevel::Debug, "err:" + v.error().message());
    return Fail(v.error());
  }
  LogData seen = endpointData(cn);
  seen["readOnly"] = v->kind() == Value::Kind::Text ? v->text() : std::string(vorn::platform::sql::KindName(v->kind()));
  cn.log(ctx, LogLevel::Debug, "Check server is readOnly ?", seen);
  // A value that is not text cannot say "on" or "off".
  if (v->kind() != Value::Kind::Text || !vorn::platform::text::EqualFold(v->text(), want)) return Fail(failure);
  return {};
}

Status checkRecovery(conn& cn, bool want, const char* failure) {
  const Context ctx = Context::Background();
  constexpr std::string_view q = "select pg_is_in_recovery()";
  LogData data = endpointData(cn);
  data["sql"] = std::string(q);
  data["target_session_attrs"] = cn.config->targetSessionAttrs;
  cn.log(ctx, LogLevel::Debug, "check  pg_is_in_recovery", data);
  auto v = firstValue(cn, q);
  if (!v) {
    cn.log(ctx, LogLevel::Debug, "err:" + v.error().message());
    return Fail(v.error());
  }
  LogData seen = endpointData(cn);
  seen["pg_is_in_recovery"] = v->kind() == Value::Kind::Bool ? (v->boolean() ? "true" : "false")
                                                             : std::string(vorn::platform::sql::KindName(v->kind()));
  cn.log(ctx, LogLevel::Debug, "check pg_is_in_recovery ?", seen);
  if (v->kind() != Value::Kind::Bool || v->boolean() != want) return Fail(failure);
  return {};
}

}  // namespace

Status ValidateConnectTargetSessionAttrsReadWrite(conn& cn) {
  return checkReadOnly(cn, "off", "connection is not read write");
}
Status ValidateConnectTargetSessionAttrsReadOnly(conn& cn) {
  return checkReadOnly(cn, "on", "connection is not read only");
}
Status ValidateConnectTargetSessionAttrsPrimary(conn& cn) {
  return checkRecovery(cn, false, "connection is not primary instance");
}
Status ValidateConnectTargetSessionAttrsStandby(conn& cn) {
  return checkRecovery(cn, true, "connection is not standby instance");
}

}  // namespace drovik
