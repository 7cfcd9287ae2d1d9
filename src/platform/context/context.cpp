/*
 * Ends trees of contexts by cancellation or deadline and tells those who wait for it. Each context
 * is a shared State, and every ending goes through State::end, which records the first error, runs
 * the registered callbacks and then wakes the waiters. A child hangs on its parent by such a
 * callback, so an ending travels down the tree on the thread that caused it. Deadlines are watched
 * by one timer thread that holds only weak references. Where two mutexes are held at once, the
 * child's is taken before the parent's.
 */
#include "platform/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vorn::platform {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  bool settled = false;  // set once every callback of the ending has run
  std::optional<Clock::time_point> deadline;
  std::map<unsigned long long, std::function<void()>> callbacks;
  unsigned long long nextID = 1;
  Registration parentLink;  // our registration on the parent

  // The first ending wins: later calls return at once and err never changes again. Between setting
  // err and settled, err() already reports the ending while waiters still sleep.
  void end(const Error& e) {
    std::map<unsigned long long, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      // The callbacks are taken out under the lock but run without it, because they may lock this
      // same mutex, as the one from WithCancel does to read err.
      run.swap(callbacks);
    }
    // Waiters wake only after the callbacks ran, so a waiter sees their effects.
    for (auto& [id, cb] : run) cb();
    {
      std::lock_guard lock(mu);
      settled = true;
    }
    cv.notify_all();
  }
};

namespace {

// One thread ends every context whose deadline passes; it starts with the first deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer t;
    return t;
  }
  void add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    // The new thread blocks on mu_ until this call returns, so it finds the entry added below.
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
    queue_.emplace(when, std::move(s));
    cv_.notify_all();
  }
  ~DeadlineTimer() {
    {
      // The stop is requested under the lock, so the loop either sees it at its next check or is
      // already waiting and gets the notification. Without the lock the wake-up could be lost.
      std::lock_guard lock(mu_);
      thread_.request_stop();
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        // An earlier deadline added meanwhile wakes this wait, and the next round starts from the
        // new front of the queue.
        cv_.wait_until(lock, it->first);
        continue;
      }
      // A cancelled context stays queued until its deadline; by then it is either gone, or end
      // finds err set and does nothing.
      auto s = it->second.lock();
      queue_.erase(it);
      if (!s) continue;
      // Unlocked because callbacks may create contexts with deadlines, which calls add and needs
      // mu_.
      lock.unlock();
      s->end(ErrDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
  std::jthread thread_;
};

std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  if (parent) {
    std::lock_guard lock(parent->mu);
    s->deadline = parent->deadline;
  }
  return s;
}

}  // namespace

Context::Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
Context::Registration::~Registration() { reset(); }
// After the context has ended there is nothing left to erase. reset does not wait for a callback
// that is still running on another thread.
void Context::Registration::reset() {
  if (state_ && id_) {
    std::lock_guard lock(state_->mu);
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

Context::CancelFunc& Context::CancelFunc::operator=(CancelFunc&& o) noexcept {
  if (this != &o) {
    (*this)();
    state_ = std::move(o.state_);
  }
  return *this;
}
Context::CancelFunc::~CancelFunc() { (*this)(); }
// May be called repeatedly, and the destructor calls it again: end ignores all but the first.
void Context::CancelFunc::operator()() const {
  if (state_) {
    state_->end(ErrCanceled);
    // Drop the link to the parent so a long-lived parent does not collect dead children.
    std::lock_guard lock(state_->mu);
    // Takes the parent's mutex while the child's is held. Code that holds a parent's mutex must
    // therefore not lock a child.
    state_->parentLink = Registration();
  }
}

Context Context::Background() { return Context(nullptr); }

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = child(parent.state_);
  if (parent.state_) {
    // Weak, so that a parent's callback list does not keep its children alive.
    std::weak_ptr<State> weak = s;
    auto reg = parent.onDone([weak, p = parent.state_] {
      if (auto c = weak.lock()) {
        std::optional<Error> e;
        {
          std::lock_guard lock(p->mu);
          // The child takes over the parent's reason, so a parent's expired deadline also reads as
          // a deadline in the child.
          e = p->err;
        }
        c->end(e ? *e : ErrCanceled);
      }
    });
    std::lock_guard lock(s->mu);
    s->parentLink = std::move(reg);
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  bool sooner;
  {
    std::lock_guard lock(ctx.state_->mu);
    // The child starts with its parent's deadline. With a parent due in 100 ms and one hour asked
    // for, nothing changes and no timer entry is made: the parent's ending reaches the child
    // anyway.
    sooner = !ctx.state_->deadline || deadline < *ctx.state_->deadline;
    if (sooner) ctx.state_->deadline = deadline;
  }
  if (sooner) {
    if (Clock::now() >= deadline)
      ctx.state_->end(ErrDeadlineExceeded);
    else
      DeadlineTimer::instance().add(deadline, ctx.state_);
  }
  return {ctx, std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  // A zero or negative timeout gives a deadline already reached, so the context comes back ended.
  return WithDeadline(parent, Clock::now() + timeout);
}

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

// The registration comes back empty when the callback already ran here, and for Background, where
// it is dropped because it could never run.
Context::Registration Context::onDone(std::function<void()> callback) const {
  Registration r;
  if (!state_) return r;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      r.state_ = state_;
      r.id_ = state_->nextID++;
      state_->callbacks.emplace(r.id_, std::move(callback));
      return r;
    }
  }
  callback();
  return r;
}

// On Background this sleeps for the whole timeout and answers false.
bool Context::waitFor(Clock::duration timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->settled; });
}

void Context::wait() const {
  if (!state_) {
    // Background never ends.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->settled; });
}

}  // namespace vorn::platform
