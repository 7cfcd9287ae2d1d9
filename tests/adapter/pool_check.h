#pragma once
// The adapter's pool on a live server, for either engine: at most four sessions open, two kept
// idle once they are given back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "database/adapter.h"

namespace vorn::database {

// `sessions()` reaches `want` within two seconds.
inline void expectSessionsSettleAt(const std::function<int()>& sessions, int want) {
  int n = sessions();
  for (int i = 0; i < 100 && n != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = sessions();
  }
  EXPECT_EQ(n, want);
}

// Four open result sets hold four sessions and a fifth query waits out its deadline; given
// back, they leave two idle sessions. `sessions()` counts the server's sessions on the pool's
// database, the counting session left out.
inline void expectFourOpenAndTwoIdle(Adapter& a, const std::function<int()>& sessions) {
  const platform::Context bg = platform::Context::Background();
  std::vector<platform::sql::Rows> held;
  for (int i = 0; i < 4; ++i) {
    auto r = a.QueryContext(bg, "SELECT 1");
    ASSERT_TRUE(r) << r.error().message();
    held.push_back(std::move(*r));
  }
  {
    auto [ctx, cancel] = platform::Context::WithTimeout(bg, std::chrono::milliseconds(300));
    auto fifth = a.QueryContext(ctx, "SELECT 1");
    ASSERT_FALSE(fifth) << "a fifth connection was opened";
    EXPECT_TRUE(fifth.error().Is(platform::ErrDeadlineExceeded)) << fifth.error().message();
  }
  EXPECT_EQ(sessions(), 4);
  for (auto& r : held) ASSERT_TRUE(r.Close());
  expectSessionsSettleAt(sessions, 2);
}

}  // namespace vorn::database
