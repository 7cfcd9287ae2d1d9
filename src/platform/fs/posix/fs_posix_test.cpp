// What only another process, or a process with a file size limit, can show.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir_testing.h"

namespace vorn::platform::fs {
namespace {

namespace stdfs = std::filesystem;

class FsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.created()); }

  // Runs `body` in a child process and returns its exit status.
  template <class F>
  static int inChild(F body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }

  testing::TempDir tmp_{"vorn-fsp"};
  const std::string dir_ = tmp_.path();
};

// Child exit codes.
constexpr int kLocked = 1, kAcquired = 2, kOther = 3;

int tryLock(const std::string& path) {
  auto lock = FileLock::Acquire(path);
  if (lock) return kAcquired;
  return lock.error().Is(ErrLocked) ? kLocked : kOther;
}

TEST_F(FsProcessTest, SecondProcessCannotTakeTheLock) {
  std::string path = dir_ + "/workspace.lock";
  {
    auto lock = FileLock::Acquire(path);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(lock->Held());
    EXPECT_EQ(inChild([&] { return tryLock(path); }), kLocked);

    // Within the process, a second lock is refused as well.
    auto second = FileLock::Acquire(path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(ErrLocked));
    EXPECT_EQ(second.error().message(), "lock " + path + ": resource temporarily unavailable");

    FileLock moved = std::move(*lock);
    EXPECT_TRUE(moved.Held());
    EXPECT_EQ(inChild([&] { return tryLock(path); }), kLocked);
  }
  // Released by the destructor; the file stays.
  EXPECT_EQ(inChild([&] { return tryLock(path); }), kAcquired);
  EXPECT_TRUE(stdfs::exists(path));
}

TEST_F(FsProcessTest, LockOfAProcessThatDiesIsFreed) {
  std::string path = dir_ + "/workspace.lock";
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = FileLock::Acquire(path);
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);  // no Release: the lock must go with the process
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto refused = FileLock::Acquire(path);
  EXPECT_FALSE(refused);
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto taken = FileLock::Acquire(path);
  EXPECT_TRUE(taken) << taken.error().message();
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(FsProcessTest, SinkFailingHalfWayLeavesTheOldFile) {
  std::string target = dir_ + "/workspace.json";
  ASSERT_TRUE(WriteFileAtomic(target, "old contents"));
  // A file size limit makes the real write fail part-way, as a full disk would.
  int code = inChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    auto st = WriteFileAtomic(target, std::string(100000, 'n'));
    if (st) return 11;
    if (st.error().message().find(": file too large") == std::string::npos) return 12;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(target).value(), "old contents");
  int n = 0;
  for (const auto& e : stdfs::directory_iterator(dir_)) {
    ++n;
    EXPECT_EQ(e.path().filename(), "workspace.json");
  }
  EXPECT_EQ(n, 1);
}

// A link, a pipe or a folder swapped in is seen on the open handle itself, without blocking.
TEST_F(FsProcessTest, OpenNoFollowDescribesWhatWasOpened) {
  std::string file = dir_ + "/f", link = dir_ + "/l", fifo = dir_ + "/p", sub = dir_ + "/d";
  ASSERT_TRUE(WriteFileAtomic(file, std::string_view("12345")));
  stdfs::create_symlink(file, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto opened = OpenNoFollow(file);
  ASSERT_TRUE(opened);
  auto info = opened->Stat();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Regular);
  EXPECT_EQ(info->Size, 5);
  char buf[8];
  EXPECT_EQ(opened->Read(buf, sizeof buf).value(), 5u);
  EXPECT_EQ(opened->Read(buf, sizeof buf).value(), 0u);

  auto viaLink = OpenNoFollow(link);
  ASSERT_FALSE(viaLink);
  EXPECT_TRUE(viaLink.error().Is(ErrSymlink)) << viaLink.error().message();
  EXPECT_TRUE(Lstat(link)->Symlink);

  auto pipe = OpenNoFollow(fifo);  // would block without a writer if opened plainly
  ASSERT_TRUE(pipe);
  EXPECT_FALSE(pipe->Stat()->Regular);

  ASSERT_TRUE(MakeDir(sub));
  EXPECT_TRUE(MakeDir(sub).error().Is(ErrExist));
  EXPECT_FALSE(Lstat(sub)->Regular);
  EXPECT_EQ(stdfs::status(sub).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  ASSERT_TRUE(RemoveDir(sub));
  EXPECT_TRUE(Lstat(sub).error().Is(ErrNotExist));
}

}  // namespace
}  // namespace vorn::platform::fs
