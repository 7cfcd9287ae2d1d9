// The stop signals on POSIX: a handler that only writes a byte to a pipe, and a task that turns
// the byte into a cancelled context (cancelling takes locks, which a handler must not).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <tuple>
#include <thread>

#include "host/lifecycle.h"

namespace vorn::host {

using platform::Context;

namespace {

int wakeRead = -1;
int wakeWrite = -1;

void onSignal(int) {
  int saved = errno;
  char c = 's';
  [[maybe_unused]] auto n = ::write(wakeWrite, &c, 1);
  errno = saved;
}

void handle(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

struct SignalContext::State {
  Context::CancelFunc cancel;
  std::thread watcher;
  std::once_flag stopped;
};

SignalContext::SignalContext() : s_(std::make_shared<State>()) {
  static std::once_flag pipeMade;
  std::call_once(pipeMade, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wakeRead = fds[0];
      wakeWrite = fds[1];
    }
  });
  // A byte left from an earlier signal context must not end this one.
  char buf[64];
  while (wakeRead >= 0 && ::read(wakeRead, buf, sizeof buf) > 0) {
  }
  std::tie(ctx_, s_->cancel) = Context::WithCancel(Context::Background());
  if (wakeRead < 0) return;  // without a pipe the signals keep their default effect
  handle(onSignal);
  s_->watcher = std::thread([s = s_.get()] {
    // A signal or Stop writes the byte that ends the wait.
    pollfd p{wakeRead, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    char b[64];
    while (::read(wakeRead, b, sizeof b) > 0) {
    }
    s->cancel();
  });
}

void SignalContext::Stop() {
  std::call_once(s_->stopped, [this] {
    handle(SIG_DFL);
    s_->cancel();
    onSignal(0);
  });
}

SignalContext::~SignalContext() {
  Stop();
  if (s_->watcher.joinable()) s_->watcher.join();
}

}  // namespace vorn::host
