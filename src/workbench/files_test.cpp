/*
 * Checks package name cleaning against pairs of raw and expected names, and the rolling deadline
 * with a callback that records what it is given instead of a connection. The deadline is tried
 * with the end nearer than the step, then with the step nearer, and last with callbacks that fail.
 */
#include "workbench/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "platform/http/io.h"

namespace vorn::workbench {
namespace {

using namespace std::chrono_literals;

TEST(PackageName, CleansTheNameForADownload) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"report.vorn2", "report.vorn"},
      {"  report.VORN2 ", "report.vorn"},
      {"a/b:c", "a-b-c.vorn"},
      {"", "Vorn.vorn"},
      {" \t ", "Vorn.vorn"},
      {".vorn2", "Vorn.vorn"},
      {"x.vorn2.vorn2", "x.vorn2.vorn"},
      {"x.Vorn", "x.Vorn"},
      {"<a|b?*\\\">", "-a-b-----.vorn"},
      {"tab\there\x01", "tab-here-.vorn"},
      {"bad\xffname", "bad\xef\xbf\xbdname.vorn"},
      {"版本 一", "版本 一.vorn"},
  };
  for (const auto& c : cases) EXPECT_EQ(packageName(c.in), c.want) << c.in;
}

TEST(TransferDeadline, RollsUpToTheEndAndPassesConnectionsWithoutDeadlines) {
  std::optional<platform::http::Deadline> seen;
  auto now = std::chrono::steady_clock::now();
  transferDeadline d{[&](platform::http::Deadline at) -> platform::Status {
                       seen = at;
                       return {};
                     },
                     now + 10s, 30s};
  ASSERT_TRUE(d.refresh());
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ(**seen, now + 10s);  // the end comes before the step
  d.end = now + 1h;
  ASSERT_TRUE(d.refresh());
  // The refresh reads the clock between the test's two readings, so the deadline has no single
  // exact value: the later reading bounds it above, the earlier one, less a second, below.
  EXPECT_LE(**seen, std::chrono::steady_clock::now() + 30s);
  EXPECT_GT(**seen, now + 29s);

  // Only the error for unsupported deadlines is forgiven; another failure reaches the caller.
  d.set = [](platform::http::Deadline) -> platform::Status { return platform::Fail(platform::http::ErrNotSupported); };
  EXPECT_TRUE(d.refresh());
  d.set = [](platform::http::Deadline) -> platform::Status { return platform::Fail("closed"); };
  EXPECT_FALSE(d.refresh());
}

}  // namespace
}  // namespace vorn::workbench
