#pragma once
// Cancellation and deadlines carried through every blocking call. A Context is a cheap handle;
// copies share one state. Children end when their parent ends.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/error/error.h"

namespace vorn::platform {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // Unregisters its callback when destroyed, unless the callback already ran.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    unsigned long long id_ = 0;
  };

  // Cancels its context when called or when destroyed (Go's `defer cancel()`).
  class CancelFunc {
   public:
    CancelFunc() = default;
    explicit CancelFunc(std::shared_ptr<State> s) : state_(std::move(s)) {}
    CancelFunc(CancelFunc&&) noexcept = default;
    CancelFunc& operator=(CancelFunc&& o) noexcept;
    CancelFunc(const CancelFunc&) = delete;
    CancelFunc& operator=(const CancelFunc&) = delete;
    ~CancelFunc();
    void operator()() const;

   private:
    std::shared_ptr<State> state_;
  };

  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  // Empty while the context runs; ErrCanceled or ErrDeadlineExceeded once it ended.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }
  std::optional<Clock::time_point> deadline() const;

  // Runs `callback` once when the context ends, on the thread that ends it (at once when it
  // has already ended). Callbacks must be short and must not block.
  [[nodiscard]] Registration onDone(std::function<void()> callback) const;

  // Waits until the context ends or `timeout` passes; true when it ended.
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vorn::platform
