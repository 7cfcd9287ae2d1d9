// The stop signals on Windows: a console's Ctrl-C ends the signal context.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "host/lifecycle.h"

namespace vorn::host {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleControl, CtrlCEndsTheSignalContextEachTime) {
  // The console a test runner hands over may take no control events (Wine's, for a program
  // started without a terminal, refuses them); one of the test's own does.
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole()) << "AllocConsole: " << ::GetLastError();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    SignalContext sc;
    EXPECT_FALSE(sc.context().waitFor(50ms));
    // To every process of this console, which is this one; the handler keeps it alive.
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << "GenerateConsoleCtrlEvent: " << ::GetLastError();
    ASSERT_TRUE(sc.context().waitFor(30s)) << "the event never reached the handler";
    sc.Stop();
    sc.Stop();
  }
  // A later signal context starts afresh, and Stop alone ends it.
  SignalContext next;
  EXPECT_FALSE(next.context().waitFor(50ms));
  next.Stop();
  EXPECT_TRUE(next.context().done());
}

}  // namespace
}  // namespace vorn::host
