// The Windows half of platform/fs where only Windows can show it: the lock between processes
// and the replace over a file that is there.
#include "platform/fs/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/fs/temp_dir_testing.h"
#include "platform/process/windows/helper_testing.h"
// <windows.h> maps this name to its own wide function; ours keeps its name.
#undef ReplaceFile

namespace vorn::platform::fs {
namespace {

namespace proc = platform::process;
using proc::testing::StartHelper;
using proc::testing::WaitUntil;

// What a helper that tried the lock saw.
constexpr int kTookTheLock = 10, kRefusedAsLocked = 11, kOtherFailure = 12;

// Takes the lock at the path given, leaves a mark beside it and holds it until ended (or a
// minute has passed, so that a lost helper does not stay).
const bool kHoldRole = proc::testing::RegisterHelperRole("hold-lock", [](const std::string& path) {
  auto lock = FileLock::Acquire(path);
  if (!lock) return kOtherFailure;
  if (!WriteFileAtomic(path + ".held", "1")) return kOtherFailure;
  ::Sleep(60000);
  return 0;
});

const bool kTryRole = proc::testing::RegisterHelperRole("try-lock", [](const std::string& path) {
  auto lock = FileLock::Acquire(path);
  if (lock) return kTookTheLock;
  return lock.error().Is(ErrLocked) ? kRefusedAsLocked : kOtherFailure;
});

int helperOutcome(const std::string& role, const std::string& path) {
  auto p = StartHelper(role, path);
  if (!p) return -1;
  auto st = p->Wait();
  return st ? st->Code : -1;
}

class FsWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.created()); }
  platform::fs::testing::TempDir tmp_{"vorn-fs-win"};
  const std::string dir_ = tmp_.path();
};

TEST_F(FsWindowsTest, ALockHeldByAnotherProcessIsRefusedUntilThatProcessEnds) {
  const std::string path = dir_ + "/workspace.lock";

  // Held here: another process is refused, as "locked", not with some other failure.
  {
    auto mine = FileLock::Acquire(path);
    ASSERT_TRUE(mine) << mine.error().message();
    EXPECT_EQ(helperOutcome("try-lock", path), kRefusedAsLocked);
    mine->Release();
    EXPECT_EQ(helperOutcome("try-lock", path), kTookTheLock);
  }

  // Held by another process: refused here until that process has ended, by any way out.
  auto holder = StartHelper("hold-lock", path);
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(path + ".held"); })) << "the helper took no lock";
  auto refused = FileLock::Acquire(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrLocked)) << refused.error().message();
  ASSERT_TRUE(holder->Kill());
  auto ended = holder->Wait();
  ASSERT_TRUE(ended) << ended.error().message();
  auto free = FileLock::Acquire(path);
  EXPECT_TRUE(free) << free.error().message();
}

TEST_F(FsWindowsTest, ReplaceFileTakesTheTargetsPlaceOnceNoOneHasItOpen) {
  const std::string from = dir_ + "/plan.json.tmp", to = dir_ + "/plan.json";
  ASSERT_TRUE(WriteFileAtomic(to, "old"));
  ASSERT_TRUE(WriteFileAtomic(from, "new"));
  {
    // Windows 7 refuses to replace a file that is open, even by a reader that shares deletion;
    // the refusal leaves both files as they were.
    auto reader = OpenForReading(to);
    ASSERT_TRUE(reader) << reader.error().message();
    auto st = ReplaceFile(from, to);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "rename " + from + " " + to + ": " + SystemErrorText(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ReadFile(from).value(), "new");
    char buf[8];
    auto n = reader->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "old");
  }
  auto st = ReplaceFile(from, to);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadFile(to).value(), "new");
  EXPECT_FALSE(std::filesystem::exists(from));

  // Over a folder it fails and leaves both in place.
  ASSERT_TRUE(MakeDirs(dir_ + "/folder"));
  ASSERT_TRUE(WriteFileAtomic(from, "again"));
  st = ReplaceFile(from, dir_ + "/folder");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("rename " + from + " " + dir_ + "/folder: ", 0), 0u) << st.error().message();
  EXPECT_EQ(ReadFile(from).value(), "again");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/folder"));
}

TEST_F(FsWindowsTest, PathsAreUnicode) {
  // The data folder of a Chinese user name: every call goes through the wide API.
  const std::string folder = dir_ + "/数据 目录";
  ASSERT_TRUE(MakeDirs(folder + "/子"));
  const std::string doc = folder + "/子/工作区.json";
  ASSERT_TRUE(WriteFileAtomic(doc, "{}"));
  EXPECT_EQ(ReadFile(doc).value(), "{}");
  // Stored under its own name, not under the bytes of its UTF-8 form read as a code page.
  std::vector<std::wstring> names;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(Utf8ToWide(folder + "/子"))))
    names.push_back(e.path().filename().wstring());
  EXPECT_EQ(names, std::vector<std::wstring>{L"工作区.json"});
  auto lock = FileLock::Acquire(folder + "/锁");
  EXPECT_TRUE(lock) << lock.error().message();
}

}  // namespace
}  // namespace vorn::platform::fs
