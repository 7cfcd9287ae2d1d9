#include "platform/net/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/net/waker.h"

namespace vorn::platform::net {
namespace {

using namespace std::chrono_literals;

// One waker's handle stands for the socket waited on (readable once signalled), a second one
// wakes the wait: on Windows both are loopback sockets, as the drivers' waits see them.
TEST(WaitSocket, TellsTheSocketTheWakeAndTheTimeoutApart) {
  Waker socket, wake;
  ASSERT_TRUE(socket.valid());
  ASSERT_TRUE(wake.valid());

  auto start = std::chrono::steady_clock::now();
  auto idle = WaitSocket(socket.handle(), {.Read = true}, &wake, 50);
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_FALSE(idle->any());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);

  socket.Signal();
  auto readable = WaitSocket(socket.handle(), {.Read = true}, &wake, 5000);
  ASSERT_TRUE(readable);
  EXPECT_TRUE(readable->Readable);
  EXPECT_FALSE(readable->Woken);

  // Drained, the socket waits again; a wake from another thread ends the unbounded wait.
  socket.Drain();
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    wake.Signal();
  });
  auto woken = WaitSocket(socket.handle(), {.Read = true}, &wake, -1);
  waker.join();
  ASSERT_TRUE(woken);
  EXPECT_TRUE(woken->Woken);
  EXPECT_FALSE(woken->Readable);

  // Until drained the wake stays, and a wait without a waker does not see it.
  EXPECT_TRUE(WaitSocket(socket.handle(), {.Read = true}, &wake, 0)->Woken);
  EXPECT_FALSE(WaitSocket(socket.handle(), {.Read = true}, nullptr, 0)->any());
  wake.Drain();
  EXPECT_FALSE(WaitSocket(socket.handle(), {.Read = true}, &wake, 0)->any());
}

}  // namespace
}  // namespace vorn::platform::net
