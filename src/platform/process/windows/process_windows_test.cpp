// The Windows half of platform/process, on copies of this test program: the command line it
// builds, the hidden start, the exit code, the output file and the kill.
#include "platform/process/windows/helper_testing.h"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir_testing.h"
#include "platform/process/process.h"

namespace vorn::platform::process {
namespace {

using testing::RegisterHelperRole;
using testing::StartHelper;

constexpr int kArgumentsWritten = 7, kStartedHidden = 20, kStartedShown = 21;

// Writes the arguments after the program and the test filter, one a line, to the file given.
const bool kArgsRole = RegisterHelperRole("write-args", [](const std::string& out) {
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::string text;
  for (int i = 2; i < n; ++i) text += WideToUtf8(argv[i]) + "\n";
  ::LocalFree(argv);
  return fs::WriteFileAtomic(out, text) ? kArgumentsWritten : 1;
});

// Tells by its exit code whether it was asked to start with its window hidden.
const bool kWindowRole = RegisterHelperRole("window", [](const std::string&) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  ::GetStartupInfoW(&si);
  return (si.dwFlags & STARTF_USESHOWWINDOW) && si.wShowWindow == SW_HIDE ? kStartedHidden : kStartedShown;
});

const bool kPrintRole = RegisterHelperRole("print", [](const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
});

// Waits to be ended; a minute at most, so that a lost helper does not stay.
const bool kSleepRole = RegisterHelperRole("sleep", [](const std::string&) {
  ::Sleep(60000);
  return 0;
});

class ProcessWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.created()); }
  fs::testing::TempDir tmp_{"vorn-proc-win"};
  const std::string dir_ = tmp_.path();
};

TEST_F(ProcessWindowsTest, EachArgumentArrivesAsItWasAndTheExitCodeComesBack) {
  // Blanks, quotes and backslashes in every position the command-line rules treat apart.
  const std::vector<std::string> args = {
      "plain", "two words", "", "say \"hi\"", "C:\\Program Files\\Vorn\\", "a\\\\\"b", "tab\there",
      "\\\\server\\share", "--data-dir=C:\\数据 目录", "trailing\\\\",
  };
  const std::string out = dir_ + "/args.txt";
  auto p = StartHelper("write-args", out, {}, args);
  ASSERT_TRUE(p) << p.error().message();
  auto st = p->Wait();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Code, kArgumentsWritten);
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(fs::ReadFile(out).value_or("<none>"), want);
}

TEST_F(ProcessWindowsTest, HiddenAsksTheProgramToStartWithoutAWindow) {
  for (bool hidden : {true, false}) {
    SCOPED_TRACE(hidden ? "hidden" : "shown");
    StartOptions options;
    options.Hidden = hidden;
    auto p = StartHelper("window", "", options);
    ASSERT_TRUE(p) << p.error().message();
    auto st = p->Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Code, hidden ? kStartedHidden : kStartedShown);
  }
}

TEST_F(ProcessWindowsTest, StandardOutputReplacesTheFilesContent) {
  const std::string out = dir_ + "/out.txt";
  ASSERT_TRUE(fs::WriteFileAtomic(out, "an earlier run's longer output"));
  StartOptions options;
  options.Stdout = out;
  auto p = StartHelper("print", "port 1234", options);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->Wait()->Success());
  // Only what the program wrote: the earlier, longer content is gone, not partly overwritten.
  EXPECT_EQ(fs::ReadFile(out).value_or("<none>"), "port 1234");
}

TEST_F(ProcessWindowsTest, KillEndsTheProgramAndItsWatchSeesIt) {
  auto p = StartHelper("sleep", "");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_NE(p->Pid(), CurrentPid());
  auto watch = ExitWatch::Open(p->Pid());
  ASSERT_TRUE(watch) << watch.error().message();
  EXPECT_FALSE(*watch->Wait(std::chrono::milliseconds(50)));
  ASSERT_TRUE(p->Kill());
  EXPECT_TRUE(*watch->Wait(std::chrono::seconds(30)));
  auto st = p->Wait();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Code, 1);  // the code the kill gives it
  EXPECT_FALSE(p->Kill());  // spent once waited for
  EXPECT_FALSE(p->Wait());
}

TEST_F(ProcessWindowsTest, AProgramThatIsNotThereFailsToStart) {
  auto p = Start(dir_ + "/missing.exe", {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "exec " + dir_ + "/missing.exe: " + SystemErrorText(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace vorn::platform::process
