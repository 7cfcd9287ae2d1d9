/*
 * Checks how contexts end: by cancel, by deadline, through a parent and by a destroyed CancelFunc,
 * and when callbacks run or stay silent. Long timeouts serve as ceilings that a passing run does
 * not reach.
 */
#include "platform/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vorn::platform {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
}

TEST(Context, CancelEndsChildrenWithCanceled) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  // An hour is out of reach, so only the parent's cancel can end the child.
  auto [child, childCancel] = Context::WithTimeout(parent, 1h);
  std::atomic<int> calls = 0;
  auto reg = child.onDone([&] { ++calls; });
  cancel();
  ASSERT_TRUE(child.err());
  EXPECT_EQ(child.err()->message(), "context canceled");
  EXPECT_TRUE(child.err()->Is(ErrCanceled));
  // A second cancel must not run the callback again.
  cancel();
  EXPECT_EQ(calls.load(), 1);
}

TEST(Context, DeadlineFiresCallbackOnTime) {
  auto start = Context::Clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> fired = false;
  auto reg = ctx.onDone([&] { fired = true; });
  // Waiters wake only after the callbacks, so the flag can be checked straight away.
  EXPECT_TRUE(ctx.waitFor(5s));
  EXPECT_TRUE(fired.load());
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  // Generous against 50 ms, to allow for a slow machine.
  EXPECT_LT(Context::Clock::now() - start, 2s);
}

TEST(Context, ChildKeepsTheSoonerDeadline) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 100ms);
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  // The child's own hour is later, so it keeps the parent's deadline exactly.
  EXPECT_EQ(child.deadline(), parent.deadline());
  EXPECT_TRUE(child.waitFor(5s));
  EXPECT_TRUE(child.err()->Is(ErrDeadlineExceeded));
}

TEST(Context, RegistrationDroppedBeforeEndDoesNotRun) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ran = false;
  { auto reg = ctx.onDone([&] { ran = true; }); }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, OnDoneAfterEndRunsAtOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  bool ran = false;
  // The callback runs inside onDone itself, on this thread.
  auto reg = ctx.onDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Context, CancelFuncCancelsWhenDestroyed) {
  Context ctx = Context::Background();
  {
    auto [c, cancel] = Context::WithCancel(Context::Background());
    // The copy shares the state, so the ending can be seen after the CancelFunc is gone.
    ctx = c;
  }
  EXPECT_TRUE(ctx.err());
}

}  // namespace
}  // namespace vorn::platform
