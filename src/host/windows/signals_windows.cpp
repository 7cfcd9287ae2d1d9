// The stop signals on Windows: console control events. Ctrl-C and Ctrl-Break stand for the
// interrupt signal; closing the console, logging off and shutting down for the terminate signal.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <mutex>
#include <tuple>

#include "host/lifecycle.h"

namespace vorn::host {

using platform::Context;

struct SignalContext::State {
  Context::CancelFunc cancel;
  std::once_flag stopped;
};

namespace {

std::mutex activeMu;
const Context::CancelFunc* active = nullptr;  // the cancel of the signal context in force

BOOL WINAPI onControl(DWORD event) {
  {
    std::lock_guard lock(activeMu);
    if (active == nullptr) return FALSE;  // the default handling ends the process
    (*active)();
  }
  // For a closing console the system ends the process once this returns: hold it back so
  // that the orderly stop can run in the time the system grants.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

SignalContext::SignalContext() : s_(std::make_shared<State>()) {
  std::tie(ctx_, s_->cancel) = Context::WithCancel(Context::Background());
  std::lock_guard lock(activeMu);
  active = &s_->cancel;
  SetConsoleCtrlHandler(onControl, TRUE);
}

void SignalContext::Stop() {
  std::call_once(s_->stopped, [this] {
    {
      std::lock_guard lock(activeMu);
      if (active == &s_->cancel) active = nullptr;
    }
    SetConsoleCtrlHandler(onControl, FALSE);
    s_->cancel();
  });
}

SignalContext::~SignalContext() { Stop(); }

}  // namespace vorn::host
