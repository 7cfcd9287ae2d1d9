#pragma once
// The notification-area icon of the desktop edition: "打开 Vorn" opens the workbench, "退出 Vorn"
// stops the program in the same orderly way as an interrupt signal.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"

namespace vorn::host {

// Shows the icon until `signals` ends or the user quits; on quit it calls `stop`. `open` runs
// in a task of its own, never while stopping. Returns when the icon is gone and its stop
// watcher has finished; an error only when the icon could not be set up. Where the desktop
// has no place for an icon (no session bus) it shows nothing and returns no error.
platform::Status runTray(const platform::Context& signals, std::function<void()> open, std::function<void()> stop);

// The error of the failed system call `call`: with the system's error as its cause when there
// is one.
platform::Error trayError(std::string_view call, const std::optional<platform::Error>& system);

// The two forms of the icon share this: a task that waits for the first of the signal
// context's end and the tray's own end, and on the context's end calls `sendStop` (which must
// reach the tray's loop from another thread). Finish signals the end and waits for the task.
class TrayStopWatcher {
 public:
  TrayStopWatcher(const platform::Context& signals, std::function<void()> sendStop);
  ~TrayStopWatcher() { Finish(); }
  TrayStopWatcher(const TrayStopWatcher&) = delete;
  TrayStopWatcher& operator=(const TrayStopWatcher&) = delete;
  void Finish();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool contextEnded = false;
    bool trayEnded = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
  platform::Context::Registration reg_;
  std::jthread task_;
};

// Starts `work` in a background task of its own and joins it when the tray ends, so that no
// open action outlives the tray.
class TrayTasks {
 public:
  ~TrayTasks();
  void Start(std::function<void()> work);

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace vorn::host
