// What both forms of the notification-area icon share.
#include "host/tray.h"

#include <string>

#include "platform/text/format.h"

namespace vorn::host {

platform::Error trayError(std::string_view call, const std::optional<platform::Error>& system) {
  if (system) return platform::Errorf("Vorn 托盘调用失败（%s）: %w", call, *system);
  return platform::Error("Vorn 托盘调用失败（" + std::string(call) + "）");
}

TrayStopWatcher::TrayStopWatcher(const platform::Context& signals, std::function<void()> sendStop) {
  // The callback may still run after Finish on the thread that ends the context, so it only
  // touches the shared state.
  reg_ = signals.onDone([s = s_] {
    std::lock_guard lock(s->mu);
    s->contextEnded = true;
    s->cv.notify_all();
  });
  task_ = std::jthread([s = s_, sendStop = std::move(sendStop)] {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->contextEnded || s->trayEnded; });
    bool send = s->contextEnded && !s->trayEnded;
    lock.unlock();
    if (send) sendStop();
  });
}

void TrayStopWatcher::Finish() {
  {
    std::lock_guard lock(s_->mu);
    s_->trayEnded = true;
    s_->cv.notify_all();
  }
  if (task_.joinable()) task_.join();
  reg_.reset();
}

TrayTasks::~TrayTasks() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void TrayTasks::Start(std::function<void()> work) {
  std::lock_guard lock(mu_);
  // Forget the tasks that have ended, so that a long session does not pile them up.
  std::erase_if(tasks_, [](const Task& t) { return t.ended->load(); });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{ended, std::jthread([work = std::move(work), ended] {
                          work();
                          ended->store(true);
                        })});
}

}  // namespace vorn::host
