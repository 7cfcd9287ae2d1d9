// The update helper's lock on its target on Windows: a named mutex of the login session, keyed by
// the target's cleaned, case-folded path, so that one helper at a time replaces one program.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process/windows/helper_testing.h"
#include "update/portable.h"

namespace vorn::update {
namespace {

namespace proc = platform::process;
using proc::testing::StartHelper;
using proc::testing::WaitUntil;

constexpr int kTookTheLock = 10, kRefusedAsBusy = 11, kOtherFailure = 12;
const std::string kBusy = "该程序已有更新助手在运行";

const bool kTryRole = proc::testing::RegisterHelperRole("try-target-lock", [](const std::string& target) {
  auto lock = lockTarget(target);
  if (lock) return kTookTheLock;
  return lock.error().message() == kBusy ? kRefusedAsBusy : kOtherFailure;
});

// Holds the lock, leaves a mark beside the target and waits to be ended (a minute at most, so
// that a lost helper does not stay).
const bool kHoldRole = proc::testing::RegisterHelperRole("hold-target-lock", [](const std::string& target) {
  auto lock = lockTarget(target);
  if (!lock) return kOtherFailure;
  if (FILE* f = std::fopen((target + ".held").c_str(), "wb")) std::fclose(f);
  ::Sleep(60000);
  return 0;
});

int helperOutcome(const std::string& target) {
  auto p = StartHelper("try-target-lock", target);
  if (!p) return -1;
  auto st = p->Wait();
  return st ? st->Code : -1;
}

TEST(TargetLock, OneHelperPerTargetWhateverTheSpellingOfItsPath) {
  const std::string target = "C:\\Vorn\\Vorn2.exe";
  auto mine = lockTarget(target);
  ASSERT_TRUE(mine) << mine.error().message();
  // The same program by other spellings of its path is refused, here and in another process.
  for (const std::string& same : {target, std::string("c:\\vorn\\VORN2.EXE"), std::string("C:\\Vorn\\.\\Vorn2.exe"),
                                  std::string("C:/Vorn/Vorn2.exe")}) {
    auto again = lockTarget(same);
    ASSERT_FALSE(again) << same;
    EXPECT_EQ(again.error().message(), kBusy) << same;
    EXPECT_EQ(helperOutcome(same), kRefusedAsBusy) << same;
  }
  // Another program is not held up.
  EXPECT_TRUE(lockTarget("C:\\Vorn\\other.exe"));
  EXPECT_EQ(helperOutcome("C:\\Vorn\\other.exe"), kTookTheLock);
  // Released here, it is free for the next helper.
  mine->reset();
  EXPECT_EQ(helperOutcome(target), kTookTheLock);
  EXPECT_TRUE(lockTarget(target));
}

TEST(TargetLock, AHelperThatEndsByAnyWayOutLeavesTheTargetFree) {
  const std::string dir = (std::filesystem::temp_directory_path() / "vorn-target-lock").string();
  std::filesystem::create_directories(dir);
  const std::string target = dir + "\\Vorn2.exe";
  std::filesystem::remove(target + ".held");
  auto holder = StartHelper("hold-target-lock", target);
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(target + ".held"); })) << "the helper took no lock";
  auto refused = lockTarget(target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kBusy);
  // Killed, not ended in order: the system releases what it held.
  ASSERT_TRUE(holder->Kill());
  ASSERT_TRUE(holder->Wait());
  EXPECT_TRUE(lockTarget(target));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn::update
