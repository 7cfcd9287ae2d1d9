/*
 * Checks that errors keep their causes, kinds and server details through wrapping and joining, and
 * that Sprintf and Errorf format as Go does.
 */
#include "platform/error/error.h"

#include <gtest/gtest.h>

#include "platform/text/format.h"

namespace vorn::platform {
namespace {

TEST(Error, WrapKeepsCauseAndMatchesSentinelThroughChain) {
  // %w does two things here: it prints the cause's message and links the cause for Is.
  Error wrapped = Errorf("连接数据库失败: %w", ErrBadConn);
  EXPECT_EQ(wrapped.message(), "连接数据库失败: driver: bad connection");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_TRUE(wrapped.Is(ErrBadConn));
  EXPECT_TRUE(wrapped.Is(ErrorKind::BadConn));
  EXPECT_FALSE(wrapped.Is(ErrNoRows));
  // Two levels deep, so Is has to recurse through the inner wrapper to reach the sentinel.
  Error twice = Errorf("outer %s: %w", "x", wrapped);
  EXPECT_TRUE(twice.Is(ErrBadConn));
}

TEST(Error, PlainErrorfHasNoCause) {
  Error e = Errorf("表 %s 不存在 (%d)", "t", 3);
  EXPECT_EQ(e.message(), "表 t 不存在 (3)");
  EXPECT_EQ(e.cause(), nullptr);
}

TEST(Error, JoinKeepsBothLinesAndBothCauses) {
  Error j = Error::Join(ErrCanceled, Error("cleanup failed"));
  EXPECT_EQ(j.message(), "context canceled\ncleanup failed");
  EXPECT_TRUE(j.Is(ErrCanceled));
}

TEST(Error, ServerErrorReachableThroughWrapping) {
  ServerError s;
  s.SQLState = "25006";
  s.Message = "cannot execute INSERT in a read-only transaction";
  Error e = Errorf("写入失败: %w", Error::Server(s, s.Message));
  // ASSERT ends the test on null, because the next line dereferences the pointer.
  ASSERT_NE(e.server(), nullptr);
  EXPECT_EQ(e.server()->SQLState, "25006");
}

TEST(Sprintf, GoVerbs) {
  struct Case {
    std::string got, want;
  };
  // The smallest 64-bit value is written as a subtraction because 9223372036854775808 does not fit
  // a long long before the minus applies. The row with a missing argument expects a marker in the
  // text, not a failure.
  const Case cases[] = {
      {Sprintf("%d%%", 5), "5%"},
      {Sprintf("%s=%v", "a", true), "a=true"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%d", -9223372036854775807LL - 1), "-9223372036854775808"},
      {Sprintf("%d", 18446744073709551615ULL), "18446744073709551615"},
      {Sprintf("%s %s", "only"), "only %!s(MISSING)"},
      {Sprintf("%q", "a\"b"), "\"a\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vorn::platform
