// The small pieces of the host: the data directory, the error line, the
// one-result queue, waiting on several contexts and the browser start.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "host/host.h"
#include "host/lifecycle.h"
#include "platform/fs/fs.h"
#include "platform/process/process.h"
#include "platform/process/user.h"
#ifdef _WIN32
#include "platform/error/system_text.h"
#endif

namespace vorn::host {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

std::string join(const std::string& dir, std::string_view a, std::string_view b) {
#ifdef _WIN32
  // Through the wide form: a narrow path is read in the system's code page, not as UTF-8, and a
  // user name outside it would not survive.
  namespace pl = platform;
  auto p = std::filesystem::path(pl::Utf8ToWide(dir)) / pl::Utf8ToWide(a) / pl::Utf8ToWide(b);
  return pl::WideToUtf8(p.lexically_normal().wstring());
#else
  return (std::filesystem::path(dir) / std::string(a) / std::string(b)).lexically_normal().string();
#endif
}

}  // namespace

Result<std::string> UserConfigDir() {
  using platform::process::LookupEnv;
#ifdef _WIN32
  auto dir = LookupEnv("AppData");
  if (!dir || dir->empty()) return Fail(std::string("%AppData% is not defined"));
  return *dir;
#else
  auto xdg = LookupEnv("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty()) {
    if ((*xdg)[0] != '/') return Fail(std::string("path in $XDG_CONFIG_HOME is relative"));
    return *xdg;
  }
  auto home = LookupEnv("HOME");
  if (!home || home->empty()) return Fail(std::string("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return *home + "/.config";
#endif
}

Result<std::string> ResolveDataDirectory(const std::string& configDir, std::string_view edition) {
  std::string candidate = join(configDir, "Vorn2", edition);
  // Any kind of entry counts, a dangling link included; only "no such entry" falls through.
  auto info = platform::fs::Lstat(candidate);
  if (info) return candidate;
  if (!info.error().Is(platform::fs::ErrNotExist)) return Fail(info.error());
  return join(configDir, "Vorn", edition);
}

void ReportFatal(const Error& err) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " " + err.message();
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

ErrorQueue::ErrorQueue() { std::tie(ready_, setReady_) = Context::WithCancel(Context::Background()); }

void ErrorQueue::Put(Status result) {
  {
    std::lock_guard lock(mu_);
    if (result_) return;
    result_ = std::move(result);
  }
  setReady_();
}

std::optional<Status> ErrorQueue::TryGet() const {
  std::lock_guard lock(mu_);
  return result_;
}

size_t waitAny(const std::vector<Context>& contexts) {
  struct wake {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto w = std::make_shared<wake>();
  std::vector<Context::Registration> regs;
  regs.reserve(contexts.size());
  for (const auto& c : contexts)
    regs.push_back(c.onDone([w] {
      {
        std::lock_guard lock(w->mu);
        w->woken = true;
      }
      w->cv.notify_all();
    }));
  {
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->woken; });
  }
  for (size_t i = 0; i < contexts.size(); ++i)
    if (contexts[i].done()) return i;
  return 0;  // unreachable: a callback ran, so its context has ended
}

void openURL(const std::string& url) {
#ifdef _WIN32
  auto p = platform::process::Start("rundll32.exe", {"url.dll,FileProtocolHandler", url});
#else
  auto p = platform::process::Start("xdg-open", {url});
#endif
  if (p) p->Reap();
}

}  // namespace vorn::host
