// Opening one connection to one endpoint: dial, startup packet and the startup exchange.
#include <atomic>
#include <mutex>

#include "drovik/conn.h"
#include "drovik/connect.h"
#include "drovik/testing.h"
#include "drovik/tls.h"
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
        case 'R': auth(r); break;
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

namespace {

// The socket a context's end shuts; cleared before the socket goes away, since the context may
// end on another thread at any moment.
struct shutOnDone {
  std::mutex mu;
  net::Conn* sock = nullptr;
  void shut() {
    std::lock_guard lock(mu);
    if (sock) sock->Shutdown();
  }
  void clear() {
    std::lock_guard lock(mu);
    sock = nullptr;
  }
};

}  // namespace

Result<std::unique_ptr<conn>> connectFallbackConfig(const Context& ctx, std::shared_ptr<const Config> config,
                                                    const FallbackConfig& fallback) {
  auto cn = std::make_unique<conn>(config, fallback);
  cn->log(ctx, LogLevel::Info, "dialing server",
          {{"host", fallback.Host}, {"port", std::to_string(fallback.Port)}});
  const auto target = NetworkAddress(fallback.Host, fallback.Port);
  Result<std::unique_ptr<net::Conn>> sock = [&] {
    if (config->DialFunc) return config->DialFunc(ctx, target.first, target.second);
    net::Dialer d;
    d.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config->ConnectTimeout);
    d.Control = net::limitWindowsTunnelPacket;
    return d.DialContext(ctx, target.first, target.second);
  }();
  if (!sock) return Fail(connectError(*config, &fallback, "dial error", sock.error()));
  cn->c = std::move(*sock);

  // The caller's context bounds the rest of the attempt: its deadline is the socket's, and its
  // end shuts the socket, so a server that never answers cannot hold the attempt.
  cn->c->SetDeadline(ctx.deadline());
  auto watch = std::make_shared<shutOnDone>();
  watch->sock = cn->c.get();
  Context::Registration reg = ctx.onDone([watch] { watch->shut(); });
  auto fail = [&](platform::Error e) -> Result<std::unique_ptr<conn>> {
    reg.reset();
    watch->clear();
    if (cn->c) {
      cn->c->Shutdown();
      cn->c.reset();
    }
    if (auto done = ctx.err()) return Fail(*done);
    // The socket's deadline is the context's: its read may fail a moment before the context's
    // own timer marks it ended.
    if (auto d = ctx.deadline(); d && Context::Clock::now() >= *d) return Fail(vorn::platform::ErrDeadlineExceeded);
    return Fail(std::move(e));
  };

  if (fallback.TLSConfig) {
    if (auto st = startTLS(*cn, *fallback.TLSConfig); !st) return fail(connectError(*config, &fallback, "tls error", st.error()));
    // The TLS stream owns the socket now; shutting it shuts the socket beneath.
    std::lock_guard lock(watch->mu);
    watch->sock = cn->c.get();
  }
  if (auto st = cn->startup(); !st) {
    if (AsError(st.error())) return fail(connectError(*config, &fallback, "server error", st.error()));
    return fail(st.error());
  }
  if (config->ValidateConnect)
    if (auto st = config->ValidateConnect(*cn); !st) return fail(st.error());
  reg.reset();
  watch->clear();
  if (auto done = ctx.err()) return fail(*done);
  // No deadline is left on a connection handed out.
  cn->c->SetDeadline(std::nullopt);
  return cn;
}

}  // namespace drovik
