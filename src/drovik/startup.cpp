// Opening one connection to one endpoint: dial, startup packet and the startup exchange.
#include <atomic>

#include "drovik/conn.h"
#include "drovik/connect.h"
#include "drovik/testing.h"
#include "platform/net/tunnel.h"

namespace drovik {

using vorn::platform::Context;
using vorn::platform::Fail;
using vorn::platform::Result;
using vorn::platform::Sprintf;
using vorn::platform::Status;
namespace net = vorn::platform::net;

namespace {

// Major 3 in the high 16 bits, minor 51 in the low 16 bits.
constexpr std::uint32_t kProtocol = 3u << 16 | 51u;
std::atomic<std::uint32_t> startupProtocol{kProtocol};

}  // namespace

namespace testing {
void SetStartupProtocol(std::uint32_t version) { startupProtocol.store(version); }
void ResetStartupProtocol() { startupProtocol.store(kProtocol); }
}  // namespace testing

Status conn::startup() {
  inStartup = true;
  auto st = guard<Status>([&]() -> Status {
    writeBuf w = newWriteBuf(0);
    w.int32(static_cast<std::int32_t>(startupProtocol.load()));
    for (const auto& [k, v] : config->RuntimeParams) {
      w.string(k);
      w.string(v);
    }
    if (!config->Database.empty()) {
      w.string("database");
      w.string(config->Database);
    }
    w.string("user");
    w.string(config->User);
    w.string("");
    sendStartupPacket(w);
    for (;;) {
      auto [t, r] = recv();
      switch (t) {
        case 'K':
          processID = r.int32();
          secretKey = r.int32();
          break;
        case 'R': {
          std::int32_t code = r.int32();
          if (code != 0) errorf("unknown authentication response: %d", code);
          break;
        }
        case 'S': processParameterStatus(r); break;
        case 'Z': processReadyForQuery(r); return {};
        default: errorf("unknown response for startup: %q", static_cast<int>(t));
      }
    }
  });
  inStartup = false;
  return st;
}

platform::Error connectError(const Config& config, const FallbackConfig* fallback, std::string_view msg,
                             const std::optional<platform::Error>& cause) {
  const std::string& host = fallback && !fallback->Host.empty() ? fallback->Host : config.Host;
  std::uint16_t port = fallback && !fallback->Host.empty() ? fallback->Port : config.Port;
  std::string text = "failed to connect to " + Sprintf("`host=%s port=%d user=%s database=%s`: %s ", host, port,
                                                       config.User, config.Database, msg);
  if (!cause) return platform::Error(text);
  return platform::Error::Wrap(text + cause->message(), *cause);
}

platform::Error parseConfigError(std::string_view redactedConnString, std::string_view msg,
                                 const std::optional<platform::Error>& cause) {
  if (!cause) return platform::Error(Sprintf("cannot parse `%s`: %s", redactedConnString, msg));
  return platform::Error::Wrap(Sprintf("cannot parse `%s`: %s (%s)", redactedConnString, msg, cause->message()),
                               *cause);
}

Result<std::unique_ptr<conn>> connectFallbackConfig(const Context& ctx, std::shared_ptr<const Config> config,
                                                    const FallbackConfig& fallback) {
  auto cn = std::make_unique<conn>(config, fallback);
  cn->log(ctx, LogLevel::Info, "dialing server",
          {{"host", fallback.Host}, {"port", std::to_string(fallback.Port)}});
  const auto target = NetworkAddress(fallback.Host, fallback.Port);
  Result<std::unique_ptr<net::Conn>> sock = [&] {
    if (config->DialFunc) return config->DialFunc(ctx, target.first, target.second);
    net::Dialer d;
    d.Timeout = config->ConnectTimeout;
    d.Control = net::limitWindowsTunnelPacket;
    return d.DialContext(ctx, target.first, target.second);
  }();
  if (!sock) return Fail(connectError(*config, &fallback, "dial error", sock.error()));
  cn->c = std::move(*sock);
  // The startup exchange runs without a deadline of its own.
  cn->c->SetDeadline(std::nullopt);
  if (auto st = cn->startup(); !st) {
    cn->c->Shutdown();
    cn->c.reset();
    if (AsError(st.error())) return Fail(connectError(*config, &fallback, "server error", st.error()));
    return Fail(st.error());
  }
  return cn;
}

}  // namespace drovik
