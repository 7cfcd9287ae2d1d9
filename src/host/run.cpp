#include <csignal>
#include <cstdio>
#include <thread>

#include "host/flags.h"
#include "host/host.h"
#include "host/lifecycle.h"
#include "host/tray.h"
#include "platform/fs/fs.h"
#include "platform/http/io.h"
#include "platform/http/server.h"
#include "platform/text/format.h"
#include "platform/text/unicode.h"
#include "workbench/access.h"

namespace vorn::host {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Status;

namespace {

void writeOut(const std::string& text) {
  // A closed standard output is no reason to stop.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void writeErr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Keeps what a started server holds until the process ends: the workspace lock goes with the
// process, never while work of the workbench may still be running.
void keepUntilExit(Running running) { new Running(std::move(running)); }

}  // namespace

Status Run(std::string_view edition, bool browser, const std::vector<std::string>& args) {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
  // Each connection holds descriptors and a thread; the defaults would cap the server far below
  // what the system allows, and keep what a burst of connections took.
  platform::http::PrepareForManyConnections();
#endif
  // The update helper does its job and nothing else.
  auto helper = handlePortableUpdate(args);
  if (!helper) return Fail(helper.error());
  if (*helper) return {};

  const bool server = edition == "server";
  FlagSet flags("Vorn");
  std::string* listen = flags.String("listen", browser ? "127.0.0.1:4281" : "127.0.0.1:4280", "HTTP 监听地址");
  std::string* dataDir = flags.String("data-dir", "", "工作区数据目录");
  std::string* tokenFile = flags.String("access-token-file", "", "服务器访问口令文件");
  bool* noBrowser = flags.Bool("no-browser", false, "仅启动服务，不打开浏览器");
  std::string* accountsFile = nullptr;
  bool* generate = nullptr;
  if (server) {
    accountsFile = flags.String("accounts-file", "", "服务器独立账号 JSON 配置");
    generate = flags.Bool("generate-access-token", false, "生成一个账号口令及其 SHA-256 摘要后退出");
  }
  if (auto st = flags.Parse(args); !st) {
    if (st.error().Is(ErrHelp)) return {};
    return st;
  }

  if (generate && *generate) {
    auto token = workbench::GenerateAccessToken();
    if (!token) return Fail(token.error());
    writeOut(platform::text::Sprintf("访问口令  %s\ntokenSha256  %s\n", token->Token, token->TokenSHA256));
    return {};
  }

  std::optional<workbench::AccountsConfig> accounts;
  if (accountsFile && !accountsFile->empty()) {
    if (!tokenFile->empty()) return Fail(std::string("共享口令和独立账号配置只能使用一种。"));
    auto loaded = workbench::LoadAccounts(*accountsFile);
    if (!loaded) return Fail(loaded.error());
    accounts = std::move(*loaded);
  }

  std::string token;
  if (!tokenFile->empty()) {
    auto content = platform::fs::ReadFile(*tokenFile);
    if (!content) return Fail(content.error());
    token = std::string(platform::text::TrimSpace(*content));
    if (token.size() < 12) return Fail(std::string("服务器访问口令至少需要 12 个字符。"));
  }

  auto started = start(edition, *listen, *dataDir, token, accounts, args);
  if (!started) return Fail(started.error());
  Running running = std::move(*started);

  // The server keeps listening until the process has ended.
  if (auto st = markReady(); !st) {
    keepUntilExit(std::move(running));
    return st;
  }

  // Listening for the stop signals before the start line: whoever waits for that line may stop
  // the program right after it and must get the orderly stop.
  SignalContext signals;
  writeOut("Vorn " + std::string(Version) + " " + running.URL + "\n");

  // The desktop edition's tray icon lives on a thread of its own until the signal context ends
  // (its Quit ends it too); every way out below stops it and waits for it.
  std::jthread tray;
  if (browser && !*noBrowser) {
    if (edition == "win7-browser") {
      tray = std::jthread([&signals, url = running.URL] {
        auto st = runTray(signals.context(), [url] { openURL(url); }, [&signals] { signals.Stop(); });
        if (!st) writeErr("无法显示 Vorn 托盘图标。 " + st.error().message() + "\n");
      });
    }
    openURL(running.URL);
  }

  Status result;
  size_t which = waitAny({signals.context(), running.Quit, running.Errors->Ready()});
  std::optional<Status> served = which == 2 ? running.Errors->TryGet() : std::nullopt;
  if (served && !*served && !served->error().Is(platform::http::ErrServerClosed)) {
    result = Fail(served->error());
  } else {
    auto [deadline, release] = Context::WithTimeout(Context::Background(), std::chrono::seconds(4));
    result = running.Shutdown(deadline);
  }
  signals.Stop();
  if (tray.joinable()) tray.join();
  keepUntilExit(std::move(running));
  return result;
}

}  // namespace vorn::host
