#include <thread>

#include "host/host.h"
#include "host/lifecycle.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/net/conn.h"
#include "platform/net/ip.h"
#include "workbench/server.h"

namespace vorn::host {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
namespace fs = platform::fs;
namespace http = platform::http;

namespace {

constexpr std::string_view kWin7 = "win7-browser";
constexpr std::string_view kServer = "server";

// net.ParseIP(host).IsLoopback(): nullopt when `host` is no IP address.
std::optional<bool> loopbackIP(const std::string& host) {
  auto ip = platform::net::ParseIP(host);
  if (!ip) return std::nullopt;
  return platform::net::IsLoopback(*ip);
}

// A decimal port of 1 to 65535, or 0 or nothing for one the system chooses.
bool listenPort(std::string_view port) {
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// Everything a started server holds. Declared so that the members go in a safe order: the
// serving task ends before the HTTP server, which goes before the workbench server it calls.
struct runningState {
  fs::FileLock lock;
  std::unique_ptr<workbench::Server> workbench;
  std::unique_ptr<http::Server> server;
  std::shared_ptr<ErrorQueue> errors = std::make_shared<ErrorQueue>();
  std::thread serving;

  Context cleanupCtx = Context::Background();
  Context::CancelFunc cancelCleanup;
  Context cleanupDone = Context::Background();
  Context::CancelFunc closeCleanupDone;
  std::thread cleanup;

  std::once_flag finished;

  ~runningState() {
    cancelCleanup();
    if (server) server->Close();
    if (serving.joinable()) serving.join();
    if (cleanup.joinable()) cleanup.join();
  }

  Status shutdown(const Context& ctx) {
    cancelCleanup();
    Status st = server->Shutdown(ctx);
    // A request that stays open (an event stream) must not keep the process alive.
    if (!st) server->Close();
    std::call_once(finished, [this] {
      cleanupDone.wait();
      // The workspace lock stays held: background work of the workbench may still be running,
      // and a second process must not take the workspace before this one has ended.
    });
    return st;
  }
};

}  // namespace

Status checkListenAddress(std::string_view edition, const std::string& listen, bool loginConfigured) {
  auto parts = platform::net::SplitHostPort(listen);
  // A port that is no port makes the address unusable: the system's resolver would wrap 99999
  // around to another port, and take 65536 as "any port".
  const bool portOK = parts && listenPort(parts->second);
  if (!loginConfigured) {
    std::optional<bool> lo;
    if (portOK) lo = loopbackIP(parts->first);
    if (!lo || !*lo) return Fail(std::string("在非回环地址启动时必须设置账号配置或访问口令。"));
  }
  if (edition == kWin7 && (!parts || parts->first != "127.0.0.1"))
    return Fail(std::string("Win7 本机版只支持监听 127.0.0.1。"));
  if (parts && !portOK)
    return Fail(Error("listen tcp " + listen + ": address " + parts->second + ": invalid port"));
  return {};
}

Result<fs::FileLock> lockWorkspace(const std::string& dataDir) {
  std::string path = dataDir;
  if (!path.empty() && path.back() != '/'
#ifdef _WIN32
      && path.back() != '\\'
#endif
  )
    path += '/';
  path += "workspace.lock";
  auto lock = fs::FileLock::Acquire(path);
  if (lock) return lock;
  // A file that cannot be opened keeps its own error; any refusal of the lock itself means that
  // someone else has the workspace.
  if (lock.error().Is(fs::ErrLocked) || lock.error().message().starts_with("lock "))
    return Fail(std::string("Vorn 工作区正在由另一个进程使用。"));
  return Fail(lock.error());
}

Result<Running> start(std::string_view edition, const std::string& listen, const std::string& dataDirFlag,
                      const std::string& accessToken, const std::optional<workbench::AccountsConfig>& accounts,
                      const std::vector<std::string>& args) {
  if (auto st = checkListenAddress(edition, listen, !accessToken.empty() || accounts.has_value()); !st)
    return Fail(st.error());

  std::string dataDir = dataDirFlag;
  if (dataDir.empty()) {
    auto config = UserConfigDir();
    if (!config) return Fail(config.error());
    auto resolved = ResolveDataDirectory(*config, edition);
    if (!resolved) return Fail(resolved.error());
    dataDir = *resolved;
  }
  if (auto st = fs::MakeDirs(dataDir); !st) return Fail(st.error());

  auto state = std::make_shared<runningState>();
  auto lock = lockWorkspace(dataDir);
  if (!lock) return Fail(lock.error());
  state->lock = std::move(*lock);

  auto assets = workbench::EmbeddedAssets();
  // A program built without its user interface cannot serve anything.
  if (!assets) return Fail(Error::Wrap("embedded user interface: " + assets.error().message(), assets.error()));
  workbench::Options options;
  options.DataDir = dataDir;
  options.Assets = std::move(*assets);
  options.AccessToken = accessToken;
  options.Accounts = accounts;
  options.Version = std::string(Version);
  options.Kind = std::string(edition);
  options.ManifestURL = std::string(ManifestURL);
  options.UpdatePublicKey = std::string(UpdatePublicKey);
  options.Args = args;
  auto wb = workbench::New(std::move(options));
  if (!wb) return Fail(wb.error());  // the lock goes with `state`
  state->workbench = std::move(*wb);

  auto listener = http::Listener::Listen(listen);
  if (!listener) return Fail(listener.error());
  std::string url = "http://" + (*listener)->Addr();

  http::ServerOptions serverOptions;
  workbench::Server* handler = state->workbench.get();
  serverOptions.handler = [handler](http::ResponseWriter& w, http::Request& r) { handler->ServeHTTP(w, r); };
  serverOptions.ReadHeaderTimeout = std::chrono::seconds(10);
  serverOptions.IdleTimeout = std::chrono::seconds(90);
  serverOptions.MaxHeaderBytes = 1 << 20;
  state->server = std::make_unique<http::Server>(std::move(serverOptions));

  state->serving = std::thread([server = state->server.get(), errors = state->errors,
                                l = std::move(*listener)]() mutable { errors->Put(server->Serve(std::move(l))); });

  std::tie(state->cleanupCtx, state->cancelCleanup) = Context::WithCancel(Context::Background());
  std::tie(state->cleanupDone, state->closeCleanupDone) = Context::WithCancel(Context::Background());
  if (edition == kServer) {
    state->cleanup = std::thread([s = state.get()] {
      s->workbench->MaintainTemporaryFiles(s->cleanupCtx);
      s->closeCleanupDone();
    });
  } else {
    state->closeCleanupDone();
  }

  Running running;
  running.URL = std::move(url);
  running.Errors = state->errors;
  running.Quit = state->workbench->Closed();
  running.Shutdown = [state](const Context& ctx) { return state->shutdown(ctx); };
  return running;
}

}  // namespace vorn::host
