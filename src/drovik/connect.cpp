// Connecting: the Connector, the walk over the endpoints and the target session checks.
#include "drovik/connect.h"

#include <functional>

#include "drovik/rows.h"
#include "platform/text/unicode.h"

namespace drovik {

using vorn::platform::Context;
using vorn::platform::Fail;
using vorn::platform::Result;
using vorn::platform::Status;
using vorn::platform::sql::Value;
namespace net = vorn::platform::net;

// Opens a connection by trying endpoints in order until one is ready. Connect puts the Config's
// own endpoint ahead of its fallbacks, has expandWithIPs turn host names into addresses, and hands
// each result to connectFallbackConfig; a failure moves the walk on, except for a rejected login
// or an ended context. The target session checks near the end run one query on a started
// connection and turn an unwanted answer into an error, which the walk treats as one more failed
// endpoint.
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

// The string is parsed first, so a bad one fails before anything is resolved or dialled. The
// background context adds no deadline of its own.
Result<std::unique_ptr<conn>> DialOpen(std::shared_ptr<Dialer> dialer, std::string_view connString) {
  auto c = NewConnector(connString);
  if (!c) return Fail(c.error());
  c->dialer = std::move(dialer);
  return c->Connect(Context::Background());
}

// Order is kept: endpoints a and b, with a resolving to two addresses, give a1, a2, b1. One failed
// lookup fails the whole expansion even when earlier names resolved, so Connect then dials
// nothing.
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
      // Only Host changes in the copy, so every address keeps the port and TLS settings of its
      // endpoint.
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
    // The Config's own endpoint goes first and is there even without fallbacks, so the list is
    // never empty.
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
      // AsError finds the server error inside the connectError wrapping. A wrong password (28P01)
      // or refused authorization (28000) ends the walk at once, so a later endpoint's failure
      // cannot hide it. This also holds between a TLS and a plain variant of the same host.
      if (auto server = AsError(err); server && (server->SQLState() == "28P01" || server->SQLState() == "28000"))
        return Fail(err);
      // The caller gave up: no further endpoint is tried.
      if (auto done = ctx.err()) return Fail(*done);
      if (debug) cfg.Logger->Log(ctx, LogLevel::Debug, err.message(), where);
      last = std::move(err);
    }
    // Expansion yields at least one entry per endpoint, so the loop has run and last is set.
    // Earlier failures show up only in the debug log.
    return Fail(*last);
  });
}

namespace {

// Runs one check's query and reads the first column of its first row, closing the rows on
// every path.
Result<Value> firstValue(conn& cn, std::string_view query) {
  auto r = cn.simpleQuery(query);
  if (!r) return Fail(r.error());
  // Success without a rows object counts as an empty result and gives ErrEOF too.
  if (!*r) return Fail(net::ErrEOF);
  std::vector<Value> dest(1);
  auto n = (*r)->Next(dest);
  // Closing comes before the outcome of Next is examined, so the error returns below need no
  // cleanup. An error from Close itself is dropped.
  auto closed = (*r)->Close();
  if (!n) return Fail(n.error());
  if (!*n) return Fail(net::ErrEOF);  // the row reader's end of rows
  (void)closed;
  return dest[0];
}

// Host and port come from the shared Config, not from the endpoint in use, so a check on the
// second endpoint is still logged under the first.
LogData endpointData(const conn& cn) {
  return {{"host", cn.config->Host}, {"port", std::to_string(cn.config->Port)}};
}

// One check: its query with the entries logged before and after, and what the first value must
// be. A value of another type than the check expects fails with the check's own text.
struct sessionCheck {
  std::string_view query, before, after, key;
  Value::Kind kind;
  // Called only after the kind has matched, so it can use that kind's accessor directly.
  std::function<bool(const Value&)> ok;
  const char* failure;
};

Status runCheck(conn& cn, const sessionCheck& chk) {
  // Used for logging only; the query takes no context and is bounded by the deadline on the
  // socket.
  const Context ctx = Context::Background();
  LogData data = endpointData(cn);
  data["sql"] = std::string(chk.query);
  data["target_session_attrs"] = cn.config->targetSessionAttrs;
  cn.log(ctx, LogLevel::Debug, chk.before, data);
  auto v = firstValue(cn, chk.query);
  if (!v) {
    cn.log(ctx, LogLevel::Debug, "err:" + v.error().message());
    return Fail(v.error());
  }
  const bool typed = v->kind() == chk.kind;
  LogData seen = endpointData(cn);
  // An accessor is used only on a value of the expected kind; otherwise the kind's name is logged.
  // The last branch assumes Bool, so a check expecting a third kind needs a branch of its own.
  seen[std::string(chk.key)] = !typed                           ? std::string(vorn::platform::sql::KindName(v->kind()))
                               : chk.kind == Value::Kind::Text ? v->text()
                                                               : (v->boolean() ? "true" : "false");
  cn.log(ctx, LogLevel::Debug, chk.after, seen);
  if (!typed || !chk.ok(*v)) return Fail(chk.failure);
  return {};
}

// Letter case is ignored, so "OFF" satisfies "off". The lambda holds a view of want, which is
// enough because the check finishes before this returns.
Status checkReadOnly(conn& cn, std::string_view want, const char* failure) {
  return runCheck(cn, {"show transaction_read_only", "Check server is transaction_read_only ?",
                       "Check server is readOnly ?", "readOnly", Value::Kind::Text,
                       [want](const Value& v) { return vorn::platform::text::EqualFold(v.text(), want); }, failure});
}

Status checkRecovery(conn& cn, bool want, const char* failure) {
  // "check  pg_is_in_recovery" with two blanks, as the entries are known.
  return runCheck(cn, {"select pg_is_in_recovery()", "check  pg_is_in_recovery", "check pg_is_in_recovery ?",
                       "pg_is_in_recovery", Value::Kind::Bool, [want](const Value& v) { return v.boolean() == want; },
                       failure});
}

}  // namespace

// Tests whether transactions are read only, so it turns away a standby and also a primary whose
// transactions default to read only.
Status ValidateConnectTargetSessionAttrsReadWrite(conn& cn) {
  return checkReadOnly(cn, "off", "connection is not read write");
}
Status ValidateConnectTargetSessionAttrsReadOnly(conn& cn) {
  return checkReadOnly(cn, "on", "connection is not read only");
}
// Asks about recovery, not writability, so a primary whose transactions default to read only still
// passes.
Status ValidateConnectTargetSessionAttrsPrimary(conn& cn) {
  return checkRecovery(cn, false, "connection is not primary instance");
}
Status ValidateConnectTargetSessionAttrsStandby(conn& cn) {
  return checkRecovery(cn, true, "connection is not standby instance");
}

}  // namespace drovik
