// The small pieces of the host: the data directory, the error line, the
// one-result queue, waiting on several contexts and the browser start.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "host/host.h"
#include "host/lifecycle.h"
#include "platform/process/process.h"

#ifndef _WIN32
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#endif

namespace vorn::host {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

std::string join(const std::string& dir, std::string_view a, std::string_view b) {
  return (std::filesystem::path(dir) / std::string(a) / std::string(b)).lexically_normal().string();
}

}  // namespace

Result<std::string> UserConfigDir() {
#ifdef _WIN32
  const char* dir = std::getenv("AppData");
  if (dir == nullptr || *dir == '\0') return Fail(std::string("%AppData% is not defined"));
  return std::string(dir);
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return Fail(std::string("path in $XDG_CONFIG_HOME is relative"));
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail(std::string("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return std::string(home) + "/.config";
#endif
}

Result<std::string> ResolveDataDirectory(const std::string& configDir, std::string_view edition) {
  std::string candidate = join(configDir, "Vorn2", edition);
#ifdef _WIN32
  std::error_code ec;
  auto st = std::filesystem::symlink_status(candidate, ec);
  if (ec) return Fail("lstat " + candidate + ": " + ec.message());
  if (st.type() != std::filesystem::file_type::not_found) return candidate;
#else
  // Any kind of entry counts, a dangling link included; only "no such entry" falls through.
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) == 0) return candidate;
  if (errno != ENOENT) {
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Fail("lstat " + candidate + ": " + reason);
  }
#endif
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
