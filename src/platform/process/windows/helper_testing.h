#pragma once
// Test support on Windows: the test program is its own helper process. A test starts it again
// through process::Start with a role and an argument in its environment; before any test runs,
// the started copy does what the role says and ends with the role's exit code.
#include "platform/os/windows/win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/system_text.h"
#include "platform/process/process.h"

namespace vorn::platform::process::testing {

using HelperRole = std::function<int(const std::string& argument)>;

// A helper that finds no role of the name it was given ends with this code.
inline constexpr int kNoSuchRole = 97;

inline std::map<std::string, HelperRole>& helperRoles() {
  static std::map<std::string, HelperRole> roles;
  return roles;
}

inline std::string environmentValue(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = ::GetEnvironmentVariableW(name, buf, static_cast<DWORD>(std::size(buf)));
  if (n == 0 || n >= std::size(buf)) return {};
  return platform::WideToUtf8(std::wstring_view(buf, n));
}

// Runs the role once GoogleTest has started, when every static object of the program exists
// (and whatever the filter selects).
class HelperListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    std::string role = environmentValue(L"VORN_TEST_HELPER");
    if (role.empty()) return;
    auto it = helperRoles().find(role);
    int code = it == helperRoles().end() ? kNoSuchRole : it->second(environmentValue(L"VORN_TEST_HELPER_ARG"));
    std::fflush(stdout);
    ::ExitProcess(static_cast<UINT>(code));
  }
};

inline const bool helperListenerAdded =
    (::testing::UnitTest::GetInstance()->listeners().Append(new HelperListener), true);

// Registers `role` under `name`; for a namespace-scope initialiser, so it returns true.
inline bool RegisterHelperRole(const std::string& name, HelperRole role) {
  helperRoles()[name] = std::move(role);
  return true;
}

// This process's environment with the helper's role and argument added.
inline std::vector<std::string> helperEnvironment(const std::string& role, const std::string& argument) {
  std::vector<std::string> env;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
      std::string entry = platform::WideToUtf8(p);
      if (!entry.starts_with("VORN_TEST_HELPER")) env.push_back(std::move(entry));
    }
    ::FreeEnvironmentStringsW(block);
  }
  env.push_back("VORN_TEST_HELPER=" + role);
  env.push_back("VORN_TEST_HELPER_ARG=" + argument);
  return env;
}

// Starts this test program as the helper `role`; `args` follow a filter that runs no test, so a
// copy that misses its role runs nothing either.
inline Result<Process> StartHelper(const std::string& role, const std::string& argument, StartOptions options = {},
                                   std::vector<std::string> args = {}) {
  auto exe = ExecutablePath();
  if (!exe) return Fail(exe.error());
  options.Env = helperEnvironment(role, argument);
  args.insert(args.begin(), "--gtest_filter=-*");
  return Start(*exe, args, options);
}

// Waits, within a bound that only stops a hung helper, until `ready` answers true.
inline bool WaitUntil(const std::function<bool()>& ready) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vorn::platform::process::testing
