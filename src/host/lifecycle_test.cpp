/*
 * Checks the pieces of the process's life singly and then a whole server start and stop, using
 * real files, locks, sockets and signals. Tests that need a disk share a fixture that gives each
 * its own temporary directory, and servers ask for port 0 so that runs don't compete for a fixed
 * port. Environment variables and signal handlers belong to the whole process, so the tests that
 * change them put them back before they end.
 */
#include "host/lifecycle.h"
#include "platform/process/env_testing.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>

#include "platform/error/system_text.h"
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/host.h"
#include "platform/http/io.h"
#include "platform/fs/temp_dir_testing.h"

namespace vorn::host {
namespace {

namespace stdfs = std::filesystem;

// Without a login configuration this one text answers both a non-loopback host and an address that
// can't be parsed, such as one with a bad port.
const std::string kNeedLogin = "在非回环地址启动时必须设置账号配置或访问口令。";
const std::string kWin7Only = "Win7 本机版只支持监听 127.0.0.1。";

TEST(ListenAddressTest, Rules) {
  struct {
    std::string edition, listen;
    bool login;
    std::string error;
  } cases[] = {
      {"win7-browser", "127.0.0.1:4281", false, ""},
      {"win7-browser", "127.0.0.1:0", true, ""},
      {"win7-browser", "localhost:4281", false, kNeedLogin},
      {"win7-browser", "0.0.0.0:4281", false, kNeedLogin},
      {"win7-browser", ":4281", false, kNeedLogin},
      {"win7-browser", "127.0.0.1", false, kNeedLogin},  // no port
      {"win7-browser", "[::1]:4281", false, kWin7Only},  // loopback, but not the one address
      {"win7-browser", "127.0.0.2:4281", false, kWin7Only},
      {"win7-browser", "localhost:4281", true, kWin7Only},
      {"win7-browser", "0.0.0.0:4281", true, kWin7Only},
      {"server", "[::1]:4280", false, ""},
      {"server", "127.1.2.3:4280", false, ""},
      {"server", "[::ffff:127.0.0.1]:4280", false, ""},
      {"server", "127.0.0.01:4280", false, kNeedLogin},  // leading zeros are no IP address
      {"server", "[::2]:4280", false, kNeedLogin},
      {"server", "[fe80::1%lo]:4280", false, kNeedLogin},
      {"server", "10.0.0.1:4280", false, kNeedLogin},
      {"server", "10.0.0.1:4280", true, ""},
      {"server", ":4280", true, ""},
      {"Server", "[::1]:4280", false, ""},  // editions compare exactly; only "win7-browser" pins the host
      // Ports: 1 to 65535, or 0 and nothing for the system's choice; anything else is refused
      // before the resolver can wrap it around or take it as "any port".
      {"win7-browser", "127.0.0.1:65535", false, ""},
      {"win7-browser", "127.0.0.1:", false, ""},
      {"win7-browser", "127.0.0.1:99999", false, kNeedLogin},
      {"win7-browser", "127.0.0.1:65536", false, kNeedLogin},
      {"win7-browser", "127.0.0.1:-1", false, kNeedLogin},
      {"win7-browser", "127.0.0.1:http", false, kNeedLogin},
      {"win7-browser", "127.0.0.1:99999", true, "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
      {"server", ":65536", true, "listen tcp :65536: address 65536: invalid port"},
      {"server", "[::1]:4294967297", true, "listen tcp [::1]:4294967297: address 4294967297: invalid port"},
      {"server", "0.0.0.0:0", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edition + " " + c.listen + (c.login ? " with login" : ""));
    auto st = checkListenAddress(c.edition, c.listen, c.login);
    // An empty expected text means the address must be accepted.
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
}

// GoogleTest builds a new fixture object for each test, so no test sees another's files. A failed
// SetUp keeps the test body from running without a directory.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.created()); }
  platform::fs::testing::TempDir tmp_{"vorn-host"};
  // Initialised from `tmp_`, so it has to stay declared after it.
  const std::string dir_ = tmp_.path();
};

using DataDirectoryTest = TempDirTest;

#ifdef _WIN32
constexpr const char* kSep = "\\";
#else
constexpr const char* kSep = "/";
#endif

TEST_F(DataDirectoryTest, PrefersAnExistingVorn2Entry) {
  // Expected results use the platform's own separator, while the test's own file calls use "/",
  // which Windows accepts too.
  auto under = [&](const std::string& a, const std::string& b) { return dir_ + kSep + a + kSep + b; };
  EXPECT_EQ(ResolveDataDirectory(dir_, "win7-browser").value(), under("Vorn", "win7-browser"));
  EXPECT_FALSE(stdfs::exists(dir_ + "/Vorn"));  // nothing is created here

  // Creates only the parent. It must not be enough by itself: the entry that counts is the one for
  // the edition.
  stdfs::create_directories(dir_ + "/Vorn2");
#ifdef _WIN32
  // Any entry counts. (Only an administrator makes links on Windows 7.)
  { std::ofstream(dir_ + "/Vorn2/server") << "x"; }
#else
  // A dangling link counts as existing: the entry is looked at, not followed.
  stdfs::create_symlink(dir_ + "/nowhere", dir_ + "/Vorn2/server");
#endif
  EXPECT_EQ(ResolveDataDirectory(dir_, "server").value(), under("Vorn2", "server"));
  // The choice is made per edition: "Vorn2" exists by now but has no "win7-browser" entry, so this
  // edition stays with "Vorn".
  EXPECT_EQ(ResolveDataDirectory(dir_, "win7-browser").value(), under("Vorn", "win7-browser"));

  // A plain file takes the place of the "Vorn2" directory, so looking up "Vorn2/server" has to go
  // through something that is no directory.
  stdfs::remove_all(dir_ + "/Vorn2");
  { std::ofstream(dir_ + "/Vorn2") << "x"; }
  auto r = ResolveDataDirectory(dir_, "server");
#ifdef _WIN32
  // Windows finds no such path through a file: the entry is absent.
  EXPECT_EQ(r.value(), under("Vorn", "server"));
#else
  // A look-up that fails for another reason than absence is an error.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lstat " + dir_ + "/Vorn2/server: not a directory");
#endif
}

#ifdef _WIN32
TEST(UserConfigDirTest, FollowsTheEnvironment) {
  // Set through the wide API: a user name outside the system's code page must come through.
  auto set = [](const wchar_t* value) { ::SetEnvironmentVariableW(L"AppData", value); };
  // 32768 characters is the most a Windows environment variable can take, terminator included. The
  // call returns the length without the terminator, or 0 when the variable is missing, so the
  // resize leaves just the value.
  std::wstring saved(32768, L'\0');
  saved.resize(::GetEnvironmentVariableW(L"AppData", saved.data(), static_cast<DWORD>(saved.size())));
  // A null value removes the variable; missing and empty must give the same error.
  const struct {
    const wchar_t* appData;
    std::string want, error;
  } cases[] = {
      {L"C:\\Users\\张三\\AppData\\Roaming", "C:\\Users\\张三\\AppData\\Roaming", ""},
      {L"", "", "%AppData% is not defined"},
      {nullptr, "", "%AppData% is not defined"},
  };
  for (const auto& c : cases) {
    set(c.appData);
    auto r = UserConfigDir();
    EXPECT_EQ(r ? *r : "", c.want);
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
  }
  set(saved.c_str());
}
#else
TEST(UserConfigDirTest, FollowsTheEnvironment) {
  // Copied into strings at once, because the pointer from getenv may no longer be valid after the
  // variable is changed.
  std::string savedXdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  // An empty XDG_CONFIG_HOME falls back to HOME, but a relative one is an error even though HOME
  // is set and could have served.
  struct {
    const char* xdg;
    const char* home;
    std::string want, error;
  } cases[] = {
      {"/x/conf", "/home/u", "/x/conf", ""},
      {"", "/home/u", "/home/u/.config", ""},
      {"rel/conf", "/home/u", "", "path in $XDG_CONFIG_HOME is relative"},
      {"", "", "", "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    vorn::platform::process::testing::SetEnv("XDG_CONFIG_HOME", c.xdg);
    vorn::platform::process::testing::SetEnv("HOME", c.home);
    auto r = UserConfigDir();
    EXPECT_EQ(r ? *r : "", c.want);
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
  }
  vorn::platform::process::testing::SetEnv("XDG_CONFIG_HOME", savedXdg.c_str());
  vorn::platform::process::testing::SetEnv("HOME", savedHome.c_str());
}
#endif

using LockTest = TempDirTest;

TEST_F(LockTest, SecondHolderIsRefusedAndTheFileKept) {
  { std::ofstream(dir_ + "/workspace.lock") << "keep"; }
  auto first = lockWorkspace(dir_);
  ASSERT_TRUE(first) << first.error().message();
  // Same process, same file: the lock must belong to the opened file. A POSIX record lock, which
  // belongs to the process, would be granted a second time here.
  auto second = lockWorkspace(dir_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Vorn 工作区正在由另一个进程使用。");
  first->Release();
  EXPECT_TRUE(lockWorkspace(dir_));
  std::ifstream in(dir_ + "/workspace.lock");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");  // never truncated or written
}

TEST_F(LockTest, ALockFileThatCannotBeOpenedKeepsItsOwnError) {
  // A directory in the lock file's place makes the open itself fail, which must not be reported as
  // a workspace in use.
  stdfs::create_directory(dir_ + "/workspace.lock");
  auto r = lockWorkspace(dir_);
  ASSERT_FALSE(r);
#ifdef _WIN32
  // Windows refuses to open a folder as a file, in its own words.
  EXPECT_EQ(r.error().message(), "open " + dir_ + "/workspace.lock: " + platform::SystemErrorText(ERROR_ACCESS_DENIED));
#else
  EXPECT_EQ(r.error().message(), "open " + dir_ + "/workspace.lock: is a directory");
#endif
}

using StartTest = TempDirTest;

// Both editions run through the same life: start, a refused second start, two shutdowns, the
// serving result, and a lock that is still held.
TEST_F(StartTest, ShutdownStopsServingAndKeepsTheWorkspaceLock) {
  for (std::string edition : {"win7-browser", "server"}) {
    SCOPED_TRACE(edition);
    std::string data = dir_ + "/" + edition;
    auto r = start(edition, "127.0.0.1:0", data, "", std::nullopt, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->URL.starts_with("http://127.0.0.1:")) << r->URL;
    // The URL must carry the port the system picked, not the 0 that was asked for.
    EXPECT_NE(r->URL, "http://127.0.0.1:0");
    EXPECT_FALSE(r->Quit.done());
    EXPECT_FALSE(r->Errors->TryGet());

    // Port 0 rules out an address conflict, so only the workspace lock can refuse this start.
    auto again = start(edition, "127.0.0.1:0", data, "", std::nullopt, {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Vorn 工作区正在由另一个进程使用。");

    auto [ctx, cancel] = platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(4));
    EXPECT_TRUE(r->Shutdown(ctx));
    EXPECT_TRUE(r->Shutdown(ctx));  // a second call neither blocks nor fails
    // TryGet does not wait, so the test waits for the result before reading it.
    ASSERT_TRUE(r->Errors->Ready().waitFor(std::chrono::seconds(2)));
    auto served = r->Errors->TryGet();
    // Two layers: a result must have arrived, and it must be a failure. Even an orderly stop ends
    // serving with an error, ErrServerClosed, so callers must not take it for a breakdown.
    ASSERT_TRUE(served && !*served);
    EXPECT_TRUE(served->error().Is(platform::http::ErrServerClosed)) << served->error().message();
    // Work of the workbench may still be running: the workspace stays taken until the end.
    EXPECT_FALSE(lockWorkspace(data));
  }
}

TEST_F(StartTest, FailedStartGivesTheWorkspaceBack) {
  auto first = start("server", "127.0.0.1:0", dir_ + "/a", "", std::nullopt, {});
  ASSERT_TRUE(first) << first.error().message();
  std::string busy = first->URL.substr(std::string("http://").size());
  // A different data directory, so the lock is free and the start fails on the address alone.
  auto r = start("server", busy, dir_ + "/b", "", std::nullopt, {});
  ASSERT_FALSE(r);
#ifdef _WIN32
  const std::string inUse = platform::SystemErrorText(10048);  // WSAEADDRINUSE, in Windows' own words
#else
  const std::string inUse = "already in use";
#endif
  EXPECT_NE(r.error().message().find(inUse), std::string::npos) << r.error().message();
  // Proves that the failed start left no lock behind; otherwise a retry in the same process would
  // be refused.
  EXPECT_TRUE(lockWorkspace(dir_ + "/b"));
}

TEST(WaitTest, ErrorQueueKeepsTheFirstResultAndWakesTheWaiter) {
  auto q = std::make_shared<ErrorQueue>();
  auto [never, cancel] = platform::Context::WithCancel(platform::Context::Background());
  // The thread holds its own share of the queue. The short sleep makes it likely that the main
  // thread is already waiting when the first result arrives.
  std::thread put([q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q->Put(platform::Fail(std::string("first")));
    q->Put(platform::Fail(std::string("second")));
  });
  // `never` is not cancelled, so the only position that can be returned is 1.
  EXPECT_EQ(waitAny({never, q->Ready()}), 1u);
  // Joining first makes sure the second Put has happened, so the check below really shows that it
  // was ignored.
  put.join();
  auto got = q->TryGet();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), "first");
}

#ifndef _WIN32  // a POSIX signal; Windows ends the context from its console handler
TEST(SignalContextTest, SignalEndsTheContextAndStopRestoresDefaults) {
  {
    SignalContext sc;
    // The handler has to be in place before the signal is sent, since SIGTERM's default action
    // would end the test program.
    EXPECT_FALSE(sc.context().done());
    ::kill(::getpid(), SIGTERM);
    // The handler only writes to a pipe and another thread cancels the context, so the end may
    // come a little after kill returns.
    EXPECT_TRUE(sc.context().waitFor(std::chrono::seconds(5)));
    sc.Stop();
    sc.Stop();
  }
  // A later signal context starts afresh, and Stop alone ends it.
  SignalContext next;
  // The earlier Stop wrote a byte to the pipe both contexts share, perhaps after its watcher had
  // finished reading. The constructor drains such a byte; if it did not, this context would end
  // within the 50 ms.
  EXPECT_FALSE(next.context().waitFor(std::chrono::milliseconds(50)));
  // Called from another thread because Stop allows that; the join makes the next check independent
  // of timing.
  std::thread([&] { next.Stop(); }).join();
  EXPECT_TRUE(next.context().done());
  // A null new action makes sigaction only report the current handler, without changing it.
  struct sigaction sa {};
  ::sigaction(SIGTERM, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}
#endif

}  // namespace
}  // namespace vorn::host
