#include "platform/process/process.h"
#include "platform/process/env_testing.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorn::platform::process {
namespace {

// These cases run POSIX programs (sh, sleep) and check POSIX signals: the Windows build leaves
// them out.
#ifndef _WIN32

TEST(ProcessTest, ExitStatusAndArgumentsArriveUnchanged) {
  std::string out = (std::filesystem::temp_directory_path() / ("vorn-proc-" + std::to_string(::getpid()))).string();
  // The argument holds shell syntax; it must reach the program as one literal argument.
  const std::string tricky = "a b;$(echo no)'\"*";
  auto p = Start("sh", {"-c", "printf %s \"$1\" > \"$2\"; exit 3", "sh", tricky, out});
  ASSERT_TRUE(p) << p.error().message();
  auto st = p->Wait();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Code, 3);
  EXPECT_FALSE(st->Success());
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), tricky);
  std::filesystem::remove(out);
}

TEST(ProcessTest, ExitWatchSeesTheEndAndNothingElse) {
  auto p = Start("/bin/sh", {"-c", "exec sleep 30"});  // ends when killed
  ASSERT_TRUE(p);
  auto watch = ExitWatch::Open(p->Pid());
  ASSERT_TRUE(watch) << watch.error().message();
  EXPECT_FALSE(*watch->Wait(std::chrono::milliseconds(50)));
  ASSERT_TRUE(p->Kill());
  EXPECT_TRUE(*watch->Wait(std::chrono::seconds(5)));
  (void)p->Wait();
  EXPECT_FALSE(ExitWatch::Open(0));
}

TEST(ProcessTest, NewSessionAndExecutablePath) {
  StartOptions opts;
  opts.NewSession = true;
  // In a session of its own the program leads it: its session id is its process id.
  auto p = Start("/bin/sh", {"-c", "[ \"$(ps -o sid= -p $$ | tr -d ' ')\" = \"$$\" ]"}, opts);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Wait()->Success());
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, std::filesystem::canonical("/proc/self/exe").string());
}

TEST(ProcessTest, EnvironmentReplacesOurs) {
  vorn::platform::process::testing::SetEnv("VORN_PROCESS_TEST_OURS", "1");
  StartOptions opts;
  opts.Env = std::vector<std::string>{"ONLY=yes"};
  auto p = Start("/bin/sh", {"-c", "[ \"$ONLY\" = yes ] && [ -z \"$VORN_PROCESS_TEST_OURS\" ]"}, opts);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->Wait()->Success());
  vorn::platform::process::testing::UnsetEnv("VORN_PROCESS_TEST_OURS");
}

TEST(ProcessTest, StandardOutputGoesToTheFileGiven) {
  const auto out = std::filesystem::temp_directory_path() / ("vorn-proc-out-" + std::to_string(::getpid()));
  {
    std::ofstream stale(out);
    stale << "an earlier run's longer output";
  }
  StartOptions opts;
  opts.Stdout = out.string();
  auto p = Start("sh", {"-c", "echo port 1234"}, opts);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->Wait()->Success());
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "port 1234\n");
  std::filesystem::remove(out);
}

TEST(ProcessTest, MissingProgramFailsToStart) {
  auto p = Start("vorn-no-such-program-here", {});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("vorn-no-such-program-here"), std::string::npos);
}

TEST(ProcessTest, ChildStartsWithoutOurBlockedSignals) {
  // A program that blocks its stop signals must not hand that mask on: the child would then
  // ignore a terminate request.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  auto p = Start("sh", {"-c", "kill -TERM $$; exit 0"});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p) << p.error().message();
  auto st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Signal, SIGTERM);
}

TEST(ProcessTest, KillEndsTheProgram) {
  auto p = Start("sleep", {"30"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Kill());
  auto st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Signal, SIGKILL);
  EXPECT_FALSE(p->Wait());  // the handle is spent
}

#endif

}  // namespace
}  // namespace vorn::platform::process
